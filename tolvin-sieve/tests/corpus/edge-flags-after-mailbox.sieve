require ["fileinto", "imap4flags"];
fileinto "a" :flags "\\Seen";
