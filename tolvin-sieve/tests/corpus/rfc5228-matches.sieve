if header :matches "Subject" "*money*" { discard; }
if header :matches "Subject" "?uper*" { keep; }
