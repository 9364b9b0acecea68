require ["date", "fileinto"];
if date :zone "-0500" :is "received" "weekday" "0" { fileinto "weekend"; }
if currentdate :zone "+0100" :matches "time" "0*" { keep; }
