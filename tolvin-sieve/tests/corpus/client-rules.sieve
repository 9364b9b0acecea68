require ["fileinto", "envelope"];
# rule:[lists]
if anyof (header :contains "List-Id" "dev.example.org", header :contains "to" "dev@example.org")
{
	fileinto "Lists/Dev";
	stop;
}
# rule:[spam]
if header :contains "X-Spam-Flag" "YES"
{
	fileinto "Junk";
	stop;
}
# rule:[family]
if envelope :is "from" ["mum@example.net", "dad@example.net"]
{
	fileinto "Family";
}
