// tolvin-sieve-scan run as a program against seeded embedded cells.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "tolvin/store/keyspace.hpp"
#include "runs.hpp"

// The program pages through the cell and retries its commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("SieveScan.*");
// Off the cluster: they look at the embedded cell's own files.
TOLVIN_NOT_ON_CLUSTER("SieveScan.UnopenableDatabase SieveScan.ValuesThatAreNotUtf8OrBlank");

namespace {

using tolvin::store::Keyspace;
using tolvin::test::EmbeddedCell;
using tolvin::test::run;

const std::string kProgram = "tolvin-sieve-scan";

const std::string kUsage =
    "usage:\n"
    "  tolvin-sieve-scan [--verbose]\n"
    "\n"
    "Re-parses every stored Sieve script with this binary's parser.\n"
    "Exit 0 = all parse. Exit 1 = at least one does not. Exit 2 = usage.\n"
    "\n"
    "Run this BEFORE deploying a binary whose Sieve parser has changed: a\n"
    "script that stops parsing means the implicit keep, so that account's\n"
    "mail lands in INBOX instead of the folder its filter names.\n";

// Closes the report when no script failed to parse and none was skipped; either of those puts
// kWarning there instead.
const std::string kSafe = "\nEvery stored script still parses. Safe to deploy this parser.\n";
const std::string kWarning =
    "---\n"
    "\n"
    "DO NOT DEPLOY THIS PARSER until these are resolved. Each one means the account's\n"
    "mail lands in INBOX instead of the folder its filter names, with nothing but a log\n"
    "line to say so.\n";

// The leading newline separates the counts from the verbose lines, so a quiet run starts with a
// blank line. Skipped scripts are outside all three counts: one parsed script and two skipped ones
// give summary(1, 1, 0), and a SKIPPED line follows it.
std::string summary(size_t scanned, size_t ok, size_t failing) {
  return "\nscanned  " + std::to_string(scanned) + " script(s)\nparse ok " + std::to_string(ok) + "\nFAILING  " +
         std::to_string(failing) + "\n";
}

// Unlike the block of a script that fails to parse, this one ends at the error line and has no
// source line, so the bytes that could not be decoded are not printed.
std::string skipped_block(const std::string& address, const std::string& name) {
  return "---\naddress " + address + "\nscript  " + name +
         "\nerror   the stored script is not UTF-8; it was not parsed\n";
}

// One transaction writes all rows, so the program finds the complete fixture. Row order does not
// matter here, because the scan follows key order. The callback only sets fixed keys to fixed
// values, so running it again after a retry gives the same rows.
void seed(const EmbeddedCell& cell, const std::vector<std::pair<std::string, std::string>>& rows) {
  auto db = cell.open();
  tolvin::fdb::run(db, [&](tolvin::fdb::Transaction& tx) {
    for (const auto& [k, v] : rows) tx.set(k, v);
  });
}

// Here n counts copies, not bytes: repeat("\xC3\xA9", 400) is 400 characters but 800 bytes.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SieveScan, UsageForAnythingButVerboseAndHelp) {
  // Pins the length of the expected text, so a change to the wording has to be made here
  // deliberately as well.
  ASSERT_EQ(kUsage.size(), 370u);
  EmbeddedCell cell;
  // Short flags cannot be bundled, so "-vv" is an unknown option, and an empty argument is a stray
  // argument rather than an option. In the second case "-v" is accepted and the complaint is about
  // what follows it. Each case needs at least one argument, because the failure messages print
  // args[0].
  for (const auto& [args, problem] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--bogus"}, "unknown option \"--bogus\""},
           {{"-v", "extra"}, "unexpected argument \"extra\""},
           {{"--verbose=1"}, "--verbose takes no value"},
           {{"-vv"}, "unknown option \"-vv\""},
           {{""}, "unexpected argument \"\""}}) {
    auto r = run(kProgram, args, cell.env());
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.err, problem + "\n" + kUsage) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
  // Help is the usage on standard output, and nothing is scanned.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--help"}, {"-v", "-h"}}) {
    auto r = run(kProgram, args, cell.env());
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, kUsage) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
}

TEST(SieveScan, NoScripts) {
  EmbeddedCell cell;
  auto r = run(kProgram, {}, cell.env());
  // An empty cell is a success: with nothing stored, nothing can stop parsing.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, summary(0, 0, 0) + kSafe);
  EXPECT_EQ(r.err, "");
}

TEST(SieveScan, BothRangesInKeyOrderAndNotTheActiveNames) {
  EmbeddedCell cell;
  // The rows are seeded out of order on purpose, b before a and "vacation" before "lists", so the
  // expected order can only come from the keys. The active-name rows hold text that does not parse
  // as Sieve; reading them would raise the count above 4 and add failures.
  seed(cell, {
                 {Keyspace::prov_sieve("b@example.com"), "keep;"},
                 {Keyspace::prov_sieve("a@example.com"), "require \"fileinto\"; fileinto \"x\";"},
                 {Keyspace::prov_sieve_script("a@example.com", "vacation"), "discard;"},
                 {Keyspace::prov_sieve_script("a@example.com", "lists"), "stop;"},
                 // The name of the active script: no Sieve at all, and never read.
                 {Keyspace::prov_sieve_active("a@example.com"), "vacation"},
                 {Keyspace::prov_sieve_active("b@example.com"), "#!$% not a script"},
             });
  const std::string lines =
      "ok    a@example.com [active]\n"
      "ok    b@example.com [active]\n"
      "ok    a@example.com [lists]\n"
      "ok    a@example.com [vacation]\n";
  // The long and the short flag mean the same, and repeating them is accepted without any further
  // effect.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-v"}, {"--verbose"}, {"--verbose", "-v", "-v"}}) {
    auto r = run(kProgram, args, cell.env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, lines + summary(4, 4, 0) + kSafe);
    EXPECT_EQ(r.err, "");
  }
  // Without the flag the "ok" lines disappear, while the counts and the verdict stay the same.
  auto quiet = run(kProgram, {}, cell.env());
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, summary(4, 4, 0) + kSafe);
}

TEST(SieveScan, ManyPagesAndKeysThatExtendEachOther) {
  EmbeddedCell cell;
  // Rows of 1,400 bytes: a page of the first iteration (4 KB here) holds three,
  // so pages end on keys that the next key extends ("s101", "s101x").
  std::vector<std::pair<std::string, std::string>> rows;
  std::vector<std::string> names;
  // Starting at 100 keeps all numbers three digits wide, so names are generated in key order:
  // "s100", "s100x", "s101". The expected lines can then be built from them without sorting.
  for (int i = 0; i < 40; ++i) {
    for (const std::string& n : {"s" + std::to_string(100 + i), "s" + std::to_string(100 + i) + "x"}) {
      std::string key = Keyspace::prov_sieve_script("u@example.com", n);
      // The "# " takes 2 bytes and "\nkeep;\n" takes 7, hence the 9: key and value together come
      // to exactly 1,400 bytes whatever the length of the key.
      rows.emplace_back(key, "# " + std::string(1400 - key.size() - 9, 'p') + "\nkeep;\n");
      names.push_back(n);
    }
  }
  seed(cell, rows);
  std::string lines;
  for (const std::string& n : names) lines += "ok    u@example.com [" + n + "]\n";
  auto r = run(kProgram, {"-v"}, cell.env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, lines + summary(80, 80, 0) + kSafe);
  // Reads that fail as too old are retried page by page; nothing is lost.
  auto env = cell.env();
  env["TOLVIN_FDB_FAULTS"] = "too_old:0.5";
  auto faulty = run(kProgram, {"-v"}, env);
  EXPECT_EQ(faulty.status, 0);
  // Comparing with the first run catches both kinds of paging mistake: a retry that repeated a
  // page would print duplicate lines and count more than 80, and one that moved on too early would
  // drop scripts.
  EXPECT_EQ(faulty.out, r.out);
}

TEST(SieveScan, ValuesThatAreNotUtf8OrBlank) {
  EmbeddedCell cell;
  // The six rows cover three outcomes. The \xff byte and the overlong \xC0\xAF are not UTF-8 and
  // are skipped. The ASCII whitespace, the U+3000 with U+00A0, and the empty value are blank and
  // appear nowhere in the report. Only "z" is parsed, which gives summary(1, 1, 0).
  seed(cell, {
                 {Keyspace::prov_sieve("a@example.com"), "keep;\xff"},
                 {Keyspace::prov_sieve("b@example.com"), " \r\n\t "},
                 {Keyspace::prov_sieve("c@example.com"), "\xE3\x80\x80\xC2\xA0"},
                 {Keyspace::prov_sieve_script("a@example.com", "x"), "\xC0\xAF"},
                 {Keyspace::prov_sieve_script("a@example.com", "y"), ""},
                 {Keyspace::prov_sieve_script("a@example.com", "z"), "keep;"},
             });
  // A script that could not be parsed is not safe: the scan fails and names it.
  auto r = run(kProgram, {"-v"}, cell.env());
  // The exit status is 1 although FAILING is 0, because a skipped script alone is enough to fail
  // the scan.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "ok    a@example.com [z]\n" + summary(1, 1, 0) + "SKIPPED  2 (not UTF-8, not parsed)\n\n" +
                       skipped_block("a@example.com", "active") + skipped_block("a@example.com", "x") + kWarning);
  EXPECT_EQ(r.out.find(kSafe), std::string::npos);
  // There is one warning per skipped row, in scan order. Neither names the account; that is only
  // in the blocks on standard output.
  EXPECT_EQ(r.err,
            "warning: a value under \"active\" is not utf-8; skipping\n"
            "warning: a value under \"\" is not utf-8; skipping\n");

  // With a script that fails to parse too: its block first, then the skipped one.
  EmbeddedCell both;
  // A fresh cell keeps the skipped rows of the first half out of these counts.
  seed(both, {
                 {Keyspace::prov_sieve("b@example.com"), "fileinto \"x\";"},
                 {Keyspace::prov_sieve_script("c@example.com", "old"), "keep;\xff"},
             });
  r = run(kProgram, {}, both.env());
  EXPECT_EQ(r.status, 1);
  // Only the text before and after the parser's message is compared: the head stops at the address
  // line and the tail starts at the source line. The wording of the error for an undeclared
  // fileinto is left open.
  const std::string head = summary(1, 0, 1) + "SKIPPED  1 (not UTF-8, not parsed)\n\n---\naddress b@example.com\n";
  EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  const std::string tail = "source  fileinto \"x\";\n" + skipped_block("c@example.com", "old") + kWarning;
  // This has to be fatal: with output shorter than the tail, the subtraction below would wrap and
  // substr would throw std::out_of_range.
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
}

TEST(SieveScan, TwoFailuresWithTheirSources) {
  EmbeddedCell cell;
  // The two lengths sit on either side of the source limit, which counts characters. A limit of
  // 400 bytes would already cut this one to 200 characters.
  const std::string exact = repeat("\xC3\xA9", 400);  // 400 characters, 800 bytes
  const std::string longer = repeat("\xC3\xA9", 401);
  seed(cell, {
                 {Keyspace::prov_sieve("a@example.com"), exact},
                 {Keyspace::prov_sieve("b@example.com"), "keep;"},
                 {Keyspace::prov_sieve_script("c@example.com", "main"), longer},
             });
  auto r = run(kProgram, {}, cell.env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, summary(3, 1, 2) +
                       "\n"
                       "---\n"
                       "address a@example.com\n"
                       "script  active\n"
                       "error   unexpected character '\xC3\xA9'\n"
                       "source  " + exact + "\n"
                       "---\n"
                       "address c@example.com\n"
                       "script  main\n"
                       "error   unexpected character '\xC3\xA9'\n"
                       "source  " + exact + "\n"
                       "        ... (truncated)\n" +
                       kWarning);
  EXPECT_EQ(r.err, "");
}

TEST(SieveScan, StoredTextReachesTheTerminalEscaped) {
  EmbeddedCell cell;
  const std::string esc = "\x1b[2J";
  // The last key is built with an explicit length because it contains NUL bytes: 4 for "prov", 11
  // for "sievescript" and 2 separators make 17. Without the length the string would end after
  // "prov".
  seed(cell, {
                 // A capability name the library quotes as written.
                 {Keyspace::prov_sieve("a@example.com"), "require \"" + esc + "x\";\r\n\tkeep;\n"},
                 // Key segments holding control characters and bytes that are not UTF-8.
                 {Keyspace::prov_sieve_script("b" + esc + "@example.com", "n\rm\xff"), "stop"},
                 // A stored-script key without a name segment.
                 {std::string("prov\0sievescript\0", 17) + "lonely@example.com", "keep"},
             });
  auto r = run(kProgram, {}, cell.env());
  EXPECT_EQ(r.status, 1);
  // Newline and tab are printed as they are, while ESC and carriage return become visible escapes.
  // Bytes in a key that are not UTF-8 turn into U+FFFD, so the script is still parsed and
  // reported. The blank line after the first source is that script's own final newline; a missing
  // name is shown as "?".
  EXPECT_EQ(r.out, summary(3, 0, 3) +
                       "\n"
                       "---\n"
                       "address a@example.com\n"
                       "script  active\n"
                       "error   unsupported capability: \\u{1b}[2Jx\n"
                       "source  require \"\\u{1b}[2Jx\";\\r\n\tkeep;\n"
                       "\n"
                       "---\n"
                       "address b\\u{1b}[2J@example.com\n"
                       "script  n\\rm\xEF\xBF\xBD\n"
                       "error   expected Semi, got None\n"
                       "source  stop\n"
                       "---\n"
                       "address lonely@example.com\n"
                       "script  ?\n"
                       "error   expected Semi, got None\n"
                       "source  keep\n" +
                       kWarning);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

TEST(SieveScan, UnopenableDatabase) {
  EmbeddedCell cell;
  auto env = cell.env();
  env["FDB_CLUSTER_FILE"] = cell.dir() + "/no-such.cluster";
  auto r = run(kProgram, {"-v"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Fatal, so that back() below is not called on an empty string.
  ASSERT_EQ(r.err.rfind("fdb: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("no-such.cluster"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
  // The first newline is also the last character, so the error is exactly one line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);
}

}  // namespace
