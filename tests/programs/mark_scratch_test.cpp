// tolvin-mark-scratch run as a program against temporary embedded cells.
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "runs.hpp"

// Off the cluster: they look at the embedded cell's own files, locks or name.
TOLVIN_NOT_ON_CLUSTER(
    "MarkScratch.EmbeddedDefaultNeedsNoConfiguration MarkScratch.FailedCommitIsNotRetriedAndPrintsItsText "
    "MarkScratch.SetAndUnsetGiveUpAfterTheTimeoutWhenTheCellIsLocked "
    "MarkScratch.StatusGivesUpAfterItsTimeoutWhenTheCellIsLocked MarkScratch.StatusReadErrorNamesTheCode "
    "MarkScratch.StatusShowsUnsetThenTheQuotedMarker");

namespace {

using tolvin::test::EmbeddedCell;
using tolvin::test::run;

const std::string kProgram = "tolvin-mark-scratch";
// The tests read and write this key directly, so they check what the program stored and not just
// what it reports.
const std::string kMarker = "/tolvin/cluster-role";

const std::string kUsage =
    "usage: tolvin-mark-scratch [--set|--status|--unset]\n"
    "\n"
    "  (no args) / --set   mark this cluster as scratch (integration tests may run)\n"
    "  --status            print the current cluster-role marker\n"
    "  --unset             remove the marker\n"
    "\n"
    "Run this ONLY on a dev or CI cluster. NEVER on the edge or the production cell.\n";

// Expected on standard error, not on standard output. The escapes are the UTF-8 bytes of the em
// dash.
const std::string kSetMessage =
    "marked this cluster as \"scratch\" \xE2\x80\x94 integration tests may now run against it\n"
    "WARNING: never do this on the edge or the production cell\n";

// Opens the cell anew on each call and so sees what a finished program run has committed. Empty
// means that there is no key, which differs from a marker holding an empty string.
std::optional<std::string> stored_marker(const EmbeddedCell& cell) {
  auto db = cell.open();
  auto tx = db.create_transaction();
  return tx.get(kMarker).get();
}

// Stores any text, including values the program itself never writes, to set up what --status and
// --set have to cope with.
void store_marker(const EmbeddedCell& cell, const std::string& value) {
  auto db = cell.open();
  tolvin::fdb::run(db, [&](tolvin::fdb::Transaction& tx) { tx.set(kMarker, value); });
}

// All cases share one cell, and the check at the end shows that none of them stored a marker, even
// those with a valid --set beside the mistake. After "--" an argument counts as positional, so
// "--set" there is unexpected, not an option.
TEST(MarkScratch, WrongArgumentsPrintTheProblemAndUsageWithStatus2) {
  EmbeddedCell cell;
  for (const auto& [args, problem] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--SET"}, "unknown option \"--SET\""},
           {{"-s"}, "unknown option \"-s\""},
           {{"status"}, "unexpected argument \"status\""},
           {{""}, "unexpected argument \"\""},
           {{"--status=1"}, "--status takes no value"},
           {{"--status", "--", "--set"}, "unexpected argument \"--set\""},
           {{"--unsetx", "--set"}, "unknown option \"--unsetx\""},
           {{"--set", "--unset"}, "give one of --set, --status and --unset"},
           {{"--unset", "--unset"}, "--unset is given more than once"},
           {{"--status", "ignored"}, "unexpected argument \"ignored\""}}) {
    auto r = run(kProgram, args, cell.env());
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.err, problem + "\n" + kUsage) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
  // --help anywhere: the usage on standard output, nothing done.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--help"}, {"--unset", "-h"}}) {
    auto r = run(kProgram, args, cell.env());
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(stored_marker(cell), std::nullopt);
}

// Both spellings of the default action store exactly "scratch", seven bytes without quotes or a
// newline. Each gets its own cell, so the second cannot pass on what the first one wrote.
TEST(MarkScratch, SetWritesTheSevenBytesAndReportsOnStderr) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"--set"}}) {
    EmbeddedCell cell;
    store_marker(cell, "production");  // overwritten without a question
    auto r = run(kProgram, args, cell.env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kSetMessage);
    EXPECT_EQ(stored_marker(cell), std::optional<std::string>("scratch"));
  }
}

// A run whose output could not be written did not do its job: status 1,
// whichever stream it was, and a lost standard output is said on stderr.
TEST(MarkScratch, OutputThatCannotBeWrittenFailsTheRun) {
  EmbeddedCell cell;
  const std::string program = tolvin::test::program_path(kProgram);
  // The shell turns the operand after the script into $0, so the program path needs no escaping.
  // exec replaces the shell, which makes the status the program's own, and args goes in unquoted
  // so that its redirections take effect.
  auto shell = [&](const std::string& args) {
    return run("/bin/sh", {"-c", "exec \"$0\" " + args, program}, cell.env());
  };
  // Writing to /dev/full fails as if the disk were full, while >&- starts the program with the
  // stream closed. Both ways of losing the output must be noticed.
  for (const char* args : {"--status >/dev/full", "--status >&-", "--set 2>/dev/full", "--unset 2>&-"})
    EXPECT_EQ(shell(args).status, 1) << args;
  auto full = shell("--status >/dev/full");
  EXPECT_TRUE(full.err.starts_with("Error: \"standard output could not be written")) << full.err;
  // A usage error keeps its status 2 even when its text is lost; it does not turn into the 1 of a
  // failed write.
  auto usage_lost = shell("--bogus 2>/dev/full");
  EXPECT_EQ(usage_lost.status, 2);
  // The counterpart: /dev/null accepts the output, so merely redirecting the stream must not count
  // as a failure.
  auto fine = shell("--status >/dev/null");
  EXPECT_EQ(fine.status, 0);
  EXPECT_EQ(fine.err, "");
}

TEST(MarkScratch, StatusShowsUnsetThenTheQuotedMarker) {
  EmbeddedCell cell;
  auto before = run(kProgram, {"--status"}, cell.env());
  EXPECT_EQ(before.status, 0);
  // Printed without quotes, so a missing marker cannot be mistaken for a stored text, which is
  // shown in quotes.
  EXPECT_EQ(before.out, "cluster-role = <unset>\n");
  EXPECT_EQ(before.err, "");

  ASSERT_EQ(run(kProgram, {"--set"}, cell.env()).status, 0);
  auto after = run(kProgram, {"--status"}, cell.env());
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.out, "cluster-role = \"scratch\"\n");
  EXPECT_EQ(after.err, "");
}

TEST(MarkScratch, StatusShowsStoredValuesAsText) {
  struct Case {
    std::string stored;
    std::string shown;
  };
  // Outer white space is trimmed, a byte that is not UTF-8 appears as U+FFFD, and quotes and
  // control characters are escaped. An empty marker shows as "" and not as <unset>. Literals such
  // as "a\xFF" "b" are split because the b would otherwise be read as another hex digit.
  const std::vector<Case> cases = {
      {"scratch\n", "\"scratch\""},
      {"  \xE3\x80\x80scratch\t", "\"scratch\""},  // Unicode white space trimmed too
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"sc\"r", "\"sc\\\"r\""},
      {"prod", "\"prod\""},
      {"", "\"\""},
      {"a\x01" "b", "\"a\\u{1}b\""},
  };
  for (const auto& c : cases) {
    EmbeddedCell cell;
    store_marker(cell, c.stored);
    auto r = run(kProgram, {"--status"}, cell.env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "cluster-role = " + c.shown + "\n") << c.stored;
  }
}

// The second run finds no marker and still reports success with the same text, so --unset can be
// repeated without harm.
TEST(MarkScratch, UnsetTwiceSucceedsBothTimes) {
  EmbeddedCell cell;
  ASSERT_EQ(run(kProgram, {}, cell.env()).status, 0);
  for (int i = 0; i < 2; ++i) {
    auto r = run(kProgram, {"--unset"}, cell.env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "cleared the scratch marker\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(stored_marker(cell), std::nullopt);
}

TEST(MarkScratch, FailedCommitIsNotRetriedAndPrintsItsText) {
  EmbeddedCell cell;
  auto env = cell.env();
  // Makes the commit fail with a conflict. That error is normally retried, but here the program
  // has to stop with status 1 and leave no marker behind.
  env["TOLVIN_FDB_FAULTS"] = "not_committed:1";
  for (const std::string mode : {"--set", "--unset"}) {
    auto r = run(kProgram, {mode}, env);
    EXPECT_EQ(r.status, 1) << mode;
    EXPECT_EQ(r.err, "Error: \"Transaction not committed due to conflict with another transaction\"\n") << mode;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(stored_marker(cell), std::nullopt);
}

TEST(MarkScratch, StatusReadErrorNamesTheCode) {
  EmbeddedCell cell;
  auto env = cell.env();
  // The read fails with transaction_too_old, code 1007 in FoundationDB.
  env["TOLVIN_FDB_FAULTS"] = "too_old:1";
  auto r = run(kProgram, {"--status"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // rfind with position 0 only matches at the start, so this tests the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(r.err.rfind("Error: FdbError { code: 1007,", 0), 0u) << r.err;
}

TEST(MarkScratch, StatusGivesUpAfterItsTimeoutWhenTheCellIsLocked) {
  EmbeddedCell cell;
  // Also creates the cell's file, which the SQLite open below needs because it does not ask for a
  // missing file to be created.
  ASSERT_EQ(run(kProgram, {"--set"}, cell.env()).status, 0);
  // Hold an exclusive lock on the cell's file so that no reader can get in.
  sqlite3* db = nullptr;
  std::string file = cell.dir() + "/cell.sqlite";
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto start = std::chrono::steady_clock::now();
  auto r = run(kProgram, {"--status"}, cell.env(), "", 60);
  auto took = std::chrono::steady_clock::now() - start;
  // The lock is given up before the results are checked, and the time was taken before that, so
  // the clean-up is not part of it.
  sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // Code 1031 is transaction_timed_out: the run ended by its own time limit and not by a failure
  // to open the file.
  EXPECT_EQ(r.err.rfind("Error: FdbError { code: 1031,", 0), 0u) << r.err;
  // At least 3.9 seconds shows that the program waited for the lock and did not fail at the first
  // refusal; the upper bound shows that it gave up by itself.
  EXPECT_GE(took, std::chrono::milliseconds(3900));
  EXPECT_LT(took, std::chrono::seconds(30));
}

// Set and unset wait no longer than status: both runs side by side, so the
// test takes one timeout.
TEST(MarkScratch, SetAndUnsetGiveUpAfterTheTimeoutWhenTheCellIsLocked) {
  EmbeddedCell cell;
  ASSERT_EQ(run(kProgram, {"--status"}, cell.env()).status, 0);  // the cell exists
  sqlite3* db = nullptr;
  std::string file = cell.dir() + "/cell.sqlite";
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto start = std::chrono::steady_clock::now();
  // launch::async gives each run its own thread. A deferred future would only start at get(), and
  // the two waits would follow one another.
  auto set = std::async(std::launch::async, [&] { return run(kProgram, {"--set"}, cell.env(), "", 60); });
  auto unset = std::async(std::launch::async, [&] { return run(kProgram, {"--unset"}, cell.env(), "", 60); });
  auto set_r = set.get();
  auto unset_r = unset.get();
  auto took = std::chrono::steady_clock::now() - start;
  sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  for (const auto* r : {&set_r, &unset_r}) {
    EXPECT_EQ(r->status, 1) << r->out << r->err;
    EXPECT_EQ(r->err, "Error: \"Operation aborted because the transaction timed out\"\n");
  }
  EXPECT_GE(took, std::chrono::milliseconds(3900));
  EXPECT_LT(took, std::chrono::seconds(30));
  // Read only after the lock is released, since this opens the same cell. Neither run may have
  // left a write behind.
  EXPECT_EQ(stored_marker(cell), std::nullopt);
}

TEST(MarkScratch, EmbeddedDefaultNeedsNoConfiguration) {
  tolvin::test::TempDir home;
  // nullopt removes a variable the test process may have inherited. Otherwise a developer's own
  // cluster file or data directory could be used in place of the temporary home.
  tolvin::test::EnvChanges env = {{"FDB_CLUSTER_FILE", std::nullopt},
                                  {"TOLVIN_DATA_DIR", std::nullopt},
                                  {"HOME", home.path()},
                                  {"TOLVIN_FDB_FAULTS", std::nullopt}};
  ASSERT_EQ(run(kProgram, {"--set"}, env).status, 0);
  auto r = run(kProgram, {"--status"}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "cluster-role = \"scratch\"\n");
  // Opens the expected directory directly, which proves where the marker went; --status alone
  // would only show that both runs agree.
  auto db = tolvin::fdb::Database::open_embedded(home.path() + "/.local/share/tolvin/cell");
  EXPECT_EQ(db.create_transaction().get(kMarker).get(), std::optional<std::string>("scratch"));

  tolvin::test::TempDir data;
  // HOME is still set, so this also shows that the data directory wins over it. The cell then lies
  // directly below it, in "cell", without the longer path used under HOME.
  env["TOLVIN_DATA_DIR"] = data.path();
  ASSERT_EQ(run(kProgram, {}, env).status, 0);
  auto db2 = tolvin::fdb::Database::open_embedded(data.path() + "/cell");
  EXPECT_EQ(db2.create_transaction().get(kMarker).get(), std::optional<std::string>("scratch"));
}

}  // namespace
