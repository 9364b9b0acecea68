// The IMAP source client against a real IMAP server: a private dovecot.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <set>

#include "migrate/dovecot.hpp"
#include "migrate/expect.hpp"
#include "migrate/harness.hpp"
#include "migrate/relay.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/migrate/imap_client.hpp"

namespace tolvin::migrate {
namespace {

using namespace std::chrono_literals;
using testing::Dovecot;
using testing::elapsed_since;
using testing::error_of;
using testing::MailUser;
using testing::Message;
using testing::TestPki;
using Kind = MigrateError::Kind;

// Fixture for the tests against the shared dovecot. Mailboxes made by one test stay visible to the
// others on the same server, so a test that counts messages or compares UIDs works in a mailbox of
// its own name.
class ImapDovecot : public ::testing::Test {
 protected:
  ImapDovecot() : ca_(TestPki::shared().ca) {}
  Dovecot& server() { return Dovecot::shared(); }
  SourceConfig config(TlsMode mode, const MailUser& user) { return server().config(mode, user); }

 private:
  // A member, so that trust in the test CA is in place before the test body runs and lasts through
  // each connect made in it.
  testing::TrustOnly ca_;
};

// Flags as a set, without the session flag \Recent that the server adds for
// the first session that sees a message.
std::set<std::string> stored_flags(const std::vector<std::string>& flags) {
  // The set drops the order too, so a comparison does not depend on how the server sorts the flags
  // of a message.
  std::set<std::string> out(flags.begin(), flags.end());
  out.erase("\\Recent");
  return out;
}

// Unix seconds for a wall clock time in a zone given as minutes east of UTC. The offset is
// subtracted: 02:44:25 at -0700 has zone_minutes -420, which adds 25200 seconds and gives 09:44:25
// UTC.
int64_t utc(int y, int mo, int d, int h, int mi, int s, int zone_minutes) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC. mktime would apply the zone of the machine that runs the test,
  // and the expected dates would then differ from host to host.
  return static_cast<int64_t>(timegm(&tm)) - zone_minutes * 60;
}

// A message body of exactly size bytes: CR LF line ends only (the server
// stores LF and gives CR LF back), 8-bit text, no NUL, and lines that look
// like protocol to a careless reader.
std::string message_of_size(size_t size, uint32_t seed) {
  // The content depends on the seed and size alone, so a body that fails the comparison is built
  // again byte for byte in the next run.
  std::mt19937 rng(seed);
  // Lines are slices of one random table of printable and 8-bit bytes.
  static const std::string table = [] {
    std::mt19937 r(99);
    std::string t(65536, ' ');
    for (char& c : t) {
      unsigned v = r() % 190;
      // Values 0 to 94 become the printable bytes 0x20 to 0x7E, and 95 to 189 become 0x80 to 0xDE.
      // The table therefore holds no CR, LF or NUL, and line ends come only from the code below.
      c = static_cast<char>(v < 95 ? 0x20 + v : 0x80 + (v - 95));
    }
    return t;
  }();
  const char* tricky[] = {") z0009 OK fake\r\n", "* 3 FETCH (UID 99 BODY[] {5}\r\n", "{12}\r\n", "z0004 BAD x\r\n"};
  std::string s = "From: sender@example.org\r\nSubject: message " + std::to_string(seed) + "\r\n\r\n";
  // One pass of the loop adds at most 79 bytes, 77 of text and CR LF, so the string overshoots
  // size by 78 at the most and the reserve covers it without another allocation.
  s.reserve(size + 128);
  while (s.size() < size) {
    if (rng() % 50 == 0) {
      s += tricky[rng() % 4];
      continue;
    }
    size_t len = 1 + rng() % 77;
    // The start is drawn below table.size() - len, so a slice always has its full len bytes and
    // never runs off the end of the table.
    s.append(table, rng() % (table.size() - len), len);
    s += "\r\n";
  }
  // This only ever cuts, since the loop ends at size or beyond. Sizes below the header length give
  // a piece of the header: size 1 is just "F".
  s.resize(size);
  // The cut can fall between CR and LF. A lone CR at the end would break the rule of CR LF line
  // ends only, and replacing it rather than dropping it keeps the exact size.
  if (!s.empty() && s.back() == '\r') s.back() = 'x';
  return s;
}

TEST_F(ImapDovecot, ConnectsInEveryTlsMode) {
  for (TlsMode mode : {TlsMode::Implicit, TlsMode::StartTls, TlsMode::None}) {
    auto src = ImapSource::connect(config(mode, Dovecot::alice()));
    EXPECT_EQ(src.is_tls(), mode != TlsMode::None) << debug_name(mode);
    EXPECT_TRUE(src.has_cap("IMAP4REV1")) << debug_name(mode);
    // Capabilities are read again after the login: dovecot adds its mail ones.
    EXPECT_TRUE(src.has_cap("UIDPLUS")) << debug_name(mode);
    // Once TLS is up, STARTTLS must be gone from the list, which shows that the list was not
    // carried over from the plaintext phase. In mode None the expression is false whatever the
    // server offers.
    EXPECT_FALSE(src.has_cap("STARTTLS") && mode != TlsMode::None) << debug_name(mode);
    EXPECT_GT(src.examine("INBOX").uidvalidity, 0u);
    src.logout();
  }
}

TEST_F(ImapDovecot, LoginQuotesSpecialCharactersAndEightBitText) {
  for (const MailUser* user : {&Dovecot::quoter(), &Dovecot::umlaut()}) {
    for (TlsMode mode : {TlsMode::StartTls, TlsMode::None}) {
      auto src = ImapSource::connect(config(mode, *user));
      // A non-empty list needs an authenticated session, so this shows that the server accepted
      // the escaped or 8-bit credentials as the same strings it has on file.
      EXPECT_FALSE(src.list().empty()) << user->name;
      src.logout();
    }
  }
}

// Quoted strings are 7-bit: an 8-bit password or mailbox name crosses the
// wire as a literal, which dovecot takes with LITERAL+ announced and, after
// its go-ahead, without.
TEST_F(ImapDovecot, EightBitStringsTravelAsLiterals) {
  const MailUser& user = Dovecot::umlaut();
  // A second server for the same user whose capability string leaves out LITERAL+, so that the
  // client has to wait for the go-ahead before it sends the bytes of a literal.
  Dovecot without_literal_plus({user}, "imap_capability = IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE AUTH=PLAIN\n");
  const std::string folder = "Entw\xc3\xbcrfe";
  for (Dovecot* server_under_test : {&server(), &without_literal_plus}) {
    const bool plus = server_under_test == &server();
    // The relay sits between client and server and keeps what the client sent. The connection has
    // to be plaintext for this, as under TLS the recorded bytes could not be searched.
    testing::RecordingRelay relay(server_under_test->imap_port());
    SourceConfig c = server_under_test->config(TlsMode::None, user);
    c.port = relay.port();
    auto src = ImapSource::connect(c);
    EXPECT_EQ(src.has_cap("LITERAL+"), plus);
    EXPECT_GT(src.examine("INBOX").uidvalidity, 0u);
    // The name reaches the server whole: dovecot judges it, the tag matches.
    auto e = error_of([&] { src.examine(folder); });
    EXPECT_EQ(e.kind(), Kind::Source);
    EXPECT_TRUE(e.text().starts_with("EXAMINE " + folder + " failed: No ")) << e.text();
    // A tagged NO is a complete answer, so nothing is left unread in the stream and the connection
    // goes on working.
    EXPECT_TRUE(src.usable());
    src.logout();
    const std::string sent = relay.sent();
    const std::string size = std::to_string(user.password.size());
    EXPECT_NE(sent.find(" LOGIN \"umlaut\" {" + size + (plus ? "+" : "") + "}\r\n" + user.password + "\r\n"),
              std::string::npos)
        << sent;
    // The announced length counts bytes, not characters: the name has 8 letters, but the u with
    // umlaut takes two bytes in UTF-8, hence 9.
    EXPECT_NE(sent.find(" EXAMINE {9" + std::string(plus ? "+" : "") + "}\r\n" + folder + "\r\n"), std::string::npos)
        << sent;
    EXPECT_EQ(sent.find("\"" + user.password), std::string::npos);
  }
}

TEST_F(ImapDovecot, WrongPasswordIsRefusedAndNeverShown) {
  const std::string password = "not-the-password-Zq81";
  log::Capture events;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The errors are only collected here and checked after the capture has ended, since a failed
  // expectation inside the loop would print into the captured output.
  std::vector<MigrateError> errors;
  for (TlsMode mode : {TlsMode::Implicit, TlsMode::None}) {
    auto c = config(mode, Dovecot::alice());
    c.password = password;
    errors.push_back(error_of([&] { ImapSource::connect(c); }));
  }
  std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  for (const auto& e : errors) {
    EXPECT_EQ(e.kind(), Kind::Source);
    EXPECT_EQ(std::string(e.what()),
              "source: source rejected LOGIN for alice: [AUTHENTICATIONFAILED] Authentication failed.");
    EXPECT_EQ(std::string(e.what()).find(password), std::string::npos);
    EXPECT_EQ(e.debug().find(password), std::string::npos);
  }
  EXPECT_EQ(out.find(password), std::string::npos);
  // Without this check the loop below would pass on an empty log and prove nothing.
  EXPECT_FALSE(events.events().empty());  // the plaintext warning at least
  for (const auto& ev : events.events()) {
    EXPECT_EQ(ev.message.find(password), std::string::npos);
    for (const auto& f : ev.fields) EXPECT_EQ(f.value.find(password), std::string::npos);
  }
}

TEST_F(ImapDovecot, ListShowsSpecialUseAndHierarchy) {
  const MailUser& user = Dovecot::alice();
  // Only the child is created by name. The checks below expect its parent "Work" in the list as
  // well, marked as having children.
  server().create_mailbox(user, "Work/Projects");
  auto src = ImapSource::connect(config(TlsMode::Implicit, user));
  auto items = src.list();
  ASSERT_FALSE(items.empty());
  // The server's order is kept; INBOX is there exactly once.
  EXPECT_EQ(std::count_if(items.begin(), items.end(), [](const ListItem& i) { return i.name == "INBOX"; }), 1);
  auto find = [&](const std::string& name) -> const ListItem* {
    for (const auto& i : items)
      if (i.name == name) return &i;
    return nullptr;
  };
  for (const auto& [name, use] : std::vector<std::pair<std::string, std::string>>{
           {"Sent", "\\Sent"}, {"Drafts", "\\Drafts"}, {"Junk", "\\Junk"}, {"Archive", "\\Archive"}, {"Trash", "\\Trash"}}) {
    const ListItem* item = find(name);
    ASSERT_NE(item, nullptr) << name;
    EXPECT_NE(std::find(item->attributes.begin(), item->attributes.end(), use), item->attributes.end()) << name;
    EXPECT_EQ(item->delimiter, "/");
    EXPECT_TRUE(item->selectable());
  }
  const ListItem* work = find("Work");
  ASSERT_NE(work, nullptr);
  EXPECT_NE(std::find(work->attributes.begin(), work->attributes.end(), "\\HasChildren"), work->attributes.end());
  EXPECT_NE(find("Work/Projects"), nullptr);
  src.logout();
}

TEST_F(ImapDovecot, ExamineGivesUidValidityUidNextAndExists) {
  const MailUser& user = Dovecot::alice();
  // The quotes in the name have to be escaped in the EXAMINE command, so the test covers quoting
  // along with the numbers.
  const std::string mailbox = "Examine \"Counts\"";
  server().create_mailbox(user, mailbox);
  auto uids = server().append(user, mailbox, {{{}, {}, "Subject: a\r\n\r\none\r\n"},
                                              {{}, {}, "Subject: b\r\n\r\ntwo\r\n"},
                                              {{}, {}, "Subject: c\r\n\r\nthree\r\n"}});
  // The numbers to compare with come from the server's side and not through the client under test.
  auto status = server().status(user, mailbox);
  auto src = ImapSource::connect(config(TlsMode::StartTls, user));
  auto got = src.examine(mailbox);
  EXPECT_EQ(got.uidvalidity, status.uidvalidity);
  EXPECT_EQ(got.uidnext, status.uidnext);
  EXPECT_EQ(got.uidnext, uids.back() + 1);
  EXPECT_EQ(got.exists, 3u);
  auto e = error_of([&] { src.examine("No Such Folder"); });
  // rfind with position 0 tests for a prefix. Whatever dovecot adds after the mailbox name is left
  // open.
  EXPECT_EQ(e.text().rfind("EXAMINE No Such Folder failed: No Mailbox doesn't exist: No Such Folder", 0), 0u)
      << e.text();
  EXPECT_TRUE(src.usable());
  src.logout();
}

// What the client reads is exactly what the server holds: UIDs, flags,
// internal dates, sizes and every body byte, for sizes around the buffer and
// step boundaries and up to several megabytes.
TEST_F(ImapDovecot, FetchReturnsExactlyWhatTheServerHolds) {
  const MailUser& user = Dovecot::alice();
  const std::string mailbox = "Fetch Exact";
  server().create_mailbox(user, mailbox);
  const std::vector<size_t> sizes = {1,     2,      100,    8191,   8192,           8193,
                                     65535, 65536,  65537,  131073, 300000,         2 * 1024 * 1024 + 3,
                                     5 * 1024 * 1024};
  // Six flag sets and four dates are dealt out by index modulo their counts, so the pairs repeat
  // after 12 messages: of the 13 messages, only the last shares its pair with the first.
  const std::vector<std::vector<std::string>> flag_sets = {
      {}, {"\\Seen"}, {"\\Seen", "\\Flagged"}, {"\\Answered", "$Label1"}, {"\\Draft"}, {"Junk", "NonJunk", "$Forwarded"}};
  struct Date {
    std::string text;
    int64_t secs;
  };
  // The dates cover a day padded with a space, zones that are not whole hours, a leap day and a
  // year's end. For example 23:59:59 at +1345 is 10:14:59 UTC on the same day.
  const std::vector<Date> dates = {
      {"17-Jul-1996 02:44:25 -0700", utc(1996, 7, 17, 2, 44, 25, -420)},
      {" 5-Jan-2024 00:00:00 +0000", utc(2024, 1, 5, 0, 0, 0, 0)},
      {"31-Dec-1999 23:59:59 +1345", utc(1999, 12, 31, 23, 59, 59, 13 * 60 + 45)},
      {"29-Feb-2000 12:00:00 -0930", utc(2000, 2, 29, 12, 0, 0, -(9 * 60 + 30))},
  };
  std::vector<Message> messages;
  for (size_t i = 0; i < sizes.size(); ++i)
    messages.push_back({flag_sets[i % flag_sets.size()], dates[i % dates.size()].text,
                        message_of_size(sizes[i], static_cast<uint32_t>(i + 1))});
  auto uids = server().append(user, mailbox, messages);
  ASSERT_EQ(uids.size(), messages.size());

  auto src = ImapSource::connect(config(TlsMode::Implicit, user));
  auto status = src.examine(mailbox);
  auto meta = src.fetch_meta(1, status.uidnext - 1);
  ASSERT_EQ(meta.size(), messages.size());
  for (size_t i = 0; i < meta.size(); ++i) {
    EXPECT_EQ(meta[i].uid, uids[i]) << i;
    EXPECT_EQ(stored_flags(meta[i].flags), std::set<std::string>(messages[i].flags.begin(), messages[i].flags.end()))
        << i;
    EXPECT_EQ(meta[i].internal_date, dates[i % dates.size()].secs) << i;
    EXPECT_EQ(meta[i].size, sizes[i]) << i;
    EXPECT_FALSE(meta[i].body) << i;
  }

  auto bodies = src.fetch_bodies(uids);
  ASSERT_EQ(bodies.size(), messages.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(bodies[i].uid, uids[i]) << i;
    ASSERT_TRUE(bodies[i].body) << i;
    EXPECT_EQ(bodies[i].body->size(), sizes[i]) << i;
    // The bodies are compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a
    // mismatch, and they run to several megabytes.
    EXPECT_TRUE(*bodies[i].body == messages[i].body) << "body " << i << " differs";
    EXPECT_EQ(bodies[i].size, sizes[i]) << i;
    EXPECT_EQ(bodies[i].internal_date, dates[i % dates.size()].secs) << i;
  }

  // A window and a batch that names a UID the folder does not hold.
  auto window = src.fetch_meta(uids[2], uids[4]);
  ASSERT_EQ(window.size(), 3u);
  EXPECT_EQ(window.front().uid, uids[2]);
  EXPECT_EQ(window.back().uid, uids[4]);
  auto some = src.fetch_bodies({uids.back() + 100, uids[0]});
  // The UID that does not exist is left out of the answer without an error, so a caller has to
  // match results by UID and not by position in its request.
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0].body, messages[0].body);
  src.logout();
}

TEST_F(ImapDovecot, WrongCaFailsTheHandshakeUnlessInsecure) {
  // Lives inside the fixture's own TrustOnly and replaces it for this test, so the server's
  // certificate is now signed by a CA the client does not know.
  testing::TrustOnly other(TestPki::shared().other_ca);
  for (TlsMode mode : {TlsMode::Implicit, TlsMode::StartTls}) {
    auto c = config(mode, Dovecot::alice());
    auto e = error_of([&] { ImapSource::connect(c); });
    EXPECT_EQ(e.kind(), Kind::Source) << debug_name(mode);
    EXPECT_EQ(e.text(), "TLS handshake failed: certificate verify failed: unable to get local issuer certificate")
        << debug_name(mode);
    c.tls_insecure = true;
    auto src = ImapSource::connect(c);
    EXPECT_TRUE(src.is_tls());
    src.logout();
  }
}

TEST_F(ImapDovecot, CertificateIsCheckedByName) {
  // The server's certificate names localhost and 127.0.0.1; both work.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto c = config(TlsMode::Implicit, Dovecot::alice());
    c.host = host;
    auto src = ImapSource::connect(c);
    EXPECT_TRUE(src.is_tls()) << host;
  }
}

TEST_F(ImapDovecot, OAuthTokensAreAcceptedOrRejectedPromptly) {
  const MailUser& user = Dovecot::oauth();
  for (SourceAuth auth : {SourceAuth::XOAuth2, SourceAuth::OAuthBearer}) {
    const std::string mechanism = auth == SourceAuth::XOAuth2 ? "XOAUTH2" : "OAUTHBEARER";
    auto c = config(TlsMode::Implicit, user);
    c.auth = auth;
    auto src = ImapSource::connect(c);
    EXPECT_FALSE(src.list().empty()) << mechanism;
    src.logout();

    // The token travels in the password field, so overwriting that field is all it takes to
    // present a bad token.
    c.password = "expired-token-77";
    auto start = std::chrono::steady_clock::now();
    auto e = error_of([&] { ImapSource::connect(c); });
    // The server's own answer, long before the 20 s timeout.
    EXPECT_LT(elapsed_since(start), 10s) << mechanism;
    EXPECT_EQ(e.kind(), Kind::Source) << mechanism;
    // Only the start and the end of the text are pinned, because the status and scope between them
    // are the server's own words.
    const std::string prefix = "source rejected " + mechanism +
                               " for carol@example.org: [AUTHENTICATIONFAILED] Authentication failed. (server: status ";
    const std::string suffix =
        "). An expired or wrongly-scoped access token is the usual cause -- Gmail needs the https://mail.google.com/ "
        "scope.";
    EXPECT_EQ(e.text().rfind(prefix, 0), 0u) << e.text();
    // The length is compared first, as the subtraction would wrap around for a text shorter than
    // the suffix.
    EXPECT_TRUE(e.text().size() > suffix.size() && e.text().substr(e.text().size() - suffix.size()) == suffix)
        << e.text();
    EXPECT_EQ(e.text().find("expired-token-77"), std::string::npos);
  }
}

TEST_F(ImapDovecot, OAuthIsNeverSentInTheClear) {
  auto c = config(TlsMode::None, Dovecot::oauth());
  c.auth = SourceAuth::OAuthBearer;
  auto e = error_of([&] { ImapSource::connect(c); });
  // Config and not Source: the client itself refuses, before the token goes out.
  EXPECT_EQ(e.kind(), Kind::Config);
  EXPECT_EQ(e.text(), "refusing to send an OAuth token over a plaintext connection; use TLS");
}

}  // namespace
}  // namespace tolvin::migrate
