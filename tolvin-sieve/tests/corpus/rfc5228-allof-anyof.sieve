if allof (header :contains "From" "Cambridge",
          header :contains "Subject" "Cambridge") {
   keep;
}
if anyof (header :contains "From" "Cambridge",
          header :contains "Subject" "Cambridge") {
   keep;
}
