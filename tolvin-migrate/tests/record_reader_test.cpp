// The migration record reader the status subcommand relies on.
#include <gtest/gtest.h>

#include "tolvin/admin/provision/records.hpp"
#include "tolvin/core/jsonrec.hpp"

namespace tolvin::migrate {
namespace {

using admin::provision::MigrationRecord;

// The reader's text, or "ok" when the record reads.
std::string outcome(const std::string& text) {
  // A refused record becomes its error text, so one table can hold both results. An exception
  // other than DecodeError is not caught here and fails the test instead of passing as an outcome.
  try {
    tolvin::json::read<MigrationRecord>(text);
    return "ok";
  } catch (const tolvin::json::DecodeError& e) {
    return e.what();
  }
}

// Pins how strict the reader is. Unknown fields are skipped even when nested or repeated, while a
// repeated known field, a missing required one, or text after the closing brace is refused. Blanks
// around the record are allowed.
TEST(MigrationRecordReader, Table) {
  struct Case {
    std::string text;
    std::string starts;  // what the outcome begins with
  };
  // For watermarkModseq, -1, 1.5 and the string "1" are refused, while 18446744073709551615, the
  // largest 64-bit unsigned value, must read without overflowing.
  const std::vector<Case> cases = {
      {R"({"address":"a@x","phase":"dual"})", "ok"},
      {R"({"address":"a@x","phase":"dual","later":{"x":[1,{"y":null}]}})", "ok"},
      {R"({"address":"a@x","phase":"dual","later":1,"later":2})", "ok"},
      {R"({"address":"a@x","phase":"dual","phase":"dual"})", "duplicate field `phase`"},
      {R"({"tenantId":"t"})", "missing field `address`"},
      {R"({"address":"a@x"})", "missing field `phase`"},
      {R"({"address":"a@x","phase":"dual","history":[{"phase":"dual"}]})", "missing field `atSecs`"},
      {R"({"address":"a@x","phase":"dual","history":[{"phase":"dual","atSecs":1,"at":"t"}]})", "ok"},
      {R"({"address":"a@x","phase":"dual","watermarkModseq":-1})", "invalid"},
      {R"({"address":"a@x","phase":"dual","watermarkModseq":1.5})", "invalid"},
      {R"({"address":"a@x","phase":"dual","watermarkModseq":"1"})", "invalid type"},
      {R"({"address":"a@x","phase":"dual","watermarkModseq":18446744073709551615})", "ok"},
      {R"({"address":"a@x","phase":"dual","relayTo":null})", "invalid type"},
      {R"({"address":"a@x","phase":"done"})", "unknown variant"},
      {R"({"address":"a@x","phase":"dual"} x)", "trailing characters"},
      {R"({"address":"a@x","phase":"dual"}{})", "trailing characters"},
      {" {\"address\":\"a@x\",\"phase\":\"dual\"}\n\t", "ok"},
  };
  // rfind from position 0 can match at the start alone, which makes this a prefix test: the
  // wording after the prefix may change, and "invalid" also accepts an "invalid type" message.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text).rfind(c.starts, 0), 0u) << c.text << " -> " << outcome(c.text);
  // Fields left out of the record must come back empty or zero, not raise an error.
  MigrationRecord r = tolvin::json::read<MigrationRecord>(R"({"address":"a@x","phase":"dual"})");
  EXPECT_EQ(r.tenant_id, "");
  EXPECT_EQ(r.watermark_modseq, 0u);
  EXPECT_TRUE(r.history.empty());
}

}  // namespace
}  // namespace tolvin::migrate
