// tolvin-undelete-sweep run as a program: what the cut-off and the cap
// release, dry runs against applied runs, option checks, accounts met on
// several pages, and a killed sweep resumed under injected commit failures.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "faults.hpp"
#include "service_cell.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/store/codec.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/undelete.hpp"
#include "runs.hpp"

// The program pages through the cell and retries its commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("UndeleteSweep.*");
// Off the cluster: it freezes the clock.
TOLVIN_NOT_ON_CLUSTER("UndeleteSweep.TheCutOffAndTheCapAndADryRunEqualToTheApply");

namespace {

using namespace tolvin;
using store::Keyspace;
using test::RunResult;
using test::ServiceCell;

// Fills a service cell with recovery records of chosen ages, runs the sweep program on it, and
// checks its text, its exit status and the records that remain. The free functions records() and
// sweep() take a cell, so a test can build a fresh one per case; the fixture's members of the same
// names forward to them with the shared cell. left() and list_deleted() then show what survived.
// Two of the tests also require the cell's audit to list nothing after the releases.
const std::string kProgram = "tolvin-undelete-sweep";
// Compared whole: on stderr behind the message after a fault, on stdout alone for help.
const std::string kUsage =
    "usage:\n"
    "  tolvin-undelete-sweep [--days N] [--max-per-account N] [--apply]\n"
    "\n"
    "Releases recovery records older than --days (default 7), and trims any\n"
    "account holding more than --max-per-account (default 10000) back to it,\n"
    "oldest first. Dry run unless --apply is given.\n"
    "\n"
    "A record holds its message's blob reference, so releasing one is what\n"
    "finally lets the bytes go. Read the count before applying.\n";

// Recovery records as an expunge leaves them, at chosen deletion times, each
// holding the only reference of its own body (an object above the inline
// limit), in an account that has a mailbox.
void records(ServiceCell& c, const std::string& tenant, const std::string& account,
             const std::vector<uint64_t>& deleted_at, size_t size = 300) {
  c.append(tenant, account, "INBOX", "Subject: keeps the account visible\r\n\r\nx");
  auto blob = c.blob();
  fdb::run(c.db, [&](fdb::Transaction& tx) {
    for (size_t i = 0; i < deleted_at.size(); ++i) {
      // Account and index make each body different, so each has its own blob id. Equal bodies
      // would share one blob, and releasing a single record would not free it.
      std::string b = "record " + account + " " + std::to_string(i) + std::string(size, 'r');
      const auto sha = store::BlobId::for_bytes(b);
      // The choice goes by the full length, including the "record ..." prefix, and not by size
      // alone.
      if (b.size() > test::kInlineMax) blob.put(b);
      else tx.set(Keyspace::blob_data(sha.bytes()), b);
      tx.atomic_add(Keyspace::blob(sha.bytes()), 1);
      const std::string meta = store::encode_message_meta(sha.bytes(), b.size(), 1'700'000'000);
      // The 1000 + i part gives records with equal deletion times different key arguments.
      tx.set(Keyspace::undelete(tenant, account, deleted_at[i], 1000 + i), store::undelete::encode("INBOX", meta, ""));
    }
  });
}

RunResult sweep(ServiceCell& c, const std::vector<std::string>& args, const test::EnvChanges& extra = {}) {
  auto e = c.env();
  // Applied last, so an extra value replaces the cell's own.
  for (const auto& [k, v] : extra) e[k] = v;
  return test::run(kProgram, args, e);
}

class UndeleteSweep : public ::testing::Test {
 protected:
  ServiceCell c;
  // Uses c, which is declared above it and is therefore built first.
  std::string tenant = c.tenant("acme").id;

  RunResult sweep(const std::vector<std::string>& args, const test::EnvChanges& extra = {}) {
    return ::sweep(c, args, extra);
  }
  void records(const std::string& account, const std::vector<uint64_t>& deleted_at, size_t size = 300) {
    ::records(c, tenant, account, deleted_at, size);
  }
  // The limit of 2^30 is far above the counts used here, so the list is not cut short.
  size_t left(const std::string& account) { return c.store().list_deleted(tenant, account, 1u << 30).size(); }
};

TEST_F(UndeleteSweep, OptionsAreCheckedFirst) {
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit value can hold, and must be
  // refused rather than wrap to 0. In "--days --apply" the second word is taken as the value, so
  // the run fails instead of applying with a default.
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--days", "-1"}, "--days must be a number\n"},
           {{"--days", ""}, "--days must be a number\n"},
           {{"--days", "5d"}, "--days must be a number\n"},
           {{"--days", "--apply"}, "--days must be a number\n"},
           {{"--max-per-account", "18446744073709551616"}, "--max-per-account must be a number\n"},
           {{"--days", "5", "--days", "10", "--apply"}, "--days is given more than once\n"},
           {{"--days=3x", "--apply"}, "--days must be a number\n"}}) {
    RunResult r = sweep(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, message + kUsage);
    EXPECT_EQ(r.out, "");
  }
  // Help is honoured after other options too, and counts as success.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--days", "3", "--help"}, {"-h"}}) {
    RunResult r = sweep(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(UndeleteSweep, TheCutOffAndTheCapAndADryRunEqualToTheApply) {
  const uint64_t now = core::now_secs();
  std::vector<uint64_t> times;
  // Together with the next loop this gives twelve ascending times, three of them 10 days old and
  // nine 1 day old. Both groups lie days away from the 7-day edge, so the seconds a run takes
  // cannot move a record across it.
  for (int i = 0; i < 3; ++i) times.push_back(now - 10 * 86400 + i);  // older than 7 days
  for (int i = 0; i < 9; ++i) times.push_back(now - 86400 + i);
  struct Case {
    std::string cap;
    uint64_t released;
  };
  // Age releases 3 of the 12 and leaves 9. A cap of 10 or 12 then asks for nothing more; a cap of
  // 5 takes another 4, making 7. The plus sign is accepted and is not echoed in the output.
  for (const auto& cs : std::vector<Case>{{"10", 3}, {"+5", 7}, {"12", 3}}) {
    SCOPED_TRACE(cs.cap);
    // Each case needs its own cell, because the applied run removes records the next case would
    // count.
    ServiceCell cell;
    const std::string tid = cell.tenant("acme").id;
    const std::string account = "a@acme.test";
    ::records(cell, tid, account, times, cs.cap == "10" ? 3000 : 300);
    RunResult dry = ::sweep(cell, {"--max-per-account", cs.cap});
    ASSERT_EQ(dry.status, 0) << dry.err;
    const std::string cap = cs.cap == "+5" ? "5" : cs.cap;
    EXPECT_EQ(dry.out, "DRY RUN: would release " + std::to_string(cs.released) + " record(s) across 1 account(s) (older "
                       "than 7d, or over " + cap + " per account). Re-run with --apply.\n");
    // The dry run must leave all twelve, or the applied run below would have less to release than
    // was announced.
    EXPECT_EQ(cell.store().list_deleted(tid, account, 1u << 30).size(), 12u);
    RunResult applied = ::sweep(cell, {"--apply", "--max-per-account", cs.cap});
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(applied.out, "released " + std::to_string(cs.released) + " record(s) across 1 account(s)\n");
    const auto kept = cell.store().list_deleted(tid, account, 1u << 30);
    ASSERT_EQ(kept.size(), 12u - cs.released);
    // The oldest went: the oldest left is the next one.
    EXPECT_EQ(kept.back().deleted_at, times[cs.released]);
    EXPECT_EQ(cell.audit(), std::vector<std::string>{});
  }
}

TEST_F(UndeleteSweep, AnAccountOnTwoPagesCountsOnce) {
  const uint64_t now = core::now_secs();
  records("wide@acme.test", {now - 30 * 86400, now - 20 * 86400});
  fdb::run(c.db, [&](fdb::Transaction& tx) {
    // Many count rows under one account spread it over more than one page of the program's scan;
    // it must still be counted once.
    for (int i = 0; i < 700; ++i)
      tx.set(Keyspace::message_count(tenant, "wide@acme.test", "Box" + std::to_string(i)), std::string(8, '\0'));
  });
  records("next@acme.test", {now - 30 * 86400});
  RunResult r = sweep({"--apply"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "released 3 record(s) across 2 account(s)\n");
  // Nothing is left to release, yet both accounts are counted: the number is of accounts looked
  // at, not of accounts that lost records.
  r = sweep({});
  EXPECT_EQ(r.out,
            "DRY RUN: would release 0 record(s) across 2 account(s) (older than 7d, or over 10000 per account). "
            "Re-run with --apply.\n");
}

TEST_F(UndeleteSweep, KilledMidSweepThenRerunUnderCommitFailures) {
  const uint64_t old = core::now_secs() - 30 * 86400;
  std::vector<uint64_t> times(80);
  for (size_t i = 0; i < times.size(); ++i) times[i] = old + i;
  records("a@acme.test", times, 2000);
  records("b@acme.test", times, 200);
  {
    test_support::ChildOptions o;
    o.env = c.env();
    o.capture_stdout = true;
    test_support::Child child(test::program_path(kProgram), {"--apply"}, o);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits until at least 20 of the 80 records are gone, so the kill lands after real progress.
    // The deadline turns a sweep that makes none into a failure instead of a hang.
    while (left("a@acme.test") > 60) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    child.kill_now();
    // A sweep that had already finished by itself would not report the signal, so this also proves
    // the run was cut short.
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
  }
  // commit_unknown_result is FoundationDB's error for a commit that may or may not have taken
  // effect, so a retry can meet records its first attempt already released.
  RunResult r = sweep({"--apply"}, {{"TOLVIN_FDB_FAULTS", test_support::with_run_faults("commit_unknown_result:0.05")}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(left("a@acme.test"), 0u);
  EXPECT_EQ(left("b@acme.test"), 0u);
  EXPECT_EQ(c.audit(), std::vector<std::string>{});
}

}  // namespace
