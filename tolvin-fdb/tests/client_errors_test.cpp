// fdb::Error: the client's messages, its retry predicate and the debug form.
#include <gtest/gtest.h>

#include <string>

#include "tolvin/fdb/fdb.hpp"

namespace tolvin::fdb {
namespace {

struct Case {
  int code;
  const char* message;
  bool retryable;
  bool maybe_committed;
};

const Case kCases[] = {
    {0, "Success", false, false},
    {1000, "Operation failed", false, false},
    {1004, "Operation timed out", false, false},
    {1007, "Transaction is too old to perform reads or be committed", true, false},
    {1009, "Request for future version", true, false},
    {1020, "Transaction not committed due to conflict with another transaction", true, false},
    {1021, "Transaction may or may not have committed", true, true},
    {1025, "Operation aborted because the transaction was cancelled", false, false},
    {1031, "Operation aborted because the transaction timed out", false, false},
    {1037, "Storage process does not have recent mutations", true, false},
    {1038, "Database is locked", true, false},
    {1039, "Cluster has been upgraded to a new protocol version", false, true},
    {1042, "CommitProxy commit memory limit exceeded", true, false},
    {1051, "Batch GRV request rate limit exceeded", true, false},
    {1078, "GetReadVersion proxy memory limit exceeded", true, false},
    {1079, "BlobGranule request failed", true, false},
    {1101, "Asynchronous operation cancelled", false, false},
    {1213, "Transaction tag is being throttled", true, false},
    {1223, "Exceeded maximum proxy tag throttling duration", true, false},
    {1510, "Disk i/o operation failed", false, false},
    {1515, "No cluster file found in current directory or default location", false, false},
    {2000, "Invalid API call", false, false},
    {2004, "Key outside legal range", false, false},
    {2005, "Range begin key larger than end key", false, false},
    {2012, "Range limits not valid", false, false},
    {2017, "Operation issued while a commit was outstanding", false, false},
    {2018, "Unrecognized atomic mutation type", false, false},
    {2101, "Transaction exceeds byte limit", false, false},
    {2102, "Key length exceeds limit", false, false},
    {2103, "Value length exceeds limit", false, false},
    {2104, "Connection string invalid", false, false},
    {2203, "API version not supported", false, false},
    {2210, "EXACT streaming mode requires limits, but none were given", false, false},
    {4000, "An unknown error occurred", false, false},
    {4100, "An internal error occurred", false, false},
    {1, "Unknown error", false, false},
    {1006, "Unknown error", false, false},
    {2138, "Unknown error", false, false},
    {99999, "Unknown error", false, false},
    {-1020, "Unknown error", false, false},
};

void PrintTo(const Case& c, std::ostream* os) { *os << "code " << c.code; }

class ClientErrorTable : public ::testing::TestWithParam<Case> {};

TEST_P(ClientErrorTable, MessageAndPredicates) {
  const Case& c = GetParam();
  EXPECT_STREQ(error_message(c.code), c.message);
  Error e(c.code);
  EXPECT_EQ(e.code(), c.code);
  EXPECT_STREQ(e.what(), c.message);
  EXPECT_EQ(e.retryable(), c.retryable);
  EXPECT_EQ(e.maybe_committed(), c.maybe_committed);
}

INSTANTIATE_TEST_SUITE_P(Codes, ClientErrorTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           int c = info.param.code;
                           return c < 0 ? "minus" + std::to_string(-c) : std::to_string(c);
                         });

TEST(ClientError, GivenMessageIsKeptAndPredicatesFollowTheCode) {
  Error e(code::not_committed, "from the client library");
  EXPECT_STREQ(e.what(), "from the client library");
  EXPECT_TRUE(e.retryable());
  Error f(code::key_too_large, "");
  EXPECT_STREQ(f.what(), "");
  EXPECT_FALSE(f.retryable());
}

TEST(ClientError, DebugFormOfTheTimeout) {
  EXPECT_EQ(Error(code::transaction_timed_out).debug(),
            "FdbError { code: 1031, message: \"Operation aborted because the transaction timed out\" }");
}

TEST(ClientError, DebugFormQuotesTheMessage) {
  EXPECT_EQ(Error(7, "say \"hi\"\n\\").debug(), "FdbError { code: 7, message: \"say \\\"hi\\\"\\n\\\\\" }");
}

TEST(ClientError, IsATolvinErrorWithTheMessage) {
  try {
    throw Error(code::commit_unknown_result);
  } catch (const tolvin::Error& e) {
    EXPECT_STREQ(e.what(), "Transaction may or may not have committed");
    EXPECT_EQ(e.message(), "Transaction may or may not have committed");
    EXPECT_EQ(e.debug(), "FdbError { code: 1021, message: \"Transaction may or may not have committed\" }");
  }
}

}  // namespace
}  // namespace tolvin::fdb
