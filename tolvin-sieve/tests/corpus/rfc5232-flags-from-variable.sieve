require ["imap4flags", "fileinto", "variables"];
set "MyFlags" "Big";
fileinto :flags "${MyFlags}" "Big messages";
