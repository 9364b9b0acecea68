require "fileinto";
if header :is "x-test" "1" {
  fileinto "Test";
}
