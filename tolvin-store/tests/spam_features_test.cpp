// The classifier mode, token features of a message and count pairs.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>

#include "test_util.hpp"
#include "tolvin/store/spam.hpp"
#include "runs.hpp"

// Listings, scans and retried commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Marks.*");
// Off the cluster: key layouts, tokenizers and blob stores open no database.
TOLVIN_NOT_ON_CLUSTER("*/Features.*");

namespace tolvin::store {
namespace {

using testing::hx;
using Set = std::set<std::string>;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// "<prefix>000" .. for [from, to).
std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%03d", i);
    out.push_back(prefix + buf);
  }
  return out;
}
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}
Set with_prefix(const std::string& prefix, const std::vector<std::string>& words) {
  Set out;
  for (const auto& w : words) out.insert(prefix + w);
  return out;
}
Set merged(Set a, const Set& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// ------------------------------------------------------------------ mode

struct ModeCase {
  std::string text;
  SpamMode want;
};

class ModeParse : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeParse, Value) { EXPECT_EQ(spam::parse_mode(GetParam().text), GetParam().want) << GetParam().text; }

INSTANTIATE_TEST_SUITE_P(
    Values, ModeParse,
    ::testing::Values(ModeCase{"  ON  ", SpamMode::Enforce}, ModeCase{"1", SpamMode::Enforce},
                      ModeCase{"on", SpamMode::Enforce}, ModeCase{"Enforce\t\n", SpamMode::Enforce},
                      ModeCase{"\u00A0enforce\u3000", SpamMode::Enforce}, ModeCase{"Train", SpamMode::Observe},
                      ModeCase{"OBSERVE", SpamMode::Observe}, ModeCase{" train\r\n", SpamMode::Observe},
                      ModeCase{"0", SpamMode::Off}, ModeCase{"yes", SpamMode::Off}, ModeCase{"", SpamMode::Off},
                      ModeCase{"   ", SpamMode::Off}, ModeCase{"off", SpamMode::Off}, ModeCase{"o n", SpamMode::Off},
                      ModeCase{"enforced", SpamMode::Off}, ModeCase{"observe.", SpamMode::Off},
                      ModeCase{"\xC4\xB0", SpamMode::Off}, ModeCase{std::string(spam::kModeUnset), SpamMode::Off}));

TEST(SpamModeValues, AreTheStoredBytes) {
  EXPECT_EQ(static_cast<int>(SpamMode::Off), 0);
  EXPECT_EQ(static_cast<int>(SpamMode::Observe), 1);
  EXPECT_EQ(static_cast<int>(SpamMode::Enforce), 2);
  EXPECT_EQ(static_cast<int>(SpamClass::Spam), 0);
  EXPECT_EQ(static_cast<int>(SpamClass::Ham), 1);
}

// ------------------------------------------------------------------ words

struct PushCase {
  std::string word;
  bool kept;
};

class PushToken : public ::testing::TestWithParam<PushCase> {};

TEST_P(PushToken, SingleAsciiCharactersAreDropped) {
  spam::WordSet words;
  spam::push_token(words, GetParam().word);
  EXPECT_EQ(words.count(GetParam().word) == 1, GetParam().kept);
  EXPECT_EQ(words.size(), GetParam().kept ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Words, PushToken,
                         ::testing::Values(PushCase{"", false}, PushCase{"a", false}, PushCase{"7", false},
                                           PushCase{"ab", true}, PushCase{"42", true}, PushCase{"é", true},
                                           PushCase{"中", true}));

TEST(PushTokenSet, DuplicateLeavesTheSetUnchanged) {
  spam::WordSet words{"hello"};
  spam::push_token(words, "hello");
  EXPECT_EQ(words, (Set{"hello"}));
}

struct WordsCase {
  const char* name;
  std::string text;
  Set want;
};

class WordTokens : public ::testing::TestWithParam<WordsCase> {};

TEST_P(WordTokens, Words) { EXPECT_EQ(spam::word_tokens(GetParam().text), GetParam().want); }

const std::string k39 = "abcdefghijklmnopqrstuvwxyzabcdefghijklm";  // 39 letters
const std::string k40 = k39 + "n";

std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WordTokens,
    ::testing::Values(
        WordsCase{"Empty", "", {}},
        WordsCase{"SplitsAtEveryNonWordCharacter", "foo-bar_baz,qux:quux", {"bar", "baz", "foo", "quux", "qux"}},
        WordsCase{"LowerCasesAscii", "HeLLo WORLD", {"hello", "world"}},
        WordsCase{"DropsLoneAsciiKeepsLoneNonAscii", "a x 7 é 中", {"é", "中"}},
        WordsCase{"DigitsJoinWords", "2024 route66 9", {"2024", "route66"}},
        WordsCase{"NumericCategoriesBeyondAscii", "٣٤ ½ Ⅻ", {"½", "٣٤", "ⅻ"}},
        WordsCase{"UnicodeWhiteSpaceSeparates",
                  "alpha\u00A0beta\u3000gamma\u2028delta\u1680omega",
                  {"alpha", "beta", "delta", "gamma", "omega"}},
        WordsCase{"SymbolsAndPunctuationBeyondAsciiSeparate",
                  "one\u2014two\u20ACthree\uFFFDfour",
                  {"four", "one", "three", "two"}},
        WordsCase{"FullLowerCaseMappingMayGrow", "İstanbul", {"i\u0307stanbul"}},
        WordsCase{"EachCharacterLowerCasedAlone", "ΣΟΦΙΑΣ", {"σοφιασ"}},
        WordsCase{"IdeographsAreLetters", "中文字 かな", {"かな", "中文字"}},
        WordsCase{"InvalidBytesSeparate",
                  "ab\xFF"
                  "cd",
                  {"ab", "cd"}},
        WordsCase{"FortyOneLettersKeepForty", k40 + "o", {k40}},
        WordsCase{"WideCharacterPastTheCapDroppedLaterNarrowKept", k39 + "é" + "b", {k39 + "b"}},
        WordsCase{"MappingCutAtTheCap", k39 + "İ", {k39 + "i"}},
        WordsCase{"CapCountsBytes",
                  repeated("é", 20) + "a " + repeated("é", 19) + "中a",
                  {repeated("é", 20), repeated("é", 19) + "a"}},
        WordsCase{"PendingWordAtTheEnd", "hello world", {"hello", "world"}},
        WordsCase{"FirstDistinct150InTextOrder", "w000 " + joined(numbered("w", 0, 160)),
                  with_prefix("", numbered("w", 0, 150))},
        WordsCase{"DroppedWordsDoNotCount", repeated("q ", 200) + joined(numbered("w", 0, 151)),
                  with_prefix("", numbered("w", 0, 150))},
        WordsCase{"ResultInByteOrderNotTextOrder", "zeta alpha Émile", {"alpha", "zeta", "émile"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ features

struct FeatureCase {
  const char* name;
  std::string message;
  Set want;
};

class Features : public ::testing::TestWithParam<FeatureCase> {};

TEST_P(Features, Set) { EXPECT_EQ(spam::features(GetParam().message), GetParam().want); }

const std::vector<std::string> k160 = numbered("w", 0, 160);
const std::vector<std::string> k200 = numbered("b", 0, 200);

std::string window_message(const std::string& separator, const std::string& body) {
  return "Subject: x" + separator + body;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Features,
    ::testing::Values(
        FeatureCase{"Empty", "", {}},
        FeatureCase{"SubjectWordsOneLetterAsciiDropped",
                    "Subject: Re Big SALE a x é\r\n\r\n",
                    {"s:big", "s:re", "s:sale", "s:é"}},
        FeatureCase{"SubjectNameTrimmedAnyCaseValueKeepsColons", "SUBJECT : Re: Offer\r\n\r\n", {"s:offer", "s:re"}},
        FeatureCase{
            "EncodedWordsAreNotDecoded", "Subject: =?utf-8?q?Caf=C3=A9?=\r\n\r\n", {"s:a9", "s:c3", "s:caf", "s:utf"}},
        FeatureCase{"OtherFieldsAndLinesWithoutColonIgnored",
                    "X-Subject: hidden words\r\nTo: bob@example.com\r\nNo colon here\r\n\r\n",
                    {}},
        FeatureCase{"FromAngleAddress", "From: Alice <alice@Mail.Example.COM>\r\n\r\n", {"d:mail.example.com"}},
        FeatureCase{"FromCommentAfterAddress", "From: alice@example.org (Alice Smith)\r\n\r\n", {"d:example.org"}},
        FeatureCase{"FromWithoutAtSignTakenWhole", "From: mailer.example.net\r\n\r\n", {"d:mailer.example.net"}},
        FeatureCase{"FromWithoutAtSignOrDot", "From: mailer\r\n\r\n", {}},
        FeatureCase{"FromThreeLettersWithoutDot", "From: bob@abc\r\n\r\n", {}},
        FeatureCase{"FromShortestDomain", "From: bob@a.b\r\n\r\n", {"d:a.b"}},
        FeatureCase{"FromTwoCharacters", "From: bob@a.\r\n\r\n", {}},
        FeatureCase{"FromLastAtSignWins", "From: \"a@b\" <c@d.org>\r\n\r\n", {"d:d.org"}},
        FeatureCase{"FromDomainStopsAtOtherCharacter", "From: x@exa_mple.com\r\n\r\n", {}},
        FeatureCase{"FromDomainCappedAt64",
                    "From: x@" + std::string(60, 'a') + ".example.com\r\n\r\n",
                    {"d:" + std::string(60, 'a') + ".exa"}},
        FeatureCase{"EveryFromCounts", "From: a@one.org\r\nFrom: b@two.org\r\n\r\n", {"d:one.org", "d:two.org"}},
        FeatureCase{"HtmlContentType", "Content-Type: Text/HTML; charset=utf-8\r\n\r\n", {"x:html"}},
        FeatureCase{"MultipartGetsNoMarker",
                    "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/html\r\n\r\n"
                    "<p>hi</p>\r\n--b--\r\n",
                    {"content", "hi", "html", "text", "type"}},
        FeatureCase{"CrLfFoldsUnfolded", "Subject: Hello\r\n\tbig\r\n world\r\n\r\n", {"s:big", "s:hello", "s:world"}},
        FeatureCase{"BareLfFoldsNotUnfolded", "Subject: Hello\n World\n\nbody text", {"s:hello", "dy", "text"}},
        FeatureCase{"NoBlankLineHeaderOnly",
                    "Subject: alpha beta\r\nFrom: x@example.com",
                    {"d:example.com", "s:alpha", "s:beta"}},
        FeatureCase{"BeginsWithBlankLineBodyOnly", "\r\n\r\nHello there friend", {"friend", "hello", "there"}},
        FeatureCase{"BareLfFirstTwoBodyBytesSkipped", "Subject: hi\n\nHello world", {"s:hi", "llo", "world"}},
        FeatureCase{"BareLfAtTheStart", "\n\nHello world", {"llo", "world"}},
        FeatureCase{"CrLfCrLfAnywhereWinsOverEarlierLfLf",
                    "Subject: first\n\nSubject: second\r\n\r\nbody text",
                    {"s:first", "s:second", "body", "text"}},
        FeatureCase{"BareLfSplitWithCrLines", "Subject: one\r\nFrom: a@b.org\n\nxxbody", {"d:b.org", "s:one", "body"}},
        FeatureCase{"InvalidHeaderBytesReplaced",
                    "Subject: caf\xFF"
                    "bar\r\n\r\n",
                    {"s:bar", "s:caf"}},
        FeatureCase{"HeaderWithoutWords", "Subject: x\r\n\r\n", {}},
        FeatureCase{"SubjectAndBodyWordsAreDistinct", "Subject: sale\r\n\r\nsale SALE", {"s:sale", "sale"}},
        FeatureCase{"SubjectCapEndsExtraction",
                    "Subject: " + joined(k160) + "\r\nFrom: a@example.com\r\nContent-Type: text/html\r\n\r\nbody words",
                    with_prefix("s:", numbered("w", 0, 150))},
        FeatureCase{"FromBeforeSubjectCap", "From: a@example.com\r\nSubject: " + joined(k160) + "\r\n\r\nbody",
                    merged({"d:example.com"}, with_prefix("s:", numbered("w", 0, 149)))},
        FeatureCase{"MarkerTakesTheLastPlace",
                    "Subject: " + joined(numbered("w", 0, 149)) + "\r\nContent-Type: text/html\r\n\r\nbody",
                    merged({"x:html"}, with_prefix("s:", numbered("w", 0, 149)))},
        FeatureCase{"BodyWordsFillUpTo150", "Subject: hello\r\n\r\n" + joined(k200),
                    merged({"s:hello"}, with_prefix("", numbered("b", 0, 149)))},
        FeatureCase{"WindowEndCutsAWord", window_message("\r\n\r\n", std::string(16381, ' ') + "cutword"), {"cut"}},
        FeatureCase{"WordPastTheWindowUnseen",
                    window_message("\r\n\r\n", std::string(16000, ' ') + "inside" + std::string(1000, ' ') + "outside"),
                    {"inside"}},
        FeatureCase{"CharacterCutAtTheWindowEnd", window_message("\r\n\r\n", std::string(16383, ' ') + "é"), {}},
        FeatureCase{"CharacterEndingAtTheWindowEnd", window_message("\r\n\r\n", std::string(16382, ' ') + "éa"), {"é"}},
        FeatureCase{"BareLfWindowStartsTwoBytesIn",
                    window_message("\n\n", "zz" + std::string(16379, ' ') + "cutword"),
                    {"cutwo"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FeaturesOrder, HeaderTokensPrecedeBodyWordsAtTheCap) {
  // 100 subject words, the marker, then 49 of the body's words in byte order.
  std::string m = "Subject: " + joined(numbered("w", 0, 100)) + "\r\nContent-Type: text/html\r\n\r\n" +
                  joined(numbered("b", 100, 200)) + " " + joined(numbered("b", 0, 100));
  Set want =
      merged(merged(with_prefix("s:", numbered("w", 0, 100)), {"x:html"}), with_prefix("", numbered("b", 0, 49)));
  EXPECT_EQ(spam::features(m), want);
}

// ------------------------------------------------------------------ counts

TEST(CountsEncode, LittleEndianSpamThenHam) {
  EXPECT_EQ(Counts{}.encode(), std::string(16, '\0'));
  EXPECT_EQ((Counts{1, 2}.encode()), hx("0100000000000000 0200000000000000"));
  EXPECT_EQ((Counts{0x0102030405060708, kMax}.encode()), hx("0807060504030201 ffffffffffffffff"));
}

struct DecodeCase {
  const char* name;
  std::string value;
  Counts want;
};

class CountsDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(CountsDecode, Value) { EXPECT_EQ(Counts::decode(GetParam().value), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Values, CountsDecode,
                         ::testing::Values(DecodeCase{"Empty", "", {0, 0}},
                                           DecodeCase{"ThreeBytes", hx("010203"), {0x030201, 0}},
                                           DecodeCase{"EightBytesSpamOnly", hx("ffffffffffffffff"), {kMax, 0}},
                                           DecodeCase{"NineBytes", hx("0000000000000000 05"), {0, 5}},
                                           DecodeCase{"Sixteen", hx("0700000000000000 0900000000000000"), {7, 9}},
                                           DecodeCase{"TwentyFourBytesReadFirstSixteen",
                                                      hx("0100000000000000 0200000000000000 0300000000000000"),
                                                      {1, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CountsDecode, RoundTrip) {
  for (Counts c : {Counts{0, 0}, Counts{1, 0}, Counts{0, 1}, Counts{kMax, kMax}, Counts{12345, 678}})
    EXPECT_EQ(Counts::decode(c.encode()), c);
}

struct OperandCase {
  SpamClass side;
  int64_t delta;
  std::string want;
};

class CountsOperand : public ::testing::TestWithParam<OperandCase> {};

TEST_P(CountsOperand, Bytes) {
  EXPECT_EQ(testing::show(Counts::operand(GetParam().side, GetParam().delta)), testing::show(GetParam().want));
}

INSTANTIATE_TEST_SUITE_P(Values, CountsOperand,
                         ::testing::Values(OperandCase{SpamClass::Spam, -1, hx("ffffffffffffffff ffffffffffffffff")},
                                           OperandCase{SpamClass::Spam, 1, hx("0100000000000000 0000000000000000")},
                                           OperandCase{SpamClass::Spam, 0, hx("0000000000000000 0000000000000000")},
                                           OperandCase{SpamClass::Spam, -2, hx("feffffffffffffff ffffffffffffffff")},
                                           OperandCase{SpamClass::Ham, 1, hx("0000000000000000 0100000000000000")},
                                           OperandCase{SpamClass::Ham, -1, hx("0000000000000000 ffffffffffffffff")},
                                           OperandCase{SpamClass::Ham, 300, hx("0000000000000000 2c01000000000000")}));

TEST(CountsAdd, RaisesOneSideAndStopsAtTheTop) {
  Counts c{5, 7};
  c.add(SpamClass::Spam);
  EXPECT_EQ(c, (Counts{6, 7}));
  c.add(SpamClass::Ham, 3);
  EXPECT_EQ(c, (Counts{6, 10}));
  Counts top{kMax - 1, 0};
  top.add(SpamClass::Spam, 5);
  EXPECT_EQ(top, (Counts{kMax, 0}));
  EXPECT_EQ(c.get(SpamClass::Spam), 6u);
  EXPECT_EQ(c.get(SpamClass::Ham), 10u);
  EXPECT_EQ(c.total(), 16u);
  EXPECT_EQ((Counts{kMax, 1}.total()), kMax);
}

// ------------------------------------------------------------------ marks

TEST(Marks, ByteAndVerdict) {
  EXPECT_EQ(spam::mark_byte(SpamClass::Spam), 's');
  EXPECT_EQ(spam::mark_byte(SpamClass::Ham), 'h');
  struct Case {
    std::optional<std::string> value;
    std::optional<SpamClass> want;
  };
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{"", std::nullopt}, Case{"s", SpamClass::Spam},
                        Case{"h", SpamClass::Ham}, Case{"sh", SpamClass::Spam}, Case{"hx", SpamClass::Ham},
                        Case{"S", std::nullopt}, Case{"x", std::nullopt}, Case{std::string(1, '\0'), std::nullopt}}) {
    std::optional<std::string_view> v;
    if (c.value) v = *c.value;
    EXPECT_EQ(spam::mark_verdict(v), c.want) << (c.value ? testing::show(*c.value) : "none");
  }
}

}  // namespace
}  // namespace tolvin::store
