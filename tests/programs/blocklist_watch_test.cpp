// tolvin-blocklist-watch run as a program against unbound and a crafted DNS
// server on loopback ports, recording into a temporary embedded cell.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "dns_servers.hpp"
#include "harness.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/store/keyspace.hpp"
#include "runs.hpp"

// Off the cluster: it needs DNS peers.
TOLVIN_NOT_ON_CLUSTER("BlocklistWatch.*");

namespace {

using namespace tolvin;
using test::RunResult;
using test_support::dns::Crafted;
using test_support::dns::Unbound;
using Clock = std::chrono::steady_clock;

// The UTF-8 bytes of an em dash, kept as a separate string so that the expected output lines can
// be joined around it.
const std::string D = "\xE2\x80\x94";

// Compared byte for byte: it is the whole of stdout for a help request, which exits 0, and follows
// the error line on stderr for a usage error, which exits 2.
const std::string kUsage =
    "usage: tolvin-blocklist-watch --resolver <ip:port> [--ip <addr>]... [--domain <name>]...\n"
    "       [--zones <z1,z2>] [--dbl-zone <zone>] [--no-store]\n"
    "\n"
    "Checks OUR OWN addresses and domains against DNS blocklists.\n"
    "  --resolver   REQUIRED. A LOCAL recursive resolver (e.g. 127.0.0.1:5335) \xE2\x80\x94\n"
    "               Spamhaus refuses public resolvers, and a self-check through\n"
    "               one would silently check nothing.\n"
    "  --ip         a sending IP to check (repeatable)\n"
    "  --domain     a domain to check against the DBL (repeatable)\n"
    "  --zones      IP blocklist zones (default zen.spamhaus.org)\n"
    "  --dbl-zone   domain blocklist zone (default dbl.spamhaus.org)\n"
    "  --no-store   do not record the result in FoundationDB (the admin console's\n"
    "               deliverability page reads the recorded result)\n"
    "\n"
    "Exit 0 = all clean. Exit 1 = LISTED. Exit 3 = could not check.\n";

Unbound& unbound() {
  static Unbound server({"zen.test.", "dbl.test."},
                        {"4.3.2.1.zen.test. A 127.0.0.2", "spammer.example.dbl.test. A 127.0.1.2"});
  return server;
}

// Shared in the same way as unbound(). A test that counts queries needs names that no other row or
// test asks for.
Crafted& crafted() {
  static Crafted server;
  return server;
}

// GoogleTest builds a new fixture object for each test, so each one opens its own cell and a
// status recorded by one test is not there for the next.
class BlocklistWatch : public ::testing::Test {
 protected:
  // Values in extra are applied last and replace those of the cell's environment.
  // AFailedRecordKeepsTheVerdicts relies on this to point the program at another cluster file.
  RunResult watch(const std::vector<std::string>& args, test::EnvChanges extra = {}) const {
    test::EnvChanges e = cell.env();
    for (auto& [k, v] : extra) e[k] = v;
    return test::run("tolvin-blocklist-watch", args, e);
  }
  // Returns the stored document as raw text, or nullopt when the key does not exist, so a false
  // result means that nothing has been recorded.
  std::optional<std::string> status() {
    return fdb::read(db, [&](fdb::Transaction& tx) { return tx.get(store::Keyspace::ops_blocklist_status()).get(); });
  }

  // Must stay declared before db: db is initialised from it, and members are destroyed in reverse
  // order, so the database handle goes away before its cell does.
  test::EmbeddedCell cell;
  fdb::Database db = cell.open();
};

TEST_F(BlocklistWatch, UsageErrors) {
  // The second form has a resolver but nothing to check, which would be an error without -h; the
  // help request wins over it.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"--resolver", "127.0.0.1:53", "-h"}}) {
    RunResult r = watch(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each message is followed by the full usage text. Both spellings, "--ip X" and "--ip=X", must
  // give the same message, and after a bare "--" even "--domain" is a plain argument and so
  // unexpected.
  const std::vector<Case> cases = {
      {{}, "--resolver is required\n" + kUsage},
      {{"--resolver", "127.0.0.1:53"}, "nothing to check: give at least one --ip or --domain\n" + kUsage},
      {{"--domain", "acme.example"}, "--resolver is required\n" + kUsage},
      {{"--resolver", "127.0.0.1:53", "--ip"}, "--ip needs a value\n" + kUsage},
      {{"--resolver", "127.0.0.1:53", "--resolver", "127.0.0.1:54", "--ip", "1.2.3.4"},
       "--resolver is given more than once\n" + kUsage},
      // Raw control characters of a value never reach the terminal.
      {{"--resolver", "127.0.0.1:53", "--ip", "1.2.3.4\x1b[2J"},
       "--ip 1.2.3.4\\u{1b}[2J: invalid IP address syntax\n" + kUsage},
      {{"--resolver", "127.0.0.1:53", "--ip", "1.2.3.999"}, "--ip 1.2.3.999: invalid IP address syntax\n" + kUsage},
      {{"--resolver", "localhost:53", "--ip", "1.2.3.4"},
       "--resolver localhost:53: invalid socket address syntax\n" + kUsage},
      {{"--resolver", "127.0.0.1:53", "--ip=1.2.3.999"}, "--ip 1.2.3.999: invalid IP address syntax\n" + kUsage},
      {{"--resolver", "127.0.0.1:53", "--ip", "1.2.3.4", "--", "--domain"}, "unexpected argument \"--domain\"\n" + kUsage},
      {{"--resolver", "127.0.0.1:53", "--domain", "a.example", "-x\t\"y\""},
       "unknown argument \"-x\\t\\\"y\\\"\"\n" + kUsage},
      // A zone list that normalises to nothing would call every address clean.
      {{"--resolver", "127.0.0.1:53", "--ip", "1.2.3.4", "--zones", " , . ,.. "},
       "--zones names no zone: give at least one blocklist zone\n" + kUsage},
  };
  for (const Case& c : cases) {
    RunResult r = watch(c.args);
    std::string shown;
    // Brackets around each argument keep blanks and control characters of a failing case apart in
    // the message.
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
  // The whole table ran against the fixture's cell, so this one read shows that no refused run
  // left a status behind.
  EXPECT_FALSE(status());
}

// Mixes listed, clean and uncheckable subjects in one run. The zone list " ZEN.Test.. ,, " must
// come out as the single zone zen.test: blanks and trailing dots dropped, capitals lowered, empty
// entries skipped.
TEST_F(BlocklistWatch, VerdictsAndTheRecordedStatus) {
  // Taken before and after the run to bracket checkedAt, whose exact value the test cannot know.
  const uint64_t before = core::now_secs();
  RunResult r = watch({"--resolver", unbound().address(), "--zones", " ZEN.Test.. ,, ", "--dbl-zone", "dbl.test",
                       "--ip", "1.2.3.4", "--ip", "5.6.7.8", "--ip", "10.0.0.1", "--ip", "2001:db8::1", "--ip",
                       "2A00:1450::1", "--domain", "Spammer.Example.", "--domain", "clean.example"});
  const uint64_t after = core::now_secs();
  // One listing decides the status: it is 1 although three of the addresses could not be checked.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  // Lines come in argument order, addresses before domains. A domain is shown in lower case but
  // keeps the trailing dot it was given with, while the address 2A00:1450::1 is shown in lower
  // case too.
  EXPECT_EQ(r.out, "LISTED  1.2.3.4  by zen.test (code 127.0.0.2) " + D +
                       " act NOW: delist before the reputation is spent\n"
                       "CLEAN   5.6.7.8  (zen.test)\n"
                       "ERROR   10.0.0.1  is not a public address; check the unit's --ip arguments\n"
                       "ERROR   2001:db8::1  is not checked: IPv6 addresses are not looked up; watch the IPv4 "
                       "addresses\n"
                       "ERROR   2a00:1450::1  is not checked: IPv6 addresses are not looked up; watch the IPv4 "
                       "addresses\n"
                       "LISTED  spammer.example.  by dbl.test (code 127.0.1.2) " +
                       D +
                       " the DOMAIN is blocklisted; act NOW\n"
                       "CLEAN   clean.example  (dbl.test)\n"
                       "status recorded for the admin console\n");
  // A public IPv6 address is not asked about either.
  EXPECT_EQ(unbound().queries("1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.5.4.1.0.0.a.2.zen.test."), 0u);
  // The trailing dot of "Spammer.Example." must not end up doubled in the query name; the lookup
  // arrives once, under the plain name.
  EXPECT_EQ(unbound().queries("spammer.example.dbl.test."), 1u);
  auto doc = status();
  ASSERT_TRUE(doc);
  const std::string prefix = "{\"checkedAt\":";
  // rfind with position 0 can match at the start of the text and nowhere else, so this is a
  // starts-with test.
  ASSERT_EQ(doc->rfind(prefix, 0), 0u) << *doc;
  const size_t comma = doc->find(',');
  // Cuts out the digits between the prefix and the first comma. The prefix is 13 characters long,
  // so a ten-digit time puts the comma at 23 and the substring takes 10 characters.
  const uint64_t checked = std::stoull(doc->substr(prefix.size(), comma - prefix.size()));
  EXPECT_GE(checked, before);
  EXPECT_LE(checked, after);
  // The time just read is put back into the expected text, so everything around it has to match
  // exactly, including the order of results and of the members in each.
  EXPECT_EQ(*doc,
            prefix + std::to_string(checked) +
                ",\"results\":["
                "{\"detail\":\"zen.test code 127.0.0.2\",\"kind\":\"ip\",\"outcome\":\"listed\",\"subject\":\"1.2.3.4\"},"
                "{\"detail\":\"zen.test\",\"kind\":\"ip\",\"outcome\":\"clean\",\"subject\":\"5.6.7.8\"},"
                "{\"detail\":\"not a public address\",\"kind\":\"ip\",\"outcome\":\"error\",\"subject\":\"10.0.0.1\"},"
                "{\"detail\":\"IPv6 is not checked\",\"kind\":\"ip\",\"outcome\":\"error\",\"subject\":\"2001:db8::1\"},"
                "{\"detail\":\"IPv6 is not checked\",\"kind\":\"ip\",\"outcome\":\"error\",\"subject\":\"2a00:1450::1\"},"
                "{\"detail\":\"dbl.test code 127.0.1.2\",\"kind\":\"domain\",\"outcome\":\"listed\",\"subject\":"
                "\"spammer.example.\"},"
                "{\"detail\":\"dbl.test\",\"kind\":\"domain\",\"outcome\":\"clean\",\"subject\":\"clean.example\"}]}");

  // Without recording: the same verdicts and status, and no write.
  fdb::run(db, [&](fdb::Transaction& tx) { tx.clear(store::Keyspace::ops_blocklist_status()); });
  // The record was cleared just before, so a status found afterwards could come from this run
  // alone. Its output also lacks the closing "status recorded" line.
  RunResult quiet = watch({"--no-store", "--resolver", unbound().address(), "--zones", "zen.test", "--ip", "1.2.3.4"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.out, "LISTED  1.2.3.4  by zen.test (code 127.0.0.2) " + D +
                           " act NOW: delist before the reputation is spent\n");
  EXPECT_FALSE(status());
}

// Pins the order of precedence: a listing gives 1 whatever else failed, otherwise a subject that
// could not be checked gives 3, and 0 is left for runs where everything was clean.
TEST_F(BlocklistWatch, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::string r = crafted().address();
  // Each row has an address of its own, so the query counts after the loop can be traced to a
  // single row.
  const std::vector<Case> cases = {
      {{"--ip", "8.8.8.8", "--zones", "other.test", "--domain", "ok.example", "--dbl-zone", "nodata.test"},
       0,
       "CLEAN   8.8.8.8  (other.test)\nCLEAN   ok.example  (nodata.test)\n"},
      {{"--ip", "8.8.8.9", "--zones", "servfail.test"},
       3,
       "ERROR   8.8.8.9  could not be checked " + D + " an unmonitored IP is the silent failure\n"},
      {{"--ip", "8.8.8.10", "--zones", "listed.test", "--domain", "x.example", "--dbl-zone", "refused.test"},
       1,
       "LISTED  8.8.8.10  by listed.test (code 127.0.0.2) " + D +
           " act NOW: delist before the reputation is spent\nERROR   x.example  could not be checked against "
           "refused.test\n"},
      // A Unknown, B Listed: listed by B. A Listed: B is not asked.
      {{"--ip", "8.8.8.11", "--zones", "servfail.test,listed.test"},
       1,
       "LISTED  8.8.8.11  by listed.test (code 127.0.0.2) " + D + " act NOW: delist before the reputation is spent\n"},
      {{"--ip", "8.8.8.12", "--zones", "double.test,refused.test"},
       1,
       "LISTED  8.8.8.12  by double.test (code 127.0.0.2) " + D + " act NOW: delist before the reputation is spent\n"},
      // The same address twice: two lines, one query.
      {{"--ip", "8.8.8.13", "--ip", "8.8.8.13", "--zones", "other.test"},
       0,
       "CLEAN   8.8.8.13  (other.test)\nCLEAN   8.8.8.13  (other.test)\n"},
      {{"--ip", "8.8.8.14", "--zones", "mixed.test"},
       3,
       "ERROR   8.8.8.14  could not be checked " + D + " an unmonitored IP is the silent failure\n"},
      {{"--ip", "8.8.8.15", "--zones", "cname.test"}, 0, "CLEAN   8.8.8.15  (cname.test)\n"},
      // An IPv6 address alone could not be checked.
      {{"--ip", "2a00:1450::2", "--zones", "listed.test"},
       3,
       "ERROR   2a00:1450::2  is not checked: IPv6 addresses are not looked up; watch the IPv4 addresses\n"},
      {{"--ip", "8.8.8.16", "--zones", "tc.test"},
       1,
       "LISTED  8.8.8.16  by tc.test (code 127.0.0.3) " + D + " act NOW: delist before the reputation is spent\n"},
  };
  for (const Case& c : cases) {
    // Recording is off for the whole table, and the row's own arguments follow the shared ones.
    std::vector<std::string> args = {"--no-store", "--resolver", r};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult res = watch(args);
    EXPECT_EQ(res.status, c.status) << c.out;
    EXPECT_EQ(res.out, c.out);
  }
  EXPECT_EQ(crafted().queries("12.8.8.8.refused.test."), 0u);
  // The failing zone was asked once, not retried, before the next zone gave the listing.
  EXPECT_EQ(crafted().queries("11.8.8.8.servfail.test."), 1u);
  EXPECT_EQ(crafted().queries("13.8.8.8.other.test."), 1u);
  EXPECT_EQ(crafted().queries("9.8.8.8.servfail.test."), 1u);
  EXPECT_FALSE(status());
}

// Neither silence nor a reply with the wrong id may count as an answer. Taking such a reply as
// "not listed" would report an address clean that nobody checked.
TEST_F(BlocklistWatch, SilenceAndAWrongIdAreErrorsAfterTheTimeOut) {
  for (const char* zone : {"silent.test", "wrongid.test"}) {
    // A steady clock, so that a change of the system time during the run cannot distort the
    // measured duration.
    const auto t0 = Clock::now();
    RunResult r = watch({"--no-store", "--resolver", crafted().address(), "--zones", zone, "--ip", "9.8.7.6"});
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_EQ(r.status, 3) << zone;
    EXPECT_EQ(r.out, "ERROR   9.8.7.6  could not be checked " + D + " an unmonitored IP is the silent failure\n");
    // The lower bound shows that the program kept waiting instead of giving up at the first bad
    // reply; the upper bound shows that the wait ends.
    EXPECT_GE(secs, 1.9) << zone;
    EXPECT_LT(secs, 8.0) << zone;
  }
}

// Recording is secondary: when it fails, the listing is still printed and the status stays 1, with
// a warning on stderr in place of the "status recorded" line.
TEST_F(BlocklistWatch, AFailedRecordKeepsTheVerdicts) {
  test_support::TempDir dir;
  // The temporary directory is new and nothing creates this file in it, so the program has no
  // cluster to connect to.
  RunResult r = watch({"--resolver", crafted().address(), "--zones", "listed.test", "--ip", "8.8.4.9"},
                      {{"FDB_CLUSTER_FILE", dir / "missing.cluster"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "LISTED  8.8.4.9  by listed.test (code 127.0.0.2) " + D +
                       " act NOW: delist before the reputation is spent\n");
  // The start and the end of the warning are fixed; the reason between the parentheses is left
  // open.
  EXPECT_EQ(r.err.rfind("warning: could not record status (", 0), 0u) << r.err;
  const std::string tail = "); the console shows a stale check\n";
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
}

}  // namespace
