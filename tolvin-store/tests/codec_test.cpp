// The value encodings of the message path and the flag and token validators.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/codec.hpp"
#include "tolvin/store/error.hpp"

namespace tolvin::store {
namespace {

using namespace std::string_literals;
using testing::h32;
using testing::hx;
using testing::kH32Hex;
using testing::thrown_kind;

// ---------------------------------------------------------------- message record

TEST(MessageMeta, EncodesShaSizeAndDate) {
  // The record is the 32 hash bytes, the size as 8 big-endian bytes and, when there is a date, 8
  // more bytes for it. A missing date is shown by length alone: 40 bytes without one, 48 with one.
  struct Case {
    const char* name;
    uint64_t size;
    std::optional<int64_t> date;
    std::string want;
  };
  // Dates are stored as big-endian two's complement, so -1 becomes eight ff bytes and the smallest
  // value 80 followed by seven 00 bytes. The size is unsigned and may use all 64 bits.
  const std::vector<Case> cases = {
      {"with date", 0x0102030405060708, 0x1112131415161718,
       hx(kH32Hex) + hx("0102030405060708 1112131415161718")},
      {"without date", 5, std::nullopt, hx(kH32Hex) + hx("0000000000000005")},
      {"date -1", 0, -1, hx(kH32Hex) + hx("0000000000000000 ffffffffffffffff")},
      {"date min", std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::min(),
       hx(kH32Hex) + hx("ffffffffffffffff 8000000000000000")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directions are checked against the same literal bytes, so an encoder and decoder that
    // were wrong in the same way would still fail.
    EXPECT_BYTES(encode_message_meta(h32(), c.size, c.date), c.want);
    EXPECT_EQ(decode_message_meta(c.want), (MessageRecord{h32(), c.size, c.date}));
  }
}

TEST(MessageMeta, DecodesByLength) {
  // A complete record of 48 bytes with size 9 and date -2, from which the cases below take
  // prefixes.
  const std::string full = hx(kH32Hex) + hx("0000000000000009 fffffffffffffffe");
  struct Case {
    size_t length;
    std::optional<MessageRecord> want;
  };
  // Below 40 bytes there is no record. From 40 to 47 the size is readable and a partial date is
  // ignored, so 47 bytes still decode as a record without a date.
  const std::vector<Case> cases = {
      {0, std::nullopt},
      {32, std::nullopt},
      {39, std::nullopt},
      {40, MessageRecord{h32(), 9, std::nullopt}},
      {41, MessageRecord{h32(), 9, std::nullopt}},
      {47, MessageRecord{h32(), 9, std::nullopt}},
      {48, MessageRecord{h32(), 9, -2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(decode_message_meta(full.substr(0, c.length)), c.want);
  }
  // Bytes behind the 48th are ignored: these 59 bytes give the same record as the first 48.
  EXPECT_EQ(decode_message_meta(full + "extra bytes"), (MessageRecord{h32(), 9, -2}));
}

// ---------------------------------------------------------------- change log

TEST(EmailChange, EncodesKindMailboxAndUid) {
  // One kind byte, the mailbox name in UTF-8, a 00 byte and the uid as 8 big-endian bytes. An
  // empty mailbox leaves the 00 directly after the kind, which makes 10 bytes the shortest entry.
  EXPECT_BYTES(encode_email_change(1, "INBOX", 7), hx("01 49 4e 42 4f 58 00 0000000000000007"));
  EXPECT_BYTES(encode_email_change(2, "", 0), hx("02 00 0000000000000000"));
  EXPECT_BYTES(encode_email_change(3, "受信", ~uint64_t{0}), hx("03 e58f97 e4bfa1 00 ffffffffffffffff"));
}

TEST(EmailChange, DecodesOnlyWellFormedEntries) {
  struct Case {
    const char* name;
    std::string value;
    std::optional<ChangeValue> want;
  };
  // The value is split from its end: the last 8 bytes are the uid, the byte before them must be
  // 00, and what lies between it and the kind is the mailbox. In "01 61 00 62 00" plus the uid,
  // the first 00 therefore stays part of the name. The kind is passed through unchecked, but the
  // mailbox must be UTF-8.
  const std::vector<Case> cases = {
      {"kind 1 INBOX 7", hx("01 49 4e 42 4f 58 00 0000000000000007"), ChangeValue{1, "INBOX", 7}},
      {"kind not checked", hx("ff 41 00 0000000000000002"), ChangeValue{0xFF, "A", 2}},
      {"empty mailbox", hx("02 00 0000000000000001"), ChangeValue{2, "", 1}},
      {"00 inside the mailbox", hx("01 61 00 62 00 0000000000000001"), ChangeValue{1, "a\0b"s, 1}},
      {"non-ascii", hx("03 e58f97 e4bfa1 00 0000000000000001"), ChangeValue{3, "受信", 1}},
      {"9 bytes", hx("01 0000000000000001"), std::nullopt},
      {"empty", "", std::nullopt},
      {"no 00 before the uid", hx("01 49 4e 0000000000000007"), std::nullopt},
      {"mailbox not utf-8", hx("01 ff 00 0000000000000001"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_email_change(c.value), c.want);
  }
}

// ---------------------------------------------------------------- append token target

TEST(AppendTokenValue, EncodesMailboxAndUid) {
  // The s suffix keeps the NUL in the literal; a plain C string would stop before it and lose the
  // separator.
  EXPECT_BYTES(encode_append_token_value("INBOX", 7), "INBOX\0"s + hx("0000000000000007"));
  EXPECT_BYTES(encode_append_token_value("", 1), hx("00 0000000000000001"));
}

TEST(AppendTokenValue, DecodesOnlyWellFormedTargets) {
  struct Case {
    const char* name;
    std::string value;
    std::optional<TokenTarget> want;
  };
  // Same split from the end, without a kind byte, so 9 bytes is the minimum. The uid may hold 00
  // bytes itself: a search for the last 00 would land inside 0x10000000000, and in the case
  // without a separator a search for the first 00 would find the uid's own leading zeros.
  const std::vector<Case> cases = {
      {"ordinary", "INBOX\0"s + hx("0000000000000007"), TokenTarget{"INBOX", 7}},
      {"exactly 9 bytes", hx("00 0000000000000003"), TokenTarget{"", 3}},
      {"uid holding 00 bytes", "A\0"s + hx("0000010000000000"), TokenTarget{"A", 0x10000000000}},
      {"8 bytes", hx("0000000000000003"), std::nullopt},
      {"no 00 before the uid", "INBOX"s + hx("0000000000000007"), std::nullopt},
      {"name not utf-8", hx("c3 00 0000000000000007"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_append_token_value(c.value), c.want);
  }
}

// ---------------------------------------------------------------- audit record

TEST(Audit, EncodesStateAndTime) {
  // A state byte followed by the time as 8 big-endian bytes. The state numbers are part of the
  // stored form, so renumbering AuditState would change the meaning of existing rows.
  EXPECT_BYTES(encode_audit(AuditState::Delivered, 0x0102030405060708), hx("01 0102030405060708"));
  EXPECT_BYTES(encode_audit(AuditState::Queued, 0), hx("00 0000000000000000"));
  EXPECT_BYTES(encode_audit(AuditState::Accepted, ~uint64_t{0}), hx("03 ffffffffffffffff"));
}

TEST(Audit, DecodesExactlyNineBytesOfAKnownState) {
  struct Case {
    const char* name;
    std::string value;
    std::optional<AuditRecord> want;
  };
  // The length must be exactly 9, unlike the message record, which tolerates extra bytes. States 0
  // to 3 are known and 4 is the first one refused.
  const std::vector<Case> cases = {
      {"queued", hx("00 0000000000000005"), AuditRecord{AuditState::Queued, 5}},
      {"delivered", hx("01 0000000000000005"), AuditRecord{AuditState::Delivered, 5}},
      {"bounced", hx("02 0000000000000005"), AuditRecord{AuditState::Bounced, 5}},
      {"accepted", hx("03 ffffffffffffffff"), AuditRecord{AuditState::Accepted, ~uint64_t{0}}},
      {"state 4", hx("04 0000000000000005"), std::nullopt},
      {"state ff", hx("ff 0000000000000005"), std::nullopt},
      {"10 bytes", hx("01 0000000000000005 00"), std::nullopt},
      {"8 bytes", hx("01 00000000000005"), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_audit(c.value), c.want);
  }
}

// ---------------------------------------------------------------- validators

std::string flags_error(const std::vector<std::string>& flags) {
  std::string text;
  // A wrong kind is recorded as a failure without leaving the helper, so the caller still compares
  // the text.
  EXPECT_EQ(thrown_kind([&] { validate_flags(flags); }, &text), StoreError::Kind::Invalid);
  return text;
}

TEST(ValidateFlags, AcceptsPrintableNames) {
  // Covers both upper limits at once with 64 names of 64 bytes each, and the lower end with an
  // empty list.
  const std::vector<std::vector<std::string>> accepted = {
      {},
      {"\\Seen", "\\Flagged", "$Junk"},
      {"Ärger", "日本", "x\u200By"},  // letters, and a zero-width space is not white space
      std::vector<std::string>(64, std::string(64, 'f')),
      {std::string(64, 'f')},
  };
  for (const auto& flags : accepted) {
    SCOPED_TRACE(flags.size());
    EXPECT_NO_THROW(validate_flags(flags));
  }
}

TEST(ValidateFlags, RefusesWithTheFirstFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"65 names", std::vector<std::string>(65, "a"), "invalid argument: too many flags: 65 (max 64)"},
      {"count before names", std::vector<std::string>(65, ""), "invalid argument: too many flags: 65 (max 64)"},
      {"empty name", {""}, "invalid argument: bad flag: \"\""},
      {"65-byte name", {std::string(65, 'f')}, "invalid argument: bad flag: \"" + std::string(65, 'f') + "\""},
      {"blank", {"a b"}, "invalid argument: bad flag: \"a b\""},
      {"first failure wins", {"ok", "a b", "\t"}, "invalid argument: bad flag: \"a b\""},
      {"tab", {"\tx"}, "invalid argument: bad flag: \"\\tx\""},
      {"quote and blank", {"a\" b"}, "invalid argument: bad flag: \"a\\\" b\""},
      {"delete", {"x\x7f"}, "invalid argument: bad flag: \"x\\u{7f}\""},
      {"nul", {"x\0"s}, "invalid argument: bad flag: \"x\\0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(flags_error(c.flags), c.text);
  }
}

// Names from a source server become flags the service lists in IMAP and
// JMAP: each must be an atom (a system flag a backslash and an atom).
TEST(ValidateFlags, RefusesWhatIsNoAtom) {
  // The backslash is allowed only once, at the front, and something must follow it: a lone one,
  // two in a row and "a\b" are all refused.
  for (const std::string bad : {"(\\Seen", "a\"b", "x)", "{5}", "\\\\", "a%*", "]", "\\", "a\\b", "%", "*", "\\Se]en",
                                "\\(x"}) {
    SCOPED_TRACE(bad);
    // The valid flag in front shows that the error names the offending entry and not simply the
    // first of the list.
    EXPECT_EQ(flags_error({"\\Seen", bad}), "invalid argument: bad flag: " + tolvin::core::quoted(bad));
  }
  // The opening bracket is accepted although the closing one is refused above.
  EXPECT_NO_THROW(validate_flags({"\\Answered", "\\Draft", "$MDNSent", "[x", "a.b-c_d+e", "~", "x[1", "NonJunk"}));
}

TEST(ValidateFlags, RefusesEveryWhiteSpaceAndControlCharacter) {
  const std::vector<std::string> bad = {
      "\x0b", "\x0c", "\r", "\n", "\x01", "\x1f",
      "\xC2\x80",      // U+0080
      "\xC2\x85",      // U+0085
      "\xC2\x9F",      // U+009F
      "\xC2\xA0",      // U+00A0 no-break space
      "\xE1\x9A\x80",  // U+1680
      "\xE2\x80\x80",  // U+2000
      "\xE2\x80\x8A",  // U+200A
      "\xE2\x80\xA8",  // U+2028
      "\xE2\x80\xA9",  // U+2029
      "\xE2\x80\xAF",  // U+202F
      "\xE2\x81\x9F",  // U+205F
      "\xE3\x80\x80",  // U+3000
      "\xFF",          // not UTF-8
  };
  for (const std::string& ch : bad) {
    SCOPED_TRACE(testing::show(ch));
    // The character sits in the middle of a name, so a check that looked only at the ends, or
    // trimmed them, would let it through.
    EXPECT_EQ(thrown_kind([&] { validate_flags({"no" + ch + "pe"}); }), StoreError::Kind::Invalid);
  }
}

TEST(ValidateToken, AcceptsPrintableAsciiOf1To200Bytes) {
  std::string all;
  // The 94 characters from ! to ~, the full allowed set; together they also stay within the
  // 200-byte limit.
  for (int c = 0x21; c <= 0x7E; ++c) all += static_cast<char>(c);
  for (const std::string& token : {"!"s, std::string(200, '~'), all}) {
    SCOPED_TRACE(token.size());
    EXPECT_NO_THROW(validate_token(token));
  }
}

TEST(ValidateToken, RefusesLengthFirstThenBytes) {
  struct Case {
    const char* name;
    std::string token;
    std::string text;
  };
  // Length is judged before content: 201 blanks break both rules and report the length. The token
  // with a NUL needs the s suffix, since without it the string would be just "a", which is valid.
  const std::vector<Case> cases = {
      {"empty", "", "invalid argument: append token length 0 (allowed 1..=200)"},
      {"201 bytes", std::string(201, '~'), "invalid argument: append token length 201 (allowed 1..=200)"},
      {"201 blanks", std::string(201, ' '), "invalid argument: append token length 201 (allowed 1..=200)"},
      {"blank", "a b", "invalid argument: append token must be printable ASCII without spaces"},
      {"non-ascii", "caf\xC3\xA9", "invalid argument: append token must be printable ASCII without spaces"},
      {"delete", "a\x7f", "invalid argument: append token must be printable ASCII without spaces"},
      {"nul", "a\0"s, "invalid argument: append token must be printable ASCII without spaces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    EXPECT_EQ(thrown_kind([&] { validate_token(c.token); }, &text), StoreError::Kind::Invalid);
    EXPECT_EQ(text, c.text);
  }
}

}  // namespace
}  // namespace tolvin::store
