/*
 * Pins the bytes that make up a bounce message, from a full golden text down to the helpers that
 * shape its parts. A pending notification record goes into build_dsn together with the host, an
 * optional header block and a time. Its fields are then looked for in the output, with line breaks
 * and control characters stripped. Status choice, reply flattening, header extraction and date
 * formatting are checked on their own in tables. Nothing here touches a database, and the date
 * test also needs a Python 3 interpreter.
 */
#include <gtest/gtest.h>

#include <string>

#include "child.hpp"
#include "tolvin/queue/dsn.hpp"

namespace {

using namespace tolvin::queue;

// The dot and slash in qid matter: the golden message keeps them in the Message-ID, but its MIME
// boundary shows only "abc-1".
QueueEntry entry() {
  QueueEntry e;
  e.qid = "a.b/c-1";
  e.accept_id = "acc-a.b/c-1";
  e.tenant = "t1";
  e.sender = "alice@x.example";
  e.domain = "y.example";
  e.rcpts = {"r1@y.example", "r2@y.example"};
  e.route = "default";
  return e;
}

TEST(Dsn, GoldenMessage) {
  // The reply has two lines, trailing blanks and CRLFs, so the flattened form must join with "; ",
  // trim the end and keep the "550-" hyphen.
  DsnDue rec{entry(), "5.1.1", "mx.y.example", "550-5.1.1 No such user\r\n550 5.1.1 see you  \r\n"};
  const std::string flat = "550-5.1.1 No such user; 550 5.1.1 see you";
  const std::string want =
      "From: MAILER-DAEMON@mail.example\r\n"
      "To: alice@x.example\r\n"
      "Subject: Undelivered Mail Returned to Sender\r\n"
      "Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n"
      "Message-ID: <dsn-a.b/c-1-0@mail.example>\r\n"
      "Auto-Submitted: auto-replied\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/report; report-type=delivery-status;\r\n"
      "\tboundary=\"=_vrm_dsn_abc-1\"\r\n"
      "\r\n"
      "This is a MIME-encapsulated message.\r\n"
      "\r\n"
      "--=_vrm_dsn_abc-1\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n"
      "This is the mail system at host mail.example.\r\n"
      "\r\n"
      "I'm sorry to have to inform you that your message could not\r\n"
      "be delivered to one or more recipients.\r\n"
      "\r\n"
      "<r1@y.example>: " + flat + "\r\n"
      "<r2@y.example>: " + flat + "\r\n"
      "\r\n"
      "--=_vrm_dsn_abc-1\r\n"
      "Content-Type: message/delivery-status\r\n"
      "\r\n"
      "Reporting-MTA: dns; mail.example\r\n"
      "Arrival-Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n"
      "\r\n"
      "Final-Recipient: rfc822; r1@y.example\r\nAction: failed\r\nStatus: 5.1.1\r\nRemote-MTA: dns; mx.y.example\r\n"
      "Diagnostic-Code: smtp; " + flat + "\r\n\r\n"
      "Final-Recipient: rfc822; r2@y.example\r\nAction: failed\r\nStatus: 5.1.1\r\nRemote-MTA: dns; mx.y.example\r\n"
      "Diagnostic-Code: smtp; " + flat + "\r\n\r\n"
      "--=_vrm_dsn_abc-1\r\n"
      "Content-Type: text/rfc822-headers\r\n"
      "\r\n"
      "From: alice@x.example\nSubject: hi\n"
      "\r\n"
      "--=_vrm_dsn_abc-1--\r\n";
  // The header block uses bare line feeds and must come through unchanged. As it already ends in
  // one, only a single CRLF separates it from the closing boundary.
  EXPECT_EQ(build_dsn("mail.example", rec, std::string("From: alice@x.example\nSubject: hi\n"), 0), want);

  // No remote MTA and no reply; a header block without a final line feed.
  DsnDue bare{entry(), "5.0.0", "", ""};
  // Without a final line feed the block must gain a CRLF of its own, or the closing boundary would
  // not be preceded by a blank line.
  const std::string m = build_dsn("h", bare, std::string("X: y"), 5);
  EXPECT_NE(m.find("<r1@y.example>: delivery failed\r\n"), std::string::npos);
  EXPECT_EQ(m.find("Remote-MTA"), std::string::npos);
  EXPECT_EQ(m.find("Diagnostic-Code"), std::string::npos);
  EXPECT_NE(m.find("\r\nX: y\r\n\r\n--=_vrm_dsn_abc-1--\r\n"), std::string::npos);
  // No header block: no third part.
  EXPECT_EQ(build_dsn("h", bare, std::nullopt, 5).find("text/rfc822-headers"), std::string::npos);
}

TEST(Dsn, InterpolatedValuesCarryNoControlCharacters) {
  QueueEntry e = entry();
  e.sender = "alice@x.example\r\nBcc: victim@z.example";
  e.qid = "q\r\n1";
  e.rcpts = {"r@y.example\r\nX-Injected: 1"};
  DsnDue rec{e, "5.1.1\r\n", "mx\n.example", "550 bad\rX-Evil: 1\x1b[2J"};
  const std::string m = build_dsn("host\r\nX-Host: 1", rec, std::nullopt, 0);
  // Each needle but the escape byte pairs injected text with the break that would start a new
  // line. The text itself may stay, as long as it remains inside the field it came from.
  for (const char* bad : {"\r\nBcc:", "\r\nX-Injected", "\r\nX-Host", "\rX-Evil", "\x1b", "\r\n.example"})
    EXPECT_EQ(m.find(bad), std::string::npos) << bad;
  // Breaks are deleted, not replaced by a space, so the two halves of the sender run together on
  // one To line.
  EXPECT_NE(m.find("To: alice@x.exampleBcc: victim@z.example\r\n"), std::string::npos);
  // A lone CR vanishes, while the line feed of a CRLF becomes the "; " separator.
  EXPECT_EQ(flat_reply("a\rb\r\nc"), "ab; c");
}

TEST(Dsn, EnhancedStatusTable) {
  // A code counts only when it stands alone: class 2, 4 or 5, at most three digits per part, and a
  // proper separator on both sides. Comma, semicolon and a UTF-8 no-break space separate; a full
  // stop or parenthesis does not. Without a usable code the result is 5.4.7 for an expired message
  // and 5.0.0 otherwise. The no-break-space literal is split because "\xA04" would be read as one
  // hex escape.
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"550 5.1.1 No such user", false, "5.1.1"}, {"550-5.7.1 Message rejected", false, "5.7.1"},
      {"421 4.4.2 timeout", false, "4.4.2"},      {"250 2.0.0 OK", false, "2.0.0"},
      {"5.1.1.", false, "5.0.0"},                 {"6.1.1", false, "5.0.0"},
      {"5.123.1x", false, "5.0.0"},               {"5.1000.1", false, "5.0.0"},
      {"(5.1.1)", true, "5.4.7"},                 {"51.1.1", false, "5.0.0"},
      {"", true, "5.4.7"},                        {"", false, "5.0.0"},
      {"x,5.2.2;y", false, "5.2.2"},              {"a\xC2\xA0" "4.7.0", false, "4.7.0"},
      {"550 5.1.1 administratively bounced by an operator", false, "5.1.1"},
  };
  for (const auto& [reply, expired, want] : cases) EXPECT_EQ(enhanced_status(reply, expired), want) << reply;
}

TEST(Dsn, FlatReplyTable) {
  EXPECT_EQ(flat_reply("550 first\r\n550 second\r\n"), "550 first; 550 second");
  // Lines holding only blanks are dropped and trailing blanks trimmed, but leading ones stay: "; "
  // plus "  b" gives three spaces.
  EXPECT_EQ(flat_reply("a  \n\n \t\n  b \n"), "a;   b");
  EXPECT_EQ(flat_reply(" \t\r\n "), "");
  EXPECT_EQ(flat_reply(std::string(600, 'x')), std::string(500, 'x'));
  // The two-byte character would occupy bytes 500 and 501, so the 500-byte cut drops it whole
  // rather than leave half a sequence.
  const std::string two = std::string(499, 'x') + "\xC3\xA9" + "tail";
  EXPECT_EQ(flat_reply(two), std::string(499, 'x'));
  EXPECT_EQ(flat_reply("last line without LF"), "last line without LF");
}

TEST(Dsn, HeaderBlockTable) {
  EXPECT_EQ(header_block("A: 1\r\nB: 2\r\n\r\nbody"), "A: 1\r\nB: 2\r\n");
  EXPECT_EQ(header_block("A: 1\nB: 2\n\nbody"), "A: 1\nB: 2\n");
  // A CRLF blank line wins even when a bare LF one comes earlier in the text.
  EXPECT_EQ(header_block("A: 1\n\nx\r\n\r\ny"), "A: 1\n\nx\r\n");
  EXPECT_EQ(header_block("abc"), "abc");
  EXPECT_EQ(header_block(std::string(20000, 'h')), std::string(8192, 'h'));
  // The 8192-byte cap holds even if the blank line lies beyond it, here at byte 9000.
  EXPECT_EQ(header_block(std::string(9000, 'h') + "\r\n\r\nbody").size(), 8192u);
}

// The Date field against Python's email.utils for chosen instants.
TEST(Dsn, DateMatchesPython) {
  // Covers the last second of a day and the first of the next, 29 February 2000, 2^31 (one past a
  // signed 32-bit time) and the first day of 2100.
  for (uint64_t t : {0ull, 86399ull, 86400ull, 951782400ull, 2147483648ull, 4102444800ull}) {
    auto r = tolvin::test_support::run_to_end(
        {"/usr/bin/python3", "-c",
         "import sys, email.utils, datetime; print(email.utils.format_datetime(datetime.datetime.fromtimestamp(int("
         "sys.argv[1]), datetime.timezone.utc)))",
         std::to_string(t)});
    ASSERT_EQ(r.status, 0) << r.err;
    // Python's print ends its output with a line feed, hence the one added here.
    EXPECT_EQ(dsn_date(t) + "\n", r.out) << t;
  }
  EXPECT_EQ(dsn_date(86400).substr(0, 3), "Fri");
}

}  // namespace
