require ["include"];
if header :contains "x-spam" "yes" { return; }
include :optional :once "extra";
