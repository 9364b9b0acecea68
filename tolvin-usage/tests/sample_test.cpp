// The stock sampler over an embedded cell: what each kind of account adds,
// the bounds, and what a failed read does to the sample and the run.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "captured_file.hpp"
#include "forwarding_tx.hpp"
#include "temp_dir.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/logsafe.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"
#include "tolvin/usage/sample.hpp"
#include "tolvin/usage/usage.hpp"
#include "runs.hpp"

// Again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Sampler.*");

namespace {

namespace fdb = tolvin::fdb;
namespace log = tolvin::log;
using tolvin::admin::ProvisionRegistry;
using tolvin::admin::domains::DomainRecord;
using tolvin::admin::domains::DomainRegistry;
using tolvin::admin::provision::AccountStatus;
using tolvin::store::Keyspace;
using tolvin::store::Store;
using tolvin::store::meter::StockSample;
using tolvin::testing::Captured;
using namespace tolvin::usage::sampler;

// Reads that fail for good (a database error the retry loop gives up on):
// point reads of one key, range reads that start inside one prefix.
struct Breaks {
  // Held by the two hit methods while they look. The tests fill keys and range_prefixes directly,
  // so they do that only between calls to the code under test.
  std::mutex mu;
  std::set<std::string> keys;
  std::vector<std::string> range_prefixes;
  bool hit(std::string_view key) {
    std::lock_guard lk(mu);
    return keys.contains(std::string(key));
  }
  // Looks at the start of the range only: a read that begins before a prefix and runs into it goes
  // through, while one that begins anywhere inside it fails.
  bool hit_range(std::string_view begin) {
    std::lock_guard lk(mu);
    for (const auto& p : range_prefixes)
      if (begin.starts_with(p)) return true;
    return false;
  }
};

// Passes reads on to the real transaction unless Breaks names them. The error is thrown by the
// call itself, not delivered through the future.
class BreakingTx final : public tolvin::test_support::ForwardingTransaction {
 public:
  BreakingTx(fdb::Transaction inner, std::shared_ptr<Breaks> b) : ForwardingTransaction(std::move(inner)), b_(std::move(b)) {}
  fdb::Future<std::optional<std::string>> get(std::string_view key, bool snapshot) override {
    if (b_->hit(key)) throw fdb::Error(fdb::code::io_error);
    return inner_.get(key, snapshot);
  }
  fdb::Future<fdb::RangeResult> get_range(const fdb::KeySelector& begin, const fdb::KeySelector& end,
                                          const fdb::RangeOptions& o) override {
    if (b_->hit_range(begin.key)) throw fdb::Error(fdb::code::io_error);
    return inner_.get_range(begin, end, o);
  }

 private:
  // Shared with the fixture, so a break added in the middle of a test takes effect at the next
  // read, with no need to open the database again.
  std::shared_ptr<Breaks> b_;
};

// Gives each test a fresh embedded database seen through two handles. The store and both
// registries work through db, which obeys breaks; quota(), mailboxes() and stored() use raw, so
// they can prepare and inspect data whose reads are broken for the sampler.
class Sampler : public ::testing::Test {
 protected:
  tolvin::test_support::TempDir dir;
  fdb::Database raw = fdb::Database::open_embedded(dir / "cell");
  std::shared_ptr<Breaks> breaks = std::make_shared<Breaks>();
  // Members are initialised in the order they are declared: this one needs raw and breaks above
  // it, and the three below need this one.
  fdb::Database db = tolvin::test_support::wrapping<BreakingTx>(raw, breaks);
  Store store{db};
  ProvisionRegistry registry{db};
  DomainRegistry domains{std::make_shared<fdb::Database>(db)};

  std::string tenant(const std::string& name) { return registry.create_tenant(name, "plan", "cell-1").id; }
  tolvin::admin::provision::AccountRecord account(const std::string& t, const std::string& local,
                                                  AccountStatus status = AccountStatus::Active) {
    auto a = registry.create_account_full(t, local, "x.example", "", "", {}, 0);
    // A new account is taken to be active already, so only the other statuses need a second write.
    if (status != AccountStatus::Active) a = registry.set_account_status(a.id, status);
    return a;
  }
  // Adds to the counter instead of setting it, so two calls for one address add up. An account
  // this is not called for has no counter at all.
  void quota(const std::string& t, const std::string& address, int64_t bytes) {
    fdb::run(raw, [&](fdb::Transaction& tx) { tx.atomic_add(Keyspace::quota(t, address), bytes); });
  }
  void mailboxes(const std::string& t, const std::string& address, int n) {
    // Written in batches of 2000 keys, since the database limits the size and duration of one
    // transaction. 25,000 mailboxes take 13 transactions, the last one with 1000 keys.
    for (int at = 0; at < n; at += 2000)
      fdb::run(raw, [&](fdb::Transaction& tx) {
        // The key suffix is built with its length of 5 because it starts with a NUL; without the
        // length the string would end there and be empty.
        for (int i = at; i < std::min(n, at + 2000); ++i)
          tx.set(Keyspace::account_mbox_prefix(t, address) + "box" + std::to_string(i) + std::string("\0meta", 5),
                 "m");
      });
  }
  void domain(const std::string& name, const std::string& owner) {
    DomainRecord d;
    d.domain = name;
    d.tenant = owner;
    domains.upsert(d);
  }
  // Returns the record's raw text, or none if the day has no sample, so tests can compare the
  // stored bytes themselves.
  std::optional<std::string> stored(const std::string& t, uint64_t day) {
    return fdb::read(raw, [&](fdb::Transaction& tx) { return tx.get(Keyspace::meter_stock(t, day)).get(); });
  }
};

StockSample make(uint64_t accounts, uint64_t active, uint64_t mailboxes, uint64_t bytes, uint64_t domains,
                 bool complete) {
  StockSample s;
  s.accounts = accounts;
  s.active_accounts = active;
  s.mailboxes = mailboxes;
  s.storage_logical_bytes = bytes;
  s.domains = domains;
  s.complete = complete;
  return s;
}

// Gives the five accounts 1 to 5 mailboxes, 15 in all, and quotas of 1000, 2000, 4000 and 5000,
// 12000 in all, with none for the third. Only three of the statuses count as active.
TEST_F(Sampler, EachStatusQuotaMailboxAndDomainCounts) {
  const std::string t = tenant("acme");
  const std::vector<std::pair<const char*, AccountStatus>> kinds = {{"a", AccountStatus::Active},
                                                                    {"l", AccountStatus::Locked},
                                                                    {"m", AccountStatus::Maintenance},
                                                                    {"s", AccountStatus::Suspended},
                                                                    {"d", AccountStatus::Deleted}};
  int64_t bytes = 0;
  int boxes = 0;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const auto a = account(t, kinds[i].first, kinds[i].second);
    mailboxes(t, a.address, static_cast<int>(i) + 1);
    boxes += static_cast<int>(i) + 1;
    if (i == 2) continue;  // no quota counter at all: adds 0
    quota(t, a.address, 1000 * static_cast<int64_t>(i + 1));
    bytes += 1000 * static_cast<int64_t>(i + 1);
  }
  domain("one.example", t);
  domain("two.example", t);
  // The same id in other letter case must not match. The assertion makes sure that the id has a
  // letter to change, as the case would otherwise prove nothing.
  std::string upper = t;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, t);
  domain("case.example", upper);  // another tenant, as far as the bytes go
  domain("other.example", tenant("other"));

  const StockSample want = make(5, 3, boxes, bytes, 2, true);
  // A page size of 1 makes the two domains of the tenant fall on different pages of the index.
  EXPECT_EQ(sample_tenant(store, registry, DomainCounts::read(domains, 1), t), want);
  Captured out;
  const SampleSummary sum = sample_all(store, registry, domains, 19000, false, out.file());
  // Two tenants, because the owner of other.example was created as one as well.
  EXPECT_EQ(sum, (SampleSummary{2, 0, 0}));
  EXPECT_EQ(out.text(), "");
  // Compares the exact text, so a renamed or reordered field in the stored record fails here.
  EXPECT_EQ(stored(t, 19000), "{\"accounts\":5,\"active_accounts\":3,\"mailboxes\":" + std::to_string(boxes) +
                                  ",\"storage_logical_bytes\":" + std::to_string(bytes) +
                                  ",\"domains\":2,\"complete\":true}");
  EXPECT_EQ(store.list_stock_samples(t, 19000, 19000), (std::vector<std::pair<uint64_t, StockSample>>{{19000, want}}));
}

TEST_F(Sampler, TwentyFiveThousandMailboxesAddTenThousandAndStayComplete) {
  const std::string t = tenant("big");
  const auto a = account(t, "a");
  // Above the default limit of 10,000 names per account, which the sample applies silently.
  mailboxes(t, a.address, 25'000);
  const StockSample s = sample_tenant(store, registry, DomainCounts::read(domains, 1000), t);
  EXPECT_EQ(s.mailboxes, 10'000u);
  EXPECT_TRUE(s.complete);
}

// The first tenant has exactly as many accounts as the bound and the second has one more; both
// samples end at 3 accounts and are incomplete.
TEST_F(Sampler, TheAccountBoundEndsTheCountAndMarksTheSample) {
  const std::string three = tenant("three"), four = tenant("four");
  for (const char* l : {"a3", "b3", "c3"}) account(three, l);
  for (const char* l : {"a4", "b4", "c4", "d4"}) {
    const auto a = account(four, l);
    mailboxes(four, a.address, 1);
  }
  Limits lim;
  lim.account_bound = 3;
  lim.account_page = 2;  // the bound falls inside the second page
  log::Capture cap(log::Level::Warn);
  const DomainCounts none = DomainCounts::read(domains, 1000);
  EXPECT_EQ(sample_tenant(store, registry, none, three, lim), make(3, 3, 0, 0, 0, false));
  // The fourth account is not read at all: its mailbox is not counted.
  EXPECT_EQ(sample_tenant(store, registry, none, four, lim), make(3, 3, 3, 0, 0, false));
  const auto ev =
      cap.with_message("usage sample hit its account bound; the sample is incomplete and must not be billed from");
  // One warning for each of the two tenants, in the order of the calls, so the second belongs to
  // the tenant with four accounts.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].target, "tolvind::usagesample");
  EXPECT_EQ(*ev[1].value_of("tenant"), four);
  EXPECT_EQ(*ev[1].value_of("bound"), "3");
}

// Breaks a different read for each account of one tenant, and the account listing of another, to
// show that the first still gets a sample and the second gets none.
TEST_F(Sampler, FailedReadsMakeTheSampleIncompleteOrFailTheTenant) {
  const std::string t = tenant("acme"), gone = tenant("gone");
  const auto a = account(t, "a"), b = account(t, "b");
  quota(t, a.address, 700);
  quota(t, b.address, 300);
  mailboxes(t, a.address, 2);
  mailboxes(t, b.address, 4);
  domain("acme.example", t);
  account(gone, "z");
  // An earlier sample of the failing tenant for the same day stays.
  store.put_stock_sample(gone, 20000, make(9, 9, 9, 9, 9, true));
  const std::string kept = *stored(gone, 20000);
  // Account a loses its quota but keeps 2 mailboxes, and account b loses its 4 mailboxes but keeps
  // 300 bytes, which gives the 2 and 300 expected below. The last break hits the account listing
  // of the other tenant.
  breaks->keys.insert(Keyspace::quota(t, a.address));
  breaks->range_prefixes.push_back(Keyspace::account_mbox_prefix(t, b.address));
  breaks->range_prefixes.push_back(Keyspace::prov_account_prefix(gone));

  log::Capture cap(log::Level::Warn);
  Captured out;
  const SampleSummary sum = sample_all(store, registry, domains, 20000, false, out.file());
  // The readable tenant counts as sampled and incomplete at once. The other one counts only as
  // failed, because it never had a sample that could be incomplete.
  EXPECT_EQ(sum, (SampleSummary{1, 1, 1}));
  // a's mailboxes still count, b's bytes still count.
  EXPECT_EQ(store.list_stock_samples(t, 20000, 20000).at(0).second, make(2, 2, 2, 300, 1, false));
  EXPECT_EQ(stored(gone, 20000), kept);

  const auto q = cap.with_message("usage sample could not read a quota; the sample is incomplete");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(*q[0].value_of("account"), tolvin::logsafe::Addr(a.address).to_string());
  EXPECT_NE(q[0].value_of("error")->find("fdb: "), std::string::npos) << *q[0].value_of("error");
  ASSERT_EQ(cap.with_message("usage sample could not list mailboxes; the sample is incomplete").size(), 1u);
  const auto f = cap.with_message("usage sample failed");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].level, log::Level::Error);
  EXPECT_EQ(*f[0].value_of("tenant"), gone);
  // The prefix shows that the error came through SampleFailed and not from a quota or mailbox
  // read.
  EXPECT_TRUE(f[0].value_of("error")->starts_with("list accounts: fdb: ")) << *f[0].value_of("error");
}

TEST_F(Sampler, AnUnreadableDomainIndexLeavesEveryTenantIncomplete) {
  const std::string t = tenant("acme"), u = tenant("beta");
  domain("acme.example", t);
  breaks->range_prefixes.push_back(Keyspace::domain_index_prefix());
  log::Capture cap(log::Level::Warn);
  Captured out;
  // Both samples are stored in spite of the broken index, so the run has no failures.
  EXPECT_EQ(sample_all(store, registry, domains, 5, false, out.file()), (SampleSummary{2, 2, 0}));
  // The tenant does own a domain, but the count stays 0, and complete false is what tells it from
  // a real 0.
  EXPECT_EQ(store.list_stock_samples(t, 5, 5).at(0).second, make(0, 0, 0, 0, 0, false));
  const auto ev = cap.with_message("usage sample could not list domains; the sample is incomplete");
  ASSERT_EQ(ev.size(), 2u);
  // Tenants are walked in the order of their ids, so the second warning belongs to the greater
  // one, whichever name that is.
  EXPECT_EQ(*ev[1].value_of("tenant"), std::max(t, u));
}

TEST_F(Sampler, EveryTenantOfManyPagesIsSampledAndADryRunStoresNothing) {
  std::set<std::string> ids;
  // 250 tenants do not fit the default page of 200, so the walk has to follow the cursor to a
  // second page.
  for (int i = 0; i < 250; ++i) ids.insert(tenant("t" + std::to_string(i)));
  Captured dry;
  EXPECT_EQ(sample_all(store, registry, domains, 7, true, dry.file()), (SampleSummary{250, 0, 0}));
  std::string want;
  // The set is sorted by id, as the walk is, so the lines can be compared as one text.
  for (const auto& id : ids) want += "[dry-run] " + id + " accounts=0 active=0 mailboxes=0 bytes=0 domains=0 complete=true\n";
  EXPECT_EQ(dry.text(), want);
  for (const auto& id : ids) EXPECT_FALSE(stored(id, 7));

  Captured out;
  EXPECT_EQ(sample_all(store, registry, domains, 7, false, out.file()), (SampleSummary{250, 0, 0}));
  for (const auto& id : ids) EXPECT_TRUE(stored(id, 7)) << id;
  // A later run of the same day replaces the sample.
  const std::string first = *ids.begin();
  account(first, "late");
  EXPECT_EQ(sample_all(store, registry, domains, 7, false, out.file()), (SampleSummary{250, 0, 0}));
  // The account was added after the second run, so a count of 1 can only come from the third.
  EXPECT_EQ(store.list_stock_samples(first, 7, 7).at(0).second.accounts, 1u);
}

TEST_F(Sampler, APageOfUndecodableTenantsDoesNotEndTheWalk) {
  // More unreadable records than a page holds, sorting before the real one.
  fdb::run(raw, [&](fdb::Transaction& tx) {
    // The names run from "!1000" to "!1449", and "!" sorts before letters and digits. 450 records
    // are more than two pages of 200.
    for (int i = 0; i < 450; ++i) tx.set(Keyspace::prov_tenant("!" + std::to_string(1000 + i)), "{broken");
  });
  const std::string t = tenant("acme");
  Captured out;
  // The broken records count neither as sampled nor as failed.
  EXPECT_EQ(sample_all(store, registry, domains, 3, false, out.file()), (SampleSummary{1, 0, 0}));
  EXPECT_TRUE(stored(t, 3));
}

// The breaks add up from block to block: first a quota, then the account listing as well, then the
// tenant listing. Each one stops the run at an earlier point than the one before.
TEST_F(Sampler, TheProgramsLinesAndStatus) {
  const std::string t = tenant("acme");
  const auto a = account(t, "a");
  tolvin::usage::sample::Options o;
  o.day = 5;
  auto body = [&](Captured& out, Captured& err) {
    // Passes 99 as today, so "day 5" in the expected lines shows that the option wins.
    return tolvin::usage::sample::run(store, registry, domains, o, 99, out.file(), err.file());
  };
  {
    breaks->keys.insert(Keyspace::quota(t, a.address));
    log::Capture cap(log::Level::Warn);
    Captured out, err;
    // An incomplete sample is still stored and leaves the status at 0.
    EXPECT_EQ(body(out, err), 0);
    EXPECT_EQ(err.text(),
              "day 5: sampled 1 tenant(s), 1 incomplete, 0 failed\n"
              "WARNING: 1 sample(s) are INCOMPLETE and must not be billed from \xE2\x80\x94 they under-count. See the "
              "warnings above for which reads failed.\n");
    EXPECT_FALSE(store.list_stock_samples(t, 5, 5).at(0).second.complete);
  }
  {
    breaks->range_prefixes.push_back(Keyspace::prov_account_prefix(t));
    log::Capture cap(log::Level::Warn);
    Captured out, err;
    EXPECT_EQ(body(out, err), 1);
    // No warning line follows, since a failed tenant is not counted as incomplete.
    EXPECT_EQ(err.text(), "day 5: sampled 0 tenant(s), 0 incomplete, 1 failed\n");
  }
  {
    breaks->range_prefixes.push_back(Keyspace::prov_tenant_prefix());
    Captured out, err;
    EXPECT_EQ(body(out, err), 1);
    EXPECT_TRUE(err.text().starts_with("usage sampling failed: list tenants: fdb: ")) << err.text();
    // When the tenants cannot be listed there is no summary, only the error line.
    EXPECT_EQ(err.text().find("\nday "), std::string::npos);
  }
}

// The first two meters are readable, so this catches a report that starts printing before all its
// reads are done.
TEST_F(Sampler, AReportWhoseThirdMeterCannotBeReadPrintsNothing) {
  const std::string t = tenant("acme");
  const uint64_t today = 20'000;
  for (auto kind : tolvin::store::meter::kAllKinds)
    fdb::run(raw, [&](fdb::Transaction& tx) { tolvin::store::meter::add_in_txn(tx, t, kind, today, 3); });
  // The key for day 0 is cut after its last NUL to drop the day. The report's read starts at day
  // 19971, so a prefix that still held day 0 would not match it.
  const std::string third = Keyspace::meter(t, "msgs_out", 0);
  breaks->range_prefixes.push_back(third.substr(0, third.rfind('\0') + 1));
  Captured out, err;
  EXPECT_EQ(tolvin::usage::report::run(store, t, 30, today, out.file(), err.file()), 1);
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(err.text().starts_with("read meters: fdb: ")) << err.text();
  EXPECT_TRUE(err.text().ends_with("\n"));
  // With the break gone the same call succeeds, which shows that the failure came from that read
  // alone.
  breaks->range_prefixes.clear();
  Captured ok, none;
  EXPECT_EQ(tolvin::usage::report::run(store, t, 30, today, ok.file(), none.file()), 0);
  // Each meter got 3 on a single day, so each total is 3. The spacing also pins the column widths:
  // 12 for the label, then 9, 12, 10, 10 and 12, with one space before each.
  EXPECT_NE(ok.text().find("\nTOTAL                3            3          3          3            3\n"),
            std::string::npos)
      << ok.text();
}

}  // namespace
