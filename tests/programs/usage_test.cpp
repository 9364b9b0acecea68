// tolvin-usage-sample, tolvin-usage-rollup and tolvin-usage run as programs
// over a real cell, the clock set with faketime; day numbers and dates come
// from Python's datetime.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "harness.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/meter.hpp"
#include "tolvin/store/store.hpp"
#include "runs.hpp"

// Off the cluster: it freezes the clock, and libfaketime would freeze the client library's network loop too.
TOLVIN_NOT_ON_CLUSTER("Usage.* Rollup.*");

namespace tolvin::test {
namespace {

using store::Keyspace;
using store::meter::MeterKind;
namespace meter = store::meter;

// Python's answer, one line per expression.
std::vector<std::string> python(const std::vector<std::string>& exprs) {
  // Each expression is evaluated with E bound to 1970-01-01 and printed on a line of its own, so
  // answers come back in the order asked. A failed interpreter is only a nonfatal failure here;
  // callers index with at(0), which then throws on the empty result.
  std::string prog = "import datetime\nE = datetime.date(1970, 1, 1)\n";
  for (const auto& e : exprs) prog += "print(" + e + ")\n";
  auto r = test_support::run_to_end({"python3", "-c", prog});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}
// Days since 1970-01-01, worked out apart from the C++ code under test: 2024-05-01 gives 19844 and
// 2024-05-31 gives 19874.
uint64_t day_number(int y, int m, int d) {
  return std::stoull(python({"(datetime.date(" + std::to_string(y) + ", " + std::to_string(m) + ", " +
                             std::to_string(d) + ") - E).days"})
                         .at(0));
}
// Noon UTC of a day number.
uint64_t noon(uint64_t day) { return day * 86400 + 43200; }

// Holds one cell reached in two ways: the test seeds and inspects it in process, while the
// programs run as children that find it through their environment. The fake clock applies to the
// children only, so what the test does itself happens at the real time.
class Usage : public ::testing::Test {
 protected:
  // Declared first because db, registry and st are initialised from it in declaration order, and
  // destroyed last for the same reason.
  EmbeddedCell cell;
  fdb::Database db = cell.open();
  admin::ProvisionRegistry registry{db};
  // Small bodies stay in the database: no object store is needed.
  store::Store st{cell.open()};
  void SetUp() override { st.with_inline_max(65536); }

  // Builds the child's environment in layers, later ones winning: the cell's settings, the frozen
  // clock if one is given, then extra. Without a clock the program sees the real date.
  RunResult program(const std::string& name, const std::vector<std::string>& args,
                    std::optional<uint64_t> clock = std::nullopt, EnvChanges extra = {}) {
    EnvChanges e = cell.env();
    if (clock)
      for (auto& [k, v] : frozen_clock(*clock)) e[k] = v;
    // Applied last so that a test can replace the cell's own FDB_CLUSTER_FILE with a path that
    // does not exist.
    for (auto& [k, v] : extra) e[k] = v;
    return run(name, args, e);
  }
  // Returns the generated id, not the name. Meter keys and the programs' output use the id, and
  // its sort order cannot be known beforehand.
  std::string tenant(const std::string& name) { return registry.create_tenant(name, "plan", "cell-1").id; }
  void add(const std::string& t, MeterKind kind, uint64_t day, uint64_t value) {
    fdb::run(db, [&](fdb::Transaction& tx) { meter::add_in_txn(tx, t, kind, day, value); });
  }
  // Gives the raw stored value, or nullopt when the key is absent, which is how the tests show
  // that a run wrote nothing.
  std::optional<std::string> get(const std::string& key) {
    return fdb::read(db, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
  }
};

// ---- tolvin-usage-sample

const std::string kSampleUsage =
    "usage: tolvin-usage-sample [--dry-run] [--day N]\n\nRecords one stock sample per tenant for today: accounts, "
    "active\naccounts, mailboxes, logical storage bytes and domains.\nExit 1 if any tenant failed; exit 2 on usage.\n";

// Runs one table of command lines against a single empty tenant. An accepted line must sample the
// expected day; a refused one must exit 2 before the database is touched.
TEST_F(Usage, SampleArguments) {
  const std::string t = tenant("acme");
  const uint64_t today = day_number(2024, 5, 17);
  struct Case {
    std::vector<std::string> args;
    std::optional<uint64_t> day;  // none: wrong usage
    bool dry = false;
  };
  // The accepted forms include a leading plus and the --day=N spelling. The refusals cover a
  // missing value, a repeated option, trailing characters, the first day past the upper limit, and
  // numbers at 2^63 and 2^64 that could wrap if parsed carelessly.
  const std::vector<Case> cases = {
      {{}, today},
      {{"--dry-run"}, today, true},
      {{"--day", "+19000"}, 19000},
      {{"--day", "0"}, 0},
      {{"--day"}, std::nullopt},
      {{"--day", "--dry-run"}, std::nullopt},
      {{"42"}, std::nullopt},
      {{"--day", "7", "--day", "8"}, std::nullopt},
      {{"--day=5"}, 5},
      {{"--day=5x"}, std::nullopt},
      {{"--day", "2932896"}, 2932896},  // 9999-12-31
      {{"--day", "2932897"}, std::nullopt},
      {{"--day", "9223372036854775808"}, std::nullopt},
      {{"--day", "-1"}, std::nullopt},
      {{""}, std::nullopt},
      {{"+"}, std::nullopt},
      {{"--day", "18446744073709551616"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Brackets around each argument make an empty one visible in a failure message: it shows as []
    // instead of vanishing.
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    // Removes what earlier cases stored. The first case writes a sample for today and the second
    // is a dry run for the same day, so its check for an absent key would fail without this. The
    // tenant itself stays listed, as the count of 1 tenant below requires.
    fdb::run(db, [&](fdb::Transaction& tx) { tx.clear_range(Keyspace::tenant_root(t), Keyspace::prefix_end(Keyspace::tenant_root(t))); });
    // A cluster file that does not exist: wrong usage must not get that far.
    const auto r = program("tolvin-usage-sample", c.args, noon(today),
                           c.day ? EnvChanges{} : EnvChanges{{"FDB_CLUSTER_FILE", "/nonexistent/fdb.cluster"}});
    if (!c.day) {
      EXPECT_EQ(r.status, 2);
      EXPECT_TRUE(r.err.ends_with("\n" + kSampleUsage)) << r.err;
      // Exactly one error line may come before the usage text. That text has 5 newlines, so
      // standard error must have 6.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), std::count(kSampleUsage.begin(), kSampleUsage.end(), '\n') + 1);
      EXPECT_EQ(r.out, "");
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    // The summary goes to standard error even on success, which leaves standard output to the
    // dry-run lines.
    EXPECT_EQ(r.err, "day " + std::to_string(*c.day) + ": sampled 1 tenant(s), 0 incomplete, 0 failed\n");
    // Compared as bytes, so the order of the fields and the absence of spaces are part of what is
    // checked. A tenant with no accounts still gets a complete sample of zeros.
    const std::string want = "{\"accounts\":0,\"active_accounts\":0,\"mailboxes\":0,\"storage_logical_bytes\":0,"
                             "\"domains\":0,\"complete\":true}";
    if (c.dry) {
      EXPECT_EQ(r.out, "[dry-run] " + t + " accounts=0 active=0 mailboxes=0 bytes=0 domains=0 complete=true\n");
      EXPECT_FALSE(get(Keyspace::meter_stock(t, *c.day)));
    } else {
      EXPECT_EQ(get(Keyspace::meter_stock(t, *c.day)), want);
    }
  }
  // Pins the key layout. The length 12 is needed because the literal begins with a NUL and would
  // otherwise make an empty string: 1 + 10 letters + 1. The day is padded to ten digits, so byte
  // order of the keys is also day order.
  EXPECT_EQ(Keyspace::meter_stock(t, 0), Keyspace::tenant_root(t) + std::string("\0meterstock\0", 12) + "0000000000");
  // Help wins even after a valid --day, goes to standard output, and must work with no reachable
  // cluster.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"-h"}, {"--day", "5", "--help"}}) {
    const auto r = program("tolvin-usage-sample", args, noon(today), EnvChanges{{"FDB_CLUSTER_FILE", "/nonexistent/fdb.cluster"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kSampleUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Usage, SampleOfRealDeliveriesReplacedByALaterRun) {
  const std::string t = tenant("acme");
  const auto a = registry.create_account_full(t, "ann", "x.example", "", "", {}, 0);
  // Two deliveries into different mailboxes of one account, so the sample can tell accounts (1)
  // from mailboxes (2).
  st.deliver_accounted(t, a.address, "INBOX", "Subject: one\r\n\r\nfirst", {}, std::nullopt);
  st.deliver_accounted(t, a.address, "Archive", "Subject: two\r\n\r\nsecond body", {}, std::nullopt);
  auto r = program("tolvin-usage-sample", {"--day", "100"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Both ends of the day range are inclusive, so 100 to 100 reads one day. If no sample was
  // stored, at(0) throws instead of reading past the end.
  const auto first = st.list_stock_samples(t, 100, 100).at(0).second;
  EXPECT_EQ(first.accounts, 1u);
  EXPECT_EQ(first.mailboxes, 2u);
  // The sampled bytes must match the account's quota counter; the check after it rules out both
  // being zero.
  EXPECT_EQ(first.storage_logical_bytes, st.quota_used(t, a.address));
  EXPECT_GT(first.storage_logical_bytes, 0u);
  registry.create_account_full(t, "bob", "x.example", "", "", {}, 0);
  // The same day again, now with two accounts: the new sample must overwrite the old one, not be
  // skipped or added to it.
  r = program("tolvin-usage-sample", {"--day", "100"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(st.list_stock_samples(t, 100, 100).at(0).second.accounts, 2u);
  // A dry run of the same day leaves the stored sample alone.
  registry.create_account_full(t, "cat", "x.example", "", "", {}, 0);
  r = program("tolvin-usage-sample", {"--dry-run", "--day", "100"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The dry run counts the third account, which shows it really took a fresh sample, while the
  // stored one still says 2.
  EXPECT_NE(r.out.find(" accounts=3 "), std::string::npos) << r.out;
  EXPECT_EQ(st.list_stock_samples(t, 100, 100).at(0).second.accounts, 2u);
}

// ---- tolvin-usage-rollup

class Rollup : public Usage {
 protected:
  std::string a, b;
  uint64_t may1 = 0, may31 = 0;
  // The base SetUp comes first because it sets the inline limit on the store. A fatal failure in
  // here keeps the test body from running, so no test works on half-made data.
  void SetUp() override {
    Usage::SetUp();
    a = tenant("alpha");
    may1 = day_number(2024, 5, 1);
    may31 = day_number(2024, 5, 31);
    // Meters on the month's edges and just outside it.
    add(a, MeterKind::MsgsIn, may1, 5);
    // Together with the 5 on the 1st this makes alpha's total for May 11. The 1000 on the next day
    // would stand out at once if the range ran one day too far.
    add(a, MeterKind::MsgsIn, may31, 6);
    add(a, MeterKind::MsgsIn, may31 + 1, 1000);
    add(a, MeterKind::MsgsOut, may1 + 3, 4);
    add(a, MeterKind::RcptsOut, may1 + 3, 9);
    add(b, MeterKind::MsgsIn, may1 - 1, 1000);
    // Samples of alpha on two days, taken by the sampler; beta has none.
    registry.create_account_full(a, "ann", "x.example", "", "", {}, 0);
    // Raises the account's quota counter directly, so the sampler finds 4096 bytes without any
    // mail being delivered or any mailbox being made.
    fdb::run(db, [&](fdb::Transaction& tx) { tx.atomic_add(Keyspace::quota(a, "ann@x.example"), 4096); });
    // Two sampled days out of the month's 31 become samples=2/31 in the report.
    for (uint64_t d : {may1 + 1, may1 + 2}) {
      auto r = program("tolvin-usage-sample", {"--day", std::to_string(d)});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    b = tenant("beta");  // after the samples: it has none
  }
  RunResult rollup(std::vector<std::string> args, uint64_t day) { return program("tolvin-usage-rollup", args, noon(day)); }
  // The decoded record of a closed period, or nullopt while the tenant has none for it.
  std::optional<meter::PeriodUsage> frozen(const std::string& t, const std::string& period) {
    auto v = get(Keyspace::usage_period(t, period));
    if (!v) return std::nullopt;
    return meter::decode_period_usage(*v);
  }
  // Expected end of a run's output: the counts, followed by the warning only when at least one
  // period is incomplete.
  std::string summary(const std::string& line, uint64_t incomplete) {
    std::string s = line + "\n";
    if (incomplete)
      s += "\nWARNING: " + std::to_string(incomplete) +
           " period(s) are INCOMPLETE \xE2\x80\x94 a daily stock sample did not\n"
           "see every account, or the period has no samples at all. Those mailbox and\n"
           "storage figures are a FLOOR, not a measurement. Do not bill from them\n"
           "without checking why the samples are missing.\n";
    return s;
  }
};

// Follows May 2024 through its life: too early, printed only, frozen, then found frozen again.
// Each step relies on what the one before left in the database.
TEST_F(Rollup, GraceWindowsThenOneFreezePerTenant) {
  const uint64_t jun1 = may31 + 1;
  const std::string closing =
      "closing 2024-05 (days " + std::to_string(may1) + "..=" + std::to_string(may31) + ", grace 2d)\n";
  // With the default grace of 2 days a run that names no period finds nothing due on 1 or 2 June.
  // It first closes May on the 3rd, a day later than a run that names the month.
  for (uint64_t day : {jun1, jun1 + 1}) {
    auto r = rollup({}, day);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "nothing due: the previous period's grace window (2 day(s)) has not passed yet\n");
  }
  // A named period: not on the 1st, unless only printed.
  auto r = rollup({"--period", "2024-05"}, jun1);
  EXPECT_EQ(r.status, 0);
  // Being too early is not an error: the exit status is 0 and the output says why nothing
  // happened.
  EXPECT_EQ(r.out, "2024-05 ends on day " + std::to_string(may31) +
                       "; its 2-day grace window has not passed (today is " + std::to_string(jun1) +
                       "). Nothing frozen.\n");
  // A dry run skips the grace check, so the figures can be seen on the 1st, when the same command
  // without the option refuses to freeze.
  r = rollup({"--period", "2024-05", "--dry-run"}, jun1);
  EXPECT_EQ(r.status, 0) << r.err;
  // Tenants are printed in id order, and either of the two generated ids may be the smaller.
  const auto [lo, hi] = std::minmax(a, b);
  auto dry_line = [&](const std::string& t) {
    // Two samples in 31 days still count as complete, since complete means that the samples taken
    // saw every account. A tenant with no sample at all is incomplete.
    return t == a ? "  [dry-run] " + a + " in=11 out=4 rcpts=9 mailboxes_peak=0 bytes_peak=4096 samples=2/31 complete=true\n"
                  : "  [dry-run] " + b + " in=0 out=0 rcpts=0 mailboxes_peak=0 bytes_peak=0 samples=0/31 complete=false\n";
  };
  EXPECT_EQ(r.out, closing + dry_line(lo) + dry_line(hi) + summary("2024-05: froze 0, already frozen 0, failed 0, incomplete 1", 1));
  EXPECT_FALSE(frozen(a, "2024-05"));

  // On the 2nd it is closed.
  r = rollup({"--period", "2024-05"}, jun1 + 1);
  EXPECT_EQ(r.status, 0) << r.err;
  // The incomplete tenant is frozen too: it adds to both the froze count and the incomplete count,
  // and it does not change the exit status.
  EXPECT_EQ(r.out, closing + summary("2024-05: froze 2, already frozen 0, failed 0, incomplete 1", 1));
  const auto fa = frozen(a, "2024-05");
  ASSERT_TRUE(fa);
  EXPECT_EQ(fa->msgs_in, 11);
  EXPECT_EQ(fa->msgs_out, 4);
  EXPECT_EQ(fa->rcpts_out, 9);
  EXPECT_EQ(fa->storage_bytes_peak, 4096u);
  // One active mailbox, although the dry run printed mailboxes_peak=0: the account holds quota
  // bytes but has no mailbox, and the two figures are separate.
  EXPECT_EQ(fa->active_mailboxes_peak, 1u);
  EXPECT_EQ(fa->stock_samples, 2u);
  EXPECT_EQ(fa->period_days, 31u);
  EXPECT_TRUE(fa->complete);
  // The freeze time is in milliseconds and must come from the child's faked clock: between noon on
  // 2 June and noon on 3 June 2024. The real time would fall outside.
  EXPECT_GE(fa->frozen_ms, noon(jun1 + 1) * 1000);
  EXPECT_LT(fa->frozen_ms, noon(jun1 + 2) * 1000);
  const auto fb = frozen(b, "2024-05");
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->msgs_in, 0);
  EXPECT_FALSE(fb->complete);

  // The default run on the 3rd finds both frozen; the figures stay, even
  // after the meters changed; another spelling of May is the same month.
  add(a, MeterKind::MsgsIn, may1 + 7, 100);
  r = rollup({}, jun1 + 2);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, closing + summary("2024-05: froze 0, already frozen 2, failed 0, incomplete 1", 1));
  r = rollup({"--period", "2024-+5"}, jun1 + 2);
  EXPECT_EQ(r.out, closing + summary("2024-05: froze 0, already frozen 2, failed 0, incomplete 1", 1));
  // The 100 messages added after the freeze must not show, because a closed period is a record and
  // is not computed again.
  EXPECT_EQ(frozen(a, "2024-05"), fa);
  // The odd spelling is brought to 2024-05 before a key is built. Stored as typed, it would let
  // one month be frozen twice.
  EXPECT_FALSE(get(Keyspace::usage_period(a, "2024-+5")));
}

// Zero grace days is the edge case: the last day of the month is still too early and the next day
// is enough. The same limit is then tried with values that are too large, unreadable or signed.
TEST_F(Rollup, ANamedMonthIsNeverClosedBeforeItEnds) {
  const uint64_t apr30 = may1 - 1;
  auto r = rollup({"--period", "2024-04", "--grace-days", "0"}, apr30);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "2024-04 ends on day " + std::to_string(apr30) +
                       "; its 0-day grace window has not passed (today is " + std::to_string(apr30) +
                       "). Nothing frozen.\n");
  EXPECT_FALSE(get(Keyspace::usage_period(a, "2024-04")));
  r = rollup({"--period", "2024-04", "--grace-days", "0"}, may1);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("closing 2024-04 (days ")) << r.out;
  EXPECT_TRUE(r.out.find("grace 0d)\n2024-04: froze 2, ") != std::string::npos) << r.out;
  // Grace days past 28 mean 28; unreadable ones are refused; the default
  // period with 0 is due on the 1st.
  r = rollup({"--grace-days", "40"}, may1 + 20);
  // On 21 May a 28-day grace after April has not passed. The message shows the limited value, not
  // the 40 that was asked for.
  EXPECT_EQ(r.out, "nothing due: the previous period's grace window (28 day(s)) has not passed yet\n");
  r = rollup({"--grace-days", "x"}, may1);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("--grace-days must be a whole number, got \"x\"\nusage: tolvin-usage-rollup ")) << r.err;
  EXPECT_EQ(r.out, "");
  // 4 May is the first day on which a default run with 3 grace days finds April due. The option
  // also accepts a leading plus.
  r = rollup({"--grace-days", "+3", "--dry-run"}, may1 + 3);
  EXPECT_TRUE(r.out.starts_with("closing 2024-04 (days ")) << r.out;
  EXPECT_NE(r.out.find("grace 3d)"), std::string::npos);
}

TEST_F(Rollup, PeriodsThatAreNotMonthsAreWrongUsage) {
  // A month above 12, a month of one digit, and a month before the day count starts in 1970.
  for (const char* p : {"2024-13", "2024-5", "1969-12"}) {
    const auto r = program("tolvin-usage-rollup", {"--period", p}, noon(may31 + 5),
                           {{"FDB_CLUSTER_FILE", "/nonexistent/fdb.cluster"}});
    EXPECT_EQ(r.status, 2) << p;
    EXPECT_TRUE(r.err.starts_with(std::string("--period must be an ISO month (YYYY-MM), not \"") + p +
                                  "\"\nusage: tolvin-usage-rollup "))
        << r.err;
    EXPECT_EQ(r.out, "");
  }
  // --period last, a typo of --dry-run and --help: nothing computed or frozen.
  for (const auto& [args, first] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--period"}, "--period needs a value"}, {{"--dry-rn"}, "unknown option \"--dry-rn\""}}) {
    const auto r = program("tolvin-usage-rollup", args, noon(may31 + 5), {{"FDB_CLUSTER_FILE", "/nonexistent/fdb.cluster"}});
    EXPECT_EQ(r.status, 2);
    // Only the first line is compared, since the usage text follows it.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), first);
  }
  // Runs against the real cell on 5 June, when May is past its grace. Without --help this command
  // would freeze it, which gives the last check its meaning.
  const auto help = rollup({"--period", "2024-05", "--help"}, may31 + 5);
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: tolvin-usage-rollup [--period YYYY-MM]")) << help.out;
  EXPECT_FALSE(get(Keyspace::usage_period(a, "2024-05")));
}

TEST_F(Rollup, TwoRunsAtOnceUnderFaultsFreezeEachTenantOnce) {
  // With alpha and beta this makes 32 tenants. Each new one gets its own day and amount, from 100
  // on 1 May to 129 on 30 May, so records mixed up between tenants would differ.
  for (int i = 0; i < 30; ++i) {
    const std::string t = tenant("t" + std::to_string(i));
    add(t, MeterKind::BytesIn, may1 + static_cast<uint64_t>(i), 100 + static_cast<uint64_t>(i));
  }
  // The environment is put together by hand because program() returns only after its child has
  // ended, and these two must overlap.
  EnvChanges e = cell.env();
  for (auto& [k, v] : frozen_clock(noon(may31 + 3))) e[k] = v;
  // Makes some commits report an unknown result and others a conflict, so the retry paths run as
  // well as the race between the two processes.
  e["TOLVIN_FDB_FAULTS"] = "commit_unknown_result:0.05,not_committed:0.05";
  test_support::ChildOptions o;
  o.capture_stdout = true;
  o.env = e;
  // Child can be neither copied nor moved, so the vector holds pointers. Both processes are
  // started before either one's output is read.
  std::vector<std::unique_ptr<test_support::Child>> runs;
  for (int i = 0; i < 2; ++i)
    runs.push_back(std::make_unique<test_support::Child>(program_path("tolvin-usage-rollup"),
                                                         std::vector<std::string>{"--period", "2024-05"}, o));
  uint64_t froze = 0;
  // Output is read to its end before wait(): a child blocked on a full pipe would never exit.
  for (auto& c : runs) {
    std::string out, l;
    while (c->read_line(l)) out += l + "\n";
    EXPECT_EQ(c->wait(), 0) << out;
    const auto at = out.find("2024-05: froze ");
    ASSERT_NE(at, std::string::npos) << out;
    uint64_t f = 0, already = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + at, "2024-05: froze %lu, already frozen %lu", &f, &already), 2) << out;
    // Each run must account for every tenant, whichever of the two froze it: 20 frozen here means
    // 12 reported as already frozen.
    EXPECT_EQ(f + already, 32u);
    froze += f;
  }
  // A commit that landed but was reported unknown counts as already frozen.
  EXPECT_LE(froze, 32u);
  std::map<std::string, meter::PeriodUsage> first;
  std::optional<std::string> cursor;
  // Follows the cursor until a page has no next one, so the check does not depend on the tenants
  // fitting into one page.
  do {
    auto page = registry.list_tenants(cursor, 200);
    for (const auto& t : page.items) {
      auto f = frozen(t.id, "2024-05");
      ASSERT_TRUE(f) << t.id;
      first[t.id] = *f;
    }
    cursor = page.next;
  } while (cursor);
  EXPECT_EQ(first.size(), 32u);
  // A third run without faults must find nothing left to do, and the loop after it shows that the
  // records are still those read above.
  const auto r = rollup({"--period", "2024-05"}, may31 + 3);
  EXPECT_NE(r.out.find("2024-05: froze 0, already frozen 32, failed 0, "), std::string::npos) << r.out;
  for (const auto& [t, u] : first) EXPECT_EQ(frozen(t, "2024-05"), u);
}

// ---- tolvin-usage

TEST_F(Usage, ReportOfDeliveriesAndPastDays) {
  const std::string t = tenant("acme");
  const auto a = registry.create_account_full(t, "ann", "x.example", "", "", {}, 0);
  // The bodies are 19 and 25 bytes long, so today's row must show 44 bytes in and the total 12345
  // + 44 = 12389.
  const std::string body1 = "Subject: a\r\n\r\nhello", body2 = "Subject: b\r\n\r\nhello again";
  // Accepted mail is metered as it is delivered.
  st.deliver_accounted(t, a.address, "INBOX", body1, {}, std::string_view("accept-1"));
  st.deliver_accounted(t, a.address, "INBOX", body2, {}, std::string_view("accept-2"));
  // Taken from the real clock, because the deliveries above were metered in this process, where no
  // fake time applies. The program below is also run without one.
  const uint64_t today = std::stoull(python({"(datetime.datetime.now(datetime.timezone.utc).date() - E).days"}).at(0));
  add(t, MeterKind::MsgsOut, today - 3, 2);
  add(t, MeterKind::MsgsIn, today - 10, 1);
  add(t, MeterKind::BytesIn, today - 10, 12345);
  add(t, MeterKind::MsgsOut, today - 10, 3);
  add(t, MeterKind::RcptsOut, today - 10, 4);
  add(t, MeterKind::BytesOut, today - 10, 1234567890123456);  // wider than its column
  // If the window reached this far back, the total for messages in would be 102 instead of 3.
  add(t, MeterKind::MsgsIn, today - 40, 99);                 // outside 30 days
  const auto dates = python({"datetime.date.fromordinal(E.toordinal() + " + std::to_string(today - 10) + ")",
                             "datetime.date.fromordinal(E.toordinal() + " + std::to_string(today - 3) + ")",
                             "datetime.date.fromordinal(E.toordinal() + " + std::to_string(today) + ")"});
  const std::string bytes_today = std::to_string(body1.size() + body2.size());
  // Pads but never cuts. The comparison comes before the subtraction because both are unsigned,
  // and a text longer than its column would wrap to a huge count.
  auto right = [](const std::string& s, std::size_t w) { return std::string(w > s.size() ? w - s.size() : 0, ' ') + s; };
  auto left = [](const std::string& s, std::size_t w) { return s + std::string(w > s.size() ? w - s.size() : 0, ' '); };
  auto row = [&](const std::string& d, std::vector<std::string> v) {
    return left(d, 12) + " " + right(v[0], 9) + " " + right(v[1], 12) + " " + right(v[2], 10) + " " +
           right(v[3], 10) + " " + right(v[4], 12) + "\n";
  };
  // Three of the 30 days have rows, oldest first; days without traffic are left out. A day with
  // only one meter, such as the one three days ago, shows 0 in the other columns.
  const std::string want =
      "usage for tenant " + t + ", last 30 day(s)\n\n" +
      row("day", {"msgs in", "bytes in", "msgs out", "rcpts out", "bytes out"}) +
      row(dates[0], {"1", "12345", "3", "4", "1234567890123456"}) + row(dates[1], {"0", "0", "2", "0", "0"}) +
      row(dates[2], {"2", bytes_today, "0", "0", "0"}) + "\n" +
      row("TOTAL", {"3", std::to_string(12345 + body1.size() + body2.size()), "5", "4", "1234567890123456"}) +
      "\nFlow only. Mailbox count and storage bytes are point-in-time values and\n"
      "are not accumulated here. No price is applied: this is evidence, not an\n"
      "invoice.\n";
  // The address is given in mixed case although the account was created in lower case, so the
  // lookup must fold case. The tenant id must then give the very same report.
  auto r = program("tolvin-usage", {"--address", "Ann@X.Example"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");
  // The wide cell widens only its own line.
  EXPECT_NE(want.find(" 1234567890123456\n"), std::string::npos);
  r = program("tolvin-usage", {"--tenant", t});
  EXPECT_EQ(r.out, want);
}

TEST_F(Usage, ReportOptionsAndRefusals) {
  const std::string t = tenant("acme");
  registry.create_account_full(t, "ann", "x.example", "", "", {}, 0);
  fdb::run(db, [&](fdb::Transaction& tx) {
    tx.set(Keyspace::prov_addr("list@x.example"),
           R"({"entity":"group","id":"g","tenantId":"t","address":"list@x.example","domain":"x.example","owner":"o"})");
  });
  const std::string none_tail =
      " day(s)\n\nAn absent day is a day with no traffic \xE2\x80\x94 the meters write nothing when\n"
      "there is nothing to count. If you expected traffic, check that this is\n"
      "the right tenant and that the frontend carrying it runs a build with\n"
      "metering in it.\n";
  // The number of days is held between 1 and 400: 0 becomes 1 and 5000 becomes 400. The message
  // shows the value used, not the one typed.
  for (const auto& [days, shown] : std::vector<std::pair<std::string, std::string>>{
           {"0", "1"}, {"5000", "400"}, {"+7", "7"}}) {
    const auto r = program("tolvin-usage", {"--tenant", t, "--days", days});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "no usage recorded for " + t + " in the last " + shown + none_tail) << days;
  }
  // An empty tenant id is a value: it has no meters.
  auto r = program("tolvin-usage", {"--tenant", ""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no usage recorded for  in the last 30" + none_tail);
  r = program("tolvin-usage", {"--address", "List@x.example"});
  EXPECT_EQ(r.status, 1);
  // The address is repeated as typed, capital letter included, and not in the form used for the
  // lookup. Status 1 marks a failed lookup, while wrong usage gives 2.
  EXPECT_EQ(r.err, "no account for List@x.example\n");
  EXPECT_EQ(r.out, "");
  r = program("tolvin-usage", {"--address", "nobody@x.example"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "no account for nobody@x.example\n");
  // --tenant wins, and the address is not looked up.
  r = program("tolvin-usage", {"--address", "nobody@x.example", "--tenant", t});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string usage =
      "usage:\n  tolvin-usage --tenant <uuid> [--days N]\n  tolvin-usage --address <addr>  [--days N]\n\n"
      "Reads the per-day usage meters for one tenant. Default N is 30.\n"
      "--address resolves to a tenant the way delivery does, because tenant\n"
      "ids are uuids and asking an operator for one invites the mistake.\n";
  // A negative number is refused as unreadable, unlike 0, which is raised to 1. Each case must end
  // before the missing cluster file matters.
  for (const auto& [args, first] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--days", "3", "--tenant"}, "--tenant needs a value"},
           {{"--days", "3"}, "--tenant or --address is required"},
           {{"--tenant", t, "--days", "abc"}, "--days must be a whole number, got \"abc\""},
           {{"--tenant", t, "--days", "-3"}, "--days must be a whole number, got \"-3\""}}) {
    r = program("tolvin-usage", args, std::nullopt, {{"FDB_CLUSTER_FILE", "/nonexistent/fdb.cluster"}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, first + "\n" + usage);
  }
}

}  // namespace
}  // namespace tolvin::test
