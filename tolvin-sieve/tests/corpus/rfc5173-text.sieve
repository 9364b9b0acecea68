require "body";
if body :text :contains "offensive" {
        discard;
}
