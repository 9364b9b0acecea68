// tolvin-invite run as a program on an embedded cell with its clock frozen,
// and on a terminal under tmux for the code typed at its prompt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <string>
#include <vector>

#include "admin_cell.hpp"
#include "tmux_pane.hpp"
#include "tolvin/store/keyspace.hpp"
#include "runs.hpp"

// Off the cluster: it freezes the clock, and libfaketime would freeze the client library's network loop too.
TOLVIN_NOT_ON_CLUSTER("Invite.*");

namespace tolvin::test {
namespace {

using store::Keyspace;

const std::string kProgram = "tolvin-invite";
// Each expiry expected below is this second plus whole days of 86400 seconds: the default 14 days
// add 1209600 and give 1801209600. Changing it means recomputing those literals, as well as the
// "created_at" values of 1800000000.
constexpr uint64_t kNow = 1'800'000'000;

// Compared byte for byte. A refusal for a malformed command line is one line naming the problem
// followed by this text, so any edit to the program's help must be repeated here.
const std::string kUsage =
    "usage:\n"
    "  tolvin-invite new --domain <domain> [--uses N] [--days N]\n"
    "                    [--quota-mb N] [--note <text>] [--tenant <id>]\n"
    "  tolvin-invite list\n"
    "  tolvin-invite show --code-stdin\n"
    "  tolvin-invite show --id <id>\n"
    "  tolvin-invite revoke --code-stdin --yes\n"
    "  tolvin-invite revoke --id <id> --yes      (the short id shown by `list`)\n"
    "  tolvin-invite reserved                    (local parts nobody may sign up as)\n"
    "\n"
    "--days 0 issues an invitation that never expires (default 14 days).\n"
    "The code is printed once by `new` and is not recoverable afterwards: only its\n"
    "hash is stored, so that reading the database cannot hand out working invites.\n";

// Stands alone in the expected output: the cases that use it have no usage text after it, unlike
// most other refusals with status 2.
const std::string kNoCodeArgument =
    "tolvin-invite takes no code as an argument: an argument is visible in `ps`,\n"
    "in shell history, and in any transcript. Give --code-stdin and type the\n"
    "code at the prompt, or pipe it in.\n";

const std::string kHeader = "ID       DOMAIN                        USES  STATE           NOTE\n";

// Gives a second spelling of a code, to show that case and dashes do not matter when it is typed
// back: "abcd-efgh" becomes "ABCDEFGH". The cast to unsigned char is needed because std::toupper
// is undefined for negative values other than EOF.
std::string upper_without_dashes(const std::string& code) {
  std::string out;
  for (char c : code)
    if (c != '-') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Holds two tenants and one domain, x.co, which belongs to the first. The tests seed and inspect
// rows directly through put() and dump(), and go through invite() for what the program itself
// does. Nothing registers elsewhere.example, and the tenant checks depend on that.
class Invite : public AdminCell {
 protected:
  std::string tenant = registry.create_tenant("acme", "plan", "cell-1").id;
  // Exists but owns no domain, so it can serve both as the wrong owner of x.co and as a valid
  // explicit tenant for a domain without a record.
  std::string other_tenant = registry.create_tenant("globex", "plan", "cell-1").id;

  void SetUp() override {
    // Written as a raw index row rather than through the program. The key is lower case, so a
    // domain typed as "X.Co" is found only if the program normalises it first.
    put(Keyspace::domain_index("x.co"), R"({"domainId":"d1","domain":"x.co","tenant":")" + tenant + "\"}");
  }
  // Runs the program against the cell with its clock stopped at kNow, which lets the tests compare
  // expiry times exactly. The input becomes standard input, where --code-stdin reads the code.
  RunResult invite(const std::vector<std::string>& args, const std::string& input = "") {
    return run(kProgram, args, env(frozen_clock(kNow)), input);
  }
  // The code printed by a successful `new`.
  static std::string code_of(const RunResult& r) {
    // The capture stops at the end of the line and keeps the dashes. Output without a code gives
    // an empty string instead of a failure, so callers check the exit status first.
    static const std::regex first(R"(^invite code: ([^\n]*)\n)");
    std::smatch m;
    if (!std::regex_search(r.out, m, first)) return "";
    return m[1];
  }
  // Takes a new dump on each call, so the rows reflect what the latest run left behind.
  // Undecodable values are included, since nothing here parses them.
  Rows invites() { return under(dump(), Keyspace::prov_invite_prefix()); }
  // An invitation key whose hash begins with three given bytes.
  static std::string key_with(unsigned char a, unsigned char b, unsigned char c, unsigned char fill) {
    store::Hash32 h{};
    // The fill byte sets the other 29 bytes of the hash. Two keys with the same first three bytes
    // but different fills are separate rows that share one short id.
    h.fill(fill);
    h[0] = a;
    h[1] = b;
    h[2] = c;
    return Keyspace::prov_invite(h);
  }
  // Builds the stored JSON by plain concatenation, without escaping. The expiry is therefore JSON
  // text, either digits or null, and a note or domain with control characters must arrive already
  // escaped: "line1\\nline2" in C++ is the JSON escape for a newline.
  static std::string record(const std::string& id, const std::string& domain, int used, uint64_t max,
                            const std::string& expires, const std::string& note) {
    return R"({"id":")" + id + R"(","tenant_id":"t","domain":")" + domain + R"(","quota_bytes":1,"expires_at":)" +
           expires + R"(,"max_uses":)" + std::to_string(max) + R"(,"used":)" + std::to_string(used) +
           R"(,"note":")" + note + R"(","created_at":1})";
  }
};

TEST_F(Invite, RefusalsBeforeTheDatabase) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string number = " must be a number, got ";
  // Status 2 marks a command line that cannot be accepted; status 1 marks a well-formed revoke
  // that lacks --yes. Several cases also pin the order of checks: "new --uses x" reports the
  // number although --domain is absent too, and two selectors together are refused before the
  // missing --yes. The large numbers sit on limits: 4294967296 is 2^32, and 106751991167301 days
  // exceed a signed 64-bit count of seconds.
  const std::vector<Case> cases = {
      {{}, 2, kUsage},
      {{"help"}, 2, "unknown subcommand \"help\"\n" + kUsage},
      {{"NEW", "--domain", "x.co"}, 2, "unknown subcommand \"NEW\"\n" + kUsage},
      {{"--domain", "x.co"}, 2, "unknown option \"--domain\"\n" + kUsage},
      {{"new"}, 2, "new requires --domain\n" + kUsage},
      {{"new", "--domain"}, 2, "--domain needs a value\n" + kUsage},
      {{"new", "--uses", "x"}, 2, "--uses" + number + "\"x\"\n" + kUsage},
      {{"new", "--domain", "x.co", "--uses", "0"}, 2, "--uses must be at least 1\n" + kUsage},
      {{"new", "--domain", "x.co", "--uses", "-3"}, 2, "--uses" + number + "\"-3\"\n" + kUsage},
      {{"new", "--domain", "x.co", "--uses", ""}, 2, "--uses" + number + "\"\"\n" + kUsage},
      {{"new", "--domain", "x.co", "--uses", "4294967296"}, 2, "--uses" + number + "\"4294967296\"\n" + kUsage},
      {{"new", "--domain", "x.co", "--uses", "18446744073709551616"}, 2,
       "--uses" + number + "\"18446744073709551616\"\n" + kUsage},
      {{"new", "--domain", "x.co", "--days", "1e3", "--quota-mb", "y"}, 2, "--days" + number + "\"1e3\"\n" + kUsage},
      {{"new", "--domain", "x.co", "--days", "106751991167301"}, 2,
       "--days" + number + "\"106751991167301\"\n" + kUsage},
      {{"new", "--domain", "x.co", "--quota-mb", " 5"}, 2, "--quota-mb" + number + "\" 5\"\n" + kUsage},
      // A quota past 64 bits of bytes is refused, not stored as the largest number.
      {{"new", "--domain", "x.co", "--quota-mb", "9223372036854775808"}, 2,
       "--quota-mb must be at most 17592186044415 (MiB), got \"9223372036854775808\"\n" + kUsage},
      {{"new", "--domain", "x.co", "--days", "5", "--days", "10"}, 2, "--days is given more than once\n" + kUsage},
      {{"new", "--domain", "x.co", "--yes"}, 2, "--yes is not an option of new\n" + kUsage},
      {{"show"}, 2, "show requires --code-stdin or --id\n" + kUsage},
      {{"show", "--code", "abcd-efgh"}, 2, kNoCodeArgument},
      {{"show", "--code-stdin", "--code=abcd"}, 2, kNoCodeArgument},
      {{"revoke", "--code", "abcd", "--yes"}, 2, kNoCodeArgument},
      {{"revoke", "--id", "abcdef", "--code"}, 2, kNoCodeArgument},
      {{"revoke"}, 2, "revoke requires --code-stdin or --id\n" + kUsage},
      {{"revoke", "--yes"}, 2, "revoke requires --code-stdin or --id\n" + kUsage},
      {{"revoke", "--code-stdin", "--id", "abcdef"}, 2, "give --code-stdin or --id, not both\n"},
      {{"revoke", "--code-stdin", "--id", "abcdef", "--yes"}, 2, "give --code-stdin or --id, not both\n"},
      {{"revoke", "--id", "abcdef"}, 1, "revoke would permanently delete this invite; re-run with --yes\n"},
      {{"revoke", "--code-stdin"}, 1, "revoke would permanently delete this invite; re-run with --yes\n"},
      {{"reserved", "stray"}, 2, "unexpected argument \"stray\"\n" + kUsage},
  };
  const Rows before = dump();
  for (const auto& c : cases) {
    // A code is waiting on standard input in each case, so a run that wrongly went on to read one
    // would not stall on an empty terminal, and its different output would fail the comparisons.
    auto r = run(kProgram, c.args, no_database(), "abcd-efgh\n");
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
  }
  // The cell must be identical after the whole table, so no refused command left a row behind.
  EXPECT_EQ(dump(), before);
}

TEST_F(Invite, ReservedNeedsNoDatabase) {
  auto r = run(kProgram, {"reserved"}, no_database());
  EXPECT_EQ(r.status, 0) << r.err;
  // One heading line and 38 further lines. Adding or removing a reserved name changes this count,
  // while the checks below pin the start, the end and one stretch in the middle.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 39);
  EXPECT_TRUE(r.out.starts_with("local parts a signup can never claim:\n  postmaster\n  hostmaster\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n  billing\n  legal\n  privacy\n")) << r.out;
  EXPECT_NE(r.out.find("\n  tls-report\n  mailer-daemon\n  mailerdaemon\n"), std::string::npos);
}

TEST_F(Invite, NewPrintsTheCodeOnceAndStoresOnlyItsHash) {
  // Blanks and capitals around the domain are deliberate: the row, the printed summary and the
  // index lookup must all use "x.co".
  auto r = invite({"new", "--domain", "  X.Co ", "--note", "for Ann"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string code = code_of(r);
  // Four groups of eight characters joined by dashes, 35 in total. The alphabet leaves out i, l,
  // o, 0 and 1, which are easily confused when a code is copied by hand.
  EXPECT_TRUE(std::regex_match(code, std::regex("[a-hjkmnp-z2-9]{8}(-[a-hjkmnp-z2-9]{8}){3}"))) << code;
  const Rows rows = invites();
  ASSERT_EQ(rows.size(), 1u);
  const auto& [key, value] = *rows.begin();
  // The hash takes the last 32 of the 44 bytes, so it starts at offset 12.
  ASSERT_EQ(key.size(), 44u);
  // The short id is the first three bytes of the hash in hex, six digits. It is derived from the
  // key here and then required in both the stored record and the printed text.
  const std::string id = core::hex(key.substr(12, 3));
  // Without options an invitation gets one use, 14 days and 1024 MiB, which is 1073741824 bytes.
  // The full string is compared, so field order counts too.
  EXPECT_EQ(value, R"({"id":")" + id + R"(","tenant_id":")" + tenant +
                       R"(","domain":"x.co","quota_bytes":1073741824,"expires_at":1801209600,"max_uses":1,"used":0,"note":"for Ann","created_at":1800000000})");
  EXPECT_EQ(r.out, "invite code: " + code + "\n  id        : " + id +
                       "  (use this to revoke it later)\n  domain    : x.co\n  tenant    : " + tenant +
                       "\n  uses      : 1\n  expires   : in 14 days (unix 1801209600)\n  quota     : 1024 MiB\n\n"
                       "Write it down now \xE2\x80\x94 only its hash is stored, so this\n"
                       "is the only time it can be shown.\n");
  // No spelling of the code is anywhere in the cell.
  std::string plain = code;
  plain.erase(std::remove(plain.begin(), plain.end(), '-'), plain.end());
  // Keys are searched as well as values. Both are lowered first, so a copy in capitals would be
  // found as well.
  for (const auto& [k, v] : dump())
    for (const std::string& s : {k, v}) {
      std::string lower = s;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(lower.find(plain), std::string::npos);
      // Each group is also searched for alone, which catches a partial copy. Groups start at 0, 9,
      // 18 and 27: eight characters and a dash each.
      for (std::size_t g = 0; g < 4; ++g) EXPECT_EQ(lower.find(code.substr(g * 9, 8)), std::string::npos);
    }

  // Typed in capitals without dashes, the code finds it again.
  auto shown = invite({"show", "--code-stdin"}, upper_without_dashes(code) + "\n");
  EXPECT_EQ(shown.status, 0) << shown.err;
  // The record is printed with the same id, quota and expiry as the stored row, and "used" is
  // still 0: showing an invitation does not spend it.
  EXPECT_EQ(shown.out, "InviteRecord {\n    id: \"" + id + "\",\n    tenant_id: \"" + tenant +
                           "\",\n    domain: \"x.co\",\n    quota_bytes: 1073741824,\n    expires_at: Some(\n"
                           "        1801209600,\n    ),\n    max_uses: 1,\n    used: 0,\n    note: \"for Ann\",\n"
                           "    created_at: 1800000000,\n}\nstate: usable\n");
  EXPECT_EQ(shown.err, "");
}

TEST_F(Invite, NewNumbersAndTenants) {
  struct Case {
    std::vector<std::string> args;
    std::string json_tail;   // from "quota_bytes"
    std::string out_lines;   // uses, expires and quota lines
  };
  // Zero days stores null and zero quota stores 0, so the two zeros mean different things. The
  // largest quota, 17592186044415 MiB, is 2^64 minus 2^20 bytes. The longest expiry,
  // 106751991146467 days after kNow, is 9223372036854748800, which is 27007 seconds short of the
  // signed 64-bit limit; one more day would pass it.
  const std::vector<Case> cases = {
      {{"--uses", "+3", "--days", "0", "--quota-mb", "0"},
       R"("quota_bytes":0,"expires_at":null,"max_uses":3,)",
       "  uses      : 3\n  expires   : never\n  quota     : 0 MiB\n"},
      {{"--quota-mb", "17592186044415", "--uses", "4294967295", "--days", "1"},
       R"("quota_bytes":18446744073708503040,"expires_at":1800086400,"max_uses":4294967295,)",
       "  uses      : 4294967295\n  expires   : in 1 days (unix 1800086400)\n  quota     : 17592186044415 MiB\n"},
      {{"--quota-mb", "17592186044415", "--days", "106751991146467"},
       R"("quota_bytes":18446744073708503040,"expires_at":9223372036854748800,"max_uses":1,)",
       "  uses      : 1\n  expires   : in 106751991146467 days (unix 9223372036854748800)\n"
       "  quota     : 17592186044415 MiB\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    fdb::run(db, [&](fdb::Transaction& tx) {
      tx.clear_range(Keyspace::prov_invite_prefix(), Keyspace::prov_invite_prefix() + '\xff');
    });
    std::vector<std::string> args{"new", "--domain", "x.co"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = invite(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.out_lines), std::string::npos) << r.out;
    const Rows rows = invites();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows.begin()->second.find(c.json_tail), std::string::npos) << rows.begin()->second;
  }

  // The tenant: the domain's owner by default, --tenant only when it agrees
  // or the domain has no record, and always an existing one.
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  // These are refused with status 1 rather than 2, since the command line itself is sound and the
  // stored data decides. The first case also shows that the message carries the lowered domain.
  const std::vector<Refusal> refusals = {
      {{"--domain", "Elsewhere.Example"},
       "elsewhere.example is not a registered domain on this server; add it first, or pass --tenant explicitly\n"},
      {{"--domain", "x.co", "--tenant", other_tenant},
       "x.co belongs to tenant " + tenant + ", not " + other_tenant + "; omit --tenant to use the right one\n"},
      {{"--domain", "elsewhere.example", "--tenant", "ghost"}, "no such tenant: ghost\n"},
  };
  const Rows before = dump();
  for (const auto& c : refusals) {
    std::vector<std::string> args{"new"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = invite(args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(dump(), before);
  // The two accepted forms of --tenant: naming the actual owner of x.co, and naming an existing
  // tenant for a domain that has no record.
  for (const auto& [domain, t] : std::vector<std::pair<std::string, std::string>>{{"x.co", tenant},
                                                                                 {"elsewhere.example", other_tenant}}) {
    auto r = invite({"new", "--domain", domain, "--tenant", t});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  tenant    : " + t + "\n"), std::string::npos) << r.out;
  }
}

TEST_F(Invite, ListShowsEachStateAgainstTheRunsNow) {
  auto empty = invite({"list"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  // An empty list still prints the header, after the "no invites" line, and succeeds.
  EXPECT_EQ(empty.out, "no invites\n" + kHeader);

  const std::string now = std::to_string(kNow);
  // One second after now is still usable. The next row expires exactly at now and is listed as
  // expired, so the expiry second itself is already too late.
  put(key_with(1, 1, 1, 0), record("010101", "a.example", 0, 5, std::to_string(kNow + 1), "first"));
  // The stored id is empty, yet the list shows 020202, taken from the key. The literal is split
  // after \xBC because the following "c" would otherwise be read as another hex digit of the
  // escape.
  put(key_with(2, 2, 2, 0), record("", "b\xC3\xBC" "cher.example", 1, 3, now, "line1\\nline2"));
  // Both expired and used up: the list reports the spent uses, which therefore take precedence
  // over the expiry.
  put(key_with(3, 3, 3, 0), record("030303", "c.example", 2, 2, std::to_string(kNow - 100), ""));
  put(key_with(4, 4, 4, 0), record("040404", "a-very-long-domain-name.example", 0, 1000, "null", "\xC3\xBCn\xC3\xAF"));
  // Appending "0" to the digits makes the expiry 18000000000, far in the future. The escape
  // character in the domain must come out as visible text, so a stored value cannot send control
  // sequences to the terminal.
  put(key_with(5, 5, 5, 0), record("050505", "evil\\u001b.example", 7, 4294967295, now + "0", "n"));
  // Does not decode as a record; the list leaves it out without an error and still exits with 0.
  put(key_with(5, 5, 6, 0), "not an invitation");
  auto r = invite({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kHeader +
                       "010101   a.example                    0/5    usable          first\n"
                       "020202   b\xC3\xBC" "cher.example               1/3    expired         line1\\nline2\n"
                       "030303   c.example                    2/2    all uses spent  \n"
                       "040404   a-very-long-domain-name.example   0/1000  usable          \xC3\xBCn\xC3\xAF\n"
                       "050505   evil\\u{1b}.example           7/4294967295  usable          n\n");

  // `show` gives the id as stored, even empty.
  auto made = invite({"new", "--domain", "x.co"});
  ASSERT_EQ(made.status, 0) << made.err;
  const Rows before = invites();
  // The rows put above are still present, so the new one is picked out by its domain, which none
  // of them uses.
  auto made_key = std::find_if(before.begin(), before.end(), [](const auto& kv) {
    return kv.second.find("\"domain\":\"x.co\"") != std::string::npos;
  });
  ASSERT_NE(made_key, before.end());
  // Overwrites the value under the key made by `new`, so the printed code still leads to it. Being
  // both expired and spent, it also checks that `show` ranks the two states as the list does.
  put(made_key->first, record("", "x.co", 3, 3, now, ""));
  auto shown = invite({"show", "--code-stdin"}, code_of(made));
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(shown.out.starts_with("InviteRecord {\n    id: \"\",\n    tenant_id: \"t\",\n")) << shown.out;
  EXPECT_TRUE(shown.out.ends_with("    expires_at: Some(\n        1800000000,\n    ),\n    max_uses: 3,\n    used: 3,\n"
                                  "    note: \"\",\n    created_at: 1,\n}\nstate: all uses spent\n"))
      << shown.out;
}

TEST_F(Invite, RevokeByCodeAndByShortId) {
  auto made = invite({"new", "--domain", "x.co"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string code = code_of(made);
  // Outer blanks, capitals and missing dashes together must still produce the hash of the printed
  // code.
  const std::string typed = "  " + upper_without_dashes(code) + " \n";

  auto r = invite({"revoke", "--yes", "--code-stdin"}, typed);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "revoked\n");
  EXPECT_TRUE(invites().empty());
  // Revoking again finds nothing. That is status 1, with the message on standard output rather
  // than standard error.
  r = invite({"revoke", "--yes", "--code-stdin"}, typed);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "no such invite\n");

  // A value that does not decode: invisible to show and list, and revoked by
  // its code all the same.
  made = invite({"new", "--domain", "x.co"});
  const std::string broken = code_of(made);
  ASSERT_EQ(invites().size(), 1u);
  // Cuts the JSON short while keeping the key. The temporary rows live until the end of the full
  // expression, so the reference to the key stays valid during the call.
  put(invites().begin()->first, "{\"id\":");
  r = invite({"show", "--code-stdin"}, broken + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "no such invite\n");
  EXPECT_EQ(invite({"list"}).out, "no invites\n" + kHeader);
  // The short id is correct for this key, but selecting by id passes over a record that does not
  // decode. The code is what remains to remove such a row.
  r = invite({"revoke", "--id", core::hex(invites().begin()->first.substr(12, 3)), "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "no such invite\n");
  // No newline follows the code here, so input that ends without one must be accepted as well.
  r = invite({"revoke", "--code-stdin", "--yes"}, broken);
  EXPECT_EQ(r.out, "revoked\n");
  EXPECT_TRUE(invites().empty());

  // By short id, typed with capitals and blanks.
  put(key_with(0xab, 0xcd, 0xef, 1), record("", "x.co", 0, 1, "null", "one"));
  put(key_with(0x12, 0x34, 0x56, 1), record("123456", "x.co", 0, 1, "null", "first of two"));
  // Differs from the previous row in the fill byte alone, which gives two invitations with the
  // short id 123456.
  put(key_with(0x12, 0x34, 0x56, 2), record("123456", "y.co", 0, 1, "null", "second of two"));
  r = invite({"revoke", "--id", " ABCDEF ", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "revoked\n");
  EXPECT_FALSE(get(key_with(0xab, 0xcd, 0xef, 1)));

  // Two invitations behind one short id: refused, naming both.
  const Rows before = dump();
  r = invite({"revoke", "--id", "123456", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Revoke does not choose between the two: it fails and quotes both notes so that the user can
  // tell them apart. The unchanged dump below shows that neither was deleted.
  EXPECT_TRUE(r.err.starts_with("conflict: invitation id 123456 is shared by 2 invitations")) << r.err;
  EXPECT_NE(r.err.find("\"first of two\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"second of two\""), std::string::npos) << r.err;
  EXPECT_EQ(dump(), before);

  // show --id shows every invitation behind the short id and changes nothing.
  r = invite({"show", "--id", " 123456"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("    note: \"first of two\",\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    note: \"second of two\",\n"), std::string::npos) << r.out;
  size_t shown = 0;
  // Stepping one past each match lets the next search move on; without it the same heading would
  // be found forever.
  for (size_t at = 0; (at = r.out.find("InviteRecord {\n", at)) != std::string::npos; ++at) ++shown;
  EXPECT_EQ(shown, 2u);
  r = invite({"show", "--id", "fedcba"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "no such invite\n");
  EXPECT_EQ(dump(), before);
}

TEST_F(Invite, ShowAtATerminalPromptsWithEchoOff) {
  auto made = invite({"new", "--domain", "x.co"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string code = code_of(made);
  TmuxPane pane(TmuxPane::sh_quote(program_path(kProgram)) + " show --code-stdin", env());
  // Waits for the prompt before typing. Keys sent earlier could be echoed by the terminal before
  // the program has switched echo off.
  std::string screen = pane.wait_for_text("invite code: ");
  ASSERT_NE(screen.find("invite code: "), std::string::npos) << screen;
  pane.type(code);
  pane.key("Enter");
  auto status = pane.wait_for_status();
  screen = pane.wait_for_text("speed");
  EXPECT_EQ(status, 0) << screen;
  EXPECT_NE(screen.find("state: usable"), std::string::npos) << screen;
  // The first group is enough to detect an echo, since the code is typed from its beginning.
  EXPECT_EQ(screen.find(code.substr(0, 8)), std::string::npos) << screen;
  // The blank before "echo" matters: "-echo", the way stty reports echo switched off, would not
  // match. Echo must be on again once the program has ended.
  EXPECT_NE(screen.find(" echo "), std::string::npos) << screen;
}

}  // namespace
}  // namespace tolvin::test
