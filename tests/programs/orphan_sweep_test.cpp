// tolvin-tenant-purge --sweep-orphans run as a program: tenant-name entries
// and domains whose tenant is gone, what is kept, what is cleared, and rows
// that change between the scan and their clear.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "dns_peer.hpp"
#include "service_cell.hpp"
#include "tolvin/store/keyspace.hpp"
#include "runs.hpp"

// The program pages through the cell and retries its commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("OrphanSweep.*");

namespace {

using namespace tolvin;
using store::Keyspace;
using test::ServiceCell;
using test::RunResult;
using Rows = ServiceCell::Rows;

const std::string kProgram = "tolvin-tenant-purge";
// The dash is written as its UTF-8 bytes. Output is compared whole, so this line must match the
// program's to the byte, closing newline included.
const std::string kBanner = "DRY RUN \xE2\x80\x94 nothing will be changed. Re-run with --apply.\n";
const std::string kDash = " \xE2\x80\x94 ";
const std::string kProtected = "0db2dd38-dc51-42ab-bbfa-ff28df5cc98e";

// Pads to three digits so that key order and number order agree: o007.test sorts before o010.test,
// where o7.test would sort after o10.test. The expected listing is built by counting up and relies
// on this.
std::string three(int i) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03d", i);
  return buf;
}

class OrphanSweep : public ::testing::Test {
 protected:
  ServiceCell c;
  // Runs the program to its end before returning, so a test that must act in the middle of a sweep
  // starts the child itself instead.
  RunResult sweep(bool apply) {
    std::vector<std::string> args = {"--sweep-orphans"};
    if (apply) args.push_back("--apply");
    return test::run(kProgram, args, c.env());
  }
};

TEST_F(OrphanSweep, EmptyIndexes) {
  RunResult r = sweep(false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "scanned 0 tenant-name index entries\nscanned 0 domain index entries\n\n"
            "dangling: 0 tenant-name entries, 0 domains\n\n" +
                kBanner);
  r = sweep(true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "scanned 0 tenant-name index entries\nscanned 0 domain index entries\n\n"
            "dangling: 0 tenant-name entries, 0 domains\n"
            "done: 0 tenant-name entries and 0 domains cleared\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(OrphanSweep, ClearsWhatLostItsTenantAndReadsRecordsAsJson) {
  auto real = c.tenant("real");
  c.tenant_with_id("a\"b", "quoted");
  // The value is a tenant id that no tenant here has, which makes this the one dangling name among
  // the three scanned.
  c.put(Keyspace::prov_tenant_name("gone-name"), "missing-id");
  c.domain(real.id, "real.test");
  // No tenant is made under this id here, yet the domain is expected on a "keeping" line of its
  // own and not among the dangling ones.
  c.domain(kProtected, "prot.test");
  // The body sets fixed values only, so running it again after a lost commit leaves the same rows.
  fdb::run(c.db, [&](fdb::Transaction& tx) {
    for (int i = 0; i < 400; ++i) {
      admin::domains::DomainRecord d;
      d.domain = "o" + three(i) + ".test";
      d.tenant = "orphan-" + three(i);
      d.domain_id = "id-" + three(i);
      const std::string v = json::write(d);
      tx.set(Keyspace::domain_index(d.domain), v);
      tx.set(Keyspace::domain(d.tenant, d.domain), v);
      // This row holds the bare domain name, not the record. A domain with an id therefore has
      // three rows to clear, and the id needed to find the third is only in the record.
      tx.set(Keyspace::domain_by_id(d.domain_id), d.domain);
    }
  });
  // Written without a domain id: two rows to clear.
  c.put(Keyspace::domain_index("plain.test"), R"({"domain":"plain.test","tenant":"orphan-x"})");
  c.put(Keyspace::domain("orphan-x", "plain.test"), R"({"domain":"plain.test","tenant":"orphan-x"})");
  // A "tenant" nested in another member, and one with an escaped quote:
  // read as JSON, both name tenants that exist.
  c.put(Keyspace::domain_index("nest.test"),
        R"({"domain":"nest.test","extra":{"tenant":"ghost"},"tenant":")" + real.id + R"("})");
  c.put(Keyspace::domain_index("esc.test"), R"({"domain":"esc.test","tenant":"a\"b"})");
  // Not a record: never cleared.
  c.put(Keyspace::domain_index("bad.test"), R"({"domain":"bad.test","tenant":"orphan-y")");

  std::string listing;
  for (int i = 0; i < 400; ++i)
    listing += "  domain o" + three(i) + ".test -> missing tenant orphan-" + three(i) + "\n";
  // Names: real, quoted and gone-name make 3. Domains: the 400 numbered ones plus real, prot,
  // plain, nest, esc and bad make 406. Dangling are the 400 and plain.test, so 401; plain.test
  // sorts after o399.test and is expected in the count without a line in the listing.
  const std::string head = "scanned 3 tenant-name index entries\n"
                           "scanned 406 domain index entries\n"
                           "  keeping prot.test" + kDash + "owned by a protected tenant\n"
                           "\n"
                           "dangling: 1 tenant-name entries, 401 domains\n" + listing;
  const Rows before = c.dump();
  RunResult r = sweep(false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, head + "\n" + kBanner);
  // The whole cell is compared, so a write to any row during a dry run would show.
  EXPECT_EQ(c.dump(), before);

  r = sweep(true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, head + "done: 1 tenant-name entries and 401 domains cleared\n");

  const Rows after = c.dump();
  // The expected cell is the old one minus exactly these keys: three here and three for each
  // numbered domain, 1203 in all.
  std::vector<std::string> cleared = {Keyspace::prov_tenant_name("gone-name"), Keyspace::domain_index("plain.test"),
                                      Keyspace::domain("orphan-x", "plain.test")};
  for (int i = 0; i < 400; ++i) {
    const std::string d = "o" + three(i) + ".test";
    // The record is read from the dump taken before the sweep, since its row is gone afterwards.
    auto rec = json::read<admin::domains::DomainRecord>(before.at(Keyspace::domain_index(d)));
    ASSERT_FALSE(rec.domain_id.empty());
    cleared.push_back(Keyspace::domain_index(d));
    cleared.push_back(Keyspace::domain("orphan-" + three(i), d));
    cleared.push_back(Keyspace::domain_by_id(rec.domain_id));
  }
  Rows want = before;
  // Erasing must remove one row each time. A key that was never in the cell, or is listed twice,
  // stops the test here instead of weakening the comparison below.
  for (const auto& k : cleared) ASSERT_EQ(want.erase(k), 1u) << k;
  EXPECT_EQ(after, want);
}

class OrphanSweepRace : public OrphanSweep {
 protected:
  test::DnsPeer dns{{}};
};

TEST_F(OrphanSweepRace, ARowThatComesBackBeforeItsClearIsKept) {
  c.put(Keyspace::prov_tenant_name("renamed"), "back-id");
  c.domain("back-id", "a-back.test");
  // This name sorts after a-back.test, so by the time its look-up hangs the other domain has
  // already been found without a tenant.
  c.domain("lost-id", "zz.slow.purge-check.org");

  test_support::ChildOptions o;
  o.env = c.env();
  o.capture_stdout = true;
  // The wrapped command may start with something other than the program, so the first element is
  // what gets started and the rest are its arguments.
  std::vector<std::string> argv = dns.wrap({test::program_path(kProgram), "--sweep-orphans", "--apply"});
  test_support::Child child(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), o);
  // The look-up of the last domain waits: the tenant comes back meanwhile.
  ASSERT_TRUE(dns.wait_slow_query(std::chrono::seconds(60)));
  // The tenant must exist before the look-up is released. The other way round, the sweep could
  // reach its clears first and rightly remove the rows.
  c.tenant_with_id("back-id", "renamed");
  dns.release();
  // Output is drained before the wait, so the child cannot block on a full pipe while the test
  // waits for it to exit.
  const std::string out = child.output();
  ASSERT_EQ(child.wait(), 0);

  // The listing comes from the scan, so a-back.test still appears there as dangling. Each row is
  // looked at again when its clear comes, which is why 2 domains are dangling and only 1 is
  // cleared.
  EXPECT_EQ(out, "scanned 1 tenant-name index entries\n"
                 "scanned 2 domain index entries\n"
                 "\n"
                 "dangling: 1 tenant-name entries, 2 domains\n"
                 "  domain a-back.test -> missing tenant back-id\n"
                 "  domain zz.slow.purge-check.org -> missing tenant lost-id\n"
                 "  keeping name renamed" + kDash + "it changed since the scan\n"
                 "  keeping a-back.test" + kDash + "it changed since the scan\n"
                 "done: 0 tenant-name entries and 1 domains cleared\n");
  EXPECT_TRUE(c.get(Keyspace::prov_tenant_name("renamed")));
  EXPECT_TRUE(c.get(Keyspace::domain_index("a-back.test")));
  // A domain is kept or cleared as a whole: both rows of this one stay, and both rows of the other
  // go.
  EXPECT_TRUE(c.get(Keyspace::domain("back-id", "a-back.test")));
  EXPECT_FALSE(c.get(Keyspace::domain_index("zz.slow.purge-check.org")));
  EXPECT_FALSE(c.get(Keyspace::domain("lost-id", "zz.slow.purge-check.org")));
}

}  // namespace
