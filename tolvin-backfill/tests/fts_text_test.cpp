// The searchable text of stored messages: header values, then the body window.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tolvin/backfill/fts_text.hpp"
#include "tolvin/core/text.hpp"

namespace {

using tolvin::backfill::fts_text::kBodyWindow;
using tolvin::backfill::fts_text::searchable_text;

// Three bytes long, so replacing a single bad byte makes the text grow by two.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Case {
  const char* name;
  std::string message;
  std::string expected;
};

std::string show(const std::string& s) { return tolvin::core::quoted(s); }

void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = searchable_text(c.message);
    // Both sides are printed in the same quoted form, and SCOPED_TRACE names the row, since the
    // table shares this one check.
    EXPECT_EQ(show(got), show(c.expected));
  }
}

// Each value taken is trimmed and followed by one space, and the body is then added as it is. That
// is why a message without a body ends in a space, as in "one two three ".
TEST(SearchableText, HeaderFieldsAndBody) {
  // A line is split at its first colon, so "Subject: Re: Fwd: hi" keeps the later ones. Names are
  // trimmed and must match in full: To-Do and X-To aren't To. An empty value still adds its space,
  // which gives " body". Date and Bcc are among the fields left out.
  run_table({
      {"to, subject and date then the body",
       "To: ann@example.com\r\nSubject: Lunch plans\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nhello",
       "ann@example.com Lunch plans hello"},
      {"every taken field, in order of appearance",
       "From: f@x\r\nSender: s@x\r\nReply-To: r@x\r\nTo: t@x\r\nCc: c@x\r\nSubject: sub\r\n\r\nb",
       "f@x s@x r@x t@x c@x sub b"},
      {"names match whatever their ASCII case",
       "SUBJECT: one\r\nreply-TO: two\r\nfRoM: three\r\n\r\n", "one two three "},
      {"white space before the colon", "Subject   : spaced\r\nTo\t: tabbed\r\n\r\n", "spaced tabbed "},
      {"fields that are not taken",
       "Bcc: b@x\r\nDelivered-To: d@x\r\nResent-To: r@x\r\nX-To: x@x\r\nTo-Do: no\r\nMessage-ID: <m@x>\r\n\r\nbody",
       "body"},
      {"repeated fields are all taken", "To: a@x\r\nCc: b@x\r\nTo: c@x\r\n\r\n", "a@x b@x c@x "},
      {"a value keeps its own colons", "Subject: Re: Fwd: hi: there\r\n\r\n", "Re: Fwd: hi: there "},
      {"an empty value appends a lone space", "Subject:\r\n\r\nbody", " body"},
      {"a value of white space only", "To:  \t \r\nCc: c@x\r\n\r\n", " c@x "},
      {"Unicode white space is trimmed", "Subject:\xC2\xA0 hi \xE3\x80\x80\r\n\r\n", "hi "},
      {"an empty name is skipped", ": orphan\r\n  : blank\r\nSubject: kept\r\n\r\n", "kept "},
      {"lines without a colon are skipped", "garbage line\r\nSubject: s\r\n\r\nb", "s b"},
      {"an encoded word is passed on undecoded", "Subject: =?UTF-8?B?SGVsbG8gd29ybGQ=?=\r\n\r\n",
       "=?UTF-8?B?SGVsbG8gd29ybGQ=?= "},
      {"no field matches: the body alone", "Date: today\r\nX-Mailer: m\r\n\r\njust the body", "just the body"},
      {"the empty message", "", ""},
      {"only a separator", "\r\n\r\n", ""},
      {"a header that ends at the message end", "Subject: x\r\n\r\n", "x "},
      {"a message that starts with LF LF", "\n\nbody", "body"},
  });
}

// Unfolding replaces CR LF and one white space character by a single space, so an indent of two
// leaves two spaces between the words.
TEST(SearchableText, FoldingAndLines) {
  // A fold with a bare LF isn't joined. Its continuation is parsed as a line: "\tsecond" has no
  // colon and is dropped, while " to: b@x" counts as a To field of its own.
  run_table({
      {"CR LF TAB becomes one space", "Subject: first\r\n\tsecond\r\n\r\nb", "first second b"},
      {"CR LF SPACE becomes one space, the rest of the indent stays", "Subject: first\r\n  second\r\n\r\nb",
       "first  second b"},
      {"several folds in one value", "To: a@x,\r\n\tb@x,\r\n c@x\r\n\r\n", "a@x, b@x, c@x "},
      {"a bare LF fold loses its continuation", "Subject: first\n\tsecond\nTo: t@x\n\nb", "first t@x b"},
      {"a bare LF continuation is parsed as a line of its own", "Subject: a\n to: b@x\n\nbody", "a b@x body"},
      {"one CR before the LF is removed, trimming takes the rest", "Subject: s\r\r\nTo: t\r\n\r\n", "s t "},
      {"a last line without LF counts", "To: a@x\nSubject: last", "a@x last "},
      {"no blank line: header values only", "To: a@x\r\nSubject: s\r\nX: y", "a@x s "},
  });
}

// CR LF CR LF is looked for in the whole message first, and LF LF counts only when there is none.
// In "Subject: s\n\nTo: t@x\r\n\r\nbody" the header therefore reaches past the first blank line
// and To is taken as well.
TEST(SearchableText, HeaderEnd) {
  // In the last row the header of the LF-only message runs on to the blank line inside the first
  // part. The boundary line has no colon and Content-Type isn't a field that is taken, so of that
  // stretch nothing reaches the text.
  run_table({
      {"LF-only message", "Subject: s\n\nHello world", "s Hello world"},
      {"the same body after CR LF CR LF", "Subject: s\r\n\r\nHello world", "s Hello world"},
      {"CR LF CR LF anywhere wins over an earlier LF LF", "Subject: s\n\nTo: t@x\r\n\r\nbody", "s t@x body"},
      {"the body starts right after the separator", "Subject: s\r\n\r\n\r\nsecond", "s \r\nsecond"},
      {"LF LF inside a CR LF header is part of the header", "Subject: s\r\nX: y\n\nTo: t@x\r\n\r\nz", "s t@x z"},
      {"a CR LF part header block after an LF-only top-level header",
       "Subject: s\nContent-Type: multipart/mixed; boundary=b\n\n--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b--",
       "s hi\r\n--b--"},
  });
}

TEST(SearchableText, BodyWindow) {
  std::string head = "Subject: big\r\n\r\n";
  std::string body(70000, 'x');
  // A different letter at each hundredth byte makes a window that starts a few bytes off show up,
  // which a run of equal letters would hide.
  for (size_t i = 0; i < body.size(); i += 100) body[i] = 'y';
  // The window is counted in body bytes alone; "big " from the header comes on top of it.
  EXPECT_EQ(searchable_text(head + body), "big " + body.substr(0, kBodyWindow));

  // A character cut by the window becomes one U+FFFD.
  std::string cut = std::string(kBodyWindow - 1, 'a') + "\xE6\x97\xA5" + "tail";
  // The window ends after the first of the three bytes. The output is longer than the window here,
  // because the one byte left over becomes three.
  EXPECT_EQ(searchable_text(head + cut), "big " + std::string(kBodyWindow - 1, 'a') + R);
  std::string cut2 = std::string(kBodyWindow - 2, 'a') + "\xE6\x97\xA5";
  // Two of the three bytes fit this time. Together they are one incomplete character and give one
  // U+FFFD, not two.
  EXPECT_EQ(searchable_text(head + cut2), "big " + std::string(kBodyWindow - 2, 'a') + R);
  std::string whole = std::string(kBodyWindow - 3, 'a') + "\xE6\x97\xA5" + "tail";
  // The character ends exactly at the edge and is kept whole; the tail is outside.
  EXPECT_EQ(searchable_text(head + whole), "big " + std::string(kBodyWindow - 3, 'a') + "\xE6\x97\xA5");

  // The header is not bounded.
  std::string long_head;
  // These lines add up to 288890 bytes, and a Subject that comes after them must still be found.
  for (int i = 0; i < 20000; ++i) long_head += "X-Junk: " + std::to_string(i) + "\r\n";
  EXPECT_EQ(searchable_text(long_head + "Subject: at the end\r\n\r\nb"), "at the end b");
}

// One U+FFFD stands for each piece that can't be part of a character. A cut-off E6 97 is one
// piece, the overlong C0 AF two, and the surrogate ED A0 80 three. In the Shift_JIS row the last
// byte, 7B, is plain ASCII and stays as "{".
TEST(SearchableText, InvalidUtf8BecomesReplacement) {
  // Some literals are split, as in "a\x80" "b", because a hex escape would otherwise take the
  // following letter as another digit.
  run_table({
      {"ISO-8859-1 header and body", "Subject: caf\xE9\r\n\r\nna\xEFve se\xF1or",
       "caf" + R + " na" + R + "ve se" + R + "or"},
      {"windows-1252 quotes", "Subject: \x93quoted\x94\r\n\r\n\x96 dash", R + "quoted" + R + " " + R + " dash"},
      {"Shift_JIS bytes", std::string("Subject: s\r\n\r\n") + "\x93\xFA\x96\x7B", "s " + R + R + R + "{"},
      {"a lone continuation byte and a truncated sequence", "To: a\x80" "b\r\n\r\n\xE6\x97", "a" + R + "b " + R},
      {"an overlong encoding", "Subject: \xC0\xAF\r\n\r\n", R + R + " "},
      {"a surrogate encoded in UTF-8", "Subject: \xED\xA0\x80x\r\n\r\n", R + R + R + "x "},
      {"valid UTF-8 passes unchanged", "Subject: \xE6\x97\xA5\xE6\x9C\xAC Stra\xC3\x9F" "e\r\n\r\n\xED\x95\x9C",
       "\xE6\x97\xA5\xE6\x9C\xAC Stra\xC3\x9F" "e \xED\x95\x9C"},
      {"ISO-2022-JP is 7-bit and passes as it stands", "Subject: \x1B$BF|K\\\x1B(B\r\n\r\n\x1B$B8l\x1B(B",
       "\x1B$BF|K\\\x1B(B \x1B$B8l\x1B(B"},
  });
}

// MIME structure is not parsed: boundaries, part headers, transfer encodings
// and markup all reach the analysis as stored.
TEST(SearchableText, MimeIsTakenAsItStands) {
  // Pure ASCII, so it also serves as its own expected text below.
  const std::string alternative_body =
      "This is a multi-part message in MIME format.\r\n"
      "--=_alt_42\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n"
      "\r\n"
      "Caf=C3=A9 at noon, a very long line that the encoder broke with a soft=\r\n"
      " line break; 1+1=3D2\r\n"
      "--=_alt_42\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "\r\n"
      "<html><body><p style=\"color:red\">Caf&eacute; at <b>noon</b></p></body></html>\r\n"
      "--=_alt_42--\r\n";
  // The Subject line in the first part comes after the end of the message header, so it must stay
  // in the body text and not be taken as a field.
  const std::string mixed_body =
      "--mixed\r\n"
      "Content-Type: text/plain; charset=iso-8859-1\r\n"
      "Content-Transfer-Encoding: 8bit\r\n"
      "Subject: not a header of the message\r\n"
      "\r\n"
      "Gr\xFC\xDF" "e\r\n"
      "--mixed\r\n"
      "Content-Type: application/pdf; name=\"a.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "SGVsbG8gd29ybGQ=\r\n"
      "--mixed--\r\n";
  // The same as mixed_body but for the two Latin-1 bytes FC and DF, each replaced by a U+FFFD.
  const std::string mixed_text =
      "--mixed\r\n"
      "Content-Type: text/plain; charset=iso-8859-1\r\n"
      "Content-Transfer-Encoding: 8bit\r\n"
      "Subject: not a header of the message\r\n"
      "\r\n"
      "Gr" + R + R + "e\r\n"
      "--mixed\r\n"
      "Content-Type: application/pdf; name=\"a.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "SGVsbG8gd29ybGQ=\r\n"
      "--mixed--\r\n";
  // From, To and Subject give the text in front of the body; the other two fields are left out.
  const std::string top_alt =
      "From: Ann <ann@example.com>\r\n"
      "To: bob@example.com\r\n"
      "Subject: Plans\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=\"=_alt_42\"\r\n"
      "\r\n";
  // The folded Content-Type is joined into one line that isn't taken, so its boundary parameter
  // must not show up in the text.
  const std::string top_mixed =
      "Subject: Report\r\n"
      "Content-Type: multipart/mixed;\r\n"
      "\tboundary=\"mixed\"\r\n"
      "\r\n";
  run_table({
      {"multipart/alternative with quoted-printable and HTML", top_alt + alternative_body,
       "Ann <ann@example.com> bob@example.com Plans " + alternative_body},
      {"multipart/mixed with an 8-bit Latin-1 part and base64", top_mixed + mixed_body, "Report " + mixed_text},
      {"a single base64 body stays encoded",
       "Subject: b64\r\nContent-Transfer-Encoding: base64\r\n\r\nSGVsbG8gd29ybGQ=\r\n",
       "b64 SGVsbG8gd29ybGQ=\r\n"},
      {"broken base64 is text like any other",
       "Subject: bad\r\nContent-Transfer-Encoding: base64\r\n\r\n!!!*** not base64 ===\r\n",
       "bad !!!*** not base64 ===\r\n"},
      {"a boundary that never ends",
       "Subject: open\r\nContent-Type: multipart/mixed; boundary=zz\r\n\r\n--zz\r\nContent-Type: text/plain\r\n\r\nno end",
       "open --zz\r\nContent-Type: text/plain\r\n\r\nno end"},
      {"a multipart type without a boundary parameter",
       "Subject: nob\r\nContent-Type: multipart/mixed\r\n\r\n--\r\n--\r\n", "nob --\r\n--\r\n"},
  });
  // The decoded forms never appear: nothing was decoded.
  std::string alt = searchable_text(top_alt + alternative_body);
  // The word may appear in its quoted-printable form, as stored, but not with the two UTF-8 bytes
  // that decoding would give.
  EXPECT_EQ(alt.find("Caf\xC3\xA9"), std::string::npos);
  EXPECT_NE(alt.find("Caf=C3=A9"), std::string::npos);
  EXPECT_NE(alt.find("<b>noon</b>"), std::string::npos);
  std::string mixed = searchable_text(top_mixed + mixed_body);
  EXPECT_EQ(mixed.find("Hello world"), std::string::npos);
  // The space at the end matters. A value taken as a field is followed by a space, while in the
  // body this line is followed by CR LF, so the search would hit only the first.
  EXPECT_EQ(mixed.find("not a header of the message "), std::string::npos);
}

// Arbitrary bytes: never throws, and the result is always valid UTF-8 no
// longer than what the header and the window can give.
TEST(SearchableText, ArbitraryBytesNeverBreakIt) {
  std::mt19937 gen(20240917);
  // Line ends, colons, field names and cut-off characters, which purely random bytes would seldom
  // put together. About a third of the pieces are still single random bytes.
  const std::string fragments[] = {"\r\n", "\n", "\r", ":", " ", "\t", "To", "subject", "--b", "=?", "\x80",
                                "\xE6\x97", "\xFF", "\r\n\r\n", "\n\n", "Content-Type: multipart/mixed", "="};
  for (int round = 0; round < 2000; ++round) {
    std::string msg;
    size_t n = gen() % 200;
    for (size_t i = 0; i < n; ++i) {
      if (gen() % 3 == 0) msg += static_cast<char>(gen() & 0xFF);
      else msg += fragments[gen() % std::size(fragments)];
    }
    std::string got;
    // Stops at the first message that throws and prints it, as the checks below would have no
    // result to look at.
    ASSERT_NO_THROW(got = searchable_text(msg)) << show(msg);
    EXPECT_TRUE(tolvin::core::valid_utf8(got)) << show(msg);
    // Every input byte turns into at most one U+FFFD (3 bytes) plus a space per line.
    EXPECT_LE(got.size(), msg.size() * 4) << show(msg);
  }
}

// The body window decodes exactly as the shared decoder does, whatever mix of
// ASCII and other bytes it holds.
TEST(SearchableText, BodyDecodesLikeTheSharedDecoder) {
  std::mt19937 gen(5150);
  // Whole characters of one to four bytes, cut-off ones, an overlong form, a surrogate and a value
  // above U+10FFFF. Neighbours can also join: C3 followed by 80 makes a valid character.
  const std::string fragments[] = {"a", "b ", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\x80", "\xC3", "\xE6\x97",
                                "\xF0\x9F", "\xED\xA0\x80", "\xC0\xAF", "\xFF", "\xF4\x90\x80\x80", "\r\n"};
  for (int round = 0; round < 3000; ++round) {
    std::string body;
    size_t n = gen() % 300;
    for (size_t i = 0; i < n; ++i) body += fragments[gen() % std::size(fragments)];
    // The leading blank line ends an empty header at once, so the result is the body alone, even
    // when the body has blank lines of its own. A body here has at most 299 pieces of up to 4
    // bytes, 1196 bytes in all.
    EXPECT_EQ(show(searchable_text("\r\n\r\n" + body)), show(tolvin::core::utf8_lossy(body))) << show(body);
  }
  // The short bodies above don't reach the window, so one of at least twice its size is built for
  // that.
  std::string big;
  while (big.size() < 2 * kBodyWindow) big += fragments[gen() % std::size(fragments)];
  // The window is cut from the stored bytes before decoding. Cutting the decoded text would give a
  // different end, since replacements change the length.
  EXPECT_EQ(searchable_text("\r\n\r\n" + big), tolvin::core::utf8_lossy(big.substr(0, kBodyWindow)));
}

}  // namespace
