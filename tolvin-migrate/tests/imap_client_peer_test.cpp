// The IMAP source client against a scripted, sometimes hostile, server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>

#include "migrate/expect.hpp"
#include "migrate/harness.hpp"
#include "migrate/peer.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/migrate/imap_client.hpp"

namespace tolvin::migrate {
namespace {

using namespace std::chrono_literals;
using testing::elapsed_since;
using testing::EnvGuard;
using testing::error_of;
using testing::PeerConn;
using testing::ScriptedPeer;
using testing::TestPki;
using Kind = MigrateError::Kind;

// The wait limit given to scripted peers in the TLS tests that end early. It is longer than the 1
// s timeout of the client in the silent handshake test, so there the client is the one that gives
// up first.
constexpr auto kShortPatience = 3000ms;

// The pattern of the tests here: the script plays the server while the client runs in the test
// body. A script reports a mismatch by throwing, and finish() has to return an empty string for
// the script to count as passed.
TEST(ImapPeer, ByeAtGreetingRefusesTheConnection) {
  ScriptedPeer peer([](PeerConn& c) {
    c.send("* BYE too busy\r\n");
    c.expect_closed();
  });
  auto e = error_of([&] { ImapSource::connect(peer.config()); });
  EXPECT_EQ(e.kind(), Kind::Source);
  EXPECT_EQ(e.text(), "source refused the connection at greeting");
  EXPECT_EQ(peer.finish(), "");
}

// PREAUTH says that the session is already logged in, yet the client does not take the server's
// word for it and goes through the same steps as after an OK greeting.
TEST(ImapPeer, PreauthGreetingStillAsksCapabilitiesAndLogsIn) {
  ScriptedPeer peer([](PeerConn& c) {
    c.serve_login("IMAP4rev1", "* PREAUTH already yours\r\n");
    c.ok(c.expect("LOGOUT"));
  });
  auto src = ImapSource::connect(peer.config());
  src.logout();
  EXPECT_EQ(peer.finish(), "");
  auto lines = peer.received();
  // A login takes three commands: CAPABILITY, LOGIN and CAPABILITY again. The first command of a
  // test after serve_login therefore carries the tag z0004. ASSERT is used because the lines are
  // indexed below.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "z0001 CAPABILITY");
  EXPECT_EQ(lines[1].rfind("z0002 LOGIN ", 0), 0u);
}

TEST(ImapPeer, TagsCountUpFromZ0001PastZ9999) {
  ScriptedPeer peer([](PeerConn& c) {
    c.serve_login();
    while (true) {
      // An empty result means that the client has hung up, which is how this script ends.
      // Everything else is answered with OK under its own tag, the text before the first space.
      auto l = c.line();
      if (!l) return;
      c.ok(l->substr(0, l->find(' ')));
    }
  });
  {
    // The inner block destroys the client before finish() is called. The script reads until the
    // connection closes, so with the client still alive it would wait on.
    auto src = ImapSource::connect(peer.config());
    while (src.tag_counter() < 9999) src.command("NOOP").require_ok("NOOP");
    src.command("NOOP").require_ok("NOOP");
    EXPECT_EQ(src.tag_counter(), 10000u);
  }
  EXPECT_EQ(peer.finish(), "");
  auto lines = peer.received();
  EXPECT_EQ(lines.front(), "z0001 CAPABILITY");
  EXPECT_EQ(lines[lines.size() - 2], "z9999 NOOP");
  // Four digits are the least width and not a limit: after z9999 the tag grows to z10000 and does
  // not wrap to a tag used before.
  EXPECT_EQ(lines.back(), "z10000 NOOP");
}

TEST(ImapPeer, LoginQuotesSpecialCharacters) {
  ScriptedPeer peer([](PeerConn& c) { c.serve_login(); });
  auto config = peer.config();
  config.user = "us\"er";
  config.password = "p\"a\\ss w{3}rd";
  // The returned source is a temporary, so the connection is closed at the end of this statement.
  ImapSource::connect(config);
  EXPECT_EQ(peer.finish(), "");
  // The quote and the backslash each get a backslash in front. The {3} stays as it is, since
  // inside a quoted string it does not announce a literal.
  EXPECT_EQ(peer.received().at(1), "z0002 LOGIN \"us\\\"er\" \"p\\\"a\\\\ss w{3}rd\"");
}

// Quoted strings are 7-bit: 8-bit text goes as a literal, which without
// LITERAL+ the client sends only after the server's go-ahead.
TEST(ImapPeer, EightBitCredentialsTravelAsLiterals) {
  // The 13 counts bytes: the text has 11 characters, and the two umlauts take two bytes each.
  const std::string password = "p\"\xc3\xa4ss w\xc3\xb6rd!";  // 13 bytes
  struct Case {
    const char* capabilities;
    const char* announced;  // the LOGIN line up to its end
    bool waits;
  };
  // The user name holds only a 7-bit special character and stays a quoted string in each case, so
  // the choice between quoting and a literal is made per argument. LITERAL- allows the {n+} form
  // for short literals, and 13 bytes is short enough.
  const Case cases[] = {
      {"IMAP4rev1", "LOGIN \"us\\\"er\" {13}", true},
      {"IMAP4rev1 LITERAL+", "LOGIN \"us\\\"er\" {13+}", false},
      {"IMAP4rev1 LITERAL-", "LOGIN \"us\\\"er\" {13+}", false},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer([&](PeerConn& conn) {
      conn.send("* OK hi\r\n");
      std::string tag = conn.expect("CAPABILITY");
      conn.send("* CAPABILITY " + std::string(c.capabilities) + "\r\n");
      conn.ok(tag);
      tag = conn.expect(c.announced);
      // The go-ahead is sent only where it is due. A client that waited for it after {13+} would
      // get nothing and the test would fail.
      if (c.waits) conn.send("+ Ready for literal\r\n");
      // The literal is followed at once by the CR LF that ends the LOGIN command, so the password
      // can be read here as one line.
      auto rest = conn.line();
      if (rest != password) throw std::runtime_error("literal and line end not as expected");
      conn.ok(tag, "logged in");
      tag = conn.expect("CAPABILITY");
      conn.ok(tag);
    });
    auto config = peer.config();
    config.user = "us\"er";
    config.password = password;
    ImapSource::connect(config);
    EXPECT_EQ(peer.finish(), "") << c.capabilities;
  }
}

TEST(ImapPeer, ALiteralRefusedBeforeItsGoAheadIsNeverSent) {
  const std::string password = "geheim-\xc3\xa4";
  ScriptedPeer peer([](PeerConn& conn) {
    conn.send("* OK hi\r\n");
    std::string tag = conn.expect("CAPABILITY");
    conn.send("* CAPABILITY IMAP4rev1\r\n");
    conn.ok(tag);
    // 9 is the byte length of the password: 7 ASCII characters and a two-byte umlaut.
    tag = conn.expect("LOGIN \"u\" {9}");
    // The untagged NO comes first and does not end the command. The error must carry the text of
    // the tagged NO.
    conn.send("* NO [ALERT] not now\r\n" + tag + " NO [UNAVAILABLE] try later\r\n");
    conn.expect_closed();
  });
  auto config = peer.config();
  config.user = "u";
  config.password = password;
  auto e = error_of([&] { ImapSource::connect(config); });
  EXPECT_EQ(e.kind(), Kind::Source);
  EXPECT_EQ(e.text(), "source rejected LOGIN for u: [UNAVAILABLE] try later");
  EXPECT_EQ(peer.finish(), "");
  // The client had announced the literal but got no go-ahead, so not even the ASCII start of the
  // password may show up among the received lines.
  for (const auto& line : peer.received()) EXPECT_EQ(line.find("geheim"), std::string::npos) << line;
}

TEST(ImapPeer, EightBitMailboxNameIsExaminedThroughALiteral) {
  const std::string name = "Entw\xc3\xbcrfe";
  ScriptedPeer peer([&](PeerConn& conn) {
    conn.serve_login("IMAP4rev1");
    std::string tag = conn.expect("EXAMINE {9}");
    conn.send("+ go ahead\r\n");
    if (conn.line() != name) throw std::runtime_error("mailbox literal not as expected");
    conn.send("* 3 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n* OK [UIDNEXT 4] ok\r\n");
    conn.ok(tag, "[READ-ONLY] done");
  });
  auto src = ImapSource::connect(peer.config());
  // The fields are UIDVALIDITY, UIDNEXT and the message count, in this order, while the script
  // sends the count first.
  EXPECT_EQ(src.examine(name), (imap::ExamineResult{7, 4, 3}));
  EXPECT_EQ(peer.finish(), "");
}

TEST(ImapPeer, UnsendableCredentialsAreRefusedBeforeLogin) {
  // The NUL case needs its length of 9 spelled out, as a string built from the bare literal would
  // end at the NUL. The last case holds plain letters and fails by its length alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"line feed in the password", "pass\nword"},
      {"carriage return", "pass\rword"},
      {"NUL byte", std::string("pass\0word", 9)},
      {"1025 bytes", std::string(1025, 'p')},
  };
  for (const auto& [name, password] : cases) {
    ScriptedPeer peer([](PeerConn& c) {
      c.send("* OK hi\r\n");
      std::string tag = c.expect("CAPABILITY");
      c.send("* CAPABILITY IMAP4rev1\r\n");
      c.ok(tag);
      // The peer sees the connection close right after the capability answer, which proves that no
      // part of a LOGIN was sent.
      c.expect_closed();
    });
    auto config = peer.config();
    config.password = password;
    auto e = error_of([&] { ImapSource::connect(config); });
    EXPECT_EQ(e.kind(), Kind::Config) << name;
    EXPECT_EQ(e.text(), "source credentials contain characters that cannot be sent over IMAP") << name;
    EXPECT_EQ(peer.finish(), "") << name;
  }
}

TEST(ImapPeer, LoginDisabledIsRefusedWithoutSendingLogin) {
  ScriptedPeer peer([](PeerConn& c) {
    c.send("* OK hi\r\n");
    std::string tag = c.expect("CAPABILITY");
    c.send("* CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED\r\n");
    c.ok(tag);
    c.expect_closed();
  });
  // STARTTLS is on offer, but the configured mode is plaintext and the client does not upgrade by
  // itself. It stops and tells the user which setting to change.
  auto e = error_of([&] { ImapSource::connect(peer.config()); });
  EXPECT_EQ(e.kind(), Kind::Source);
  EXPECT_EQ(e.text(), "source advertises LOGINDISABLED; use TLS (implicit or STARTTLS)");
  EXPECT_EQ(peer.finish(), "");
}

TEST(ImapPeer, RejectedLoginNamesTheUserAndTheServersText) {
  ScriptedPeer peer([](PeerConn& c) {
    c.send("* OK hi\r\n");
    std::string tag = c.expect("CAPABILITY");
    c.send("* CAPABILITY IMAP4rev1\r\n");
    c.ok(tag);
    tag = c.expect("LOGIN ");
    c.send(tag + " NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
    c.expect_closed();
  });
  auto e = error_of([&] { ImapSource::connect(peer.config()); });
  EXPECT_EQ(std::string(e.what()), "source: source rejected LOGIN for peeruser: [AUTHENTICATIONFAILED] Authentication failed.");
  EXPECT_EQ(std::string(e.what()).find("peer-password"), std::string::npos);
  EXPECT_EQ(peer.finish(), "");
}

TEST(ImapPeer, CapabilityListHoldsEveryWordUpperCased) {
  ScriptedPeer peer([](PeerConn& c) { c.serve_login("IMAP4rev1 STARTTLS auth=plain"); });
  auto src = ImapSource::connect(peer.config());
  // The list keeps each word of the untagged line, the star and CAPABILITY included. This is why
  // the error for a missing OAuth mechanism prints the offer as a whole line.
  std::vector<std::string> want = {"*", "CAPABILITY", "IMAP4REV1", "STARTTLS", "AUTH=PLAIN"};
  EXPECT_EQ(src.capabilities(), want);
  EXPECT_TRUE(src.has_cap("auth=plain"));
  // has_cap ignores case but compares whole words, so AUTH does not match AUTH=PLAIN.
  EXPECT_FALSE(src.has_cap("AUTH"));
  EXPECT_EQ(peer.finish(), "");
}

TEST(ImapPeer, ByeInTheMiddleOfAResponse) {
  ScriptedPeer peer([](PeerConn& c) {
    c.serve_login();
    c.expect("LIST ");
    // Two good entries arrive before the BYE. The list has to fail as a whole, since a caller
    // could not tell a partial list from a complete one.
    c.send("* LIST () \"/\" INBOX\r\n* LIST () \"/\" Sent\r\n* BYE shutting down\r\n");
    c.expect_closed();
  });
  // Held in an optional so that reset() can close the connection at a chosen point. The script
  // waits in expect_closed(), so the client has to be gone before finish() is called.
  std::optional<ImapSource> src(ImapSource::connect(peer.config()));
  auto e = error_of([&] { src->list(); });
  EXPECT_EQ(e.kind(), Kind::Source);
  EXPECT_EQ(e.text(), "LIST: source sent BYE before completing the command");
  EXPECT_FALSE(src->usable());
  src.reset();
  EXPECT_EQ(peer.finish(), "");
}

// A literal of exactly the cap is a message; one byte more is TooLarge with
// the announced size, and the connection is done for.
TEST(ImapPeer, LiteralCapIsInclusive) {
  constexpr uint64_t kCap = 4096;
  for (uint64_t size : {kCap, kCap + 1}) {
    std::string body(size, 'm');
    ScriptedPeer peer([&](PeerConn& c) {
      c.serve_login();
      std::string tag = c.expect("UID FETCH 7 (");
      c.send("* 1 FETCH (UID 7 BODY[] {" + std::to_string(size) + "}\r\n" + body + ")\r\n");
      c.ok(tag);
      // Only the oversized case demands a hang-up from the script. At exactly the cap the client
      // reads to the tagged line and stays usable.
      if (size > kCap) c.expect_closed();
    });
    auto config = peer.config();
    config.max_message_bytes = kCap;
    std::optional<ImapSource> src(ImapSource::connect(config));
    if (size == kCap) {
      auto items = src->fetch_bodies({7});
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0].body, body);
      EXPECT_TRUE(src->usable());
    } else {
      auto e = error_of([&] { src->fetch_bodies({7}); });
      EXPECT_EQ(e.kind(), Kind::TooLarge);
      // The size comes from the announcement {4097}, so the client can report it without having
      // taken in the body.
      EXPECT_EQ(e.size(), kCap + 1);
      EXPECT_FALSE(src->usable());
    }
    src.reset();  // hangs up
    EXPECT_EQ(peer.finish(), "") << size;
  }
}

// The line that reaches what is left of the budget fails as the line read
// does, whether it would run past the budget or end exactly on it.
TEST(ImapPeer, ResponseOverTheBudgetFails) {
  constexpr uint64_t kCap = 1000;
  // The budget for one response is twice the message cap and 1 MiB on top. It bounds the sum of
  // all lines, so a server cannot go on forever with lines that are short enough one by one.
  constexpr uint64_t kBudget = 2 * kCap + 1048576;  // 1050576 = 48 * 21887
  // The fillers come to 1007 and 48 bytes a line. 1007 does not divide the budget, so a line would
  // run past its end; 48 does, so a line would end exactly on it.
  for (size_t fill : {1000u, 41u}) {
    const std::string filler = "* OK " + std::string(fill, 'f') + "\r\n";
    ScriptedPeer peer([&](PeerConn& c) {
      c.serve_login();
      std::string tag = c.expect("UID FETCH 1:5 ");
      try {
        // Sends at least one filler line more than the budget, so the client meets its limit
        // before the script runs out of data.
        for (uint64_t sent = 0; sent < kBudget + filler.size(); sent += filler.size()) c.send(filler);
        c.ok(tag);
      } catch (const std::exception&) {
        // The client may hang up before all of it is out.
      }
    });
    auto config = peer.config();
    config.max_message_bytes = kCap;
    std::optional<ImapSource> src(ImapSource::connect(config));
    auto e = error_of([&] { src->fetch_meta(1, 5); });
    EXPECT_EQ(e.kind(), Kind::Source);
    // What remains for the line that fails. With 1007 bytes, 1043 lines fit and leave 275; with 48
    // bytes the remainder is 0, so the last line that would fit, a full 48 bytes, is the one that
    // fails.
    const uint64_t left = kBudget % filler.size() == 0 ? filler.size() : kBudget % filler.size();
    EXPECT_EQ(e.text(), "response line exceeded " + std::to_string(left) + " bytes") << fill;
    EXPECT_FALSE(src->usable());
    src.reset();
    EXPECT_EQ(peer.finish(), "");
  }
}

TEST(ImapPeer, TaggedLineCompletesJustUnderTheBudget) {
  constexpr uint64_t kCap = 1000;
  constexpr uint64_t kBudget = 2 * kCap + 1048576;
  ScriptedPeer peer([&](PeerConn& c) {
    c.serve_login();
    std::string tag = c.expect("NOOP");
    // 15 bytes with its CR LF. The script builds it first, since the filler has to be measured
    // against its length.
    std::string tagged = tag + " OK done\r\n";
    // Untagged lines that leave exactly one byte more than the tagged line needs.
    uint64_t room = kBudget - tagged.size() - 1;
    while (room > 0) {
      uint64_t len = std::min<uint64_t>(room, 60000);
      // A line needs 4 bytes for the star, the space and CR LF. If only a few bytes were left for
      // the last line, len - 4 would wrap below zero, so the line before it gives up 8 bytes.
      if (room - len > 0 && room - len < 8) len -= 8;
      c.send("* " + std::string(len - 4, 'u') + "\r\n");
      room -= len;
    }
    c.send(tagged);
  });
  auto config = peer.config();
  config.max_message_bytes = kCap;
  auto src = ImapSource::connect(config);
  auto r = src.command("NOOP");
  EXPECT_EQ(r.status, imap::Status::Ok);
  uint64_t total = 0;
  for (const auto& l : r.lines) total += l.size();
  // r.lines holds only the untagged lines, so the length of the tagged one is added by hand. The
  // sum is 1050575, one byte under the budget, the counterpart to the line above that fails by
  // ending exactly on it.
  EXPECT_EQ(total + std::string("z0004 OK done\r\n").size(), kBudget - 1);
  EXPECT_EQ(peer.finish(), "");
}

TEST(ImapPeer, EndOfStreamInsideALiteral) {
  ScriptedPeer peer([](PeerConn& c) {
    c.serve_login();
    c.expect("UID FETCH 1 ");
    c.send("* 1 FETCH (UID 1 BODY[] {100}\r\n" + std::string(50, 'b'));
    c.close();
  });
  auto src = ImapSource::connect(peer.config());
  auto e = error_of([&] { src.fetch_bodies({1}); });
  EXPECT_EQ(e.kind(), Kind::Source);
  // The counts come from the client: 50 bytes arrived of the 100 announced. The short body is
  // reported as an error and not handed out as a message.
  EXPECT_EQ(e.text(), "literal read failed: the stream ended after 50 of 100 bytes");
  EXPECT_EQ(peer.finish(), "");
}

TEST(ImapPeer, EndOfStreamBeforeAnyResponseByte) {
  ScriptedPeer peer([](PeerConn& c) {
    c.serve_login();
    c.expect("LIST ");
    c.close();
  });
  auto src = ImapSource::connect(peer.config());
  auto e = error_of([&] { src.list(); });
  // The same close as in the literal case, but between lines, so the error names the command in
  // progress instead of a byte count.
  EXPECT_EQ(e.text(), "LIST: source closed the connection mid-response");
  EXPECT_EQ(peer.finish(), "");
}

// Body fetches sent ahead: both commands are out before any answer is read;
// a server that answers the second batch (and even finishes it) before the
// first is done still gives each batch exactly its own messages, and the
// next other command first reads what is still to come.
TEST(ImapPeer, BodyFetchesSentAheadKeepEachBatchsOwnAnswers) {
  // In the format string {{ and }} stand for single braces, so {{{}}} prints the length as {5} for
  // a body of five bytes.
  auto fetch = [](uint64_t uid, std::string_view body) {
    return fmt::format("* {} FETCH (UID {} FLAGS (\\Seen) BODY[] {{{}}}\r\n{})\r\n", uid, uid, body.size(), body);
  };
  ScriptedPeer peer([&](PeerConn& c) {
    c.serve_login();
    const std::string first = c.expect("UID FETCH 1:2 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])");
    // Both commands are expected before the first answer is sent, so a client that waited between
    // them would stall here. Neighbouring UIDs are sent as a range, 1:2, and others as a list,
    // 3,5.
    const std::string second = c.expect("UID FETCH 3,5 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])");
    // The answers of the two batches are mixed on purpose, and the second batch is completed
    // first. Only the UID tells which batch a message belongs to.
    c.send(fetch(3, "three") + fetch(1, "one"));
    c.ok(second);
    c.send(fetch(5, "five") + fetch(2, "two"));
    c.ok(first);
    const std::string third = c.expect("UID FETCH 7 ");
    c.send(fetch(7, "seven"));
    c.ok(third);
    c.ok(c.expect("NOOP"));
  });
  auto src = ImapSource::connect(peer.config());
  src.send_fetch_bodies({1, 2});
  src.send_fetch_bodies({3, 5});
  EXPECT_EQ(src.fetches_in_flight(), 2u);
  auto bodies_of = [](const std::vector<FetchItem>& items) {
    std::vector<std::pair<uint64_t, std::string>> out;
    for (const FetchItem& i : items) out.emplace_back(*i.uid, *i.body);
    return out;
  };
  using Got = std::vector<std::pair<uint64_t, std::string>>;
  // The first call has to read past the answers and the tagged OK of the second batch. They are
  // kept for the second call, for which the script sends nothing more.
  EXPECT_EQ(bodies_of(src.receive_fetch_bodies()), (Got{{1, "one"}, {2, "two"}}));
  EXPECT_EQ(bodies_of(src.receive_fetch_bodies()), (Got{{3, "three"}, {5, "five"}}));
  EXPECT_EQ(src.fetches_in_flight(), 0u);
  // A command while a fetch is still out reads its answers first.
  src.send_fetch_bodies({7});
  // The script answers the fetch before it expects the NOOP. The count falls to zero with no call
  // to receive_fetch_bodies().
  EXPECT_EQ(src.command("NOOP").status, imap::Status::Ok);
  EXPECT_EQ(src.fetches_in_flight(), 0u);
  EXPECT_TRUE(src.usable());
  EXPECT_EQ(peer.finish(), "");
}

// Large bodies come out byte for byte whatever stands around them: a small
// literal before, fields after, a body that itself holds literal and line
// breaks, the body field second of two literals, and one large literal that
// is not the body.
TEST(ImapPeer, LargeBodiesArriveExactWhateverSurroundsThem) {
  std::string big = "Subject: x\r\n\r\n";
  while (big.size() < (size_t{3} << 20)) big += "a line {12}\r\nthat looks like a literal )\r\n";
  // A little over 1 MiB and with an ending of its own, so a mix-up between the large bodies would
  // show in the comparison.
  const std::string other = big.substr(0, (size_t{1} << 20) + 17) + "other";
  ScriptedPeer peer([&](PeerConn& c) {
    c.serve_login();
    std::string tag = c.expect("UID FETCH 1:4 ");
    c.send(fmt::format("* 1 FETCH (UID 1 BODY[] {{{}}}\r\n{} FLAGS (\\Seen $Done) RFC822.SIZE {})\r\n", big.size(), big,
                       big.size()));
    // Here the date is itself a literal, of 26 bytes, so the body is the second literal of the
    // response. A reader that took the first one as the body would return the date.
    c.send(fmt::format("* 2 FETCH (UID 2 INTERNALDATE {{26}}\r\n01-Jan-2020 00:00:00 +0000 BODY[] {{{}}}\r\n{})\r\n",
                       other.size(), other));
    // The large literal belongs to BODY[HEADER] and must not be taken for the message, which is
    // the five bytes that follow.
    c.send(fmt::format("* 3 FETCH (UID 3 BODY[HEADER] {{{}}}\r\n{} BODY[] {{5}}\r\nsmall)\r\n", big.size(), big));
    c.send("* 4 FETCH (UID 4 BODY[] {0}\r\n)\r\n");
    c.ok(tag);
  });
  auto src = ImapSource::connect(peer.config());
  auto items = src.fetch_bodies({1, 2, 3, 4});
  EXPECT_EQ(peer.finish(), "");
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].uid, 1u);
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 3 MiB.
  EXPECT_TRUE(items[0].body == big);
  EXPECT_EQ(items[0].flags, (std::vector<std::string>{"\\Seen", "$Done"}));
  EXPECT_EQ(items[0].size, big.size());
  EXPECT_TRUE(items[1].body == other);
  EXPECT_EQ(items[1].internal_date, 1577836800);
  EXPECT_EQ(items[2].body, "small");
  // A literal of zero bytes is an empty body that is present, not a missing one, so the message
  // still counts as an item.
  EXPECT_EQ(items[3].body, "");
}

// The I/O timeout bounds silence, not the whole literal: a body that keeps
// arriving slowly gets through even when it takes longer than the timeout.
TEST(ImapPeer, TricklingLiteralLongerThanTheTimeoutArrives) {
  const std::string body = std::string(800, 't');
  ScriptedPeer peer([&](PeerConn& c) {
    c.serve_login();
    std::string tag = c.expect("UID FETCH 3 ");
    c.send("* 1 FETCH (UID 3 BODY[] {800}\r\n");
    // Eight pieces of 100 bytes with 250 ms before each take 2 s in all, twice the client's
    // timeout, while no single silence comes near it.
    for (size_t i = 0; i < body.size(); i += 100) {
      c.pause(250ms);
      c.send(body.substr(i, 100));
    }
    c.send(")\r\n");
    c.ok(tag);
  });
  auto src = ImapSource::connect(peer.config(1000ms));
  auto start = std::chrono::steady_clock::now();
  auto items = src.fetch_bodies({3});
  EXPECT_GT(elapsed_since(start), 1000ms);  // longer than one timeout
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].body, body);
  EXPECT_EQ(peer.finish(), "");
}

TEST(ImapPeer, SilenceInsideALiteralTimesOut) {
  ScriptedPeer peer([](PeerConn& c) {
    c.serve_login();
    c.expect("UID FETCH 3 ");
    c.send("* 1 FETCH (UID 3 BODY[] {100}\r\n" + std::string(10, 's'));
    c.expect_closed();
  });
  std::optional<ImapSource> src(ImapSource::connect(peer.config(1000ms)));
  auto start = std::chrono::steady_clock::now();
  auto e = error_of([&] { src->fetch_bodies({3}); });
  EXPECT_EQ(e.text(), "literal read timed out");
  // The lower bound shows that the client really waited for its timeout. It is set 100 ms below 1
  // s to leave room for timer slack.
  EXPECT_GE(elapsed_since(start), 900ms);
  EXPECT_LT(elapsed_since(start), 5000ms);
  src.reset();
  EXPECT_EQ(peer.finish(), "");
}

// A text line that keeps trickling is bounded by the timeout of its step.
TEST(ImapPeer, TricklingLineTimesOut) {
  // Declared before the peer, so that it outlives the script, which reads it through a reference.
  std::atomic<bool> stop{false};
  ScriptedPeer peer([&](PeerConn& c) {
    c.serve_login();
    c.expect("LIST ");
    c.send("* OK ");
    try {
      // One byte every 100 ms keeps the silence far below 1 s, so only a deadline for the whole
      // line can end the read. The 100 rounds cap the script at about 10 s if the client never
      // gives up.
      for (int i = 0; i < 100 && !stop; ++i) {
        c.pause(100ms);
        c.send("x");
      }
    } catch (const std::exception&) {
      // The client hung up, as it should.
    }
  });
  std::optional<ImapSource> src(ImapSource::connect(peer.config(1000ms)));
  auto start = std::chrono::steady_clock::now();
  auto e = error_of([&] { src->list(); });
  EXPECT_EQ(e.text(), "read timed out");
  EXPECT_GE(elapsed_since(start), 900ms);
  EXPECT_LT(elapsed_since(start), 5000ms);
  // Ends the trickle before the client goes away, so that finish() does not wait for the rest of
  // the rounds.
  stop = true;
  src.reset();
  EXPECT_EQ(peer.finish(), "");
}

// After an error mid-exchange the stream may still hold the rest of a
// response (here: a body crafted to look like the next answer). The
// connection refuses every further command and sends nothing.
TEST(ImapPeer, ConnectionIsNeverReusedAfterAnError) {
  ScriptedPeer peer([](PeerConn& c) {
    c.serve_login();
    c.expect("UID FETCH 3 ");
    c.send("* 1 FETCH (UID 3 BODY[] {200}\r\n" + std::string(10, 's'));
    c.pause(2500ms);  // well past the client's 1 s timeout
    try {
      // The 190 bytes complete the literal of 200. The lines after it carry z0005, the tag the
      // next command would get, so a client that reused the stream would accept the forged folder
      // as its answer.
      c.send(std::string(190, 's') + ")\r\nz0005 OK fake\r\n* LIST () \"/\" Evil\r\nz0005 OK listed\r\n");
    } catch (const std::exception&) {
      // The client may have hung up already.
    }
    c.expect_closed();
  });
  std::optional<ImapSource> src(ImapSource::connect(peer.config(1000ms)));
  auto first = error_of([&] { src->fetch_bodies({3}); });
  EXPECT_EQ(first.text(), "literal read timed out");
  EXPECT_FALSE(src->usable());
  auto second = error_of([&] { src->list(); });
  EXPECT_EQ(second.kind(), Kind::Source);
  // The later error repeats the first one, so the cause is not lost when the caller only sees the
  // second failure.
  EXPECT_EQ(second.text(), "LIST: connection is unusable after an earlier error: source: literal read timed out");
  auto third = error_of([&] { src->read_logical_line(1000); });
  EXPECT_EQ(third.kind(), Kind::Source);
  src->logout();  // sends nothing either
  src.reset();
  EXPECT_EQ(peer.finish(), "");
  auto lines = peer.received();
  // The fetch is the last line the peer received: neither the list nor the logout put anything on
  // the wire.
  EXPECT_EQ(lines.back().rfind("z0004 UID FETCH 3 ", 0), 0u) << lines.back();
}

TEST(ImapPeer, StrayBytesAfterStartTlsAreDiscarded) {
  testing::TrustOnly ca(TestPki::shared().ca);
  ScriptedPeer peer([](PeerConn& c) {
    c.send("* OK plain greeting\r\n");
    // STARTTLS is the very first command. No capabilities are asked for in plaintext, where the
    // answer could have been altered on the way.
    std::string tag = c.expect("STARTTLS");
    // One write: the reply and an injected line the client must never read.
    c.send(tag + " OK begin TLS\r\n* CAPABILITY IMAP4rev1 LOGINDISABLED AUTH=INJECTED\r\n");
    c.start_tls(TestPki::shared().server_cert.string(), TestPki::shared().server_key.string());
    // The empty greeting is needed because a server does not greet again after STARTTLS. The
    // client goes straight on with CAPABILITY.
    c.serve_login("IMAP4rev1 AUTH=PLAIN", "");
  });
  auto config = peer.config();
  config.tls = TlsMode::StartTls;
  auto src = ImapSource::connect(config);
  EXPECT_TRUE(src.is_tls());
  // Had the injected line stayed in the read buffer, it would have been taken as the answer to the
  // first CAPABILITY sent under TLS.
  EXPECT_FALSE(src.has_cap("LOGINDISABLED"));
  EXPECT_FALSE(src.has_cap("AUTH=INJECTED"));
  EXPECT_TRUE(src.has_cap("AUTH=PLAIN"));
  EXPECT_EQ(peer.finish(), "");
  EXPECT_EQ(peer.received().at(1), "z0002 CAPABILITY");
}

TEST(ImapPeer, RefusedStartTlsNeverFallsBackToPlaintext) {
  ScriptedPeer peer([](PeerConn& c) {
    c.send("* OK plain greeting\r\n");
    std::string tag = c.expect("STARTTLS");
    c.send(tag + " NO not today\r\n");
    // No CAPABILITY and no LOGIN may follow the refusal, as they would cross the network in
    // plaintext.
    c.expect_closed();
  });
  auto config = peer.config();
  config.tls = TlsMode::StartTls;
  auto e = error_of([&] { ImapSource::connect(config); });
  EXPECT_EQ(e.text(), "STARTTLS failed: No not today");
  EXPECT_EQ(peer.finish(), "");
}

TEST(ImapPeer, EarlierTagIsAnUntaggedLineAndContinuationsAreNotAnswered) {
  ScriptedPeer peer([](PeerConn& c) {
    c.serve_login();
    std::string tag = c.expect("NOOP");
    // z0003 is the tag of the last login command, so the line looks like a late answer. The NOOP
    // in progress is z0004, and only that tag may end it.
    c.send("z0003 OK stale reply\r\n+ go ahead\r\n");
    // The client must not answer the continuation: nothing arrives here.
    try {
      // Silence is the expected result: line() then throws after the peer's 1.5 s. If a line does
      // arrive, the error thrown below is told apart from that timeout by its text and passed on.
      auto l = c.line();
      throw std::runtime_error("client answered: " + l.value_or("<closed>"));
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()).rfind("client answered", 0) == 0) throw;
    }
    c.ok(tag);
  }, 1500ms);
  // The client's timeout must exceed the 1.5 s the script spends listening, or the client would
  // give up before the tagged OK.
  auto src = ImapSource::connect(peer.config(5000ms));
  auto r = src.command("NOOP");
  EXPECT_EQ(r.status, imap::Status::Ok);
  std::vector<std::string> want = {"z0003 OK stale reply\r\n", "+ go ahead\r\n"};
  EXPECT_EQ(r.lines, want);
  EXPECT_EQ(peer.finish(), "");
}

TEST(ImapPeer, ListPutsAMissingInboxFirst) {
  struct Case {
    std::string response;
    std::vector<std::string> names;
    std::optional<std::string> inbox_delimiter;
  };
  // A missing INBOX is put in front with the delimiter of the first listed folder, "." in the
  // first case, or with none if there is nothing to take it from. An inbox in other letter case
  // counts as present and keeps its spelling and place. The garbage line is skipped.
  const std::vector<Case> cases = {
      {"* LIST (\\HasNoChildren) \".\" Archive\r\n* LIST (\\Sent) \"/\" Sent\r\n", {"INBOX", "Archive", "Sent"}, "."},
      {"* LIST () NIL Archive\r\n", {"INBOX", "Archive"}, std::nullopt},
      {"", {"INBOX"}, std::nullopt},
      {"* LIST () \"/\" Archive\r\n* LIST () \"/\" inbox\r\n", {"Archive", "inbox"}, "/"},
      {"* LIST () \"/\" Archive\r\n* garbage\r\n* LIST () \"/\" InBoX\r\n", {"Archive", "InBoX"}, "/"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer([&](PeerConn& p) {
      p.serve_login();
      std::string tag = p.expect("LIST \"\" \"*\"");
      p.send(c.response);
      p.ok(tag);
    });
    auto src = ImapSource::connect(peer.config());
    auto items = src.list();
    std::vector<std::string> names;
    for (const auto& i : items) names.push_back(i.name);
    EXPECT_EQ(names, c.names) << c.response;
    // The check is meant for an INBOX the client added itself, which has a borrowed delimiter and
    // no attributes.
    for (const auto& i : items)
      if (i.name == "INBOX" && c.names.front() == "INBOX") {
        EXPECT_EQ(i.delimiter, c.inbox_delimiter) << c.response;
        EXPECT_TRUE(i.attributes.empty());
      }
    EXPECT_EQ(peer.finish(), "");
  }
}

TEST(ImapPeer, ExamineReadsItsNumbers) {
  struct Case {
    std::string untagged, tagged_text;
    std::optional<imap::ExamineResult> want;
    std::string error;
  };
  // When a number is sent twice the later one wins, and the tagged line is read as well and comes
  // last, so its 6 beats the 5. A missing UIDNEXT or EXISTS reads as 0. A UIDVALIDITY of 0 counts
  // as missing and is an error.
  const std::vector<Case> cases = {
      {"* 3 EXISTS\r\n* OK [UIDVALIDITY 77] ok\r\n* OK [UIDNEXT 9] next\r\n", "[READ-ONLY] done",
       imap::ExamineResult{77, 9, 3}, ""},
      {"* 3 EXISTS\r\n* 4 EXISTS\r\n* OK [UIDVALIDITY 1] a\r\n* OK [UIDVALIDITY 2] b\r\n", "done",
       imap::ExamineResult{2, 0, 4}, ""},
      {"* 0 EXISTS\r\n", "[UIDVALIDITY 55] only here", imap::ExamineResult{55, 0, 0}, ""},
      {"* OK [UIDVALIDITY 5] a\r\n", "[UIDVALIDITY 6] tagged wins", imap::ExamineResult{6, 0, 0}, ""},
      {"* OK [UIDVALIDITY 0] zero\r\n", "done", std::nullopt,
       "source did not report UIDVALIDITY for Work Items; cannot key a resumable migration"},
      {"* 3 EXISTS\r\n", "done", std::nullopt,
       "source did not report UIDVALIDITY for Work Items; cannot key a resumable migration"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer([&](PeerConn& p) {
      p.serve_login();
      std::string tag = p.expect("EXAMINE \"Work Items\"");
      p.send(c.untagged);
      p.ok(tag, c.tagged_text);
    });
    auto src = ImapSource::connect(peer.config());
    if (c.want) {
      EXPECT_EQ(src.examine("Work Items"), *c.want) << c.untagged;
    } else {
      EXPECT_EQ(error_of([&] { src.examine("Work Items"); }).text(), c.error);
    }
    EXPECT_EQ(peer.finish(), "");
  }
}

TEST(ImapPeer, ExamineRefusalsAndUnsendableNames) {
  ScriptedPeer peer([](PeerConn& p) {
    p.serve_login();
    std::string tag = p.expect("EXAMINE \"Archive\"");
    p.send(tag + " NO [NONEXISTENT] Unknown Mailbox\r\n");
    p.ok(p.expect("LOGOUT"));
  });
  auto src = ImapSource::connect(peer.config());
  auto e = error_of([&] { src.examine(std::string("Bad\nName")); });
  // The name is refused before anything is sent, so the connection stays usable. The line feed is
  // shown escaped, which keeps the error on one line.
  EXPECT_EQ(e.text(), "source mailbox name cannot be sent over IMAP: \"Bad\\nName\"");
  EXPECT_TRUE(src.usable());
  // Quoting gives "Archive" in double quotes on the wire.
  e = error_of([&] { src.examine("Archive"); });
  EXPECT_EQ(e.text(), "EXAMINE Archive failed: No [NONEXISTENT] Unknown Mailbox");
  EXPECT_TRUE(src.usable());
  src.logout();
  EXPECT_EQ(peer.finish(), "");
  // The refused name did not use up a tag: the EXAMINE that follows is still z0004, the first
  // after the login.
  EXPECT_EQ(peer.received().at(3), "z0004 EXAMINE \"Archive\"");
}

TEST(ImapPeer, EmptyFetchesSendNothing) {
  ScriptedPeer peer([](PeerConn& p) {
    p.serve_login();
    p.ok(p.expect("LOGOUT"));
  });
  auto src = ImapSource::connect(peer.config());
  // In IMAP the order of a range's ends does not matter, so 10:9 on the wire would ask for
  // messages 9 and 10. An empty window therefore has to be caught before it is sent.
  EXPECT_TRUE(src.fetch_meta(10, 9).empty());
  EXPECT_TRUE(src.fetch_bodies({}).empty());
  src.logout();
  EXPECT_EQ(peer.finish(), "");
  // Three login commands and the LOGOUT, with no fetch among them.
  EXPECT_EQ(peer.received().size(), 4u);
}

// Another session's flag change arrives as an unsolicited FETCH; it is no
// message of its own, and a UID is never counted twice.
TEST(ImapPeer, UnsolicitedFetchResponsesAreNotMessages) {
  ScriptedPeer peer([](PeerConn& p) {
    p.serve_login();
    std::string tag = p.expect("UID FETCH 1:3 (UID FLAGS INTERNALDATE RFC822.SIZE)");
    // Only UIDs 1 and 2 are messages here. The first line has the flags of UID 2 but no size or
    // date, UID 44 was not asked for, the second line for UID 1 is a mere flag change, and the
    // last line has no UID.
    p.send("* 2 FETCH (FLAGS (\\Flagged) UID 2)\r\n"
           "* 1 FETCH (UID 1 FLAGS (\\Seen) INTERNALDATE \"01-Jan-2024 00:00:00 +0000\" RFC822.SIZE 10)\r\n"
           "* 9 FETCH (UID 44 FLAGS (\\Seen) RFC822.SIZE 5)\r\n"
           "* 2 FETCH (UID 2 RFC822.SIZE 20 INTERNALDATE \"02-Jan-2024 00:00:00 +0000\" FLAGS (\\Flagged))\r\n"
           "* 1 FETCH (UID 1 FLAGS (\\Seen \\Answered))\r\n"
           "* 4 FETCH (FLAGS (\\Deleted))\r\n");
    p.ok(tag);
    tag = p.expect("UID FETCH 1:2 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])");
    // UID 7 comes with a body but was not requested, so a body alone does not make a response part
    // of the batch.
    p.send("* 5 FETCH (UID 7 BODY[] {3}\r\nabc)\r\n"
           "* 1 FETCH (UID 1 RFC822.SIZE 3 BODY[] {3}\r\none)\r\n"
           "* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n"
           "* 2 FETCH (UID 2 FLAGS (\\Flagged))\r\n"
           "* 2 FETCH (UID 2 BODY[] {3}\r\ntwo)\r\n");
    p.ok(tag);
  });
  auto src = ImapSource::connect(peer.config());
  auto meta = src.fetch_meta(1, 3);
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta[0].uid, 1u);
  EXPECT_EQ(meta[0].size, 10u);
  // The flags come from the full response. The later change that adds \Answered to UID 1 is not
  // merged in.
  EXPECT_EQ(meta[0].flags, std::vector<std::string>{"\\Seen"});
  EXPECT_EQ(meta[1].uid, 2u);
  EXPECT_EQ(meta[1].size, 20u);
  EXPECT_EQ(meta[1].flags, std::vector<std::string>{"\\Flagged"});
  // The UIDs are passed in descending order, yet the script expects 1:2 on the wire, and the
  // result has UID 1 first.
  auto bodies = src.fetch_bodies({2, 1});
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].uid, 1u);
  EXPECT_EQ(bodies[0].body, "one");
  EXPECT_EQ(bodies[1].uid, 2u);
  EXPECT_EQ(bodies[1].body, "two");
  // The response with the body of UID 2 has no flags of its own. They come from the flags-only
  // line just before it.
  EXPECT_EQ(bodies[1].flags, std::vector<std::string>{"\\Flagged"});
  EXPECT_EQ(peer.finish(), "");
}

// A tagged NO in Latin-1 still ends the command at once.
TEST(ImapPeer, NonUtf8TaggedReplyEndsTheCommand) {
  ScriptedPeer peer([](PeerConn& p) {
    p.serve_login();
    std::string tag = p.expect("LIST ");
    // The byte 0xFC is not valid UTF-8. The line still has to be recognised by its tag, or the
    // client would wait on for an answer that has already come.
    p.send(tag + " NO Zugriff verweigert: ung\xfcltig\r\n");
    p.ok(p.expect("LOGOUT"));
  });
  auto src = ImapSource::connect(peer.config(5000ms));
  auto start = std::chrono::steady_clock::now();
  auto e = error_of([&] { src.list(); });
  // Well below the timeout of 5 s, so the command ended because of the reply and not because the
  // client stopped waiting.
  EXPECT_LT(elapsed_since(start), 2000ms);
  // The invalid byte is replaced by U+FFFD, the three bytes EF BF BD, so the error text is valid
  // UTF-8.
  EXPECT_EQ(e.text(), "LIST failed: No Zugriff verweigert: ung\xEF\xBF\xBDltig");
  src.logout();
  EXPECT_EQ(peer.finish(), "");
}

// A text line over the 64 KiB read step is kept whole, not split into lines.
TEST(ImapPeer, LongTextLineIsOneLine) {
  // 200007 bytes with its prefix and CR LF, more than three full read steps, so the line has to be
  // put together from several reads.
  const std::string long_line = "* OK " + std::string(200000, 'L') + "\r\n";
  ScriptedPeer peer([&](PeerConn& p) {
    p.serve_login();
    std::string tag = p.expect("NOOP");
    p.send(long_line);
    p.ok(tag);
  });
  auto src = ImapSource::connect(peer.config());
  auto r = src.command("NOOP");
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0], long_line);
  EXPECT_EQ(peer.finish(), "");
}

TEST(ImapPeer, GreetingOverItsLimitFails) {
  ScriptedPeer peer([](PeerConn& p) {
    try {
      // 70007 bytes in all, against a limit of 65536 for the greeting. The write may fail because
      // the client hangs up before it is out, which is not an error of the script.
      p.send("* OK " + std::string(70000, 'g') + "\r\n");
    } catch (const std::exception&) {
    }
  });
  auto e = error_of([&] { ImapSource::connect(peer.config()); });
  EXPECT_EQ(e.text(), "response line exceeded 65536 bytes");
  EXPECT_EQ(peer.finish(), "");
}

TEST(ImapPeer, LogoutOnAClosedConnectionReturns) {
  ScriptedPeer peer([](PeerConn& p) {
    p.serve_login();
    p.close();
  });
  auto src = ImapSource::connect(peer.config());
  // finish() is called before the logout, so that the peer is sure to have closed the connection
  // by then.
  EXPECT_EQ(peer.finish(), "");
  // The logout has to return without throwing although nobody is left to answer it.
  src.logout();
  EXPECT_FALSE(src.usable());
}

// OAuth rejections arrive as a SASL challenge; answering it lets the server
// send its tagged NO at once instead of the client waiting for the timeout.
TEST(ImapPeer, OAuthChallengeIsAnsweredAndTheRejectionReported) {
  testing::TrustOnly ca(TestPki::shared().ca);
  struct Case {
    SourceAuth auth;
    std::string mechanism, dummy;
    int challenges;
  };
  // Each mechanism has its own dummy answer to the first challenge: AQ== for OAUTHBEARER and an
  // empty line for XOAUTH2. The third case sends a second challenge, which the client has to
  // cancel with a star.
  const std::vector<Case> cases = {
      {SourceAuth::OAuthBearer, "OAUTHBEARER", "AQ==", 1},
      {SourceAuth::XOAuth2, "XOAUTH2", "", 1},
      {SourceAuth::XOAuth2, "XOAUTH2", "", 2},
  };
  for (const auto& c : cases) {
    const std::string user = "carol@example.org";
    const std::string token = "expired-token";
    ScriptedPeer peer([&](PeerConn& p) {
      p.start_tls(TestPki::shared().server_cert.string(), TestPki::shared().server_key.string());
      p.send("* OK ready\r\n");
      std::string tag = p.expect("CAPABILITY");
      p.send("* CAPABILITY IMAP4rev1 AUTH=XOAUTH2 AUTH=OAUTHBEARER\r\n");
      p.ok(tag);
      auto l = p.line().value_or("");
      std::string prefix = "z0002 AUTHENTICATE " + c.mechanism + " ";
      if (l.rfind(prefix, 0) != 0) throw std::runtime_error("unexpected: " + l);
      // The payload is decoded before the comparison, so the check covers its content and not only
      // the mechanism name.
      if (imap::unb64(l.substr(prefix.size())) != imap::sasl_payload(c.auth, user, token))
        throw std::runtime_error("wrong SASL payload");
      // The challenge carries the reason for the rejection as base64 JSON. The client has to keep
      // its status and scope until the tagged NO arrives, since the error text quotes both.
      p.send("+ " + imap::b64("{\"status\":\"invalid_token\",\"scope\":\"https://mail.google.com/\"}") + "\r\n");
      if (p.line() != c.dummy) throw std::runtime_error("no dummy response");
      if (c.challenges == 2) {
        p.send("+ \r\n");
        if (p.line() != "*") throw std::runtime_error("no cancel");
      }
      p.send("z0002 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n");
      p.expect_closed();
    });
    SourceConfig config = peer.config(10s);
    // The certificate is checked against the host name, so the peer's address is replaced by a
    // name that the certificate carries.
    config.host = "localhost";
    config.tls = TlsMode::Implicit;
    config.auth = c.auth;
    config.user = user;
    config.password = token;
    auto start = std::chrono::steady_clock::now();
    auto e = error_of([&] { ImapSource::connect(config); });
    // Half the timeout of 10 s: a client that left a challenge unanswered would run into that
    // timeout and fail here.
    EXPECT_LT(elapsed_since(start), 5s);
    EXPECT_EQ(e.kind(), Kind::Source);
    EXPECT_EQ(e.text(), "source rejected " + c.mechanism +
                            " for carol@example.org: [AUTHENTICATIONFAILED] Authentication failed. (server: status "
                            "\"invalid_token\", scope \"https://mail.google.com/\"). An expired or wrongly-scoped "
                            "access token is the usual cause -- Gmail needs the https://mail.google.com/ scope.");
    EXPECT_EQ(std::string(e.what()).find(token), std::string::npos);
    EXPECT_EQ(peer.finish(), "") << c.mechanism;
  }
}

TEST(ImapPeer, OAuthOverPlaintextOrUnadvertisedIsRefused) {
  struct Case {
    std::string caps;
    Kind kind;
    std::string text;
  };
  // Both peers are plaintext. In the second case the missing mechanism is reported instead, so
  // that check comes before the one for TLS.
  const std::vector<Case> cases = {
      {"IMAP4rev1 AUTH=XOAUTH2", Kind::Config, "refusing to send an OAuth token over a plaintext connection; use TLS"},
      {"IMAP4rev1 AUTH=PLAIN", Kind::Source,
       "source does not advertise AUTH=XOAUTH2; it offers: * CAPABILITY IMAP4REV1 AUTH=PLAIN"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer([&](PeerConn& p) {
      p.send("* OK hi\r\n");
      std::string tag = p.expect("CAPABILITY");
      p.send("* CAPABILITY " + c.caps + "\r\n");
      p.ok(tag);
      p.expect_closed();
    });
    auto config = peer.config();
    config.auth = SourceAuth::XOAuth2;
    auto e = error_of([&] { ImapSource::connect(config); });
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(peer.finish(), "");
  }
}

// A control byte in the user or token would smuggle fields into the SASL
// message; nothing is sent.
TEST(ImapPeer, OAuthCredentialsWithControlBytesAreRefused) {
  testing::TrustOnly ca(TestPki::shared().ca);
  // The first literal is split in two because \x01 followed by an "a" would be read as one longer
  // hex escape. The cases put the separator byte 0x01 into the user and into the token, and DEL
  // into the token.
  for (auto [user, token] : std::vector<std::pair<std::string, std::string>>{
           {"carol\x01" "auth=Bearer x", "tok"}, {"carol", "tok\x01host=evil"}, {"carol", "tok\x7f"}}) {
    ScriptedPeer peer([](PeerConn& p) {
      p.start_tls(TestPki::shared().server_cert.string(), TestPki::shared().server_key.string());
      p.send("* OK hi\r\n");
      std::string tag = p.expect("CAPABILITY");
      p.send("* CAPABILITY IMAP4rev1 AUTH=XOAUTH2 AUTH=OAUTHBEARER\r\n");
      p.ok(tag);
      // The server offers the mechanism and the connection is encrypted, so the credentials alone
      // are the reason why nothing follows the capability answer.
      p.expect_closed();
    });
    auto config = peer.config();
    config.host = "localhost";
    config.tls = TlsMode::Implicit;
    config.auth = SourceAuth::OAuthBearer;
    config.user = user;
    config.password = token;
    auto e = error_of([&] { ImapSource::connect(config); });
    EXPECT_EQ(e.kind(), Kind::Config);
    EXPECT_EQ(e.text(), "source credentials contain characters that cannot be sent over IMAP");
    EXPECT_EQ(peer.finish(), "");
  }
}

TEST(ImapPeer, PlaintextConnectionIsAnnouncedWithoutSecrets) {
  // Set up before the connect, since the warning is logged while the connection is being made.
  log::Capture events;
  ScriptedPeer peer([](PeerConn& p) { p.serve_login(); });
  ImapSource::connect(peer.config());
  auto warned = events.with_message(
      "source connection is PLAINTEXT: credentials and every message body cross the network in the clear");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].target, "tolvin_migrate::imap::client");
  ASSERT_NE(warned[0].value_of("host"), nullptr);
  EXPECT_EQ(*warned[0].value_of("host"), "127.0.0.1");
  for (const auto& ev : events.events())
    for (const auto& f : ev.fields) EXPECT_EQ(f.value.find("peer-password"), std::string::npos);
  EXPECT_EQ(peer.finish(), "");
}

TEST(ImapPeer, ConnectRefused) {
  // A port with no listener behind it, so the kernel refuses the connection at once and the
  // timeout plays no part.
  uint16_t port = testing::free_port();
  SourceConfig config;
  config.host = "127.0.0.1";
  config.port = port;
  config.tls = TlsMode::None;
  config.io_timeout = 2s;
  auto e = error_of([&] { ImapSource::connect(config); });
  EXPECT_EQ(e.kind(), Kind::Source);
  EXPECT_EQ(e.text(), "connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST(ImapPeer, UnresolvableHost) {
  SourceConfig config;
  // The top-level domain .invalid is reserved and never resolves, so the test does not depend on
  // anyone's DNS records.
  config.host = "no-such-host.invalid";
  config.port = 993;
  config.io_timeout = 5s;
  auto e = error_of([&] { ImapSource::connect(config); });
  EXPECT_EQ(e.kind(), Kind::Source);
  // "...: <resolver's reason>", or "... timed out" where the resolver is slow.
  EXPECT_EQ(e.text().rfind("connect to no-such-host.invalid:993", 0), 0u) << e.text();
}

TEST(ImapPeer, SilentTlsPeerTimesOutTheHandshake) {
  testing::TrustOnly ca(TestPki::shared().ca);
  // The peer reads what the client sends to open the handshake but never answers, so the TCP
  // connection is fine and only the handshake can time out.
  ScriptedPeer peer([](PeerConn& p) { p.drain_until_closed(); }, kShortPatience);
  auto config = peer.config(1000ms);
  config.tls = TlsMode::Implicit;
  auto start = std::chrono::steady_clock::now();
  auto e = error_of([&] { ImapSource::connect(config); });
  EXPECT_EQ(e.text(), "TLS handshake timed out");
  EXPECT_LT(elapsed_since(start), 4000ms);
  EXPECT_EQ(peer.finish(), "");
}

TEST(ImapPeer, CertificateForAnotherNameFailsUnlessInsecure) {
  // The CA is trusted here, which leaves the name in the certificate as the only reason for the
  // handshake to fail.
  testing::TrustOnly ca(TestPki::shared().ca);
  for (bool insecure : {false, true}) {
    ScriptedPeer peer([&](PeerConn& p) {
      try {
        p.start_tls(TestPki::shared().other_name_cert.string(), TestPki::shared().other_name_key.string());
      } catch (const std::exception&) {
        // In the strict run the client breaks off the handshake, so the exception is the expected
        // end of the script. In the insecure run the handshake must succeed and the exception is a
        // real failure.
        if (!insecure) return;
        throw;
      }
      p.serve_login();
    }, kShortPatience);
    auto config = peer.config();
    config.host = "localhost";
    config.tls = TlsMode::Implicit;
    config.tls_insecure = insecure;
    if (insecure) {
      auto src = ImapSource::connect(config);
      EXPECT_TRUE(src.is_tls());
    } else {
      auto e = error_of([&] { ImapSource::connect(config); });
      EXPECT_EQ(e.kind(), Kind::Source);
      EXPECT_EQ(e.text(), "TLS handshake failed: certificate verify failed: hostname mismatch");
    }
    EXPECT_EQ(peer.finish(), "") << insecure;
  }
}

TEST(ImapPeer, NoTrustAnchorsIsAConfigurationError) {
  // An empty directory serves for both settings: the certificate file named below does not exist
  // in it, and as a certificate directory it holds nothing. OpenSSL then finds no anchors,
  // whatever the machine has installed.
  testing::TempDir empty("tolvin-no-anchors");
  EnvGuard file("SSL_CERT_FILE", (empty / "none.pem").string());
  EnvGuard dir("SSL_CERT_DIR", empty.path().string());
  // The script expects a close and no data, so the missing anchors are noticed before any
  // handshake byte is sent.
  ScriptedPeer peer([](PeerConn& p) { p.expect_closed(); }, kShortPatience);
  auto config = peer.config();
  config.tls = TlsMode::Implicit;
  auto e = error_of([&] { ImapSource::connect(config); });
  EXPECT_EQ(e.kind(), Kind::Config);
  EXPECT_EQ(e.text(), "no system trust anchors available; pass --tls-insecure only for a disposable test source");
  EXPECT_EQ(peer.finish(), "");
}

TEST(ImapPeer, HostThatIsNoTlsNameIsAConfigurationError) {
  testing::TrustOnly ca(TestPki::shared().ca);
  // Resolvable, but not a DNS name a certificate can carry.
  ScriptedPeer peer([](PeerConn& p) { p.expect_closed(); }, kShortPatience);
  auto config = peer.config();
  config.host = "127.1";
  config.tls = TlsMode::Implicit;
  auto e = error_of([&] { ImapSource::connect(config); });
  EXPECT_EQ(e.kind(), Kind::Config);
  EXPECT_EQ(e.text(), "source host is not a TLS name: 127.1");
  EXPECT_EQ(peer.finish(), "");
}

}  // namespace
}  // namespace tolvin::migrate
