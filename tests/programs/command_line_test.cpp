// Every program's command line, as a careless operator types it: --help
// anywhere shows the usage on standard output and does nothing else; an
// unknown option, a missing value, a number that does not read or lies out of
// range, and a repeated option each end with one line naming the problem and
// the usage on standard error, status 2. After every such run the cell's rows
// and the object store are byte for byte what they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "store/cell_audit.hpp"
#include "harness.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/store/store.hpp"
#include "runs.hpp"

// Off the cluster: the command lines and settings are refused before anything is opened.
TOLVIN_NOT_ON_CLUSTER("*CommandLines.* Secrets.EmptyPathsNeverMeanTheDefault");

namespace tolvin::test {
namespace {

namespace fs = std::filesystem;

// A numeric option and the values it must refuse, besides the ones every
// number refuses.
struct Number {
  // Tests look for this spelling in the first line of standard error, so it has to match the way
  // the program names the option.
  std::string option;
  // Values tried on top of kNotNumbers. They mostly read as numbers but lie outside what this
  // option accepts, such as 65536 for a port.
  std::vector<std::string> bad;
  // The flag changes one thing in the tests: the 23-digit integer in kNotNumbers is not tried,
  // because a double holds it as a finite value. "1e309" is still tried, since it exceeds the
  // largest double.
  bool decimal = false;  // takes a fraction and an exponent (and any finite size)
};

// One subcommand (or the whole program): a command line that would do real
// work, the options that take a value, the numbers and one option to repeat.
struct Command {
  // Each test case starts from a copy of this line, so it should be complete and valid on its own.
  // Then a refusal can only come from the mistake that the test adds. It may contain kTenant and
  // kCluster, which are replaced just before the run.
  std::vector<std::string> base;
  // Each of these is taken out of the base and put back as the last word, with nothing after it,
  // to provoke the missing-value error. A flag that takes no value must not be listed here.
  std::vector<std::string> values;
  std::vector<Number> numbers;
  // Two elements for an option with its value, one for a plain flag, none to skip the check. The
  // joined "--name=value" form is tried only when there are two.
  std::vector<std::string> repeat;  // an option and its value, given twice
  // These must refuse an empty value with the "must name a file or folder" message. The list also
  // decides which value the escaping test hands to an option that appears in values.
  std::vector<std::string> paths = {};  // options that name a file or folder
};

// One row of the table and the parameter of the CommandLines suite: an executable, the start of
// its usage text and the command lines to spoil. A row with several commands covers several
// subcommands or modes of the same executable.
struct Program {
  // The executable's file name. It must begin with "tolvin-", because the test name is made by
  // cutting off that many characters.
  std::string name;
  // The test compares it together with a following line feed, so it must be the whole first line
  // of the usage and not just a beginning of it.
  std::string first_line;  // of the usage text
  std::vector<Command> commands;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. It keeps the
// nested vectors of a row out of test listings and failure messages.
void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

// What no number option takes.
const std::vector<std::string> kNotNumbers = {"abc", "1O", "1e309", "nan", "99999999999999999999999", "0x10", " 5"};

// The account that SetUp creates from the local part "a" and the domain "x.example". Command lines
// using it have a real target, so a program that went ahead despite the mistake could change
// something visible.
const std::string kAddr = "a@x.example";
// Stand for the seeded tenant's id and the cell's cluster file, which exist
// only once the cell does.
const std::string kTenant = "{tenant}";
const std::string kCluster = "{cluster}";

// Builds the table afresh on each call. It is used to generate the parameters, before any fixture
// has a cell, which is why tenant and cluster file appear as placeholders here. To add a program,
// add a row: TheTableNamesEveryProgram fails until built programs and rows agree.
std::vector<Program> programs() {
  // The three tuning options shared by the backfill programs for counts, full text and internal
  // dates. The threads program takes one more, so its row spells out its own list.
  const std::vector<std::string> walk = {"--concurrency", "--chunk", "--shard-bytes"};
  // "-1" reads well as a signed integer, so it checks the range and not the syntax; kNotNumbers
  // covers the syntax.
  const std::vector<Number> walk_numbers = {{"--concurrency", {"-1"}}, {"--chunk", {"-1"}}, {"--shard-bytes", {"-1"}}};
  // The source arguments of "tolvin-migrate run", kept without the subcommand so that the row can
  // put "run" in front of them.
  const std::vector<std::string> remote = {"--source-host", "127.0.0.1", "--account", "u:a@x.example"};
  // Limits shared by "run" and "import-local". The rate is the one decimal option in the table, so
  // its refused values are of another kind: negative, infinite, vanishingly small, or written with
  // a decimal comma. For the retries, 4294967296 is 2^32, the first value that no longer fits in
  // 32 unsigned bits.
  const std::vector<Number> throttle = {{"--rate", {"-5", "1e-300", "inf", "-inf", "-0.5", "1,5"}, true},
                                        {"--account-concurrency", {"-1"}},
                                        {"--body-batch", {"-1"}},
                                        {"--batch-bytes", {"-1"}},
                                        {"--uid-window", {"-1"}},
                                        {"--max-retries", {"4294967296", "-1"}},
                                        {"--max-message-bytes", {"-1"}},
                                        {"--train-max-per-class", {"-1"}}};
  // A copy, because the port and timeout added below make sense only with a remote source;
  // "import-local" goes on using throttle as it is.
  std::vector<Number> remote_numbers = throttle;
  // A TCP port has 16 bits, so 65535 is the highest and 65536 the first one out of range.
  remote_numbers.push_back({"--source-port", {"99999", "65536", "-1"}});
  // Both ends of the range are tried: zero, and 86401, one more than the 86400 seconds of a day.
  remote_numbers.push_back({"--io-timeout", {"0", "86401"}});
  const std::vector<std::string> link = {"--link", "ab12"};
  // Both sides are the test's cell, so a move that ran would show in its rows.
  auto move = [](const std::string& phase) {
    // The phase comes first because it is the subcommand. "cell-1" is also the cell that SetUp
    // registers the tenant in and the one env() names, so the source side of the move fits the
    // seeded data.
    return std::vector<std::string>{phase,       "--tenant", kTenant,    "--src",      kCluster, "--dst",
                                    kCluster,    "--src-cell", "cell-1", "--dst-cell", "cell-2"};
  };
  // Each command is written positionally: base, values, numbers, repeat, paths. Trailing paths may
  // be left out, but an empty {} is needed to skip a list in the middle. The account-export row,
  // for example, takes values for --address and --out, has no numbers, repeats the flag --verify
  // and treats --out as a path.
  return {
      {"tolvin-account-delete",
       "usage: tolvin-account-delete --address <addr> [--confirm <addr>] [--keep-address]",
       {{{"--address", kAddr, "--confirm", kAddr}, {"--address", "--confirm"}, {}, {"--keep-address"}}}},
      {"tolvin-account-export",
       "usage: tolvin-account-export --address <addr> --out <dir> [--verify]",
       {{{"--address", kAddr, "--out", "/tmp/tolvin-cli-export-never"}, {"--address", "--out"}, {}, {"--verify"},
         {"--out"}}}},
      {"tolvin-alarm-index",
       "tolvin-alarm-index \xE2\x80\x94 arm calendar reminders for events stored before the",
       {{{}, {"--tenant"}, {}, {"--dry-run"}}}},
      {"tolvin-arf-ingest",
       "usage: tolvin-arf-ingest --address <abuse mailbox> [--mailbox INBOX]",
       {{{"--address", kAddr}, {"--address", "--mailbox", "--domain"}, {}, {"--mailbox", "INBOX"}}}},
      {"tolvin-backfill-account-count", "usage:", {{{}, {}, {}, {"--dry-run"}}}},
      {"tolvin-backfill-counts", "usage:", {{{}, walk, walk_numbers, {"--chunk", "4"}}}},
      {"tolvin-backfill-domainids", "usage:", {{{}, {}, {}, {"--dry-run"}}}},
      {"tolvin-backfill-fts", "usage:", {{{}, walk, walk_numbers, {"--dry-run"}}}},
      {"tolvin-backfill-internaldate", "usage:", {{{}, walk, walk_numbers, {"--concurrency", "4"}}}},
      {"tolvin-backfill-threads",
       "usage:",
       {{{},
         {"--concurrency", "--chunk", "--shard-bytes", "--batch"},
         {{"--concurrency", {"-1"}}, {"--chunk", {"-1"}}, {"--batch", {"-1"}}, {"--shard-bytes", {"-1"}}},
         {"--batch", "4"}}}},
      {"tolvin-backup",
       "tolvin-backup \xE2\x80\x94 point-in-time restore and restore VERIFICATION (gate G2C)",
       {{{"verify", "--allow-past-horizon"},
         {"--cell-cluster-file", "--state-dir", "--account", "--metrics-out"},
         {{"--sample", {"-1"}},
          {"--max-messages", {"-1"}},
          {"--min-messages", {"-1"}},
          {"--seed", {"-1"}},
          {"--target-version", {"-1"}}},
         {"--sample", "3"},
         {"--cell-cluster-file", "--scratch-cluster-file", "--blob-backup-dir", "--state-dir", "--metrics-out"}},
        {{"restore", "--account", kAddr}, {"--backup-url", "--tenant"}, {{"--max-messages", {"-1"}}}, {"--account", kAddr},
         {"--cell-cluster-file", "--scratch-cluster-file"}},
        {{"side-by-side", "--account", kAddr, "--prefix", "R"}, {"--prefix"}, {{"--limit", {"-1"}}}, {"--prefix", "R"},
         {"--blob-backup-dir"}},
        {{"gc-sweep"}, {"--metrics-out"}, {{"--limit", {"-1"}}, {"--now", {"-1"}}}, {"--limit", "5"}, {"--metrics-out"}},
        {{"ranges", "--account", kAddr}, {"--account"}, {}, {"--tenant", "T"}, {"--cell-cluster-file"}}}},
      {"tolvin-blocklist-watch",
       "usage: tolvin-blocklist-watch --resolver <ip:port> [--ip <addr>]... [--domain <name>]...",
       {{{"--resolver", "127.0.0.1:5335", "--ip", "192.0.2.1"}, {"--resolver", "--ip", "--zones", "--dbl-zone"}, {},
         {"--resolver", "127.0.0.1:5335"}}}},
      {"tolvin-cell-ops",
       "usage:",
       {{{"list"}, {}, {}, {}},
        {{"show", "--cell", "c1"}, {"--cell"}, {}, {"--cell", "c1"}},
        {{"route", "--domain", "x.example"}, {"--domain"}, {}, {"--domain", "x.example"}},
        {{"pauses"}, {}, {}, {}},
        {{"put", "--cell", "c1", "--capacity", "5"}, {"--cell", "--smtp"}, {{"--capacity", {"-1"}}}, {"--cell", "c1"}},
        {{"bind", "--domain", "x.example", "--cell", "c1", "--yes"}, {"--domain", "--cell"}, {}, {"--yes"}},
        {{"unbind", "--domain", "x.example", "--yes"}, {"--domain"}, {}, {"--domain", "x.example"}},
        {{"pause", "--domain", "x.example", "--secs", "30", "--reason", "move", "--yes"},
         {"--domain", "--reason"},
         {{"--secs", {"0", "-1"}}},
         {"--secs", "30"}},
        {{"resume", "--domain", "x.example"}, {"--domain"}, {}, {"--domain", "x.example"}},
        {{"audit", "--domains", "x.example"}, {"--domains"}, {}, {"--domains", "x.example"}}}},
      {"tolvin-dkim-rotate",
       "usage:",
       {{{"show", "--domain", "x.example"}, {"--domain"}, {}, {"--domain", "x.example"}},
        {{"tick", "--domain", "x.example", "--master-key-file", "/nonexistent/key"},
         {"--domain", "--master-key-file"},
         {{"--lifetime-secs", {"-1"}}, {"--hold-secs", {"-1"}}},
         {"--hold-secs", "5"},
         {"--master-key-file"}}}},
      {"tolvin-dmarc-ingest",
       "usage: tolvin-dmarc-ingest --address <rua mailbox> --domain <domain>",
       {{{"--address", kAddr, "--domain", "x.example"}, {"--address", "--domain", "--mailbox"}, {}, {"--report"}}}},
      {"tolvin-dns-keys",
       "usage:",
       {{{"show", "--domain", "x.example"}, {"--domain"}, {}, {"--domain", "x.example"}},
        {{"tick", "--domain", "x.example", "--master-key-file", "/nonexistent/key"},
         {"--master-key-file"},
         {{"--lifetime-secs", {"-1"}}, {"--hold-secs", {"-1"}}},
         {"--lifetime-secs", "5"},
         {"--master-key-file"}},
        {{"roll-ksk-start", "--domain", "x.example", "--master-key-file", "/nonexistent/key"},
         {"--domain", "--master-key-file"},
         {},
         {"--master-key-file", "/nonexistent/key"}},
        {{"roll-ksk-switch", "--domain", "x.example", "--unverified"}, {"--domain"}, {}, {"--unverified"}},
        {{"ds-check", "--domain", "x.example", "--mark"}, {"--domain"}, {}, {"--mark"}}}},
      {"tolvin-invite",
       "usage:",
       {{{"new", "--domain", "x.example"},
         {"--domain", "--tenant", "--note"},
         {{"--uses", {"0", "-1", "4294967296"}}, {"--days", {"-1"}}, {"--quota-mb", {"-1", "17592186044416"}}},
         {"--days", "5"}},
        {{"list"}, {}, {}, {}},
        {{"revoke", "--id", "abc123", "--yes"}, {"--id"}, {}, {"--yes"}},
        {{"show", "--id", "abc123"}, {"--id"}, {}, {"--id", "abc123"}},
        {{"reserved"}, {}, {}, {}}}},
      {"tolvin-link-ops",
       "usage:",
       {{{"list", "--tenant", "T"}, {"--tenant", "--account", "--state"}, {{"--max", {"0", "-1"}}}, {"--tenant", "T"}},
        {{"revoke", "--link", "ab12", "--apply"}, {"--link"}, {}, {"--apply"}},
        {{"revoke", "--tenant", "T", "--account", kAddr, "--all", "--apply"}, {"--account"}, {{"--max", {"0"}}},
         {"--all"}},
        {{"show", "--link", "ab12"}, {"--link"}, {}, {"--link", "ab12"}},
        {{"audit", "--link", "ab12"}, {"--link"}, {}, link}}},
      {"tolvin-link-sweep",
       "usage:",
       {{{"--apply"},
         {"--resume-from", "--metrics-out"},
         {{"--grace-hours", {"-1"}}, {"--retention-days", {"-1"}}, {"--limit", {"-1"}}, {"--page", {"-1"}}},
         {"--limit", "5"},
         {"--metrics-out"}}}},
      {"tolvin-mark-scratch", "usage: tolvin-mark-scratch [--set|--status|--unset]",
       {{{"--unset"}, {}, {}, {"--unset"}}, {{"--set"}, {}, {}, {"--set"}}}},
      {"tolvin-migrate",
       "tolvin-migrate <run|verify|plan|import-local|verify-local|import-sieve|import-dav",
       {{[&] {
           auto a = std::vector<std::string>{"run"};
           a.insert(a.end(), remote.begin(), remote.end());
           return a;
         }(),
         {"--source-host", "--accounts", "--job", "--report", "--findings", "--metrics-addr", "--tenant", "--exclude"},
         remote_numbers,
         {"--job", "j"},
         {"--accounts", "--report", "--findings"}},
        {{"verify", "--source-host", "127.0.0.1", "--account", "u:a@x.example"}, {"--source-auth"},
         {{"--uid-window", {"-1"}}}, {"--source-port", "993"}},
        {{"plan", "--source-host", "127.0.0.1", "--account", "u:a@x.example"}, {"--dest-delimiter"}, {}, {"--dry-run"}},
        {{"import-local", "--address", kAddr, "--maildir", "/nonexistent/maildir"},
         {"--address", "--maildir", "--mbox", "--mbox-variant", "--report"},
         throttle,
         {"--maildir", "/nonexistent/maildir"},
         {"--maildir", "--mbox", "--report", "--findings"}},
        {{"verify-local", "--address", kAddr, "--mbox", "/nonexistent/mbox"}, {"--mbox"}, {}, {"--mbox", "/x"}, {"--mbox"}},
        {{"import-sieve", "--address", kAddr, "--sieve", "/nonexistent/sieve"}, {"--sieve"}, {}, {"--dry-run"},
         {"--sieve"}},
        {{"import-dav", "--address", kAddr, "--calendars", "/nonexistent/cal"}, {"--calendars", "--contacts"}, {},
         {"--address", kAddr}, {"--calendars", "--contacts"}},
        {{"phase", "--address", kAddr, "--phase", "dual", "--relay-to", "old@legacy.example"},
         {"--phase", "--relay-to", "--relay-host", "--note"},
         {},
         {"--phase", "dual"}},
        {{"rollback", "--address", kAddr, "--all", "--yes"}, {"--note"}, {}, {"--yes"}},
        {{"status"}, {"--address"}, {}, {"--address", kAddr}}}},
      {"tolvin-passwd", "usage: tolvin-passwd <address>", {{{kAddr}, {}, {}, {}}}},
      {"tolvin-queue-ops",
       "usage:",
       {{{"list"}, {"--qid"}, {{"--max", {"-1"}}}, {"--max", "5"}},
        {{"show", "--qid", "q1"}, {"--qid"}, {{"--max", {"-5"}}}, {"--qid", "q1"}},
        {{"retry", "--qid", "q1"}, {"--qid"}, {}, {"--qid", "q1"}},
        {{"bounce", "--qid", "q1", "--yes"}, {"--qid", "--reason"}, {}, {"--yes"}},
        {{"status"}, {}, {}, {}},
        {{"pause", "--reason", "maintenance", "--yes"}, {"--reason"}, {}, {"--reason", "x"}},
        {{"resume"}, {}, {}, {}}}},
      {"tolvin-seed",
       "usage: tolvin-seed --mailboxes N (--password-file <file> | --password-stdin)",
       {{{"--mailboxes", "2", "--password-stdin"},
         {"--mailboxes", "--profile", "--domain", "--tenant", "--password-file"},
         {{"--mailboxes", {"-5"}},
          {"--start-index", {"-1"}},
          {"--msgs-per-mailbox", {"-1"}},
          {"--bytes-per-mailbox", {"-1"}},
          {"--concurrency", {"-1"}}},
         {"--mailboxes", "2"},
         {"--password-file"}}}},
      {"tolvin-sendmail",
       "usage: tolvin-sendmail --from <address> --to <address[,address...]> [--tenant <id>]",
       {{{"--from", kAddr, "--to", "b@y.example"}, {"--from", "--to", "--tenant"}, {}, {"--to", "b@y.example"}}}},
      {"tolvin-sieve-scan", "usage:", {{{"--verbose"}, {}, {}, {}}}},
      {"tolvin-spam-ops",
       "usage:",
       {{{"stats", "--tenant", "T"}, {"--tenant"}, {{"--min-corpus", {"-1"}}}, {"--tenant", "T"}},
        {{"prune", "--tenant", "T", "--apply"}, {"--tenant"}, {{"--min-total", {"-1"}}}, {"--apply"}},
        {{"rebuild", "--tenant", "T", "--apply"}, {"--tenant"}, {}, {"--apply"}},
        {{"forget", "--tenant", "T", "--account", kAddr, "--apply"}, {"--account"}, {{"--older-than-days", {"-1"}}},
         {"--account", kAddr}}}},
      {"tolvin-tenant-move",
       "usage: tolvin-tenant-move <survey|sync|cutover|verify|abort> \\",
       {{move("survey"), {"--src", "--dst-cell"}, {{"--budget-secs", {"-1"}}}, {"--tenant", kTenant}, {"--src", "--dst"}},
        {move("verify"), {"--dst"}, {{"--rounds", {"-1"}}}, {"--src-cell", "cell-1"}},
        {move("abort"), {"--src-cell"}, {}, {"--dst", kCluster}},
        {[&] {
           // The cutover line is the only move that carries --yes, so it is the one where that
           // flag can be tested as repeated. The checks first remove it from this line and then
           // add it twice.
           auto a = move("cutover");
           a.push_back("--yes");
           return a;
         }(),
         {"--tenant", "--src", "--dst", "--src-cell", "--dst-cell"},
         {{"--rounds", {"-5", "4294967296"}}, {"--budget-secs", {"-1"}}},
         {"--yes"}},
        {move("sync"),
         {"--tenant"},
         {{"--rounds", {"-1"}}},
         {"--rounds", "2"}}}},
      {"tolvin-tenant-purge",
       "usage: tolvin-tenant-purge [--apply] [--limit N] [--prefix NAME] [--name EXACT] [--sweep-orphans]",
       {{{"--apply"}, {"--prefix", "--name", "--confirm-id"}, {{"--limit", {"-1"}}}, {"--limit", "1"}},
        {{"--apply", "--sweep-orphans"}, {}, {}, {"--sweep-orphans"}}}},
      {"tolvin-tlsrpt-ingest",
       "usage: tolvin-tlsrpt-ingest --address <rua mailbox> --domain <domain>",
       {{{"--address", kAddr, "--domain", "x.example"}, {"--address", "--domain", "--mailbox"}, {}, {"--dry-run"}}}},
      {"tolvin-totp-reset", "usage:", {{{kAddr, "--confirm", kAddr}, {"--confirm"}, {}, {"--confirm", kAddr}}}},
      {"tolvin-undelete-sweep",
       "usage:",
       {{{"--apply"}, {}, {{"--days", {"-1"}}, {"--max-per-account", {"-1"}}}, {"--days", "5"}}}},
      {"tolvin-upload-sweep",
       "usage:",
       {{{"--apply"},
         {"--resume-from", "--metrics-out"},
         {{"--unreferenced-hours", {"-1"}},
          {"--referenced-days", {"-1"}},
          {"--retention-days", {"-1"}},
          {"--limit", {"-1"}},
          {"--page", {"-1"}}},
         {"--retention-days", "5"},
         {"--metrics-out"}}}},
      {"tolvin-usage", "usage:", {{{"--tenant", "T"}, {"--tenant", "--address"}, {{"--days", {"-1"}}},
                                   {"--days", "5"}}}},
      {"tolvin-usage-rollup",
       "usage: tolvin-usage-rollup [--period YYYY-MM] [--grace-days N] [--dry-run]",
       {{{}, {"--period"}, {{"--grace-days", {"-1"}}}, {"--dry-run"}}}},
      {"tolvin-usage-sample", "usage: tolvin-usage-sample [--dry-run] [--day N]",
       {{{}, {}, {{"--day", {"-1", "2932897", "9223372036854775808"}}}, {"--day", "5"}}}},
  };
}

// Formats arguments for failure messages. Each one is preceded by a space, so the result can be
// appended directly to a program name, and an empty list adds nothing.
std::string show(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += " " + core::quoted(a);
  return s;
}

// The arguments without any occurrence of the option and the value after it.
std::vector<std::string> without(const std::vector<std::string>& args, const std::string& option) {
  // Lets a test put an option in again without the base's own copy causing a "given more than
  // once" error in place of the one under test. Removing --domain from "tick --domain x.example
  // --master-key-file /nonexistent/key" leaves "tick --master-key-file /nonexistent/key".
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    // Only the separate spelling is matched. A base must therefore not use "--name=value", or the
    // option would stay in.
    if (args[i] == option) {
      // The next word is dropped as the value unless it starts with "--", which is how a flag such
      // as --apply before another option leaves its neighbour in place. The function does not know
      // which options are flags, so a base must not put a flag directly before a plain argument:
      // that argument would be lost too.
      if (i + 1 < args.size() && !args[i + 1].starts_with("--")) ++i;
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

// Maps each regular file's path relative to the root to its full content. Comparing two results
// therefore shows added, removed, renamed and rewritten files alike. Folders do not appear in the
// map themselves.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The iterator throws if the root does not exist, so the folder must be there before the first
  // snapshot.
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
  return out;
}

// Gives each test its own cell and object store with one stored message, plus helpers that run the
// program under test and compare both with their state after SetUp. Tests are expected to go
// through run_program or expect_refusal when they need that comparison.
class CommandLines : public ::testing::TestWithParam<Program> {
 protected:
  // Must be declared before db, which is initialised from it. Members are destroyed in reverse
  // order, so the database handle goes before the cell does.
  EmbeddedCell cell;
  fdb::Database db = cell.open();
  TempDir blobs;
  // Known only once the registry has created the tenant; run_program puts it in place of kTenant.
  std::string tenant;
  // The state at the end of SetUp. It is not refreshed between runs, so a change made by one run
  // also shows up in the comparisons after later runs of the same test.
  std::map<std::string, std::string> rows, objects;

  // The order matters: the tenant must exist before its account, the account before its message,
  // and the snapshots come last so that they include all of it.
  void SetUp() override {
    admin::ProvisionRegistry registry(db);
    tenant = registry.create_tenant("acme", "plan", "cell-1").id;
    registry.create_account_full(tenant, "a", "x.example", "", "", {}, 0);
    store::BlobConfig config;
    // The same endpoint as in env(). With another folder here, the programs would work on a store
    // that the snapshots do not watch.
    config.endpoint = "file://" + blobs.path();
    store::Store st(db, store::BlobStore::connect(config));
    st.with_inline_max(16);  // the body goes to the object store
    // 69 bytes in all, and 33 of them after the blank line, so it is well above the inline limit
    // of 16 set just before.
    const std::string body = "From: b@y.example\r\nSubject: kept\r\n\r\nthis body must stay where it is\r\n";
    // The append returns a variant with other outcomes besides success. Stopping here avoids
    // comparing against a cell that holds no message.
    ASSERT_TRUE(std::holds_alternative<store::Appended>(
        st.append_message(tenant, kAddr, "INBOX", body, store::AppendRequest{})));
    rows = store::audit::dump(db);
    objects = files_under(blobs.path());
    // Shows that the body really went to the object store. With an empty map, the later
    // comparisons could not notice a deleted object.
    ASSERT_FALSE(objects.empty());
  }

  // Starts from the cell's own settings and adds the store, the cell's name and the cluster file,
  // so that a valid command line has what it needs to do its work. Without these, a program could
  // stop for lack of a setting and the test would prove nothing about the command line.
  EnvChanges env() const {
    EnvChanges e = cell.env();
    e["TOLVIN_S3_ENDPOINT"] = "file://" + blobs.path();
    e["TOLVIN_CELL_ID"] = "cell-1";
    e["TOLVIN_CELL_CLUSTER_FILE"] = cell.cluster_file();
    e["TOLVIN_SPAM"] = "train";
    e["TOLVIN_SRC_S3_ENDPOINT"] = "file://" + blobs.path();
    // The destination lies inside the watched folder, so an object copied there by a move would
    // appear in files_under as a new "dst/..." entry.
    e["TOLVIN_DST_S3_ENDPOINT"] = "file://" + blobs.path() + "/dst";
    return e;
  }

  // Runs the program under test and then checks that neither the rows nor the objects changed,
  // whatever the exit status was. The arguments are taken by value because the placeholders are
  // replaced in them.
  RunResult run_program(std::vector<std::string> args) {
    // Only a whole argument is replaced. A joined "--tenant={tenant}", as the repetition check
    // builds it, reaches the program with the placeholder text in it; that line is to be refused
    // for the repetition anyway.
    for (std::string& a : args)
      if (a == kTenant) a = tenant;
      else if (a == kCluster) a = cell.cluster_file();
    RunResult r = run(GetParam().name, args, env(), "", 60);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so do not
    // compile in a function that returns a result. It also lets the caller go on to check status
    // and output.
    EXPECT_EQ(store::audit::dump(db), rows) << GetParam().name << show(args) << " changed the cell";
    EXPECT_EQ(files_under(blobs.path()), objects) << GetParam().name << show(args) << " changed the object store";
    return r;
  }

  // A refusal: status 2, nothing on standard output, a first line that names
  // the problem, and the usage after it.
  void expect_refusal(const std::vector<std::string>& args, const std::string& names, const std::string& usage) {
    // Takes the arguments with their placeholders. The usage passed in should be what the same
    // program printed for --help, since the end of the error output is compared with it.
    const RunResult r = run_program(args);
    const std::string what = GetParam().name + show(args);
    EXPECT_EQ(r.status, 2) << what << "\n" << r.err;
    EXPECT_EQ(r.out, "") << what;
    // If there is no line feed, find returns npos and substr then takes the whole text, so a
    // single unterminated line is still checked.
    const std::string first = r.err.substr(0, r.err.find('\n'));
    EXPECT_NE(first.find(names), std::string::npos) << what << ": " << first;
    // Compares at most the last 120 bytes of the usage. The smaller of the two sizes is subtracted
    // so that a short text cannot underflow: a usage of 300 bytes is cut at 180, one of 50 bytes
    // at 0.
    const std::string tail = usage.substr(usage.size() - std::min<size_t>(usage.size(), 120));
    EXPECT_TRUE(r.err.ends_with(tail)) << what << " does not end with the usage:\n" << r.err;
  }
};

// Takes the usage text from a plain --help run first, then holds each command's help runs and
// refusals against it. One program run is made per mistake, and each one goes through run_program
// with its comparison of the cell and the store.
TEST_P(CommandLines, HelpAnywhereAndEveryMistakeChangeNothing) {
  const Program& p = GetParam();
  const RunResult help = run_program({"--help"});
  // The remaining checks all compare with this text, so there is no point in going on without it.
  ASSERT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.err, "");
  ASSERT_TRUE(help.out.starts_with(p.first_line + "\n")) << help.out;
  const std::string& usage = help.out;

  for (const Command& c : p.commands) {
    // --help (or -h) first, last and in the middle: the usage, nothing else.
    std::vector<std::vector<std::string>> asked;
    // Adds a copy of the base with the flag put in at the given position. The position is limited
    // to the length of the line, which matters for an empty base, where the middle position below
    // comes out as 1.
    auto with_at = [&](size_t at, const std::string& flag) {
      auto a = c.base;
      a.insert(a.begin() + static_cast<std::ptrdiff_t>(std::min(at, a.size())), flag);
      asked.push_back(a);
    };
    with_at(0, "--help");
    with_at(c.base.size(), "--help");
    // In "show --domain x.example" this is position 3 / 2 + 1 = 2, between the option and its
    // value. Help is expected to win even there, and not to be taken as the value of --domain.
    with_at(c.base.size() / 2 + 1, "--help");
    with_at(c.base.size(), "-h");
    for (const auto& a : asked) {
      const RunResult r = run_program(a);
      EXPECT_EQ(r.status, 0) << p.name << show(a) << "\n" << r.err;
      EXPECT_EQ(r.out, usage) << p.name << show(a);
      EXPECT_EQ(r.err, "") << p.name << show(a);
    }

    // Takes the first list by value and returns it extended, so calls can be nested and the base
    // stays as it is for the next case.
    auto plus = [&](std::vector<std::string> a, const std::vector<std::string>& more) {
      a.insert(a.end(), more.begin(), more.end());
      return a;
    };
    expect_refusal(plus(c.base, {"--no-such-option-xyz"}), "--no-such-option-xyz", usage);
    // One letter short of --dry-run. A program that skipped unknown options would do the real work
    // here, although the operator had asked for a trial.
    expect_refusal(plus(c.base, {"--dry-rn"}), "--dry-rn", usage);
    // The option ends the line, so no value can follow it. It is removed from the base first;
    // otherwise the refusal might be about the repetition.
    for (const std::string& option : c.values) expect_refusal(plus(without(c.base, option), {option}), option, usage);
    for (const Number& n : c.numbers) {
      std::vector<std::string> bad;
      // An integer option gets all seven texts of kNotNumbers, a decimal one six:
      // 99999999999999999999999 is about 1e23 and a valid finite size for a double.
      for (const std::string& v : kNotNumbers)
        if (!n.decimal || v != "99999999999999999999999") bad.push_back(v);
      bad.insert(bad.end(), n.bad.begin(), n.bad.end());
      // The bad value is given as a word of its own. A value such as "-1" must be taken as
      // belonging to the option, since the first error line is expected to name the option.
      for (const std::string& v : bad) expect_refusal(plus(without(c.base, n.option), {n.option, v}), n.option, usage);
    }
    // Removing the option first and adding it twice gives exactly two occurrences, whether or not
    // the base had it. For the pair --hold-secs 5 the line ends in "--hold-secs 5 --hold-secs 5";
    // for a flag such as --yes it ends in "--yes --yes".
    if (!c.repeat.empty()) expect_refusal(plus(plus(without(c.base, c.repeat[0]), c.repeat), c.repeat), c.repeat[0], usage);
  }
}

// As GNU long options: "--name=value" is "--name value", "--" ends the
// options, an unknown first word is named, and an empty path names nothing.
TEST_P(CommandLines, JoinedValuesDoubleDashAndEmptyPathsAsEverywhere) {
  // Fetches the usage again, because each test gets a fresh fixture and shares nothing with the
  // one before.
  const RunResult help = run_program({"--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  const std::string& usage = help.out;
  // The unknown option stands where a subcommand would, with no base around it. The quotation
  // marks are part of the expected text, so the word must be named as given.
  expect_refusal({"--no-such-option-xyz"}, "\"--no-such-option-xyz\"", usage);
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  for (const Command& c : GetParam().commands) {
    // What follows "--" is an argument, never an option or help.
    expect_refusal(plus(c.base, {"--", "--help"}), "unexpected argument \"--help\"", usage);
    // The joined form has to reach the same number check as the separate one. "-1" is tried on
    // every number here, which includes options whose own list lacks it, such as --io-timeout.
    for (const Number& n : c.numbers) {
      expect_refusal(plus(without(c.base, n.option), {n.option + "=abc"}), n.option, usage);
      expect_refusal(plus(without(c.base, n.option), {n.option + "=-1"}), n.option, usage);
    }
    // One joined and one separate occurrence must count as the same option. Flags have a single
    // element in repeat and are left out, as they have no value to join.
    if (c.repeat.size() == 2)
      expect_refusal(plus(without(c.base, c.repeat[0]), {c.repeat[0] + "=" + c.repeat[1], c.repeat[0], c.repeat[1]}),
                     c.repeat[0] + " is given more than once", usage);
    // Both ways of writing an empty value are tried, as a separate empty argument and as a bare
    // "=" at the end. Each must count as a value that was given but is empty, and not as a missing
    // one.
    for (const std::string& option : c.paths) {
      expect_refusal(plus(without(c.base, option), {option, ""}), option + " must name a file or folder", usage);
      expect_refusal(plus(without(c.base, option), {option + "="}), option + " must name a file or folder", usage);
    }
  }
}

// ESC and U+202E in every path a program is given and in every value of its
// options reach the terminal escaped: in the cluster file and data folder
// settings (a cell that cannot be opened is named in the error), and in each
// option's value.
TEST_P(CommandLines, WhatErrorLinesEchoIsEscaped) {
  // ESC [2J clears a terminal's screen and U+202E, here in its three UTF-8 bytes, makes the text
  // after it run from right to left. Either one could hide or falsify an error line if it were
  // printed raw.
  const std::string evil = "x\x1b[2J\xE2\x80\xAE";
  TempDir scratch;
  // An ordinary file in the place of a parent folder. Nothing can be created below it, so a path
  // through it fails without depending on permissions.
  write_file(scratch / "file", "a file, not a folder\n");
  // Runs the program itself instead of calling run_program, because it needs changed settings and
  // looks only at the output. It has to replace the placeholders on its own for that reason.
  auto check = [&](const std::vector<std::string>& args, const EnvChanges& changes, const std::string& what) {
    std::vector<std::string> a = args;
    for (std::string& x : a)
      if (x == kTenant) x = tenant;
      else if (x == kCluster) x = cell.cluster_file();
    EnvChanges e = env();
    // Keeps a program that falls back on the home folder inside the scratch folder.
    e["HOME"] = scratch.path();
    // Applied last, so that a case can override both the fixture's settings and HOME.
    for (const auto& [k, v] : changes) e[k] = v;
    const RunResult r = run(GetParam().name, a, e, "", 60);
    const std::string shown = GetParam().name + show(a) + " " + what;
    // Statuses other than 101 are accepted. The programs may fail or succeed in their own ways
    // here; what counts is how they print what they were given.
    EXPECT_NE(r.status, 101) << shown << "\n" << r.err;
    // Both streams are searched, since a value may be echoed in a report as well as in an error.
    for (const std::string* stream : {&r.out, &r.err}) {
      EXPECT_EQ(stream->find('\x1b'), std::string::npos) << shown << "\n" << *stream;
      EXPECT_EQ(stream->find("\xE2\x80\xAE"), std::string::npos) << shown << "\n" << *stream;
    }
  };
  // Only the path is built and no file is made, so opening it fails and the error has the file
  // name to show.
  const std::string missing_cluster = scratch / (evil + ".cluster");
  const std::string under_a_file = scratch / ("file/" + evil);
  for (const Command& c : GetParam().commands) {
    // All three cluster file settings point to the missing file, so whichever one a program reads,
    // it meets the same path.
    check(c.base,
          {{"FDB_CLUSTER_FILE", missing_cluster},
           {"TOLVIN_CELL_CLUSTER_FILE", missing_cluster},
           {"TOLVIN_SCRATCH_CLUSTER_FILE", missing_cluster}},
          "with a cluster file that does not exist");
    // No cluster file is named here, so that the data folder setting comes into play, and that
    // folder lies below an ordinary file.
    check(c.base, {{"FDB_CLUSTER_FILE", std::nullopt}, {"TOLVIN_DATA_DIR", under_a_file}},
          "with a data folder that cannot be made");
    for (const std::string& option : c.values) {
      std::vector<std::string> a = without(c.base, option);
      a.push_back(option);
      // A path option gets the path below the ordinary file, where nothing can be created. The
      // bare text would be a relative name, which a program writing a report could create in the
      // working directory.
      a.push_back(std::find(c.paths.begin(), c.paths.end(), option) != c.paths.end() ? under_a_file : evil);
      check(a, {}, "");
    }
  }
}

// Makes one instance of each TEST_P above for every row of the table, so a failure names the
// program and a single program can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(AllPrograms, CommandLines, ::testing::ValuesIn(programs()),
                         [](const ::testing::TestParamInfo<Program>& info) {
                           // GoogleTest allows only letters, digits and underscores in these names
                           // and requires them to be unique. "tolvin-account-delete" becomes
                           // "account_delete".
                           std::string name = info.param.name.substr(std::string("tolvin-").size());
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

// The table holds every program the build makes.
TEST(CommandLines, TheTableNamesEveryProgram) {
  // Compares in both directions: a program without a row fails, and so does a row whose program is
  // not in the folder. Any entry beside tolvin-migrate whose name starts with "tolvin-" counts as
  // a program.
  std::vector<std::string> built, listed;
  for (const auto& e : fs::directory_iterator(fs::path(program_path("tolvin-migrate")).parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("tolvin-")) built.push_back(name);
  }
  for (const Program& p : programs()) listed.push_back(p.name);
  // Directory iteration has no defined order, so both lists are sorted before they are compared.
  std::sort(built.begin(), built.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(built, listed);
}

}  // namespace
}  // namespace tolvin::test

namespace tolvin::test {
namespace {

// The secret files, standard input and terminal mends, run as the programs
// run: against a cell that must stay unchanged.
class Secrets : public ::testing::Test {
 protected:
  // Declared first because db is opened from it, just as in CommandLines.
  EmbeddedCell cell;
  fdb::Database db = cell.open();
  TempDir dir;
  // Must come after dir, which its path is built from. SetUp creates the pipe itself.
  std::string fifo = dir / "secret.fifo";

  // No test writes to the pipe. A program that opened it for reading in the ordinary way would
  // block until the harness gave up on it, so a prompt refusal shows that the file type was
  // checked.
  void SetUp() override { ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0); }
  // The object store gets its own folder inside dir, so files that the programs write there stay
  // in the test's temporary folder.
  EnvChanges env() const {
    EnvChanges e = cell.env();
    e["TOLVIN_S3_ENDPOINT"] = "file://" + (dir / "blobs");
    e["TOLVIN_CELL_ID"] = "cell-1";
    return e;
  }
  // A shell line, for the redirections the harness does not make.
  RunResult shell(const std::string& line) const {
    // Callers start their line with exec, so that the shell is replaced by the program and the
    // status returned is the program's own.
    return run("/bin/sh", {"-c", line}, env(), "", 30);
  }
};

TEST_F(Secrets, FilesThatAreNoRegularFileAreRefusedNotOpenedForEver) {
  // Taken once before the cases and compared once after them. A difference at the end says that
  // one of the runs changed the cell, but not which.
  const auto rows = store::audit::dump(db);
  struct Case {
    std::string program;
    std::vector<std::string> args;
    // It differs between programs: the key programs report an unusable file with 2, like a command
    // line error, while the seeding and migration programs use 1.
    int status;
    std::string says;
  };
  const std::string not_regular = "it is not a regular file (a pipe, socket or device)";
  // The two kinds of special file fail in different ways if read: opening the pipe waits for a
  // writer, while /dev/zero opens at once and then has no end. The migration rows use other
  // wording because a roster or mbox error also names the path, and a directory gets its own
  // message as a roster.
  const std::vector<Case> cases = {
      {"tolvin-seed", {"--mailboxes", "1", "--password-file", fifo}, 1, not_regular},
      {"tolvin-seed", {"--mailboxes", "1", "--password-file", "/dev/zero"}, 1, not_regular},
      {"tolvin-dns-keys", {"tick", "--domain", "x.example", "--master-key-file", fifo}, 2, not_regular},
      {"tolvin-dkim-rotate", {"tick", "--domain", "x.example", "--master-key-file", fifo}, 2, not_regular},
      {"tolvin-migrate", {"run", "--source-host", "127.0.0.1", "--accounts", fifo}, 1,
       "account roster " + fifo + " is not a regular file (a pipe, socket or device)"},
      {"tolvin-migrate", {"run", "--source-host", "127.0.0.1", "--accounts", dir.path()}, 1,
       "account roster " + dir.path() + " is a directory, not a file"},
      {"tolvin-migrate", {"import-local", "--address", "a@x.example", "--mbox", fifo}, 1,
       "mbox source " + fifo + " is neither a file nor a directory (a pipe, socket or device)"},
  };
  for (const Case& c : cases) {
    const RunResult r = run(c.program, c.args, env(), "", 30);
    EXPECT_EQ(r.status, c.status) << c.program << show(c.args) << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.program << show(c.args) << "\n" << r.err;
  }
  EXPECT_EQ(store::audit::dump(db), rows);
}

// A FIFO named as a cluster file, by a setting or an option, is refused at
// once: opening it would wait for a writer that never comes.
TEST_F(Secrets, FifosNamedAsClusterFilesAreRefusedNotWaitedOn) {
  const auto rows = store::audit::dump(db);
  const std::string not_regular = "it is not a regular file (a pipe, socket or device)";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    // Settings for this case only, laid over those from env(). Empty where an option names the
    // pipe.
    EnvChanges env;
  };
  // For programs that take the cluster file from the environment. The rows with an option of their
  // own leave FDB_CLUSTER_FILE as it is, so there only the option can lead to the pipe.
  const EnvChanges by_setting = {{"FDB_CLUSTER_FILE", fifo}};
  const std::vector<Case> cases = {
      {"tolvin-mark-scratch", {"--status"}, by_setting},
      {"tolvin-usage", {"--tenant", "T"}, by_setting},
      {"tolvin-sieve-scan", {}, by_setting},
      {"tolvin-backfill-counts", {"--dry-run"}, by_setting},
      {"tolvin-tenant-move",
       {"survey", "--tenant", "T", "--src", fifo, "--dst", cell.cluster_file(), "--src-cell", "a", "--dst-cell", "b"},
       {{"TOLVIN_SRC_S3_ENDPOINT", "file://" + (dir / "src")}, {"TOLVIN_DST_S3_ENDPOINT", "file://" + (dir / "dst")}}},
      {"tolvin-backup", {"ranges", "--account", "a@x.example", "--cell-cluster-file", fifo}, {}},
      {"tolvin-backup", {"verify", "--account", "a@x.example", "--cell-cluster-file", fifo, "--allow-past-horizon"}, {}},
      {"tolvin-backup",
       {"restore", "--account", "a@x.example", "--tenant", "T", "--cell-cluster-file", cell.cluster_file(),
        "--scratch-cluster-file", fifo},
       {}},
  };
  for (const Case& c : cases) {
    EnvChanges e = env();
    // The case's entries replace those of the same name from env(), so FDB_CLUSTER_FILE leads to
    // the pipe and not to the test's cell.
    for (const auto& [k, v] : c.env) e[k] = v;
    const RunResult r = run(c.program, c.args, e, "", 30);
    EXPECT_EQ(r.status, 1) << c.program << show(c.args) << "\n" << r.err;
    EXPECT_NE(r.err.find(not_regular), std::string::npos) << c.program << show(c.args) << "\n" << r.err;
  }
  EXPECT_EQ(store::audit::dump(db), rows);
}

// Files far larger than any key, password or cluster file are refused after
// reading a bound, not read whole (a sparse file of 2 GiB here).
TEST_F(Secrets, OversizedFilesAreRefusedAtTheirBound) {
  const auto rows = store::audit::dump(db);
  const std::string big = dir / "big";
  {
    // O_EXCL makes the open fail if the name already exists, so the size below belongs to a new
    // file.
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so the file takes up next to no disk space but reads
    // as zeros. The shift is done in off_t because 2 << 30 is 2147483648, one more than a 32-bit
    // int can hold.
    ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
    ::close(fd);
  }
  struct Case {
    std::string program;
    std::vector<std::string> args;
    EnvChanges env;
    int status;
    // The message names the limit of 65536 bytes, which tells a refusal at the bound from a
    // failure that comes after reading the whole file.
    std::string says;
  };
  const std::vector<Case> cases = {
      {"tolvin-dkim-rotate", {"tick", "--domain", "x.example", "--master-key-file", big}, {}, 2,
       "larger than 65536 bytes, more than any key"},
      {"tolvin-dns-keys", {"tick", "--domain", "x.example", "--master-key-file", big}, {}, 2,
       "larger than 65536 bytes, more than any key"},
      {"tolvin-seed", {"--mailboxes", "1", "--password-file", big}, {}, 1, "larger than 65536 bytes, more than any key"},
      {"tolvin-mark-scratch", {"--status"}, {{"FDB_CLUSTER_FILE", big}}, 1, "it is larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    EnvChanges e = env();
    for (const auto& [k, v] : c.env) e[k] = v;
    const RunResult r = run(c.program, c.args, e, "", 30);
    EXPECT_EQ(r.status, c.status) << c.program << show(c.args) << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.program << show(c.args) << "\n" << r.err;
  }
  EXPECT_EQ(store::audit::dump(db), rows);
}

// An empty setting or path option names nothing: the program stops, and no
// default cell or store is opened or made in its place.
TEST_F(Secrets, EmptyPathsNeverMeanTheDefault) {
  // An empty home folder, so that anything created in a default place below it can be detected.
  TempDir home;
  const std::string other_cluster = dir / "other.cluster";
  // Describes a second cell that could be opened, with its folder made in advance. If a program
  // turned to it instead of stopping, a cell.sqlite would appear in that folder, and the check
  // after each run looks for it.
  write_file(other_cluster, "embedded:other\n");
  ASSERT_TRUE(fs::create_directory(dir / "other"));
  const auto rows = store::audit::dump(db);
  struct Case {
    std::string program;
    std::vector<std::string> args;
    EnvChanges env;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"tolvin-mark-scratch", {"--status"}, {{"FDB_CLUSTER_FILE", ""}}, "FDB_CLUSTER_FILE must name a cluster file"},
      {"tolvin-mark-scratch", {"--set"}, {{"FDB_CLUSTER_FILE", std::nullopt}, {"TOLVIN_DATA_DIR", ""}},
       "TOLVIN_DATA_DIR must name a folder"},
      {"tolvin-usage-sample", {}, {{"FDB_CLUSTER_FILE", ""}}, "FDB_CLUSTER_FILE must name a cluster file"},
      // The live cell named by the setting, the default cell another one:
      // neither is swept.
      {"tolvin-backup", {"gc-sweep", "--cell-cluster-file", ""}, {{"TOLVIN_CELL_CLUSTER_FILE", other_cluster}},
       "--cell-cluster-file must name a file or folder"},
      {"tolvin-backup", {"side-by-side", "--account", "a@x.example", "--prefix", "R", "--cell-cluster-file="},
       {{"TOLVIN_CELL_CLUSTER_FILE", other_cluster}}, "--cell-cluster-file must name a file or folder"},
      {"tolvin-tenant-move",
       {"survey", "--tenant", "T", "--src", cell.cluster_file(), "--dst", "", "--src-cell", "a", "--dst-cell", "b"},
       {}, "--dst must name a file or folder"},
  };
  for (const Case& c : cases) {
    EnvChanges e = env();
    e["HOME"] = home.path();
    for (const auto& [k, v] : c.env) e[k] = v;
    const RunResult r = run(c.program, c.args, e, "", 30);
    // An empty path counts as a mistake in the settings or the command line, hence status 2 in all
    // rows, and not the 1 used for a cluster file that is named but cannot be used.
    EXPECT_EQ(r.status, 2) << c.program << show(c.args) << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.program << show(c.args);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.program << show(c.args) << "\n" << r.err;
    // Looks for the side effect itself. The right message alone would not show that the program
    // had refrained from creating a default cell first.
    EXPECT_FALSE(fs::exists(home / ".local")) << c.program << show(c.args);
    EXPECT_FALSE(fs::exists(dir / "other/cell.sqlite")) << c.program << show(c.args);
  }
  EXPECT_EQ(store::audit::dump(db), rows);
}

// The migration opens the cell before it makes the default store's bucket.
TEST_F(Secrets, ACellThatCannotBeOpenedLeavesNoStoreFolderBehind) {
  // With no store endpoint set, the store's place comes from the data folder. The missing cluster
  // file makes the opening of the cell fail, so a "data" folder found afterwards would mean that
  // the store had been made too early.
  EnvChanges e = env();
  e["FDB_CLUSTER_FILE"] = dir / "missing.cluster";
  e["TOLVIN_S3_ENDPOINT"] = std::nullopt;
  e["TOLVIN_DATA_DIR"] = dir / "data";
  const RunResult r = run("tolvin-migrate", {"status"}, e, "", 30);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("missing.cluster"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "data")) << r.err;
}

TEST_F(Secrets, StandardInputIsOneBoundedLineAndAClosedOneSaysSo) {
  // The shell lines need the full path, as the harness looks up programs only for its own runs.
  // The path is put between single quotes in each line, so it must not contain one itself.
  const std::string bin = fs::path(program_path("tolvin-link-ops")).parent_path().string();
  // A stream with no line feed ends in a refusal, not in memory without bound.
  RunResult r = shell("exec '" + bin + "/tolvin-link-ops' show --token-stdin </dev/zero");
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("tolvin-link-ops: --token-stdin: the line on standard input is longer than 4096 "
                                "bytes\n"))
      << r.err;
  // The password is read only for an account that exists.
  admin::ProvisionRegistry registry(db);
  // The account has to exist before tolvin-passwd runs. Otherwise the program would stop at the
  // unknown address and the length limit would not be reached.
  registry.create_account_full(registry.create_tenant("acme", "plan", "cell-1").id, "a", "x.example", "", "", {}, 0);
  r = shell("exec '" + bin + "/tolvin-passwd' a@x.example </dev/zero");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the line on standard input is longer than 4096 bytes"), std::string::npos) << r.err;
  // A closed standard input is named as such, not as a missing link or password.
  r = shell("exec '" + bin + "/tolvin-link-ops' show --token-stdin <&-");
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("tolvin-link-ops: --token-stdin: cannot read standard input: Bad file descriptor\n"))
      << r.err;
  // "<&-" closes descriptor 0, so a read fails with "Bad file descriptor", which is different from
  // an empty input. This program reports it with status 1 and a format of its own, and the whole
  // error output is compared.
  r = shell("exec '" + bin + "/tolvin-invite' show --code-stdin <&-");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: \"cannot read standard input: Bad file descriptor\"\n");
}

TEST_F(Secrets, EchoedArgumentsReachTheTerminalEscaped) {
  // The ending makes the text look like a domain name, so that it gets as far as the messages
  // which echo a domain.
  const std::string evil = "x\x1b[2J\xE2\x80\xAE.example";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string shown;  // part of standard error
  };
  // Several expected texts have a lower-case "[2j" where the argument has "[2J": these programs
  // lower the case of the name before they print it. The cell and blocklist programs echo it as
  // typed. The status is not checked, since only the wording and the escaping matter here.
  const std::vector<Case> cases = {
      {"tolvin-dkim-rotate", {"show", "--domain", evil}, "x\\u{1b}[2j\\u{202e}.example is not a domain"},
      {"tolvin-dns-keys", {"show", "--domain", evil}, "x\\u{1b}[2j\\u{202e}.example is not a registered domain"},
      {"tolvin-invite", {"new", "--domain", evil}, "x\\u{1b}[2j\\u{202e}.example is not a registered domain"},
      {"tolvin-cell-ops", {"bind", "--domain", evil, "--cell", "c\x1b[1m"},
       "About to bind x\\u{1b}[2J\\u{202e}.example to cell c\\u{1b}[1m."},
      {"tolvin-blocklist-watch", {"--resolver", "127.0.0.1:53", "--ip", evil}, "--ip x\\u{1b}[2J\\u{202e}.example:"},
      {"tolvin-totp-reset", {evil, "--confirm", "other"}, "asked to reset: x\\u{1b}[2j\\u{202e}.example"},
  };
  for (const Case& c : cases) {
    const RunResult r = run(c.program, c.args, env(), "", 30);
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << c.program << "\n" << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << c.program;
    EXPECT_EQ(r.err.find("\xE2\x80\xAE"), std::string::npos) << c.program;
  }
}

// Names that come back from the cell, and an address echoed in a prompt,
// reach the terminal escaped exactly once: not raw, and not escaped twice.
TEST_F(Secrets, StoredNamesReachTheTerminalEscapedOnce) {
  admin::ProvisionRegistry registry(db);
  const std::string tenant = registry.create_tenant("acme", "plan", "cell-1").id;
  // Takes the address as the registry returns it, because the cases pass it to the programs and
  // expect it back from them.
  const std::string stored = registry.create_account_full(tenant, "ann\xE2\x80\xAE", "x.co", "", "", {}, 0).address;
  // The cases are only useful if the special character was stored unchanged. A registry that
  // dropped or refused it would leave nothing to escape.
  ASSERT_EQ(stored, "ann\xE2\x80\xAE@x.co");
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out, err;  // parts of standard output and error
  };
  const std::string in_json = "\"address\": \"ann\\u202e@x.co\"";
  // An empty out or err means no expectation, since searching for an empty string succeeds at
  // position 0. The phase case also stores a note with U+202E, which the check after the loop
  // reads back, so it must stay in the list.
  const std::vector<Case> cases = {
      {"tolvin-totp-reset", {stored}, "", 0,
       "re-run with:\n  tolvin-totp-reset ann\\u{202e}@x.co --confirm ann\\u{202e}@x.co\n", ""},
      {"tolvin-passwd", {stored}, "short\n", 1, "", "New password for ann\\u{202e}@x.co: "},
      {"tolvin-passwd", {"a\x1b[2J@x.co"}, "short\n", 1, "", "no such account: a\\u{1b}[2j@x.co\n"},
      {"tolvin-migrate", {"phase", "--address", stored, "--phase", "migrating", "--note", "n\xE2\x80\xAE"}, "", 0,
       in_json, ""},
      {"tolvin-migrate", {"status", "--address", stored}, "", 0, in_json, ""},
      {"tolvin-migrate", {"status"}, "", 0, in_json, ""},
  };
  for (const Case& c : cases) {
    const std::string what = c.program + show(c.args);
    const RunResult r = run(c.program, c.args, env(), c.input, 30);
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << what << "\n" << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << what << "\n" << r.err;
    for (const std::string& stream : {r.out, r.err}) {
      EXPECT_EQ(stream.find('\x1b'), std::string::npos) << what << "\n" << stream;
      EXPECT_EQ(stream.find("\xE2\x80\xAE"), std::string::npos) << what << "\n" << stream;
      EXPECT_EQ(stream.find("\\\\u"), std::string::npos) << what << " escaped twice:\n" << stream;
    }
    if (c.program == "tolvin-migrate") {
      // Still JSON, and it reads back to the stored name.
      const auto j = nlohmann::json::parse(r.out);
      // The output may be a list of records or a single one. Only one account exists in this cell,
      // so the first element is the one wanted.
      const auto& record = j.is_array() ? j.at(0) : j;
      EXPECT_EQ(record.at("address"), stored) << what;
    }
  }
  // Runs the status once more and reads the newest history entry. The note must come back with the
  // raw character, which shows that escaping happens on output and does not alter what is stored.
  const auto j = nlohmann::json::parse(run("tolvin-migrate", {"status", "--address", stored}, env(), "", 30).out);
  EXPECT_EQ(j.at("history").back().at("note"), "n\xE2\x80\xAE");
}

}  // namespace
}  // namespace tolvin::test
