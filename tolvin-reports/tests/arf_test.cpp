// The abuse-report view: its tables, and reports of the shapes reporters
// send (RFC 5965 appendix B, header blocks only, no embedded message).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tolvin/reports/arf.hpp"

namespace {

using namespace tolvin::reports;
using namespace tolvin::reports::arf;
using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a test cannot distort the
// result.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The example report of RFC 5965 appendix B.
const std::string kRfcExample =
    "From: <abusedesk@example.com>\r\n"
    "Date: Thu, 8 Mar 2005 17:40:36 EDT\r\n"
    "Subject: FW: Earn money\r\n"
    "To: <abuse@example.net>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/report; report-type=feedback-report;\r\n"
    "     boundary=\"part1_13d.2e68ed54_boundary\"\r\n"
    "\r\n"
    "--part1_13d.2e68ed54_boundary\r\n"
    "Content-Type: text/plain; charset=\"US-ASCII\"\r\n"
    "Content-Transfer-Encoding: 7bit\r\n"
    "\r\n"
    "This is an email abuse report for an email message received from IP\r\n"
    "192.0.2.1 on Thu, 8 Mar 2005 14:00:00 EDT.  For more information\r\n"
    "about this format please see http://www.mipassoc.org/arf/.\r\n"
    "\r\n"
    "--part1_13d.2e68ed54_boundary\r\n"
    "Content-Type: message/feedback-report\r\n"
    "\r\n"
    "Feedback-Type: abuse\r\n"
    "User-Agent: SomeGenerator/1.0\r\n"
    "Version: 1\r\n"
    "Original-Mail-From: <somespammer@example.net>\r\n"
    "Original-Rcpt-To: <user@example.com>\r\n"
    "Arrival-Date: Thu, 8 Mar 2005 14:00:00 EDT\r\n"
    "Reporting-MTA: dns; mail.example.com\r\n"
    "Source-IP: 192.0.2.1\r\n"
    "Authentication-Results: mail.example.com;\r\n"
    "               spf=fail smtp.mail=somespammer@example.com\r\n"
    "Reported-Domain: example.net\r\n"
    "Reported-Uri: http://example.net/earn_money.html\r\n"
    "Reported-Uri: mailto:user@example.com\r\n"
    "Removal-Recipient: user@example.com\r\n"
    "\r\n"
    "--part1_13d.2e68ed54_boundary\r\n"
    "Content-Type: message/rfc822\r\n"
    "Content-Disposition: inline\r\n"
    "\r\n"
    "From: <somespammer@example.net>\r\n"
    "Received: from mailserver.example.net (mailserver.example.net\r\n"
    "        [192.0.2.1]) by example.com with ESMTP id M63d4137594e46;\r\n"
    "        Thu, 08 Mar 2005 14:00:00 -0400\r\n"
    "To: <Undisclosed Recipients>\r\n"
    "Subject: Earn money\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain\r\n"
    "Message-ID: 8787KJKJ3K4J3K4J3K4J3.mail@example.net\r\n"
    "Date: Thu, 02 Sep 2004 12:31:03 -0500\r\n"
    "\r\n"
    "Spam Spam Spam\r\n"
    "Spam Spam Spam\r\n"
    "--part1_13d.2e68ed54_boundary--\r\n";

// A report of the given feedback fields, with an optional second part
// (type and body) and outer headers.
std::string report(const std::string& fields, const std::string& second_type = "", const std::string& second = "",
                   const std::string& outer = "Message-ID: <rep-1@fbl.example>\r\nDate: Tue, 02 Apr 2024 10:00:00 +0000\r\n") {
  // The fields argument needs no line break at its end, as one is added here. Passing an empty
  // outer drops both the Message-ID and the Date of the message.
  std::string m = "From: fbl@provider.example\r\nTo: abuse@acme.example\r\n" + outer +
                  "MIME-Version: 1.0\r\nContent-Type: multipart/report; report-type=feedback-report; boundary=\"b\"\r\n\r\n"
                  "--b\r\nContent-Type: text/plain\r\n\r\nA complaint.\r\n"
                  "--b\r\nContent-Type: message/feedback-report\r\n\r\n" +
                  fields + "\r\n";
  // The second type goes in unescaped, so a caller can append further part headers to it after a
  // line break, as the base64 case further down does.
  if (!second_type.empty()) m += "--b\r\nContent-Type: " + second_type + "\r\n\r\n" + second + "\r\n";
  return m + "--b--\r\n";
}

// Throws the parser's error instead of dereferencing an absent view, so an unexpected failure
// shows up in the test output with its reason.
ArfReport view(const std::string& raw) {
  auto p = parse_feedback_report(raw);
  if (!p) throw std::runtime_error(p.error);
  return *p.view;
}

TEST(Arf, TheRfcExample) {
  ArfReport r = view(kRfcExample);
  EXPECT_EQ(r.feedback_type, "abuse");
  EXPECT_EQ(r.auth_failure, "unspecified");
  EXPECT_EQ(r.delivery_result, "unspecified");
  EXPECT_EQ(r.user_agent, "SomeGenerator/1.0");
  EXPECT_EQ(r.reporting_mta, "mail.example.com");
  EXPECT_EQ(r.source_ip, "192.0.2.1");
  EXPECT_EQ(r.reported_domains, std::vector<std::string>{"example.net"});
  EXPECT_EQ(r.envelope.original_mail_from, "somespammer@example.net");
  EXPECT_EQ(r.envelope.original_rcpt_to, "user@example.com");
  EXPECT_EQ(r.envelope.header_from, "somespammer@example.net");
  // The embedded message has no Return-Path header, and nothing else fills in for it.
  EXPECT_EQ(r.envelope.return_path, std::nullopt);
  EXPECT_EQ(r.arrival_date, 1110304800);  // 2005-03-08 14:00 -0400
  // 17:40:36 EDT is 21:40:36 UTC. March 8, 2005 was a Tuesday, so the "Thu" in the example does
  // not keep the date from being read.
  EXPECT_EQ(r.message_date, 1110318036);
  // The example has no Incidents field; a report counts as one complaint by default.
  EXPECT_EQ(r.incidents, 1u);
  EXPECT_TRUE(r.has_embedded);
  EXPECT_EQ(r.subject_domain(), "example.net");
  // The embedded From header names the same address as Original-Mail-From, so it adds no second
  // candidate. The recipient address is not a candidate either.
  ASSERT_EQ(r.candidates_with_source().size(), 1u);
  EXPECT_STREQ(r.candidates_with_source()[0].second, kOriginalMailFrom);
  EXPECT_EQ(r.summary(),
            "abuse complaint from SomeGenerator/1.0 about example.net (sender somespammer@example.net, 1 incident(s))");
}

TEST(Arf, NoReport) {
  // In turn: a plain message, a report without a feedback type, one with an unknown type, an empty
  // input, and three bytes that are not UTF-8. The last one passes its length so that the NUL is
  // included.
  for (const std::string& raw : {std::string("From: a@b.example\r\nSubject: hi\r\n\r\nplain\r\n"),
                                 report("User-Agent: x/1\r\nVersion: 1"), report("Feedback-Type: complaint"),
                                 std::string(), std::string("\xff\xfe\x00", 3)}) {
    auto p = parse_feedback_report(raw);
    EXPECT_FALSE(p);
    EXPECT_FALSE(p.error.empty());
  }
  // The error texts are compared exactly, and the unknown type is quoted back in lower-case form
  // as it was sent.
  EXPECT_EQ(parse_feedback_report(report("User-Agent: x/1")).error, "MissingFeedbackType");
  EXPECT_EQ(parse_feedback_report(report("Feedback-Type: complaint")).error, "UnknownFeedbackType(\"complaint\")");
}

TEST(Arf, FieldsOfTheMachineReadablePart) {
  // One report that packs in the odd forms: mixed case, a comment after the IP address, blank
  // values, repeated fields and a date one second before the epoch.
  ArfReport r = view(report(
      "Feedback-Type: Auth-Failure\r\nAuth-Failure: DMARC\r\nDelivery-Result: Reject\r\nSource-IP: 2001:DB8::7 "
      "(reverse.example)\r\nIncidents: 0\r\nReported-Domain:  A.Example.  \r\nReported-Domain: \r\nReported-Domain: "
      "b.example\r\nUser-Agent:   \r\nReporting-MTA: dns;  \r\nDKIM-Domain: d.example\r\nDKIM-Selector: s1\r\n"
      "Arrival-Date: Wed, 31 Dec 1969 23:59:59 +0000\r\nOriginal-Mail-From: one@x.example\r\n"
      "Original-Mail-From: Two@X.Example\r\n"));
  EXPECT_EQ(r.feedback_type, "auth-failure");
  EXPECT_EQ(r.auth_failure, "dmarc");
  EXPECT_EQ(r.delivery_result, "reject");
  EXPECT_EQ(r.source_ip, "2001:db8::7");
  // An incident count of 0 is raised to 1, so a report cannot vanish from the sums.
  EXPECT_EQ(r.incidents, 1u);
  // Values are trimmed and put in lower case, and the blank one is dropped. The trailing dot stays
  // in this list; subject_domain removes it, which is why it gives "a.example" below.
  EXPECT_EQ(r.reported_domains, (std::vector<std::string>{"a.example.", "b.example"}));
  EXPECT_EQ(r.user_agent, std::nullopt);
  // After the "dns;" prefix only blanks are left, which counts as no MTA and not as an empty name.
  EXPECT_EQ(r.reporting_mta, std::nullopt);
  EXPECT_EQ(r.dkim_domain, "d.example");
  EXPECT_EQ(r.dkim_selector, "s1");
  EXPECT_EQ(r.arrival_date, std::nullopt);
  EXPECT_EQ(r.envelope.original_mail_from, "two@x.example");  // the last one counts
  EXPECT_FALSE(r.has_embedded);
  EXPECT_EQ(r.subject_domain(), "a.example");

  EXPECT_EQ(view(report("Feedback-Type: abuse\r\nIncidents: 7")).incidents, 7u);
  EXPECT_EQ(view(report("Feedback-Type: abuse\r\nIncidents: lots")).incidents, 1u);
  // 4294967296 is 2^32, one more than 32 bits can hold. It falls back to 1 like other unusable
  // counts, with no wrap to 0.
  EXPECT_EQ(view(report("Feedback-Type: abuse\r\nIncidents: 4294967296")).incidents, 1u);
  EXPECT_EQ(view(report("Feedback-Type: abuse")).incidents, 1u);
  // An unknown Auth-Failure value becomes "unspecified", whereas an unknown Feedback-Type makes
  // the whole parse fail.
  EXPECT_EQ(view(report("Feedback-Type: not-spam\r\nAuth-Failure: nonsense")).auth_failure, "unspecified");
  // A value that is not UTF-8 is as if the field were not there.
  EXPECT_EQ(view(report("Feedback-Type: abuse\r\nUser-Agent: ok/1\r\nUser-Agent: bad\xff")).user_agent, "ok/1");
  // The outer message's date; none when it is before the epoch or missing.
  EXPECT_EQ(view(report("Feedback-Type: abuse")).message_date, 1712052000);
  EXPECT_EQ(view(report("Feedback-Type: abuse", "", "", "Date: Wed, 31 Dec 1969 00:00:00 +0000\r\n")).message_date,
            std::nullopt);
  EXPECT_EQ(view(report("Feedback-Type: abuse", "", "", "")).message_date, std::nullopt);
}

TEST(Arf, AddressOf) {
  // "@x.example" is 10 bytes long, so 310 letters bring the address to exactly 320, the longest
  // one accepted.
  const std::string local(320 - 10, 'a');
  const std::string at320 = local + "@x.example";
  ASSERT_EQ(at320.size(), 320u);
  struct Case {
    std::string text;
    std::optional<std::string> out;
  };
  // The limit applies to the address without its brackets: the bracketed one is 322 bytes long and
  // passes, while the bare one of 321 fails. Two addresses in a row are refused, not cut down to
  // the first. Some literals are split in two because a hex escape would otherwise swallow a
  // following "b" or "C" as another digit.
  const Case cases[] = {
      {"a@b.example", "a@b.example"},
      {"  \"Ann Example\" <Ann@B.Example>  ", "ann@b.example"},
      {"\"ann@b.example\"", "ann@b.example"},
      {"<>", std::nullopt},
      {"Name <>", std::nullopt},
      {"a@b@c.example", std::nullopt},
      {"a@b.example, c@d.example", std::nullopt},
      {"nobody", std::nullopt},
      {"a b@c.example", std::nullopt},
      {"a\tb@c.example", std::nullopt},
      {"a\xC2\xA0" "b@c.example", std::nullopt},  // no-break space is white space
      {"", std::nullopt},
      {"   ", std::nullopt},
      {at320, at320},
      {"b" + at320, std::nullopt},
      {"<" + at320 + ">", at320},
      {"\xC3\x85SA@B\xC3\x9C" "CHER.DE", "\xC3\x85sa@b\xC3\x9c" "cher.de"},  // only A to Z change
  };
  for (const Case& c : cases) EXPECT_EQ(address_of(c.text), c.out) << c.text;
}

TEST(Arf, EmbeddedHeader) {
  const std::string block =
      "Received: by mx.example\r\nfrom: \"A Very Long\r\n  Display Name\" \r\n\t<Sender@Acme.Example>\r\n"
      "Return-Path: <>\r\nFROM: second@x.example\r\n\r\nFrom: body@x.example\r\n";
  // The name matches in any case and the first of two From headers wins. Each fold, whatever its
  // white space, becomes a single space.
  EXPECT_EQ(embedded_header(block, "From"), "\"A Very Long Display Name\" <Sender@Acme.Example>");
  EXPECT_EQ(embedded_header(block, "return-path"), "<>");
  EXPECT_EQ(embedded_header(block, "Subject"), std::nullopt);
  // The blank line ends the header block, with bare line feeds as well as with CRLF.
  EXPECT_EQ(embedded_header("Subject: x\n\nFrom: after@blank.example\n", "From"), std::nullopt);
  // A line without a colon is skipped and does not end the search.
  EXPECT_EQ(embedded_header("no colon here\nFrom: a@b\n", "From"), "a@b");
  // Line 2,000 is read; the from on line 2,001 is not.
  std::string many;
  for (int i = 0; i < 1999; ++i) many += "X-Filler-" + std::to_string(i) + ": v\n";
  EXPECT_EQ(embedded_header(many + "From: a@b\n", "From"), "a@b");
  // The extra header makes 2,000 lines before the From, which pushes it just out of reach.
  EXPECT_EQ(embedded_header(many + "X-One-More: v\nFrom: a@b\n", "From"), std::nullopt);
  // Unfolding stops once the value is past 8,191 bytes: 8,190 takes " b",
  // 8,192 takes nothing more.
  std::string folded = "From: " + std::string(8190, 'a') + "\n b\n c\n d\n";
  auto v = embedded_header(folded, "From");
  ASSERT_TRUE(v);
  // Compared through EXPECT_TRUE so that a failure prints the length and not two texts of over
  // 8,000 bytes.
  EXPECT_TRUE(*v == std::string(8190, 'a') + " b") << v->size();
  // The window: the header after 262,144 bytes is not seen; a cut inside a
  // multi-byte character moves back to its start.
  std::string filler = "X-Fill: " + std::string(262'144 - 8 - 1 - 7, 'f') + "\n";
  std::string head = filler + "From: a@b";  // "From: a@b" starts at 262,137 and is cut at 262,144
  // The window ends 7 bytes after the From line begins, which leaves "From: a" and drops the "@b".
  EXPECT_EQ(embedded_header(head + "\n", "From"), "a");
  // The prefix of 6 bytes and 262,137 letters put the three-byte dash at offset 262,143, across
  // the end of the window, so all of it has to go.
  std::string mb = std::string("From: ") + std::string(262'144 - 6 - 1, 'x') + "\xE2\x80\x94" + "tail\n";
  auto cut = embedded_header(mb, "From");
  ASSERT_TRUE(cut);
  // The value is far longer than 8,191 bytes and still whole: that limit only stops the joining of
  // further folded lines and does not shorten a single long one.
  EXPECT_EQ(*cut, std::string(262'144 - 6 - 1, 'x'));
}

TEST(Arf, CandidatesAndTheSubjectDomain) {
  const std::string rfc822 = "From: \"Fwd\" <SENDER@Hosted.Example>\r\nReturn-Path: <bounce@hosted.example>\r\n"
                             "Subject: s\r\n\r\nbody";
  ArfReport r = view(report("Feedback-Type: abuse\r\nOriginal-Mail-From: <sender@hosted.example>", "message/rfc822", rfc822));
  auto c = r.candidates_with_source();
  // The From header differs from the original sender only in case, so it is dropped as a
  // duplicate; the bounce address is new and stays. The order is original sender, From header,
  // Return-Path.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], (Candidate{"sender@hosted.example", kOriginalMailFrom}));
  EXPECT_EQ(c[1], (Candidate{"bounce@hosted.example", kReturnPath}));
  EXPECT_EQ(r.subject_domain(), "hosted.example");

  // Only the header block, as text/rfc822-headers.
  ArfReport h = view(report("Feedback-Type: fraud", "text/rfc822-headers",
                            "From: a@one.example\r\nReturn-Path: <A@ONE.example>\r\n"));
  EXPECT_TRUE(h.has_embedded);
  ASSERT_EQ(h.candidates_with_source().size(), 1u);
  // The second member is a C string, so EXPECT_EQ compares addresses here: the candidate has to
  // carry the constant itself and not a copy of its text.
  EXPECT_EQ(h.candidates_with_source()[0].second, kHeaderFrom);
  EXPECT_EQ(h.subject_domain(), "one.example");

  // Reported domains: dots and case; a first one of dots only falls back to
  // the first candidate even with a second reported domain.
  EXPECT_EQ(view(report("Feedback-Type: abuse\r\nReported-Domain: ..Mixed.Case.Example..")).subject_domain(),
            "mixed.case.example");
  EXPECT_EQ(view(report("Feedback-Type: abuse\r\nReported-Domain: ...\r\nReported-Domain: second.example\r\n"
                        "Original-Mail-From: x@cand.example"))
                .subject_domain(),
            "cand.example");
  // Nothing to go by.
  ArfReport none = view(report("Feedback-Type: virus"));
  // With neither a reported domain nor a candidate, the summary still has to be complete, so it
  // puts placeholders for the reporter, the domain and the sender.
  EXPECT_EQ(none.subject_domain(), std::nullopt);
  EXPECT_EQ(none.summary(), "virus complaint from unknown reporter about ? (sender unattributable, 1 incident(s))");
  // A domain with a control byte, a blank or an empty label files nothing,
  // and the sender's domain does not stand in for it.
  for (const std::string& bad : std::vector<std::string>{"evil\x01.example", std::string("nul\0.example", 12),
                                                         "two words.example", "a..b.example"})
    EXPECT_EQ(view(report("Feedback-Type: abuse\r\nReported-Domain: " + bad + "\r\nOriginal-Mail-From: x@cand.example"))
                  .subject_domain(),
              std::nullopt)
        << bad;
  // Length is the store's to cut: a long label or a long name is kept whole.
  const std::string long_label = std::string(64, 'l') + ".example";
  // Five labels of 60 bytes, four dots and ".example" make 312 bytes, over the 253 that
  // is_domain_name allows; the label above has 64 where 63 is its limit.
  const std::string long_name = std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + "." +
                                std::string(60, 'd') + "." + std::string(60, 'e') + ".example";
  EXPECT_EQ(view(report("Feedback-Type: abuse\r\nReported-Domain: " + long_label + "\r\nOriginal-Mail-From: x@c.example"))
                .subject_domain(),
            long_label);
  EXPECT_EQ(view(report("Feedback-Type: abuse\r\nReported-Domain: " + long_name)).subject_domain(), long_name);
  // The same leniency holds for a domain taken from a sender address.
  EXPECT_EQ(view(report("Feedback-Type: abuse\r\nOriginal-Mail-From: a@" + std::string(70, 'l') + ".example"))
                .subject_domain(),
            std::string(70, 'l') + ".example");
}

TEST(Arf, HostileMimeEndsQuicklyAndNeverThrows) {
  std::string head, tail;
  // Builds 5,000 multiparts nested in each other, each with its own boundary; the loop after it
  // closes them from the innermost outwards.
  for (int i = 0; i < 5000; ++i) head += "Content-Type: multipart/mixed; boundary=\"n" + std::to_string(i) + "\"\r\n\r\n--n" + std::to_string(i) + "\r\n";
  for (int i = 4999; i >= 0; --i) tail += "\r\n--n" + std::to_string(i) + "--\r\n";
  std::string fields = "Feedback-Type: abuse\r\n";
  for (int i = 0; i < 100'000; ++i) fields += "Reported-Domain: d" + std::to_string(i) + ".example\r\n";
  // Four kinds of strain: deep nesting, a second part of 50 MiB, 100,000 repeated fields, and an
  // embedded message declared as base64 that does not decode.
  const std::string cases[] = {
      "From: a@b\r\nMIME-Version: 1.0\r\n" + head + "Content-Type: message/feedback-report\r\n\r\nFeedback-Type: abuse\r\n" + tail,
      report("Feedback-Type: abuse", "application/octet-stream", std::string(50u << 20, 'z')),
      report(fields),
      report("Feedback-Type: abuse", "message/rfc822\r\nContent-Transfer-Encoding: base64", "!!!! not base64 ====\r\n@@@"),
  };
  for (const std::string& c : cases) {
    auto t0 = Clock::now();
    // Either outcome is accepted, a view or an error. An exception would end the test as a
    // failure, and summary() is called because it has to cope with such a view too.
    auto p = parse_feedback_report(c);
    EXPECT_LT(seconds_since(t0), 10.0);
    if (p) (void)p.view->summary();
  }
  // Even with 100,000 reported domains the first one decides.
  EXPECT_EQ(view(report(fields)).subject_domain(), "d0.example");
}

}  // namespace
