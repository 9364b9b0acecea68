require ["date", "relational", "fileinto"];
if allof(header :is "from" "boss@example.com",
         date :originalzone :value "ge" "date" "hour" "09",
         date :originalzone :value "lt" "date" "hour" "17")
{ fileinto "urgent"; }
