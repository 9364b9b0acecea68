// tolvin-link-ops run as a program against an embedded cell holding link
// rows as the platform's service writes them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "links/link_rows.hpp"
#include "harness.hpp"
#include "tolvin/links/record.hpp"
#include "runs.hpp"

// The program pages through the cell and retries its commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("LinkOps.*");
// Off the cluster: it looks at the embedded cell's own files.
TOLVIN_NOT_ON_CLUSTER("LinkOps.AnUnusableClusterFileIsReported");

namespace {

using namespace tolvin;
using namespace links::testing;
using test::RunResult;

const std::string kProgram = "tolvin-link-ops";
// The three bytes are the UTF-8 encoding of an em dash. Expected texts are joined with it so that
// they match the program's output byte for byte.
const std::string kDash = "\xE2\x80\x94";
constexpr int64_t kDay = 86'400'000;

// Compared whole, not searched for: help must print exactly this on standard output, and a refused
// command line must print it on standard error after its message and a blank line. A change to the
// program's help text has to be made here too.
const std::string kUsage =
    "usage:\n"
    "  tolvin-link-ops list   --tenant T [--account a@d] [--max N] [--state S]\n"
    "  tolvin-link-ops show   (--link HEXPREFIX | --token-stdin)\n"
    "  tolvin-link-ops audit  (--link HEXPREFIX | --token-stdin)\n"
    "  tolvin-link-ops revoke (--link HEXPREFIX | --token-stdin) [--apply]\n"
    "  tolvin-link-ops revoke --tenant T --account a@d --all [--apply]\n"
    "\n"
    "  --tenant T          tenant id (required for list and for bulk revoke)\n"
    "  --account a@d       one sender's links, read from their own index (cheap).\n"
    "                      Without it, list walks every link and filters by tenant.\n"
    "  --link HEXPREFIX    a link id as shown in the LINK column of a listing. It is\n"
    "                      the sha256 of the token: it names a link and is NOT a URL.\n"
    "  --token-stdin       read a token, or a pasted download URL, from stdin. There\n"
    "                      is no --token flag: an argument is visible in `ps`, in\n"
    "                      shell history and in any transcript, and a link token is a\n"
    "                      bearer capability.\n"
    "  --all               with --tenant/--account: revoke every LIVE link they have\n"
    "  --max N             bound the scan                                     [200]\n"
    "  --state S           filter a listing: live|expired|revoked|exhausted|reclaimed\n"
    "  --apply             actually revoke. WITHOUT IT NOTHING IS CHANGED.\n"
    "\n"
    "No output of this tool contains a usable token; the plaintext token is never\n"
    "stored, so a listing has nothing to leak.\n";

// The column widths must agree with the row format used in the tests: 16 for the id, 20 for each
// time, 9 for state and downloads, 10 for the size. STATE and DOWNLOADS are one space apart, the
// others two.
const std::string kHeader =
    "LINK              CREATED               EXPIRES               STATE     DOWNLOADS        SIZE  FILE\n";

class LinkOps : public ::testing::Test {
 protected:
  // Declared before db because db is opened from it: members are built in this order and destroyed
  // in reverse, so the handle goes before the cell.
  test::EmbeddedCell cell;
  fdb::Database db = cell.open();
  // Read once per test, so the times written into the rows and the times expected in the output
  // come from the same value. The program reads its own clock later, which is why expiries are set
  // a full day ahead or already in the past.
  const int64_t now = links::now_ms();

  RunResult ops(const std::vector<std::string>& args, const std::string& input = "") {
    return test::run(kProgram, args, cell.env(), input);
  }
  // A link of sender a@x.example created `n` minutes ago, live for a day.
  std::pair<std::string, Id> link(int n, ServiceLink l = {}) {
    // A field still equal to its default counts as not set and gets a time relative to now; a
    // value the test chose is kept. So link(3) is created 180,000 ms before now, and a larger n
    // means an older link, which is what the ordering checks rely on.
    if (l.created_ms == ServiceLink{}.created_ms) l.created_ms = now - n * 60'000;
    if (l.expires_ms == ServiceLink{}.expires_ms) l.expires_ms = now + kDay;
    const std::string token = token_for(n);
    // The id comes from the token through the test's own oracle, so a lookup by token succeeds
    // just when the program derives the same id.
    const Id id = id_from_hex(oracle_id_hex(token));
    create_link(db, id, l);
    return {token, id};
  }
  // The encoded record as it stands in the cell, or an empty string when there is none. Tests
  // compare it before and after a command to prove that nothing was written, or decode it to look
  // at single fields.
  std::string stored(const Id& id) { return get(db, record_key(id)).value_or(""); }
};

// Separates the two exits that come before any link is looked up: 0 with the usage on standard
// output when help was asked for, 2 with a message and the usage on standard error when the
// command line is wrong.
TEST_F(LinkOps, UsageAndExitTable) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: the usage text alone
  };
  const std::string kMax = "--max must be a positive whole number";
  const std::string kLink =
      "--link takes a hex link id (an even number of hex characters), as shown in the LINK column of a listing";
  // Help, wherever it stands, is the usage on standard output.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"list", "-h", "--max", "0"},
                                                                {"revoke", "--link", "ab12", "--apply", "--help"}}) {
    // Help wins over everything else on the line: the second case has a --max of 0, which is
    // refused without -h, and the third has --apply.
    RunResult r = ops(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
  // Several rows fix which complaint wins. In "--max --state live" the word --state is taken as
  // the value of --max, so the number is at fault. In "--token-stdin --link" the lacking value is
  // reported before the clash of the two options. An unknown subcommand is named before its bad
  // --link is looked at. An empty "--tenant=" counts as not given. The id of 66 characters is even
  // but longer than the 64 hex digits of a sha256.
  const Case cases[] = {
      {{}, "expected one of: list, show, audit, revoke"},
      {{"list", "--tenant", "t1", "--max", "0"}, kMax},
      {{"list", "--tenant", "t1", "--max", "-5"}, kMax},
      {{"list", "--tenant", "t1", "--max=+"}, kMax},
      {{"list", "--tenant", "t1", "--max", "abc"}, kMax},
      {{"list", "--tenant", "t1", "--max", "99999999999999999999"}, kMax},
      {{"list", "--tenant", "t1", "--max", "--state", "live"}, kMax},
      {{"show", "--link=AB12", "--token-stdin"}, "give --link or --token-stdin, not both"},
      {{"show", "--token-stdin", "--link"}, "--link needs a value"},
      {{"list", "--tenant", "t1", "--max", "5", "--max", "6"}, "--max is given more than once"},
      {{"list", "--tenant", "t1", "--apply"}, "--apply is not an option of list"},
      {{"list", "--tenant", "t1", "--limt", "5"}, "unknown option \"--limt\""},
      {{"show", "--link", "ABC"}, kLink},
      {{"show", "--link", std::string(66, 'a')}, kLink},
      {{"bogus", "--link", "zz"}, "unknown subcommand \"bogus\"; expected one of: list, show, audit, revoke"},
      {{"frob", "--tenant", "t1"}, "unknown subcommand \"frob\"; expected one of: list, show, audit, revoke"},
      {{"LIST", "--tenant", "t1"}, "unknown subcommand \"LIST\"; expected one of: list, show, audit, revoke"},
      {{"--tenant", "t1", "list"}, "unknown option \"--tenant\"; expected one of: list, show, audit, revoke"},
      {{"revoke", "--all", "--tenant", "t1"}, "bulk revoke needs --tenant and --account"},
      {{"revoke", "--all", "--tenant=", "--account", "a@x.example"}, "bulk revoke needs --tenant and --account"},
      {{"revoke", "--apply"}, "revoke needs --link, --token-stdin, or --all with --tenant/--account"},
      {{"audit"}, "audit needs --link or --token-stdin"},
      {{"list"}, "list needs --tenant"},
      {{"list", "--tenant="}, "list needs --tenant"},
      {{"list", "--tenant", "t1", "--state", "LIVE"}, "--state must be live, expired, revoked, exhausted or reclaimed"},
      {{"show"}, "show needs --link or --token-stdin"},
  };
  for (const Case& c : cases) {
    RunResult r = ops(c.args);
    EXPECT_EQ(r.status, 2) << fmt::format("{}", fmt::join(c.args, " "));
    // Standard output stays empty on a refusal, so a script that reads listings from it gets no
    // usage text mixed in.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message.empty() ? kUsage : "tolvin-link-ops: " + c.message + "\n\n" + kUsage)
        << fmt::format("{}", fmt::join(c.args, " "));
  }
}

TEST_F(LinkOps, MaxValuesThatAreAccepted) {
  // Three links are fewer than each bound accepted below, the default of 200 included, so those
  // listings must be complete.
  for (int i = 0; i < 3; ++i) link(i);
  // +50 is 50, a huge value is capped.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list", "--tenant", "t1", "--max", "+50"}, {"list", "--tenant", "t1", "--max=1000000"},
        {"list", "--tenant", "t1"}}) {
    RunResult r = ops(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Matching the end of the output also rules out a PARTIAL line, which would follow the count.
    EXPECT_TRUE(r.out.ends_with("\n3 links\n")) << r.out;
  }
  // Here the bound is smaller than the number of links. The message shows the parsed number, 2,
  // without the plus sign that was typed.
  RunResult two = ops({"list", "--tenant", "t1", "--max", "+2"});
  EXPECT_TRUE(two.out.ends_with("\n2 links\nPARTIAL " + kDash +
                                " the 2-record bound was reached. Raise --max, or narrow with --account.\n"))
      << two.out;
}

TEST_F(LinkOps, ShowByTokenFromStandardInputInEveryPastedForm) {
  ServiceLink l;
  // The name carries an escape sequence that clears a terminal, so that show is tested with a
  // hostile file name as well as with each form of token.
  l.filename = "plan\x1b[2J.pdf";
  auto [token, id] = link(1, l);
  std::string upper = token;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string hex = hex_of(id);
  std::string first;
  // The forms are a bare token, a download URL, the same with a trailing slash, a query or a
  // fragment, and the token in capitals. The fragment form has no newline, so input that ends
  // without one must work too.
  for (const std::string& input :
       {token + "\n", "https://dl.example.com/d/" + token + "\n", "https://dl.example.com/d/" + token + "/\n",
        "https://dl.example.com/d/" + token + "?download=1\n", "https://dl.example.com/d/" + token + "#x",
        upper + "\n"}) {
    RunResult r = ops({"show", "--token-stdin"}, input);
    ASSERT_EQ(r.status, 0) << input << r.err;
    EXPECT_TRUE(r.out.starts_with("link       " + hex + "\n")) << r.out;
    EXPECT_EQ(r.out.find(token), std::string::npos);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    if (first.empty()) first = r.out;
    // Every form must give the same output as the first. This also covers the token in capitals,
    // which the search for the lower-case token above would miss.
    EXPECT_EQ(r.out, first);
  }
  // Empty input, a token cut to 15 characters and a token that was not created all get the same
  // answer. It is status 1 on standard output, not the usage error 2, because the command line
  // itself was right.
  for (const std::string& input : {std::string(""), token.substr(0, 15) + "\n", std::string("abcde-fghij-01234\n")}) {
    RunResult r = ops({"show", "--token-stdin"}, input);
    EXPECT_EQ(r.status, 1) << input;
    EXPECT_EQ(r.out, "no such link (nothing was changed)\n");
    EXPECT_EQ(r.err, "");
  }
  // A wrong subcommand still reads the line before it is refused.
  RunResult wrong = ops({"frob", "--token-stdin"}, token + "\n");
  EXPECT_EQ(wrong.status, 2);
}

TEST_F(LinkOps, ShowPrintsTheDetail) {
  ServiceLink l;
  // A fixed creation time lets the expected text hold a literal date: 1,700,000,000 seconds is
  // 2023-11-14T22:13:20Z. The scan time below is 50 seconds later and so prints as 22:14:10Z. The
  // expiry must stay relative to now, or the state would not be live.
  l.created_ms = 1'700'000'000'000;
  l.expires_ms = now + kDay;
  l.downloads = 2;
  l.max_downloads = 9;
  l.av_json = R"({"state":"clean","signature":null,"engine":"clamav","signatures":27001,"scanned_ms":1700000050000})";
  // The detail may say that a password is set but must show nothing of its hash; the search for
  // "argon2" at the end checks that.
  l.password_phc = "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA";
  const Id id = id_from_hex(oracle_id_hex("detail-token-00000001"));
  create_link(db, id, l);
  // Twelve hex characters are six bytes of the id, enough to pick out the one link in this cell.
  // The output must still show the full id.
  RunResult r = ops({"show", "--link", hex_of(id).substr(0, 12)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "link       " + hex_of(id) +
                       "\n"
                       "           (the sha256 of the token: it names the link and is NOT a URL)\n"
                       "state      live\n"
                       "tenant     t1\n"
                       "owner      a@x.example\n"
                       "file       report.pdf\n"
                       "type       application/pdf (1000 bytes)\n"
                       "blob       " + l.blob_sha_hex + "\n"
                       "created    2023-11-14T22:13:20Z\n"
                       "expires    " + links::testing::iso(l.expires_ms) + "\n"
                       "downloads  2 of 9\n"
                       "password   yes " + kDash + " the URL alone is not enough; the sender shared a secret out of band\n"
                       "malware    clean " + kDash + " clamav at 2023-11-14T22:14:10Z\n"
                       "           signatures 27001\n");
  EXPECT_EQ(r.out.find("argon2"), std::string::npos);
}

TEST_F(LinkOps, PrefixSelectionJoinedOrSeparateAndAmbiguous) {
  std::vector<Id> ids;
  // Nine ids that begin with AB12 and differ in the last byte alone, one more than the program
  // counts before it stops.
  for (int i = 0; i < 9; ++i) {
    Id id{};
    id[0] = 0xAB;
    id[1] = 0x12;
    id[31] = static_cast<uint8_t>(i);
    ServiceLink l;
    l.expires_ms = now + kDay;
    create_link(db, id, l);
    ids.push_back(id);
  }
  // An id with a different first byte, so that the prefix CD00 matches it and none of the nine.
  Id lone{};
  lone[0] = 0xCD;
  ServiceLink l;
  l.expires_ms = now + kDay;
  create_link(db, lone, l);
  // The prefix is accepted joined to the option or as its own argument, in either case, and with
  // blanks around it.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"show", "--link=CD00"},
                                               {"show", "--link", " cd00 "}}) {
    RunResult r = ops(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("link       " + hex_of(lone))) << r.out;
  }
  // Nine links match but the answer says 8, so the number is where counting stopped and not a
  // total.
  RunResult show = ops({"show", "--link=AB12"});
  EXPECT_EQ(show.status, 1);
  EXPECT_EQ(show.out, "");
  EXPECT_EQ(show.err, "8 links start with that id; give more of it\n");
  RunResult audit = ops({"audit", "--link", "ab12"});
  EXPECT_EQ(audit.status, 1);
  // Unlike show, audit gives this answer on standard output and in other words, so the two texts
  // cannot share one constant.
  EXPECT_EQ(audit.out, "8 links share that prefix; give more characters\n");
  // Clears the records of ids 2 to 8 and leaves 0 and 1. The count then falls to exactly 2, which
  // is below the cap and shows that matching goes by the records themselves.
  fdb::run(db, [&](fdb::Transaction& tx) {
    for (int i = 2; i < 9; ++i) tx.clear(record_key(ids[i]));
  });
  EXPECT_EQ(ops({"revoke", "--link", "AB12"}).err, "2 links start with that id; give more of it\n");
  EXPECT_EQ(ops({"audit", "--link", "AB12"}).out, "2 links share that prefix; give more characters\n");
  // With --apply and no match the command fails with status 1, so a script can tell it from a link
  // that was already revoked, which exits with 0.
  RunResult none = ops({"revoke", "--link", "EE", "--apply"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "no such link (nothing was changed)\n");
}

TEST_F(LinkOps, ListingsTenantAndAccountWithBoundsAndFilter) {
  auto [t1, a] = link(1);
  auto [t2, b] = link(2);
  // Expired by one millisecond before now, so it has run out by the time the program starts. Its
  // name holds U+202E, which reverses the text after it on a display; the listing must print the
  // name without it.
  ServiceLink expired;
  expired.created_ms = now - 3 * 60'000;
  expired.expires_ms = now - 1;
  expired.filename = "old\xE2\x80\xAE.txt";
  auto [t3, c] = link(3, expired);
  // The same sender address under another tenant. Its row must not show up in any listing of t1
  // below.
  ServiceLink other;
  other.tenant = "t2";
  link(4, other);
  // Builds the expected line for a link with the default size and download count. The id is cut to
  // 16 characters, as in the LINK column, and the age in minutes must be the n given to link().
  auto row = [&](const Id& id, int minutes, int64_t expires, const char* state, const char* file) {
    return fmt::format("{:<16}  {:<20}  {:<20}  {:<9} {:>9}  {:>10}  {}\n", hex_of(id).substr(0, 16),
                       iso(now - minutes * 60'000), iso(expires), state, "0/-", 1000, file);
  };
  const std::string rows = row(a, 1, now + kDay, "live", "report.pdf") + row(b, 2, now + kDay, "live", "report.pdf") +
                           row(c, 3, now - 1, "expired", "old.txt");
  // Without --account the program walks all links and filters by tenant; with it, the sender's
  // index is read. Both ways must give the same rows, newest first.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"list", "--tenant", "t1"},
                                               {"list", "--tenant=t1", "--account", "a@x.example"}}) {
    RunResult r = ops(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kHeader + rows + "\n3 links\n");
  }
  const std::string partial =
      "PARTIAL " + kDash + " the 2-record bound was reached. Raise --max, or narrow with --account.\n";
  RunResult bound = ops({"list", "--tenant", "t1", "--account", "a@x.example", "--max", "2"});
  // The account's index is read oldest first: the 2 oldest, shown newest first.
  EXPECT_EQ(bound.out, kHeader + row(b, 2, now + kDay, "live", "report.pdf") +
                           row(c, 3, now - 1, "expired", "old.txt") + "\n2 links\n" + partial);
  // Just the ending is compared, so the test does not fix which two of the three links the tenant
  // walk returns.
  RunResult tenant_bound = ops({"list", "--tenant", "t1", "--max", "2"});
  EXPECT_TRUE(tenant_bound.out.ends_with("\n2 links\n" + partial)) << tenant_bound.out;
  RunResult filtered = ops({"list", "--tenant", "t1", "--state", "expired"});
  EXPECT_EQ(filtered.out, kHeader + row(c, 3, now - 1, "expired", "old.txt") + "\n1 link\n");
  // When nothing matches, the message stands alone, without header, count or PARTIAL line, and the
  // status is still 0. An unknown tenant gets the same answer.
  RunResult none = ops({"list", "--tenant", "t1", "--state", "revoked", "--max", "1"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "(no matching links)\n");
  EXPECT_EQ(ops({"list", "--tenant", "nobody"}).out, "(no matching links)\n");
  // A listing takes no token: --token-stdin is refused, not read and ignored.
  RunResult with_token = ops({"list", "--tenant", "t1", "--token-stdin"}, t1 + "\n");
  EXPECT_EQ(with_token.status, 2);
  EXPECT_TRUE(with_token.err.starts_with("tolvin-link-ops: --token-stdin is not an option of list\n"))
      << with_token.err;
}

TEST_F(LinkOps, RevokeDryRunApplyTwiceAndNotLive) {
  auto [token, id] = link(1);
  const std::string before = stored(id);
  RunResult dry = ops({"revoke", "--token-stdin"}, token + "\n");
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, kHeader +
                         fmt::format("{:<16}  {:<20}  {:<20}  {:<9} {:>9}  {:>10}  {}\n", hex_of(id).substr(0, 16),
                                     iso(now - 60'000), iso(now + kDay), "live", "0/-", 1000, "report.pdf") +
                         "\nDRY RUN " + kDash +
                         " nothing was changed. Re-run with --apply to revoke this link. Revocation takes effect on "
                         "the very next request and cannot be undone.\n");
  // Comparing the encoded bytes catches a dry run that rewrites any part of the record, not just
  // one that sets the revoked flag.
  EXPECT_EQ(stored(id), before);

  const std::string short_id = hex_of(id).substr(0, 16);
  // Clock readings on both sides of the command bracket the time it stores. Both ends are
  // inclusive, since the whole run may fall close to a millisecond boundary.
  const int64_t t0 = links::now_ms();
  RunResult first = ops({"revoke", "--link", short_id, "--apply"});
  const int64_t t1 = links::now_ms();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "revoked " + short_id +
                           "\n  the next request for it gets 410 Gone\n"
                           "  its bytes are released by tolvin-link-sweep after the reclaim grace, not now\n");
  auto rec = links::LinkRecord::decode(stored(id));
  // Has to stop the test on failure, because the lines below dereference the decoded record.
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->revoked);
  EXPECT_GE(*rec->revoked_ms, t0);
  EXPECT_LE(*rec->revoked_ms, t1);
  const std::string after = stored(id);
  RunResult second = ops({"revoke", "--link", short_id, "--apply"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, short_id + " is already revoked " + kDash + " nothing to revoke.\n");
  // A second revoke must leave the record as it was, so the time of the first revocation is kept.
  EXPECT_EQ(stored(id), after);

  ServiceLink expired;
  expired.expires_ms = now - 1;
  auto [t2, old] = link(2, expired);
  RunResult e = ops({"revoke", "--token-stdin", "--apply"}, t2);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.out, hex_of(old).substr(0, 16) + " is already expired " + kDash + " nothing to revoke.\n");
  // A link that has expired is reported as such and is not marked revoked, even with --apply.
  EXPECT_FALSE(links::LinkRecord::decode(stored(old))->revoked);
}

TEST_F(LinkOps, BulkRevokeOverThreeLiveAndOneExpired) {
  std::vector<Id> live;
  // live[0] is the newest link, one minute old, and live[2] the oldest of the three. The expired
  // link, at four minutes, is older than all of them and so comes first in the sender's index.
  for (int i = 1; i <= 3; ++i) live.push_back(link(i).second);
  ServiceLink expired;
  expired.expires_ms = now - 1;
  link(4, expired);
  // Same tenant, other sender: this link must stay out of the counts and stay unrevoked.
  ServiceLink elsewhere;
  elsewhere.owner = "b@x.example";
  const Id other = link(5, elsewhere).second;
  std::vector<std::string> before;
  for (const Id& id : live) before.push_back(stored(id));
  // A --link given together with --all does not narrow the run: all 4 links of the account are
  // examined, 3 live and 1 finished.
  RunResult dry = ops({"revoke", "--tenant", "t1", "--account", "a@x.example", "--all", "--link", "AB12"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "examined 4 links\n3 would be revoked\n1 already finished (revoked, expired, exhausted or "
                     "reclaimed) " + kDash + " left alone\n\nDRY RUN " + kDash +
                         " nothing was changed. Re-run with --apply.\n");
  for (size_t i = 0; i < live.size(); ++i) EXPECT_EQ(stored(live[i]), before[i]);

  // An index row whose record the retention removed.
  fdb::run(db, [&](fdb::Transaction& tx) { tx.clear(record_key(live[0])); });
  RunResult wet = ops({"revoke", "--tenant", "t1", "--account", "a@x.example", "--all", "--apply"});
  ASSERT_EQ(wet.status, 0) << wet.err;
  EXPECT_EQ(wet.out, "examined 4 links\n2 revoked\n1 already finished (revoked, expired, exhausted or reclaimed) " +
                         kDash + " left alone\n1 index rows with no record (retention removed the record)\n");
  // Starts at 1 because live[0] no longer has a record to decode.
  for (size_t i = 1; i < live.size(); ++i) EXPECT_TRUE(links::LinkRecord::decode(stored(live[i]))->revoked);
  EXPECT_FALSE(links::LinkRecord::decode(stored(other))->revoked);
  RunResult again = ops({"revoke", "--tenant", "t1", "--account", "a@x.example", "--all", "--apply", "--max", "1"});
  // The bound counts index rows, oldest first: the expired link alone.
  EXPECT_EQ(again.out, "examined 1 link\n0 revoked\n1 already finished (revoked, expired, exhausted or reclaimed) " +
                           kDash + " left alone\n");
}

TEST_F(LinkOps, AuditShowsNoRawTerminalControls) {
  ServiceLink l;
  l.expires_ms = now + kDay;
  l.owner = "a@x.example";
  auto [token, id] = link(1, l);
  RunResult empty = ops({"audit", "--token-stdin"}, token + "\n");
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "link       " + hex_of(id) + "\nfile       report.pdf\nowner      a@x.example\n\n"
                                                     "no download attempts recorded for this link\n");
  fdb::run(db, [&](fdb::Transaction& tx) {
    // Written straight into the cell, with a title-setting sequence, a bell, a screen clear,
    // U+009B (a one-character form of escape plus bracket) and U+202E in the client's name. The
    // literal is split after \x9B because a hex escape takes in every hex digit that follows, so
    // "31" would become part of it.
    tx.set(audit_key(l, id, 1'700'000'000'000, 0),
           audit_json(1'700'000'000'000, "203.0.113.9",
                      "curl\x1b]0;owned\x07\x1b[2J\xC2\x9B" "31mX\xE2\x80\xAEgpj.exe", "ok\x1b[8m", 1000));
  });
  RunResult r = ops({"audit", "--link", hex_of(id)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  // Searched for as a two-byte pair, since 0x9B alone is also an ordinary continuation byte in
  // other UTF-8 characters.
  EXPECT_EQ(r.out.find("\xC2\x9B"), std::string::npos);
  EXPECT_EQ(r.out.find("\xE2\x80\xAE"), std::string::npos);
  EXPECT_EQ(r.out.find('\x07'), std::string::npos);
  // The control characters are dropped but the printable rest of each sequence stays, such as
  // "]0;owned" and "[2J". The reader still sees that something odd was sent, while the terminal
  // does not act on it.
  EXPECT_NE(r.out.find("2023-11-14T22:13:20Z   1000       ok[8m              203.0.113.9 curl]0;owned[2J31mXgpj.exe\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\n1 attempt. The peer is the SOCKET address; behind a proxy that is the proxy, "
                              "because a forwarded header is written by the downloader.\n"));
}

TEST_F(LinkOps, ATokenTypedAtATerminalIsNotEchoed) {
  auto [token, id] = link(1);
  const char* src = std::getenv("TOLVIN_SOURCE_DIR");
  // An unset or empty variable falls back to this source file's path: three steps up, past
  // programs and tests, to the root that holds tests/support.
  const std::string root = src != nullptr && *src != '\0'
                               ? std::string(src)
                               : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
  test_support::RunOptions o;
  o.env = cell.env();
  // The helper gets the token through its environment, so the command line it is started with does
  // not hold it.
  o.env["PTY_LINE"] = token;
  // Runs through a helper instead of ops(), because echo is a property of a terminal and input
  // given through a pipe would not show it.
  RunResult r = test_support::run_to_end(
      {"/usr/bin/python3", root + "/tests/support/pty_line.py", test::program_path(kProgram), "show", "--token-stdin"},
      o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find(token), std::string::npos) << r.out;
  // Shows that the program did receive the token; without this, a run that read nothing would also
  // pass the echo check.
  EXPECT_NE(r.out.find("link       " + hex_of(id)), std::string::npos) << r.out;
}

TEST_F(LinkOps, AnUnusableClusterFileIsReported) {
  test::TempDir d;
  test::write_file(d / "fdb.cluster", "this is not a cluster file\n");
  // The environment here replaces that of the cell, so the bad file is the one the program is
  // pointed to. The command line is valid, hence status 1 and no usage text.
  RunResult r = test::run(kProgram, {"list", "--tenant", "t1"}, {{"FDB_CLUSTER_FILE", d / "fdb.cluster"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("cannot open FoundationDB: ")) << r.err;
}

}  // namespace
