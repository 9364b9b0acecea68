require "fileinto";
if header :contains "subject" text:
meeting
.
{
   fileinto "meetings";
}
