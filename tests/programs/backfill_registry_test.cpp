// tolvin-backfill-domainids and tolvin-backfill-account-count run as programs
// over a real cell; minted identifiers are checked with Python's uuid module.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <thread>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "harness.hpp"
#include "tolvin/admin/domain.hpp"
#include "tolvin/core/jsonrec.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::test {
namespace {

using admin::domains::DomainRecord;
using store::Keyspace;

// The fixture seeds rows in an embedded cell, runs one of the two programs against it as a
// separate process and checks the rows left behind. A domain's record is the same JSON under an
// index key, a tenant key and an identifier key; the stripped helpers remove the identifier, and
// check_consistent verifies that the program restored all three. For the account count, the test
// adds index rows, stores a right, wrong or malformed counter and expects the program to replace
// it with the number of rows. Both programs also run under injected faults, and the identifier one
// is killed part-way and run again.
class RegistryBackfill : public ::testing::Test {
 protected:
  EmbeddedCell cell;
  fdb::Database db = cell.open();
  std::shared_ptr<fdb::Database> dbp = std::make_shared<fdb::Database>(db);
  admin::domains::DomainRegistry domains{dbp};

  // Faults go into the environment handed to the program, not into this process, whose own reads
  // and writes do the checking.
  RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                        const std::optional<std::string>& faults = std::nullopt) {
    EnvChanges e = cell.env();
    if (faults) e["TOLVIN_FDB_FAULTS"] = *faults;
    return test::run(program, args, e);
  }
  void put(const std::string& k, const std::string& v) { fdb::run(db, [&](fdb::Transaction& tx) { tx.set(k, v); }); }
  std::optional<std::string> get(const std::string& k) {
    return fdb::read(db, [&](fdb::Transaction& tx) { return tx.get(k).get(); });
  }
  // Pages through the range until a reply says there is no more. Each page is a read of its own,
  // so while a program is writing the result is not one snapshot; that is enough for watching a
  // count grow.
  std::map<std::string, std::string> prefixed(const std::string& prefix) {
    std::map<std::string, std::string> out;
    std::string from = prefix;
    const std::string end = Keyspace::prefix_end(prefix);
    for (;;) {
      fdb::RangeOptions o;
      o.mode = fdb::StreamingMode::WantAll;
      auto r = fdb::read(db, [&](fdb::Transaction& tx) { return tx.get_range(from, end, o).get(); });
      for (auto& kv : r.kvs) out[kv.key] = kv.value;
      if (!r.more || r.kvs.empty()) return out;
      // The last key plus a zero byte is the smallest key after it, so the next page neither
      // repeats nor skips a row.
      from = r.kvs.back().key + '\0';
    }
  }

  // A domain written through the registry, then stripped of its identifier
  // (the member emptied, or left out) under the index and tenant keys.
  void stripped(const std::string& domain, const std::string& tenant, bool drop_member, bool zero_time) {
    DomainRecord r;
    r.domain = domain;
    r.tenant = tenant;
    r.selectors = {"s1"};
    r.created_at = zero_time ? 0 : 1'700'000'000;
    DomainRecord written = domains.upsert(r);
    // Without this the old identifier's row would stay behind, and check_consistent would count it
    // as one too many.
    fdb::run(db, [&](fdb::Transaction& tx) { tx.clear(Keyspace::domain_by_id(written.domain_id)); });
    written.domain_id.clear();
    // Whatever created_at the registry returned, the stored record must hold 0 for the program to
    // find.
    if (zero_time) written.created_at = 0;
    std::string json = tolvin::json::write(written);
    // The emptied member goes together with its comma, so the JSON stays valid. This needs
    // domainId to be written as a member that others follow.
    if (drop_member) json = std::regex_replace(json, std::regex("\"domainId\":\"\","), "");
    put(Keyspace::domain_index(domain), json);
    put(Keyspace::domain(tenant, domain), json);
  }
  // Many records without identifiers at once, as the registry would write them.
  void stripped_many(const std::vector<std::pair<std::string, std::string>>& list) {
    // No identifier is set and no identifier key written, so these records look like stripped ones
    // without passing through the registry.
    fdb::run(db, [&](fdb::Transaction& tx) {
      for (const auto& [domain, tenant] : list) {
        DomainRecord r;
        r.domain = domain;
        r.tenant = tenant;
        r.created_at = 1'700'000'000;
        const std::string json = tolvin::json::write(r);
        tx.set(Keyspace::domain_index(domain), json);
        tx.set(Keyspace::domain(tenant, domain), json);
      }
    });
  }
  // Gives "" both when the domain has no index row and when its record has no identifier.
  std::string id_of(const std::string& domain) {
    auto v = get(Keyspace::domain_index(domain));
    return v ? tolvin::json::read<DomainRecord>(*v).domain_id : "";
  }
  // Every domain has one identifier, and the same JSON under its three keys;
  // no identifier key is left over.
  void check_consistent(const std::vector<std::pair<std::string, std::string>>& all) {
    std::set<std::string> ids;
    for (const auto& [domain, tenant] : all) {
      SCOPED_TRACE(domain);
      const auto index = get(Keyspace::domain_index(domain));
      // A fatal failure returns from this helper only; the calling test goes on.
      ASSERT_TRUE(index);
      const std::string id = tolvin::json::read<DomainRecord>(*index).domain_id;
      // The length of a UUID in text form: 32 hex digits and 4 hyphens.
      EXPECT_EQ(id.size(), 36u);
      EXPECT_EQ(get(Keyspace::domain(tenant, domain)), index);
      EXPECT_EQ(get(Keyspace::domain_by_id(id)), index);
      ids.insert(id);
    }
    EXPECT_EQ(ids.size(), all.size());
    // The empty identifier gives the prefix of all identifier keys, so the list passed in must
    // name every domain in the cell. If a commit with an unknown outcome were retried with a new
    // identifier, the first one's row would remain and the count would be too high.
    EXPECT_EQ(prefixed(Keyspace::domain_by_id("")).size(), all.size()) << "an identifier minted twice";
  }
};

const std::string kDomainIds = "tolvin-backfill-domainids";
const std::string kAccountCount = "tolvin-backfill-account-count";

TEST_F(RegistryBackfill, DomainsWithoutIdentifiersGetVersionFourIds) {
  stripped("a.example", "t1", false, false);
  stripped("b.example", "t2", true, false);
  stripped("c.example", "t1", false, true);
  // This domain keeps the identifier the registry gave it. It is the fourth scanned and the one
  // that "already had an id".
  DomainRecord kept;
  kept.domain = "k.example";
  kept.tenant = "t1";
  const std::string kept_id = domains.upsert(kept).domain_id;
  const std::string c_before = *get(Keyspace::domain_index("c.example"));

  RunResult r = run_program(kDomainIds, {"--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "  would assign domainId to a.example (tenant t1)\n"
            "  would assign domainId to b.example (tenant t2)\n"
            "  would assign domainId to c.example (tenant t1)\n"
            "done: 4 domains scanned, 3 assigned (dry-run), 1 already had an id, 0 errors\n");
  EXPECT_EQ(get(Keyspace::domain_index("c.example")), c_before);

  // Taken before the run as a lower bound: c.example's created_at of 0 must become a time no
  // earlier than this.
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  r = run_program(kDomainIds, {});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string a = id_of("a.example"), b = id_of("b.example"), c = id_of("c.example");
  EXPECT_EQ(r.err, "  a.example -> domainId " + a + "\n  b.example -> domainId " + b + "\n  c.example -> domainId " +
                       c + "\ndone: 4 domains scanned, 3 assigned, 1 already had an id, 0 errors\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(id_of("k.example"), kept_id);
  check_consistent({{"a.example", "t1"}, {"b.example", "t2"}, {"c.example", "t1"}, {"k.example", "t1"}});
  // Python's uuid: version 4, canonical lower-case form.
  auto py = test_support::run_to_end(
      {"python3", "-c",
       "import sys, uuid\nfor s in sys.argv[1:]:\n    u = uuid.UUID(s)\n    print(u.version, str(u) == s)\n", a, b,
       c});
  EXPECT_EQ(py.out, "4 True\n4 True\n4 True\n") << py.err;
  // Only the identifier (and a created_at of 0) changed.
  auto rec = tolvin::json::read<DomainRecord>(*get(Keyspace::domain_index("c.example")));
  EXPECT_GE(rec.created_at, before);
  EXPECT_EQ(rec.selectors, std::vector<std::string>{"s1"});

  // Again: only the summary.
  r = run_program(kDomainIds, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "done: 4 domains scanned, 0 assigned, 4 already had an id, 0 errors\n");
}

TEST_F(RegistryBackfill, DomainIdsUnderFaultsAndAfterAKilledRun) {
  std::vector<std::pair<std::string, std::string>> all;
  for (int i = 0; i < 40; ++i) all.emplace_back("f" + std::to_string(100 + i) + ".example", i % 2 ? "t1" : "t2");
  stripped_many(all);
  RunResult r = run_program(kDomainIds, {}, "commit_unknown_result:0.05,not_committed:0.05,too_old:0.05,short_reply:0.3,commit_unknown_lost:0.05");
  EXPECT_EQ(r.status, 0) << r.err;
  check_consistent(all);

  std::vector<std::pair<std::string, std::string>> more;
  for (int i = 0; i < 300; ++i) more.emplace_back("g" + std::to_string(1000 + i) + ".example", "t3");
  stripped_many(more);
  {
    test_support::ChildOptions o;
    o.env = cell.env();
    test_support::Child child(program_path(kDomainIds), {}, o);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits for 20 of the new identifiers on top of the 40 from the first half, so the kill lands
    // after work has begun. The deadline keeps a stuck program from hanging the test.
    while (prefixed(Keyspace::domain_by_id("")).size() < all.size() + 20 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    child.kill_now();
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
  }
  EXPECT_LT(prefixed(Keyspace::domain_by_id("")).size(), all.size() + more.size()) << "the run ended before the kill";
  r = run_program(kDomainIds, {});
  EXPECT_EQ(r.status, 0) << r.err;
  // The identifier keys of both batches share one prefix, so the final check needs all 340
  // domains.
  all.insert(all.end(), more.begin(), more.end());
  check_consistent(all);
}

TEST_F(RegistryBackfill, AccountCountLines) {
  struct Case {
    // Must not fall from one case to the next: index rows are added between cases and never
    // removed.
    std::size_t accounts;
    std::optional<std::string> counter;
    std::string dry_line;
    // The old value as the real run prints it, which can differ from the dry run's wording: -5 is
    // "unknown" there but "-5" here. A value of 2 bytes is too short for a number and reads as
    // "absent", while 10 followed by "xyz" still reads as 10.
    std::string was;
  };
  auto le = [](int64_t v) { return fdb::le64(v); };
  const std::vector<Case> cases = {
      {0, std::nullopt, "dry run: 0 account(s) in the index; stored counter reads unknown (absent or negative); "
                        "nothing written\n", "absent"},
      {10, le(7), "dry run: 10 account(s) in the index; stored counter reads 7 (off by 3); nothing written\n", "7"},
      {10, le(12), "dry run: 10 account(s) in the index; stored counter reads 12 (off by 2); nothing written\n", "12"},
      {10, le(-5), "dry run: 10 account(s) in the index; stored counter reads unknown (absent or negative); "
                   "nothing written\n", "-5"},
      {10, le(10) + "xyz", "dry run: 10 account(s) in the index; stored counter reads 10 (in agreement); nothing "
                           "written\n", "10"},
      {10000, le(10000), "dry run: 10000 account(s) in the index; stored counter reads 10000 (in agreement); "
                         "nothing written\n", "10000"},
      {10001, std::string("\x01\x02", 2), "dry run: 10001 account(s) in the index; stored counter reads unknown "
                                          "(absent or negative); nothing written\n", "absent"},
  };
  std::size_t made = 0;
  const std::string prefix = Keyspace::prov_account_id_prefix();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dry_line);
    fdb::run(db, [&](fdb::Transaction& tx) {
      for (; made < c.accounts; ++made) tx.set(prefix + "id-" + std::to_string(100000 + made), "tenant");
    });
    fdb::run(db, [&](fdb::Transaction& tx) {
      if (c.counter) tx.set(Keyspace::prov_stats_accounts(), *c.counter);
      else tx.clear(Keyspace::prov_stats_accounts());
    });
    RunResult r = run_program(kAccountCount, {"--dry-run"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.dry_line);
    // Compares the raw bytes, so a malformed counter must also come through a dry run unchanged.
    EXPECT_EQ(get(Keyspace::prov_stats_accounts()), c.counter);
    // An unknown argument is refused, and the counter stays as it is.
    r = run_program(kAccountCount, {"--unknown", "x"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("unknown option \"--unknown\"\n")) << r.err;
    EXPECT_EQ(get(Keyspace::prov_stats_accounts()), c.counter);
    r = run_program(kAccountCount, {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::regex_replace(r.out, std::regex(" in [0-9]+\\.[0-9]s;"), " in N.Ns;"),
              "counted " + std::to_string(c.accounts) + " account(s) in N.Ns; stored /prov/stats/accounts (was " +
                  c.was + ")\n");
    EXPECT_EQ(r.err, "");
    // The whole value is compared, so the trailing "xyz" must be gone after the real run. Quoting
    // makes the raw bytes legible in a failure message.
    EXPECT_EQ(core::quoted(get(Keyspace::prov_stats_accounts()).value_or("")),
              core::quoted(fdb::le64(static_cast<int64_t>(c.accounts))));
  }
  // Under injected faults the counter still ends exact.
  put(Keyspace::prov_stats_accounts(), fdb::le64(3));
  RunResult r = run_program(kAccountCount, {}, "commit_unknown_result:0.05,not_committed:0.05,too_old:0.05,short_reply:0.3,commit_unknown_lost:0.05");
  EXPECT_EQ(r.status, 0) << r.err;
  // The last case left 10001 index rows, and the counter was set to 3 beforehand, so a run that
  // wrote nothing could not pass.
  EXPECT_EQ(get(Keyspace::prov_stats_accounts()), fdb::le64(10001));
}

}  // namespace
}  // namespace tolvin::test
