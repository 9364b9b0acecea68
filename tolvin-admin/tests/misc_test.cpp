// Plus addressing, the clock text, the error forms, the whole-range reader
// and the directory check.
#include <gtest/gtest.h>

#include "admin_util.hpp"
#include "tolvin/admin/detail.hpp"
#include "tolvin/admin/fdbscan.hpp"
#include "runs.hpp"

// Listings, scans and creations retried after 1021: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Scan.*");

namespace tolvin::admin {
namespace {

using provision::AdminError;
using testing::CellTest;

// Checks plus addressing, time formatting, error texts, whole-range reading and directory
// ownership. The first three are plain calls without a store. The Scan tests fill the cell through
// raw and read it through db, whose range reads are counted in inj; that count has to be reset
// before a new expectation is made on it.
TEST(Detail, PlusAddressing) {
  struct Case {
    const char* address;
    const char* base;    // nullptr: absent
    const char* detail;  // nullptr: absent
  };
  const Case cases[] = {
      {"ann+news@x.co", "ann@x.co", "news"},
      {"ann+a+b@x.co", "ann@x.co", "a+b"},
      {"+news@x.co", nullptr, nullptr},
      {"ann+@x.co", nullptr, nullptr},
      {"ann@x.co", nullptr, nullptr},
      {"Ann+News@X.co", "Ann@X.co", "News"},
      {"a+b@c@x.co", "a@x.co", "b@c"},
      {"no-at-sign+x", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto b = detail::base_address(c.address);
    auto d = detail::detail_of(c.address);
    // The marker keeps an absent result distinct from an empty string.
    EXPECT_EQ(b.value_or("<absent>"), c.base ? c.base : "<absent>");
    EXPECT_EQ(d.value_or("<absent>"), c.detail ? c.detail : "<absent>");
  }
}

TEST(Clock, Rfc3339) {
  EXPECT_EQ(provision::rfc3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(provision::rfc3339(86399), "1970-01-01T23:59:59Z");
  // 951782400 is 11016 days of 86400 seconds and falls on the leap day of 2000, a century year
  // that does have one.
  EXPECT_EQ(provision::rfc3339(951782400), "2000-02-29T00:00:00Z");
  // After 9999 the year simply grows to five digits.
  EXPECT_EQ(provision::rfc3339(253402300800), "10000-01-01T00:00:00Z");
  EXPECT_GT(provision::now_secs(), 1700000000u);
}

TEST(Errors, DisplayAndDebugForms) {
  EXPECT_STREQ(AdminError::fdb("Operation aborted").what(), "fdb: Operation aborted");
  EXPECT_STREQ(AdminError::dns("timeout").what(), "dns: timeout");
  EXPECT_STREQ(AdminError::invalid("bad").what(), "invalid: bad");
  EXPECT_STREQ(AdminError::internal("x").what(), "internal: x");
  // The existing id shows up in the debug form, even when empty, but not in what().
  AdminError c = AdminError::conflict("address already exists: a@x", "");
  EXPECT_STREQ(c.what(), "conflict: address already exists: a@x");
  EXPECT_EQ(c.debug(), "Conflict { detail: \"address already exists: a@x\", existing_id: \"\" }");
  EXPECT_EQ(AdminError::invalid("q\"\n").debug(), "Invalid(\"q\\\"\\n\")");
  EXPECT_EQ(AdminError::fdb("x").kind(), AdminError::Kind::Fdb);
}

class Scan : public CellTest {};

TEST_F(Scan, ScanAllFollowsEveryReply) {
  fdb::run(raw, [&](fdb::Transaction& tx) {
    // Counting from 1000 keeps the numbers at four digits, so byte order equals number order.
    for (int i = 0; i < 300; ++i) tx.set("r/" + std::to_string(1000 + i), std::string(1000, 'v'));
    // Overwrites the row written for i = 0, so the total stays at 300.
    tx.set("r/1000", "first");
    // '0' is the byte after '/', so the range from r/ to r0 holds exactly the keys starting with
    // r/, and s lies outside.
    tx.set("s", "outside");
  });
  ASSERT_FALSE(one_reply_holds("r/", "r0"));
  auto rows = fdb::run(db, [&](fdb::Transaction& tx) { return fdbscan::scan_all(tx, "r/", "r0", false); });
  ASSERT_EQ(rows.size(), 300u);
  EXPECT_EQ(rows.front().value, "first");
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].key, rows[i].key);
  EXPECT_GT(inj->range_reads.load(), 1);  // several replies were asked for
  inj->range_reads = 0;
  EXPECT_TRUE(fdb::run(db, [&](fdb::Transaction& tx) { return fdbscan::scan_all(tx, "q/", "q0", true); }).empty());
  // Even an empty range costs one request, but no more than one.
  EXPECT_EQ(inj->range_reads.load(), 1);
  auto bounded = fdb::run(db, [&](fdb::Transaction& tx) { return fdbscan::read_up_to(tx, "r/", "r0", 250, false); });
  // With 300 rows and a limit of 250, the reader stops at the limit and reports that it did not
  // reach the end.
  EXPECT_EQ(bounded.kvs.size(), 250u);
  EXPECT_FALSE(bounded.complete);
}

TEST_F(Scan, DirectoryOwnership) {
  // Without a directory, no address counts as owned.
  EXPECT_FALSE(reg.ldap_owns("ann@corp.example"));
  auto dir = std::make_shared<Directory>(Directory{{"corp.example"}});
  auto with = reg.with_directory(dir);
  EXPECT_TRUE(with.ldap_owns("ANN@CORP.EXAMPLE"));
  // A bare domain is not an address, even when the directory lists it.
  EXPECT_FALSE(with.ldap_owns("corp.example"));
  EXPECT_FALSE(with.ldap_owns("ann@other.example"));
  EXPECT_FALSE(reg.directory());  // the original handle is unchanged
  EXPECT_EQ(with.cred_cache(), reg.cred_cache());  // shared, not copied
}

}  // namespace
}  // namespace tolvin::admin
