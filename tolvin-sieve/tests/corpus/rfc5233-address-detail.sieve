require ["subaddress", "fileinto"];
if address :detail :is "to" "" {
    fileinto "no-detail";
}
if address :user :matches ["to", "cc"] "ken*" { keep; }
