require ["imap4flags", "variables"];
if hasflag :contains "MyVar" "Junk" {
    discard;
}
