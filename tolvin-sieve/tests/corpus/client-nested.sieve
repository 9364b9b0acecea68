require ["fileinto"];
if header :contains "from" "a" {
  if header :contains "subject" "b" {
    if not header :contains "to" "c" {
      fileinto "ABC";
    } else { keep; }
  }
}
