require "fileinto";
if header :is "subject" "say \"hi\" \\o/" { fileinto "Quoted \\ Mailbox"; }
