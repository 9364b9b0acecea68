if header :contains "subject" "test" { keep; stop; }
discard;
