// tolvin-totp-reset run as a program over enrolment and recovery-code rows
// written the way the service writes them.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "admin_cell.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::test {
namespace {

using store::Keyspace;

// Runs the reset program against a database the fixture has filled, then checks exit status, both
// output streams and the rows left behind. A typical test writes rows with enrol() and codes(),
// takes a dump, calls reset(), and compares the output with text built by report(), hint() or
// masked(). Tests of refused arguments and of an unreachable database call run() with the
// no_database() environment instead. Status 0 covers reports, resets and an account already off; 1
// covers an unknown address or a database failure; 2 covers refused arguments.
const std::string kProgram = "tolvin-totp-reset";

const std::string kUsage =
    "usage:\n"
    "  tolvin-totp-reset <address>                      # report only\n"
    "  tolvin-totp-reset <address> --confirm <address>  # turn it off\n";

// Matched as the end of the output, behind the log event, so the leading newline is part of it.
// The three escaped bytes are a UTF-8 em dash; the space after them ends the last hex escape.
const std::string kTurnedOff =
    "\nturned off. The account signs in with its password alone until the\n"
    "user enrols again \xE2\x80\x94 tell them to, and tell them it was you.\n";

const std::string kConfirmed =
    R"({"secret_b32":"JBSWY3DPEHPK3PXP","confirmed":true,"last_step":58123456,"created_at_secs":1700000000})";
// There is no "confirmed" member here, which reads as started but never confirmed. A record
// without its secret or creation time reads as off instead.
const std::string kPending = R"({"secret_b32":"JBSWY3DPEHPK3PXP","created_at_secs":1700000000})";

std::string report(const std::string& address, const std::string& state, uint64_t codes) {
  return "address        " + address + "\nsecond factor  " + state + "\nrecovery codes " + std::to_string(codes) +
         " unused\n";
}

std::string hint(const std::string& typed) {
  return "\nReport only. To turn it off, re-run with:\n  tolvin-totp-reset " + typed + " --confirm " + typed + "\n";
}

// The log's masked form of an address: 64-bit FNV-1a of the local part,
// folded to 32 bits, then the domain.
std::string masked(const std::string& local, const std::string& domain) {
  uint64_t h = 14695981039346656037ull;
  // The unsigned char keeps a byte such as 0xC3 at 195; sign-extended, it would disturb the upper
  // bits of the hash. The multiplication wraps modulo 2^64, as FNV requires.
  for (unsigned char c : local) h = (h ^ c) * 1099511628211ull;
  char buf[16];
  // XOR of the two halves leaves 32 bits, printed as eight digits with leading zeros, so nine
  // bytes of buf are used with the terminator.
  std::snprintf(buf, sizeof buf, "%08x", static_cast<uint32_t>(h >> 32) ^ static_cast<uint32_t>(h));
  return std::string(buf) + "@" + domain;
}

class TotpReset : public AdminCell {
 protected:
  // Members are initialised in declaration order, so the tenant exists before the two accounts
  // created in it.
  std::string tenant = registry.create_tenant("acme", "plan", "cell-1").id;
  admin::provision::AccountRecord account = registry.create_account_full(tenant, "ann", "x.co", "", "", {}, 0);
  // Shares tenant and domain with the first account, so a reset that clears too wide a key range
  // shows up in these rows.
  admin::provision::AccountRecord neighbour = registry.create_account_full(tenant, "bob", "x.co", "", "", {}, 0);

  // Unused recovery codes as the service stores them, in batches of 1,000
  // per transaction.
  void codes(const admin::provision::AccountRecord& a, int n) {
    // done moves on only after fdb::run returns, so a retried body writes the same keys and values
    // again. With n = 5000 there are five transactions, 0 to 999 up to 4000 to 4999; with n = 3
    // there is one.
    for (int done = 0; done < n;) {
      fdb::run(db, [&](fdb::Transaction& tx) {
        for (int i = done; i < std::min(n, done + 1000); ++i) {
          char hash[24];
          std::snprintf(hash, sizeof hash, "rc%06d", i);
          tx.set(Keyspace::prov_totp_recovery_prefix(a.id) + hash, "{\"created_at_secs\":1700000000}");
        }
      });
      done = std::min(n, done + 1000);
    }
  }
  void enrol(const admin::provision::AccountRecord& a, const std::string& json) { put(Keyspace::prov_totp(a.id), json); }
  // Collects everything a reset has to remove: the range under the recovery prefix plus the
  // enrolment record, found by its exact key. An empty result means both are gone.
  Rows second_factor_rows(const admin::provision::AccountRecord& a) {
    Rows all = dump();
    Rows out = under(all, Keyspace::prov_totp_recovery_prefix(a.id));
    if (auto it = all.find(Keyspace::prov_totp(a.id)); it != all.end()) out.insert(*it);
    return out;
  }
  RunResult reset(const std::vector<std::string>& args, const EnvChanges& extra = {}) {
    return run(kProgram, args, env(extra));
  }
};

TEST_F(TotpReset, ReportsEachEnrolmentStateAndChangesNothing) {
  struct Case {
    std::string name;
    std::optional<std::string> record;
    std::string state;
  };
  // A record that does not decode is reported as off and not as an error: a required member
  // missing, text in place of a boolean, a negative step or a repeated member. The array form
  // holds the same fields by position.
  const std::vector<Case> cases = {
      {"no record", std::nullopt, "off"},
      {"pending, confirmed absent", kPending, "started but never confirmed"},
      {"pending", R"({"secret_b32":"X","confirmed":false,"last_step":0,"created_at_secs":1})",
       "started but never confirmed"},
      {"confirmed", kConfirmed, "ON"},
      {"array form", R"(["JBSWY3DPEHPK3PXP",true,7,1700000000])", "ON"},
      {"no created_at_secs", R"({"secret_b32":"X","confirmed":true})", "off"},
      {"no secret", R"({"confirmed":true,"created_at_secs":1})", "off"},
      {"confirmed as text", R"({"secret_b32":"X","confirmed":"true","created_at_secs":1})", "off"},
      {"negative step", R"({"secret_b32":"X","confirmed":true,"last_step":-1,"created_at_secs":1})", "off"},
      {"member twice", R"({"secret_b32":"X","confirmed":true,"confirmed":true,"created_at_secs":1})", "off"},
      {"not JSON", "\x01garbage", "off"},
  };
  // These rows stay for the whole loop, so the count is 3 even where the state is off.
  codes(account, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing first makes the nullopt case mean an absent row wherever it stands in the list.
    fdb::run(db, [&](fdb::Transaction& tx) { tx.clear(Keyspace::prov_totp(account.id)); });
    if (c.record) enrol(account, *c.record);
    const Rows before = dump();
    auto r = reset({"Ann@X.CO"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, report("ann@x.co", c.state, 3) + hint("ann@x.co"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dump(), before);
    // The secret never reaches the screen.
    EXPECT_EQ(r.out.find("JBSWY3DPEHPK3PXP"), std::string::npos);
  }
}

TEST_F(TotpReset, ConfirmedRunRemovesEnrolmentAndEveryCodeThenSaysAlreadyOff) {
  enrol(account, kConfirmed);
  // Far more rows than one batch of codes() holds, so a removal that stops after a first portion
  // would be noticed.
  codes(account, 5000);
  enrol(neighbour, kConfirmed);
  codes(neighbour, 2);
  const Rows neighbour_before = second_factor_rows(neighbour);
  const Rows before = dump();

  // "--confirm" may stand anywhere after the address, and the confirmation
  // is compared lower-cased.
  auto r = reset({"ann@x.co", "--confirm", "ANN@x.Co"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string head = report("ann@x.co", "ON", 5000);
  // This and the next check must hold before the slice below, whose start and length are computed
  // from these sizes.
  ASSERT_TRUE(r.out.starts_with(head)) << r.out;
  ASSERT_TRUE(r.out.ends_with(kTurnedOff)) << r.out;
  // Between them the one WARN event naming the account.
  const std::string event = r.out.substr(head.size(), r.out.size() - head.size() - kTurnedOff.size());
  // regex_match has to consume the whole slice, so a second event or any stray text fails. The
  // timestamp is matched by shape because its value differs on each run.
  static const std::regex line(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN tolvin_totp_reset: an operator turned OFF two-factor authentication account=ann@x\.co\n$)");
  EXPECT_TRUE(std::regex_match(event, line)) << event;

  EXPECT_TRUE(second_factor_rows(account).empty());
  EXPECT_EQ(second_factor_rows(neighbour), neighbour_before);
  // Nothing else changed.
  Rows expected = before;
  // Takes the account's rows out of a copy of the earlier dump; equality then catches both a
  // leftover and a row lost elsewhere.
  for (const auto& kv : Rows(under(before, Keyspace::prov_totp_recovery_prefix(account.id)))) expected.erase(kv.first);
  expected.erase(Keyspace::prov_totp(account.id));
  EXPECT_EQ(dump(), expected);

  // With record and codes gone, the second run writes no log event and still exits 0.
  auto again = reset({"ann@x.co", "--confirm", "ann@x.co"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, report("ann@x.co", "off", 0) + "\nalready off; nothing to do\n");
}

TEST_F(TotpReset, RedactedLogShowsTheAddressMaskedAndTheReportInFull) {
  enrol(account, kPending);
  auto r = reset({"ann@x.co", "--confirm", "ann@x.co"}, {{"TOLVIN_LOG_ADDRESSES", "redacted"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(report("ann@x.co", "started but never confirmed", 0))) << r.out;
  EXPECT_NE(r.out.find(" account=" + masked("ann", "x.co") + "\n"), std::string::npos) << r.out;
  // The report prints the address in full by design, so the search is for the account= form and
  // not for the address alone.
  EXPECT_EQ(r.out.find("account=ann@"), std::string::npos) << r.out;
  EXPECT_TRUE(second_factor_rows(account).empty());
}

// Any other value shows the address in full, and says so.
TEST_F(TotpReset, AnotherLogAddressesValueIsWarnedAboutAndShowsTheAddress) {
  enrol(account, kPending);
  // The value is matched case-sensitively, so the capital R makes it unknown. The reset goes ahead
  // all the same.
  auto r = reset({"ann@x.co", "--confirm", "ann@x.co"}, {{"TOLVIN_LOG_ADDRESSES", "Redacted"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" account=ann@x.co\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "tolvin-totp-reset: warning: TOLVIN_LOG_ADDRESSES must be \"redacted\" or unset, got \"Redacted\"; "
                   "using addresses shown in full\n");
}

TEST_F(TotpReset, CodesWithoutAnEnrolmentAreCountedAndLeftInPlace) {
  codes(account, 4);
  enrol(account, R"({"secret_b32":"X","confirmed":"yes","created_at_secs":1})");  // undecodable: "off"
  const Rows before = dump();
  // Since the undecodable record counts as off, even a confirmed run stops before clearing: the
  // four codes and the record itself stay.
  auto r = reset({"ann@x.co", "--confirm", "ann@x.co"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, report("ann@x.co", "off", 4) + "\nalready off; nothing to do\n");
  EXPECT_EQ(dump(), before);
}

TEST_F(TotpReset, RefusalsBeforeTheDatabaseIsOpened) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string mismatch = "the confirmation does not match the address; nothing was changed\n";
  // A lone "-" is no address, and --confirm takes the next word as its value, which leaves none in
  // the third case. A mismatch prints both addresses after lower-casing instead of the usage,
  // which is why the typed "[2J" comes back as "[2j".
  const std::vector<Case> cases = {
      {{}, "the account's address is required\n" + kUsage},
      {{"-"}, "the account's address is required\n" + kUsage},
      {{"--confirm", "a@x.co"}, "the account's address is required\n" + kUsage},
      {{"ann@x.co", "stray", "--confirm", "ann@x.co"}, "unexpected argument \"stray\"\n" + kUsage},
      {{"ann@x.co", "--confirm"}, "--confirm needs a value\n" + kUsage},
      // Raw control characters of what was typed never reach the terminal.
      {{"ann\x1b[2J@x.co", "--confirm", "ann@x.co"},
       mismatch + "  asked to reset: ann\\u{1b}[2j@x.co\n  confirmation:   ann@x.co\n"},
      {{"ann@x.co", "--confirm", "bob@x.co"},
       mismatch + "  asked to reset: ann@x.co\n  confirmation:   bob@x.co\n"},
      {{"Nobody@Nowhere", "--confirm", "ann@x.co"},
       mismatch + "  asked to reset: nobody@nowhere\n  confirmation:   ann@x.co\n"},
      {{"\xC3\x89VE@x.co", "--confirm", "eve@x.co"},
       mismatch + "  asked to reset: \xC3\xA9ve@x.co\n  confirmation:   eve@x.co\n"},
  };
  for (const auto& c : cases) {
    auto r = run(kProgram, c.args, no_database());
    EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
  }
  // The same cell runs fine, so it was the refusal that kept it closed.
  EXPECT_EQ(reset({"ann@x.co"}).status, 0);
}

TEST_F(TotpReset, NoAccountAndUnicodeCase) {
  // A group's address is not an account's, so naming it must be answered like an unknown one.
  put_group(tenant, "team@x.co", "ann@x.co");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // An empty string does count as an address and fails in the lookup with status 1, whereas no
  // argument or "-" is refused with status 2. The value of --confirm may begin with a dash even
  // before "--".
  const std::vector<Case> cases = {
      {{"nobody@x.co"}, "no such account: nobody@x.co\n"},
      {{"TEAM@x.co", "--confirm", "team@X.co"}, "no such account: team@x.co\n"},
      {{""}, "no such account: \n"},
      {{"\xC3\x89VE@x.co"}, "no such account: \xC3\xA9ve@x.co\n"},
      // After "--" an address may begin with a dash.
      {{"--", "-info@x.co"}, "no such account: -info@x.co\n"},
      {{"--confirm", "-info@x.co", "--", "-info@x.co"}, "no such account: -info@x.co\n"},
  };
  const Rows before = dump();
  for (const auto& c : cases) {
    auto r = reset(c.args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Compared before the next account is created, since that adds rows of its own.
  EXPECT_EQ(dump(), before);

  // Full Unicode lower-casing finds an account whose address is not ASCII.
  auto eve = registry.create_account_full(tenant, "\xC3\xA9ve", "x.co", "", "", {}, 0);
  enrol(eve, kConfirmed);
  auto r = reset({"\xC3\x89VE@X.CO"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, report(eve.address, "ON", 0) + hint("\xC3\xA9ve@x.co"));
}

TEST_F(TotpReset, AnUnreachableDatabaseIsReported) {
  // One well-formed address passes the argument checks, so this run does get as far as the
  // database; hence 1 and not 2.
  auto r = run(kProgram, {"ann@x.co"}, no_database());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("fdb: ")) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace tolvin::test
