require ["variables", "fileinto"];
set "folder" "INBOX";
if header :contains "list-id" "sieve.ietf.org" {
    set "folder" "lists/sieve";
}
fileinto "${folder}";
