// tolvin-cell-ops run as a program on an embedded cell, with TOLVIN_CELL_ID
// from an environment file, and the cell-map sync marker, peer cells and
// pauses written as the platform service writes them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin_cell.hpp"
#include "child.hpp"
#include "faults.hpp"
#include "tolvin/admin/cells.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::test {
namespace {

using admin::cells::Binding;
using store::Keyspace;

const std::string kProgram = "tolvin-cell-ops";

// Printed to stderr with status 2, alone when no arguments are given and after the error line for
// a malformed command.
const std::string kUsage =
    "usage:\n"
    "  tolvin-cell-ops list\n"
    "  tolvin-cell-ops show  --cell <id>\n"
    "  tolvin-cell-ops put   --cell <id> [--status active|draining|down]\n"
    "                        [--smtp h:25] [--https URL] [--imap h:143] [--pop3 h:110]\n"
    "                        [--sieve h:4190] [--download h:8081] [--capacity N] [--yes]\n"
    "  tolvin-cell-ops bind  --domain <name> --cell <id> --yes\n"
    "  tolvin-cell-ops unbind --domain <name> --yes\n"
    "  tolvin-cell-ops route --domain <name>\n"
    "  tolvin-cell-ops audit --domains example.com,example.org\n"
    "  tolvin-cell-ops pauses\n"
    "  tolvin-cell-ops pause  --domain <name> --secs N --reason <why> --yes\n"
    "  tolvin-cell-ops resume --domain <name>\n"
    "\n"
    "pause holds a domain's WRITES still on this cell (reads keep working)\n"
    "for a bounded window. It is the cutover step of a tenant move, and it\n"
    "LIFTS ITSELF when the window ends even if nothing lifts it.\n"
    "\n"
    "bind MOVES a domain's mail: the named cell begins serving it and the\n"
    "previous owner stops. Reversible, but not invisible.\n"
    "\n"
    "It knows the cell it runs on only from TOLVIN_CELL_ID: run it on a cell,\n"
    "with the cell's environment file loaded.\n";

// Expected with status 2 both when the variable is missing and when it is set but empty.
const std::string kNoCellId =
    "TOLVIN_CELL_ID is not set. Run this on a cell, with its environment:\n"
    "  set -a; . /etc/quenlark/tolvind.env; set +a; tolvin-cell-ops ...\n";

// Written for x.co and cell-b, so the cases that expect it must use those names. It goes to stderr
// with status 1, which sets a missing --yes apart from a usage error.
const std::string kBindConfirmation =
    "About to bind x.co to cell cell-b.\n"
    "From the moment this commits, that cell serves the domain's mail and\n"
    "the previous owner FENCES it \xE2\x80\x94 it stops serving mailboxes whose data\n"
    "it still holds. Nothing is deleted and binding it back reverses it.\n"
    "Re-run with --yes to proceed.\n";

// Its first ".\n" ends the sentence with the domain. The control-character case takes the text
// from there on and puts its own escaped domain in front.
const std::string kUnbindConfirmation =
    "About to UNBIND x.co.\n"
    "The domain will then belong to no cell, and on a cell with peers an\n"
    "unbound domain is REFUSED by every protocol surface \xE2\x80\x94 this is for a\n"
    "domain leaving the platform, not for moving one. To MOVE a domain,\n"
    "`bind` it to the new cell instead: that is one atomic change with no\n"
    "window in which nobody owns it.\n"
    "Re-run with --yes to proceed.\n";

// Takes the seconds as the program understood them: 60 when --secs is left out, and 30 for "+30".
std::string pause_confirmation(const std::string& domain, int secs) {
  return "pause REFUSES WRITES for " + domain + " on this cell for " + std::to_string(secs) +
         "s.\n\nReads keep working; senders get a temporary failure and retry, so no mail is lost. It lifts itself "
         "when the window ends.\n\nRe-run with --yes.\n";
}

// The rest of a listing row, after the id column, for a cell put with nothing but its id: active,
// a dash for each missing address, and zero for both figures. The blanks are column padding and
// are compared exactly.
const std::string kEmpty =
    "active    smtp=-                      imap=-                      pop3=-                      sieve=-      "
    "                dl=-                      https=- mailboxes=0 capacity=0";

// Encodes v as eight bytes, most significant first, the form of the cell-map sync marker. The loop
// fills from the last byte backwards: 258 (0x0102) gives six zero bytes, then 1, then 2.
std::string be64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
  return out;
}

// Adds to the admin cell an environment file that makes the program cell-a, and helpers that write
// records straight into the store. Those helpers bypass the program's own checks, so tests can set
// up states that its commands would refuse or could not produce.
class CellOps : public AdminCell {
 protected:
  std::string env_file = scratch / "tolvind.env";

  // Each test starts out as cell-a; a test that needs another identity rewrites the file before it
  // calls ops().
  void SetUp() override { write_file(env_file, "TOLVIN_CELL_ID=cell-a\n"); }

  // The program as an operator runs it: the cell's environment file loaded
  // into the shell first.
  RunResult ops(const std::vector<std::string>& args, const EnvChanges& extra = {}) {
    // With sh -c, the first operand after the script becomes $0, here the environment file, and
    // the rest become "$@": the program and its arguments. Quoting keeps empty and blank arguments
    // intact, set -a exports what the file assigns, and exec makes the program's exit status the
    // shell's. The file is read last, so its TOLVIN_CELL_ID replaces one that was inherited.
    std::vector<std::string> sh{"-c", "set -a; . \"$0\"; set +a; exec \"$@\"", env_file, program_path(kProgram)};
    sh.insert(sh.end(), args.begin(), args.end());
    return run("/bin/sh", sh, env(extra));
  }
  // Replaces the whole record, so registering a cell again without smtp also removes its earlier
  // address. The values go into the JSON unescaped and must not contain quotes or backslashes.
  void register_cell(const std::string& id, const std::string& status, const std::string& smtp = "") {
    put(Keyspace::cell_record(id), R"({"id":")" + id + R"(","status":")" + status + R"(","smtp":")" + smtp +
                                       R"(","https":"","imap":"","pop3":"","sieve":"","download":"","mailboxes":3,"capacity":9,"updated_ms":1})");
  }
  // Uses the domain as it stands for both the key and the tenant, so pass it trimmed and in lower
  // case, the form the program looks up. The epoch is written as given, with no regard to the
  // stored one.
  void bind_raw(const std::string& domain, const std::string& cell_id, uint64_t epoch, bool deleted = false) {
    put(Keyspace::cell_domain(domain), R"({"tenant":")" + domain + R"(","cell":")" + cell_id + R"(","epoch":)" +
                                           std::to_string(epoch) + R"(,"updated_ms":1,"deleted":)" +
                                           (deleted ? "true" : "false") + "}");
  }
  // Returns nullopt when the domain has no record. A tombstone is still a record and is returned
  // with deleted set, so callers who mean "bound" have to look at that flag as well. The domain
  // must be given in its stored, lower-case form.
  std::optional<Binding> binding(const std::string& domain) {
    auto raw = get(Keyspace::cell_domain(domain));
    if (!raw) return std::nullopt;
    return json::try_read<Binding>(*raw);
  }
  // Takes raw bytes rather than a time, so that tests can also write markers that are too short or
  // too long.
  void marker(const std::string& value) { put(Keyspace::cell_map_sync(), value); }
};

// Each case runs with the no_database() environment, so a command that went to the database before
// checking its arguments would not give the expected text.
TEST_F(CellOps, StartUpRefusalsComeBeforeAnyDatabaseWork) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The common start of the bad --secs messages; each row adds the refused value in quotes, the
  // bracket and the usage text.
  const std::string secs = "--secs must be a positive number of seconds (got ";
  // Status 2 stands for a command that is wrong, status 1 for a correct one that lacks --yes. The
  // limit of --secs is inclusive: 300 gets as far as the confirmation, 301 is refused. That
  // refusal, the missing reason and the bad --status come without the usage text.
  const std::vector<Case> cases = {
      {{}, 2, kUsage},
      {{"help"}, 2, "unknown subcommand \"help\"\n" + kUsage},
      {{"LIST"}, 2, "unknown subcommand \"LIST\"\n" + kUsage},
      {{"--bogus", "list"}, 2, "unknown option \"--bogus\"\n" + kUsage},
      {{"show"}, 2, "--cell is required for show\n" + kUsage},
      {{"show", "--cell"}, 2, "--cell needs a value\n" + kUsage},
      {{"put", "--status", "down"}, 2, "--cell is required for put\n" + kUsage},
      {{"bind", "--domain", "x.co", "--yes"}, 2, "--cell is required for bind\n" + kUsage},
      {{"bind", "--cell", "cell-b", "--yes"}, 2, "--domain is required for bind\n" + kUsage},
      {{"route"}, 2, "--domain is required for route\n" + kUsage},
      {{"audit"}, 2, "--domains is required for audit\n" + kUsage},
      {{"audit", "--domains"}, 2, "--domains needs a value\n" + kUsage},
      {{"resume", "--cell", "x"}, 2, "--cell is not an option of resume\n" + kUsage},
      {{"list", "--secs", "30"}, 2, "--secs is not an option of list\n" + kUsage},
      {{"pause", "--domain", "x.co", "--secs", "0", "--reason", "move", "--yes"}, 2, secs + "\"0\")\n" + kUsage},
      {{"pause", "--domain", "x.co", "--secs", "-5", "--reason", "move", "--yes"}, 2, secs + "\"-5\")\n" + kUsage},
      {{"pause", "--domain", "x.co", "--secs", "1e3", "--reason", "move", "--yes"}, 2, secs + "\"1e3\")\n" + kUsage},
      {{"pause", "--domain", "x.co", "--secs", "", "--reason", "move", "--yes"}, 2, secs + "\"\")\n" + kUsage},
      {{"pause", "--domain", "x.co", "--secs", "30", "--secs", "40", "--reason", "move", "--yes"}, 2,
       "--secs is given more than once\n" + kUsage},
      {{"pause", "--domain", "x.co", "--secs", "301", "--reason", "move", "--yes"}, 2,
       "--secs 301 exceeds the 300s maximum a write-pause may be set for. That ceiling is the bound the gate asks "
       "for; it is not a default to raise.\n"},
      {{"pause", "--domain", "x.co", "--secs", "300", "--reason", "move"}, 1, pause_confirmation("x.co", 300)},
      {{"pause", "--domain", "x.co", "--reason", "move"}, 1, pause_confirmation("x.co", 60)},
      {{"pause", "--domain", "x.co", "--secs", "+30", "--reason", "move"}, 1, pause_confirmation("x.co", 30)},
      {{"pause", "--domain", "x.co", "--yes"}, 2,
       "pause needs --reason. It is the only explanation anyone finds in a log at three in the morning, and it "
       "reaches the operator who has to decide whether to lift it.\n"},
      // "--yes" is never another option's value: that option has none.
      {{"pause", "--domain", "x.co", "--reason", "--yes"}, 2, "--reason needs a value\n" + kUsage},
      {{"bind", "--domain", "x.co", "--cell", "--yes"}, 2, "--cell needs a value\n" + kUsage},
      // Raw control characters of a domain never reach the terminal.
      {{"unbind", "--domain", "x\x1b[2J.co"}, 1,
       "About to UNBIND x\\u{1b}[2J.co" + kUnbindConfirmation.substr(kUnbindConfirmation.find(".\n"))},
      {{"put", "--cell", "c", "--status", "Active"}, 2,
       "--status must be one of: active, draining, down (got \"Active\")\n"},
      {{"put", "--cell", "c", "--capacity", "-1"}, 2,
       "--capacity must be a whole number of mailboxes (got \"-1\")\n" + kUsage},
      {{"bind", "--domain", "x.co", "--cell", "cell-b"}, 1, kBindConfirmation},
      {{"unbind", "--domain", "x.co"}, 1, kUnbindConfirmation},
  };
  // Compared at the end of the test, to show that none of these runs changed a row of the cell.
  const Rows before = dump();
  for (const auto& c : cases) {
    auto r = ops(c.args, no_database());
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
  }
  // Without TOLVIN_CELL_ID: the two lines, but a confirmation comes first.
  for (const std::string unset : {"", "x"}) {
    // The first round assigns an empty value, the second leaves the variable out of the file; both
    // must count as not set.
    write_file(env_file, unset.empty() ? "TOLVIN_CELL_ID=\n" : "OTHER=1\n");
    EnvChanges e = no_database();
    // An entry without a value, so that the id cannot come from the inherited environment when the
    // file does not supply one.
    e["TOLVIN_CELL_ID"] = std::nullopt;
    auto r = ops({"list"}, e);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, kNoCellId);
    // The same environment, but without --yes: the confirmation is printed first and the missing
    // cell id is not mentioned.
    r = ops({"bind", "--domain", "x.co", "--cell", "cell-b"}, e);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kBindConfirmation);
  }
  EXPECT_EQ(dump(), before);
}

// Follows one store through successive puts, so later expectations build on the records left by
// the earlier steps.
TEST_F(CellOps, ListShowAndPut) {
  auto r = ops({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no cells registered (single-cell deployment; every route is local)\n");

  // A put that names just the cell creates an active record with empty addresses, and it needs no
  // --yes.
  r = ops({"put", "--cell", "cell-a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "cell-a     " + kEmpty + "\n");
  r = ops({"put", "--cell", "cell-a", "--status", "draining", "--smtp", "mx.a.example:25", "--imap",
           "imap.a.example:143", "--pop3", "pop.a.example:110", "--sieve", "sieve.a.example:4190", "--download",
           "dl.a.example:8081", "--https", "https://a.example", "--capacity", "5000"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Stops right after "mailboxes=", so that the later steps can add the figures they expect.
  const std::string full =
      "cell-a     draining  smtp=mx.a.example:25        imap=imap.a.example:143     pop3=pop.a.example:110      "
      "sieve=sieve.a.example:4190   dl=dl.a.example:8081      https=https://a.example mailboxes=";
  EXPECT_EQ(r.out, full + "0 capacity=5000\n");
  // The service keeps the mailbox figure; a put of the capacity alone keeps
  // everything else.
  auto stored = json::try_read<admin::cells::CellRecord>(*get(Keyspace::cell_record("cell-a")));
  ASSERT_TRUE(stored);
  // Kept to check that the next put does not move the update time backwards.
  const uint64_t first_update = stored->updated_ms;
  // Put has no option for this figure, so the test writes it into the record as the service would.
  stored->mailboxes = 17;
  put(Keyspace::cell_record("cell-a"), json::write(*stored));
  // An explicit 0 is a value and not a missing option: it replaces the 5000, while the addresses,
  // the status and the 17 mailboxes stay.
  r = ops({"put", "--cell", "cell-a", "--capacity", "0", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, full + "17 capacity=0\n");
  // Not strictly greater, because both puts may fall within the same millisecond.
  EXPECT_GE(json::try_read<admin::cells::CellRecord>(*get(Keyspace::cell_record("cell-a")))->updated_ms,
            first_update);

  // Ids are case-sensitive, so this adds a second cell and leaves cell-a alone.
  ASSERT_EQ(ops({"put", "--cell", "CELL-A"}).status, 0);
  ASSERT_EQ(ops({"put", "--cell", "cell-longer-than-ten", "--status", "down"}).status, 0);
  // JSON that breaks off, to see how each command treats a record it cannot read: list leaves it
  // out, show reports no such cell, and put replaces it.
  put(Keyspace::cell_record("cell-broken"), "{\"id\":");
  r = ops({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Rows come in byte order of the ids, capitals first. An id longer than its ten-character column
  // is not cut; it pushes the rest of the row to the right. The mark for the cell the program runs
  // on is added by list and not by show.
  EXPECT_EQ(r.out, "CELL-A     " + kEmpty + "\n" + full + "17 capacity=0 <- this cell\n" +
                       "cell-longer-than-ten down      smtp=-                      imap=-                      "
                       "pop3=-                      sieve=-                      dl=-                      https=- "
                       "mailboxes=0 capacity=0\n");

  r = ops({"show", "--cell", "cell-a"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, full + "17 capacity=0\n");
  // The unreadable record, an unregistered id and an id that put would refuse all get the same
  // answer, on stdout with status 1. "-yes" with one dash is taken as the value of --cell, unlike
  // "--yes".
  for (const std::string id : {"cell-broken", "nowhere", "a/b", "-yes"}) {
    r = ops({"show", "--cell", id});
    EXPECT_EQ(r.status, 1) << id;
    EXPECT_EQ(r.out, "no such cell: " + id + "\n");
  }
  // Nothing can be carried over from the unreadable record, so the result is the same as for a new
  // cell.
  r = ops({"put", "--cell", "cell-broken"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "cell-broken " + kEmpty + "\n");

  // Taken after the successful puts, so the comparison below covers the two refused ids alone.
  const Rows before = dump();
  for (const auto& [id, text] : std::vector<std::pair<std::string, std::string>>{
           {"a/b", "cell id must not contain NUL or '/'"}, {"  ", "cell id must not be empty"}}) {
    r = ops({"put", "--cell", id});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Invalid(\"" + text + "\")\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(dump(), before);

  // Stored text reaches the terminal escaped.
  put(Keyspace::cell_record("cell-evil"),
      R"({"id":"cell-evil","status":"active","smtp":"mx\u001b[2J:25","mailboxes":0,"capacity":0})");
  r = ops({"show", "--cell", "cell-evil"});
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("smtp=mx\\u{1b}[2J:25"), std::string::npos) << r.out;
}

// A put rewrites the whole record, so reading it in one transaction and writing it in another
// would undo a mailbox count committed in between. One thread keeps counting while the program
// runs again and again on the same record.
TEST_F(CellOps, PutKeepsTheMailboxFigureAConcurrentWriterKeeps) {
  ASSERT_EQ(ops({"put", "--cell", "cell-a"}).status, 0);
  constexpr int kBumps = 150;
  // Cleared by the writer after its last commit; the main thread starts another put as long as it
  // is set.
  std::atomic<bool> go{true};
  std::thread writer([&] {
    // The writer thread opens a database handle of its own.
    fdb::Database own = cell.open();
    for (int i = 0; i < kBumps; ++i)
      fdb::run(own, [&](fdb::Transaction& tx) {
        // The read and the write are in one transaction, so a put that commits in between makes
        // this one conflict and run again on the new record.
        auto rec = json::try_read<admin::cells::CellRecord>(*tx.get(Keyspace::cell_record("cell-a")).get());
        rec->mailboxes += 1;
        tx.set(Keyspace::cell_record("cell-a"), json::write(*rec));
      });
    go = false;
  });
  int puts = 0;
  while (go) {
    // The number is raised before it is used, so the capacity written last equals the count of
    // puts.
    auto r = ops({"put", "--cell", "cell-a", "--capacity", std::to_string(++puts)});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  writer.join();
  auto rec = json::try_read<admin::cells::CellRecord>(*get(Keyspace::cell_record("cell-a")));
  // A put that wrote back an old figure would leave the total below 150.
  EXPECT_EQ(rec->mailboxes, static_cast<uint64_t>(kBumps));
  // The other direction: the writer must not have restored an older capacity either.
  EXPECT_EQ(rec->capacity, static_cast<uint64_t>(puts));
  // Guards against the writer finishing before a single put ran, which would leave nothing tested.
  EXPECT_GE(puts, 1);
}

// Each successful bind or unbind raises the domain's epoch by one, even if it changes nothing. The
// numbers in the expected lines are therefore one running count, and a step added here shifts
// those after it.
TEST_F(CellOps, BindAndUnbindGrowTheEpoch) {
  register_cell("cell-a", "active");
  register_cell("cell-b", "active");
  // The output repeats the domain as typed, blanks included, while the key and the tenant use the
  // trimmed, lower-case name.
  auto r = ops({"bind", "--domain", "  Ex.COM ", "--cell", "cell-a", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "  Ex.COM : bound to cell-a (epoch 1)\n");
  auto b = binding("ex.com");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->tenant, "ex.com");
  EXPECT_EQ(b->epoch, 1u);
  EXPECT_FALSE(b->deleted);
  // Refused as a usage error, so it uses up no epoch: the next bind reports 2.
  r = ops({"--yes", "bind", "--domain", "ex.com", "--cell", "cell-a"});
  EXPECT_EQ(r.status, 2);  // the subcommand comes first
  r = ops({"bind", "--yes", "--domain", "ex.com", "--cell", "cell-a"});
  EXPECT_EQ(r.out, "ex.com: already cell-a (epoch 2)\n");
  r = ops({"bind", "--domain", "ex.com", "--cell", "cell-b", "--yes"});
  EXPECT_EQ(r.out, "ex.com: cell-a -> cell-b (epoch 3)\n");
  // An unbind does not delete the record. It marks it deleted under a higher epoch, 4 here, and
  // that tombstone outranks the older binding.
  r = ops({"unbind", "--domain", "EX.com", "--yes"});
  EXPECT_EQ(r.out, "EX.com: unbound from cell-b (tombstone at epoch 4)\n");
  // Unbinding again still writes, so that the tombstone's epoch goes on growing.
  r = ops({"unbind", "--domain", "ex.com", "--yes"});
  EXPECT_EQ(r.out,
            "ex.com: was not bound here; wrote a tombstone at epoch 5 anyway, so a peer's copy cannot bring it back\n");
  // The tombstone goes on naming the last owner, so the cell member alone does not tell whether a
  // domain is bound.
  EXPECT_EQ(binding("ex.com")->cell, "cell-b");
  EXPECT_TRUE(binding("ex.com")->deleted);

  // A domain without a record gets a tombstone as well, at epoch 1 and with an empty cell.
  r = ops({"unbind", "--domain", "new.example", "--yes"});
  EXPECT_EQ(r.out,
            "new.example: was not bound here; wrote a tombstone at epoch 1 anyway, so a peer's copy cannot bring it "
            "back\n");
  EXPECT_EQ(binding("new.example")->cell, "");
  // The epoch continues from the tombstone, giving 2, but the wording is that of a first bind,
  // because a tombstone counts as having no owner.
  r = ops({"bind", "--domain", "new.example", "--cell", "cell-a", "--yes"});
  EXPECT_EQ(r.out, "new.example: bound to cell-a (epoch 2)\n");

  // Neither an unregistered cell nor a blank domain may leave a trace, and in particular neither
  // may raise an epoch.
  const Rows before = dump();
  r = ops({"bind", "--domain", "ex.com", "--cell", "cell-z", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "refusing: no cell \"cell-z\" is registered. Add it with `put` first.\n");
  EXPECT_EQ(r.out, "");
  r = ops({"bind", "--domain", "  ", "--cell", "cell-a", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Invalid(\"domain and cell must not be empty\")\n");
  EXPECT_EQ(dump(), before);
}

// Members the service wrote into a cell record and this program does not
// know stay through a put that rewrites the record.
TEST_F(CellOps, PutKeepsMembersItDoesNotKnow) {
  // One unknown member is nested and the other is a fraction, so that more than plain strings has
  // to survive the rewrite. The address members are left out on purpose of the test.
  put(Keyspace::cell_record("cell-b"), R"({"id":"cell-b","status":"active","region":{"name":"eu","az":[1,2]},)"
                                       R"("mailboxes":3,"weight":0.5})");
  auto r = ops({"put", "--cell", "cell-b", "--capacity", "40"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string stored = *get(Keyspace::cell_record("cell-b"));
  // The members the program knows come first in a fixed order, with missing addresses written as
  // empty strings. The comparison ends before the value of updated_ms, which depends on the clock.
  EXPECT_TRUE(stored.starts_with(R"({"id":"cell-b","status":"active","smtp":"","https":"","imap":"","pop3":"",)"
                                 R"("sieve":"","download":"","mailboxes":3,"capacity":40,"updated_ms":)"))
      << stored;
  // Unknown members follow the known ones, in the order in which they were stored and with their
  // text unchanged.
  EXPECT_TRUE(stored.ends_with(R"(,"region":{"name":"eu","az":[1,2]},"weight":0.5})")) << stored;
}

// A cell id is one text everywhere, blanks included: the cell put under it is
// the cell a binding names, and the one a route finds.
TEST_F(CellOps, ACellIdWithBlanksIsTheSameIdInPutBindAndRoute) {
  ASSERT_EQ(ops({"put", "--cell", " cell-b ", "--smtp", "mx.b:25"}).status, 0);
  // The blanks are part of the key, so a lookup without them finds nothing. Domain names differ in
  // this: they are trimmed before use.
  EXPECT_TRUE(get(Keyspace::cell_record(" cell-b ")));
  EXPECT_FALSE(get(Keyspace::cell_record("cell-b")));
  auto r = ops({"bind", "--domain", "x.co", "--cell", " cell-b ", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "x.co: bound to  cell-b  (epoch 1)\n");
  EXPECT_EQ(binding("x.co")->cell, " cell-b ");
  r = ops({"route", "--domain", "x.co"});
  // The doubled spaces in the expected line are the id's own blanks next to those of the message.
  EXPECT_EQ(r.out, "x.co: REMOTE ->  cell-b  (mx.b:25)\n");
  // The trimmed id is another cell, which is not registered.
  r = ops({"bind", "--domain", "x.co", "--cell", "cell-b", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "refusing: no cell \"cell-b\" is registered. Add it with `put` first.\n");
  // The refused bind left the earlier binding in place, at the epoch it had.
  EXPECT_EQ(binding("x.co")->epoch, 1u);
}

// Eight programs bind the same domain at once. Two of them reading the same epoch and both
// committing would report one number twice, and peers could not tell which binding is newer.
TEST_F(CellOps, ConcurrentBindsNeverRepeatAnEpoch) {
  register_cell("cell-a", "active");
  register_cell("cell-b", "active");
  for (const bool faults : {false, true}) {
    SCOPED_TRACE(faults ? "with unknown commit results" : "plain");
    // Each round has its own domain, so both start from a domain without a binding.
    const std::string domain = faults ? "faulty.example" : "race.example";
    EnvChanges e = env();
    // In FoundationDB, commit_unknown_result means that the commit may or may not have taken
    // effect. A retry can therefore come after a change that was already applied, which is the
    // case this round is about.
    if (faults) e["TOLVIN_FDB_FAULTS"] = test_support::with_run_faults("commit_unknown_result:0.05");
    test_support::ChildOptions o;
    o.capture_stdout = true;
    // Entries without a value are variables to leave unset, so they are not passed on. The
    // children are started directly and not through ops(), which is why the cell id is set by hand
    // below.
    for (const auto& [k, v] : e)
      if (v) o.env[k] = *v;
    o.env["TOLVIN_CELL_ID"] = "cell-a";
    std::vector<std::unique_ptr<test_support::Child>> children;
    // All eight are started before the first one is waited for, so that their transactions
    // overlap. Odd numbers bind to cell-a and even ones to cell-b, which makes the owner change as
    // well.
    for (int i = 0; i < 8; ++i)
      children.push_back(std::make_unique<test_support::Child>(
          program_path(kProgram),
          std::vector<std::string>{"bind", "--domain", domain, "--cell", i % 2 ? "cell-a" : "cell-b", "--yes"}, o));
    std::set<uint64_t> epochs;
    // Matches the end of the output, which the three possible messages (bound to, already, moved)
    // have in common.
    static const std::regex shape(R"(\(epoch (\d+)\)\n$)");
    for (auto& c : children) {
      const std::string out = c->output();
      EXPECT_EQ(c->wait(), 0);
      std::smatch m;
      ASSERT_TRUE(std::regex_search(out, m, shape)) << out;
      epochs.insert(std::stoull(m[1]));
    }
    // A set drops duplicates, so a size of 8 means that eight different epochs were reported.
    EXPECT_EQ(epochs.size(), 8u);  // never the same epoch twice
    const uint64_t last = binding(domain)->epoch;
    // The binding that stayed must be the one with the highest reported epoch; a lower one would
    // mean that a later commit was lost.
    EXPECT_EQ(last, *epochs.rbegin());
    if (!faults) {
      // Checked in the plain round alone: with unknown commit results a retry may use up an
      // additional epoch.
      EXPECT_EQ(last, 8u);
    }
  }
}

// The rows share one store and run in order, each adding to the state the rows before it left.
// Moving a row changes what the later ones see.
TEST_F(CellOps, RouteOfEachKindOfBinding) {
  const uint64_t now = admin::cells::now_ms();
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string domain;
    std::string line;
    EnvChanges extra = {};
  };
  const std::string local = "cell-a";
  // "Remote, active" takes its address from the registration three rows earlier. A marker counts
  // by its first eight bytes: seven are the same as never synced, and text after the eighth is
  // ignored. The default limit of 21600000 ms is six hours, and a limit of 0 turns the staleness
  // check off.
  const std::vector<Case> cases = {
      {"no cells", [] {}, "x.co", "x.co: LOCAL (cell-a)\n"},
      {"only this cell", [&] { register_cell("cell-a", "active"); }, "X.Co ", "X.Co : LOCAL (cell-a)\n"},
      {"peer registered, not bound", [&] { register_cell("cell-b", "active", "mx.b:25"); }, "x.co",
       "x.co: UNKNOWN \xE2\x80\x94 no binding. With peers registered this is REFUSED, not served locally. Bind it "
       "if this cell owns it.\n"},
      {"tombstone", [&] { bind_raw("x.co", "cell-b", 4, true); }, "x.co",
       "x.co: UNKNOWN \xE2\x80\x94 no binding. With peers registered this is REFUSED, not served locally. Bind it "
       "if this cell owns it.\n"},
      {"bound to a cell without record", [&] { bind_raw("x.co", "cell-gone", 2); }, "x.co",
       "x.co: UNKNOWN \xE2\x80\x94 no binding. With peers registered this is REFUSED, not served locally. Bind it "
       "if this cell owns it.\n"},
      {"remote, active", [&] { bind_raw("x.co", "cell-b", 3); }, "x.co", "x.co: REMOTE -> cell-b (mx.b:25)\n"},
      {"remote, draining, no smtp", [&] { register_cell("cell-b", "draining"); }, "x.co", "x.co: REMOTE -> cell-b (-)\n"},
      {"remote, down", [&] { register_cell("cell-b", "down"); }, "x.co",
       "x.co: REMOTE -> cell-b \xE2\x80\x94 that cell is Down, so mail for this domain is deferred rather than "
       "served here\n"},
      {"here, never synced", [&] { bind_raw("x.co", local, 5); }, "x.co",
       "x.co: REFUSED \xE2\x80\x94 the map is stale (age never synced, limit 21600000ms). This cell has lost touch "
       "with its peers and will not claim a domain it cannot confirm it still owns.\n"},
      {"here, short marker", [&] { marker(be64(now).substr(0, 7)); }, "x.co",
       "x.co: REFUSED \xE2\x80\x94 the map is stale (age never synced, limit 21600000ms). This cell has lost touch "
       "with its peers and will not claim a domain it cannot confirm it still owns.\n"},
      {"here, fresh marker", [&] { marker(be64(now) + "tail"); }, "x.co", "x.co: LOCAL (cell-a)\n"},
      {"here, staleness off", [&] { marker(be64(now - 100'000'000)); }, "x.co", "x.co: LOCAL (cell-a)\n",
       {{"TOLVIN_CELL_SERVING_STALENESS_SECS", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto r = ops({"route", "--domain", c.domain}, c.extra);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.line);
  }
  // A stale map: its age, against the limit the environment sets.
  auto r = ops({"route", "--domain", "x.co"}, {{"TOLVIN_CELL_SERVING_STALENESS_SECS", "10"}});
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m,
                               std::regex("x\\.co: REFUSED \xE2\x80\x94 the map is stale \\(age (\\d+)ms, limit "
                                          "10000ms\\)\\. This cell has lost touch with its peers and will not claim "
                                          "a domain it cannot confirm it still owns\\.\n")))
      << r.out;
  // The marker was computed from a time read at the start of the test, so by now its age can only
  // have grown.
  EXPECT_GE(std::stoull(m[1]), 100'000'000u);

  // Paused: the whole seconds left when the program looked.
  const uint64_t until = admin::cells::now_ms() + 2500;
  put(Keyspace::domain_pause("x.co"), R"({"domain":"x.co","until_ms":)" + std::to_string(until) +
                                          R"(,"set_at_ms":1,"reason":"move"})");
  const uint64_t before = admin::cells::now_ms();
  r = ops({"route", "--domain", "x.co"});
  const uint64_t after = admin::cells::now_ms();
  ASSERT_TRUE(std::regex_match(
      r.out, m,
      std::regex("x\\.co: PAUSED \xE2\x80\x94 this cell owns it and is holding its WRITES still \\(a tenant move\\)\\. "
                 "Reads are being served normally; deliveries get 451 and senders retry\\. It lifts by itself in "
                 "(\\d+)s even if nothing lifts it\\.\n")))
      << r.out;
  const uint64_t secs = std::stoull(m[1]);
  // The program looked at the clock somewhere between before and after, and rounds down. If 2490
  // ms were left before the run and 1900 ms after it, 2 and 1 are both accepted.
  EXPECT_LE(secs, (until - before) / 1000);
  // The times are unsigned, so the subtraction is made only if the pause had not yet ended;
  // otherwise the lower bound is 0.
  EXPECT_GE(secs, until > after ? (until - after) / 1000 : 0);
}

// A domain is fenced when a live binding names another cell, and one such name turns the status to
// 1. As in the route test, the rows build on one another's records.
TEST_F(CellOps, AuditNamesTheFencedDomains) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string domains;
    std::string out;
    int status;
  };
  const uint64_t now = admin::cells::now_ms();
  // Names that are empty after trimming are not counted, but repeated ones are, so the last row
  // has checked=5. Without peers never_synced stays false even though there is no marker. A name
  // without a binding and one with a tombstone are both not fenced.
  const std::vector<Case> cases = {
      {"nothing to check", [] {}, " , ,, ",
       "checked=0 peers=0 map_age=- never_synced=false\nno fenced domains: every name checked is still ours to "
       "serve\n",
       0},
      {"ours and unbound", [&] { bind_raw("mine.example", "cell-a", 2); }, "mine.example, other.example",
       "checked=2 peers=0 map_age=- never_synced=false\nno fenced domains: every name checked is still ours to "
       "serve\n",
       0},
      {"a peer, never synced", [&] { register_cell("cell-b", "active"); }, "mine.example",
       "checked=1 peers=1 map_age=- never_synced=true\nno fenced domains: every name checked is still ours to "
       "serve\n",
       0},
      {"a 7-byte marker", [&] { marker(be64(now).substr(0, 7)); }, "mine.example",
       "checked=1 peers=1 map_age=- never_synced=true\nno fenced domains: every name checked is still ours to "
       "serve\n",
       0},
      {"fenced names, twice and in capitals",
       [&] {
         // One hour ahead of this clock. The age is held at 0 here, where an unsigned subtraction
         // would wrap round to a huge number.
         marker(be64(now + 3'600'000) + "more");  // ahead of the clock: age 0
         bind_raw("theirs.example", "cell-b", 7);
         // No record exists for this cell, yet the domain is fenced: what counts is that the
         // binding names a cell other than this one.
         bind_raw("gone.example", "cell-unregistered", 1);
         // A deleted binding to the same peer, which must not show up among the fenced names.
         bind_raw("dead.example", "cell-b", 9, true);
       },
       "Theirs.Example,mine.example, dead.example ,GONE.example,theirs.example",
       "checked=5 peers=1 map_age=0ms never_synced=false\nFENCED theirs.example -> cell-b (epoch 7)\nFENCED "
       "gone.example -> cell-unregistered (epoch 1)\nFENCED theirs.example -> cell-b (epoch 7)\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    // Taken after the row's setup, so a difference afterwards could come from the audit alone,
    // which must not write.
    const Rows before = dump();
    auto r = ops({"audit", "--domains", c.domains});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(dump(), before);
  }
  // Five seconds back, to see a real age. The exact number depends on how long the program takes
  // to start, so it is checked as a minimum.
  marker(be64(now - 5000));
  auto r = ops({"audit", "--domains", "mine.example"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("^checked=1 peers=1 map_age=(\\d+)ms never_synced=false\n")))
      << r.out;
  EXPECT_GE(std::stoull(m[1]), 5000u);
}

// Takes a pause through its life: set, replaced, listed, expired and lifted.
TEST_F(CellOps, PausesAreSetListedReplacedAndLifted) {
  auto r = ops({"pauses"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no write-pause is in force on cell-a\n");

  const uint64_t before = admin::cells::now_ms();
  // Both values have blanks around them. The domain is stored trimmed and in lower case, and the
  // reason is trimmed but otherwise kept.
  r = ops({"pause", "--domain", " Move.Example", "--secs", "300", "--reason", "  cutover of acme  ", "--yes"});
  const uint64_t after = admin::cells::now_ms();
  ASSERT_EQ(r.status, 0) << r.err;
  auto stored = json::try_read<admin::cells::PauseRecord>(*get(Keyspace::domain_pause("move.example")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->reason, "cutover of acme");
  // The window counted from set_at_ms must not be longer than the 300 seconds asked for.
  EXPECT_LE(stored->until_ms - stored->set_at_ms, 300'000u);
  // The program read its clock between before and after, so the end of the window lies between
  // those two times plus 300,000 ms.
  EXPECT_GE(stored->until_ms, before + 300'000);
  EXPECT_LE(stored->until_ms, after + 300'000);
  // Unlike bind and resume, pause prints the domain in its stored form, here without the leading
  // blank and the capitals.
  EXPECT_EQ(r.out, "move.example: WRITES PAUSED for 300s \xE2\x80\x94 cutover of acme\nReads are unaffected. It lifts "
                   "itself at " + std::to_string(stored->until_ms) +
                       " even if nothing lifts it; `resume` lifts it now.\n");

  // Replaced by a second pause, listed beside another one; an expired pause
  // is not listed although its key stays.
  r = ops({"pause", "--domain", "move.example", "--secs", "+30", "--reason", "second try", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  const uint64_t a_until = admin::cells::now_ms() + 120'000;
  // The raw string leaves \n to the JSON reader, so the stored reason contains a real line break.
  // The listing must show it as a backslash and an n, or one pause would take up two lines.
  put(Keyspace::domain_pause("a.example"),
      R"({"domain":"a.example","until_ms":)" + std::to_string(a_until) + R"(,"set_at_ms":1,"reason":"line\nbreak"})");
  // An end time of 5 ms after the epoch has long passed.
  put(Keyspace::domain_pause("old.example"), R"({"domain":"old.example","until_ms":5,"set_at_ms":1,"reason":"x"})");
  // Read back from the store, because the program chose this time from its own clock.
  const uint64_t move_until =
      json::try_read<admin::cells::PauseRecord>(*get(Keyspace::domain_pause("move.example")))->until_ms;
  const uint64_t listed_before = admin::cells::now_ms();
  r = ops({"pauses"});
  const uint64_t listed_after = admin::cells::now_ms();
  std::smatch left;
  // regex_match has to cover the whole output, so a line for old.example would make it fail. The
  // order is that of the domain names.
  ASSERT_TRUE(std::regex_match(r.out, left,
                               std::regex("a\\.example: paused, (\\d+)s left \xE2\x80\x94 line\\\\nbreak\n"
                                          "move\\.example: paused, (\\d+)s left \xE2\x80\x94 second try\n")))
      << r.out;
  // The seconds left are whole seconds of what remained while the listing ran.
  for (const auto& [group, until] : {std::pair{1, a_until}, std::pair{2, move_until}}) {
    const uint64_t secs = std::stoull(left[group]);
    // A second is allowed either way for rounding. With 119,900 ms left before the listing and
    // 119,400 ms after it, 119 and 120 both pass, while 118 and 121 fail.
    EXPECT_GE(secs * 1000 + 1000, until - listed_after) << r.out;
    EXPECT_LE(secs * 1000, until - listed_before + 1000) << r.out;
  }

  const Rows unchanged = dump();
  // A blank reason gets past the check for a missing option and is refused later, with status 1
  // and not 2.
  r = ops({"pause", "--domain", "b.example", "--reason", "   ", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: Invalid(\"a pause must carry a reason; it will be the only explanation anyone finds in a log\")\n");
  EXPECT_EQ(dump(), unchanged);

  // Lifting a pause needs no --yes. The name is normalised to find the key, but printed as it was
  // typed.
  r = ops({"resume", "--domain", "Move.EXAMPLE "});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Move.EXAMPLE : writes resumed on cell-a\n");
  EXPECT_FALSE(get(Keyspace::domain_pause("move.example")));
  // Resuming a domain that has no pause gives the same message, so the command can be repeated
  // without harm.
  r = ops({"resume", "--domain", "never.example"});
  EXPECT_EQ(r.out, "never.example: writes resumed on cell-a\n");
  EXPECT_EQ(ops({"pauses"}).out.find("move.example"), std::string::npos);
}

}  // namespace
}  // namespace tolvin::test
