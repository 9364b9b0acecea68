// Full-text analysis: scanning, folding, cutting runs into terms, the term
// set and its cap, checked against hand-worked term sets.
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tolvin/core/text.hpp"
#include "tolvin/store/fts.hpp"
#include "runs.hpp"

// Off the cluster: key layouts, tokenizers and blob stores open no database.
TOLVIN_NOT_ON_CLUSTER("FtsTokenize.* FtsAnalyze.*");

namespace fts = tolvin::store::fts;
using Terms = std::vector<std::string>;

namespace {

std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (c >> 12)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (c >> 18)));
    s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return s;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  const char* name;
  std::string text;
  Terms terms;  // in byte order
};

void expect_tokens(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(fts::tokenize(c.text), c.terms) << c.name << ": " << tolvin::core::quoted(c.text);
  }
}

TEST(FtsTokenize, EmptyAndWordless) {
  expect_tokens({
      {"empty", "", {}},
      {"spaces", "   \t\r\n ", {}},
      {"punctuation", "!?.,;:-_'\"()[]{}<>/\\|@#$%^&*+=~`", {}},
      {"single letters", "a b c", {}},
      {"single digits", "1 2 3", {}},
      {"emoji", "\xf0\x9f\x98\x80\xf0\x9f\x8e\x89", {}},
      {"one folded letter", "\xc3\xa9", {}},  // é -> e, one character
      {"one Greek letter", "\xce\xb1", {}},
  });
}

TEST(FtsTokenize, WordsAndStems) {
  expect_tokens({
      {"lower", "running", {"run"}},
      {"capital", "Running", {"run"}},
      {"upper", "RUNNING", {"run"}},
      {"duplicates", "run running runs RUNS", {"run"}},
      {"hoping", "hoping", {"hope"}},
      {"hopping", "hopping", {"hop"}},
      {"cries", "cries", {"cri"}},
      {"ties", "ties", {"tie"}},
      {"skies", "skies", {"sky"}},
      {"news", "news", {"news"}},
      {"generously", "generously", {"generous"}},
      {"sentence", "The cats were running, happily.", {"cat", "happili", "run", "the", "were"}},
      {"two letters kept", "ox at", {"at", "ox"}},
      {"byte order", "zebra Apple mango", {"appl", "mango", "zebra"}},
  });
}

TEST(FtsTokenize, ApostrophesHyphensUnderscores) {
  expect_tokens({
      {"apostrophe", "Don't", {"don"}},
      {"right quote", "don\xe2\x80\x99t", {"don"}},
      {"possessive", "the dog's", {"dog", "the"}},
      {"leading letter", "o'clock", {"clock"}},
      {"hyphen", "e-mail", {"mail"}},
      {"hyphenated", "state-of-the-art", {"art", "of", "state", "the"}},
      {"underscore", "snake_case", {"case", "snake"}},
      {"dots", "www.example.com", {"com", "exampl", "www"}},
  });
}

TEST(FtsTokenize, Numbers) {
  expect_tokens({
      {"decimal", "3.14", {"14"}},
      {"year", "2024", {"2024"}},
      {"separators", "1,000,000", {"000"}},
      {"superscript", "x\xc2\xb2", {"x\xc2\xb2"}},
      {"letters and digits", "mp3 h2o v2.0", {"h2o", "mp3", "v2"}},
      {"digits kept whole", "running123", {"running123"}},
      {"arabic-indic digits", "\xd9\xa1\xd9\xa2", {"\xd9\xa1\xd9\xa2"}},
      {"fraction", "1\xc2\xbd", {"1\xc2\xbd"}},
      // Roman numeral twelve (Nl) lower-cases to its small form.
      {"roman numerals", "\xe2\x85\xab\xe2\x85\xab", {"\xe2\x85\xbb\xe2\x85\xbb"}},
  });
}

TEST(FtsTokenize, FoldingAndCase) {
  expect_tokens({
      {"sharp s", "Stra\xc3\x9f" "e", {"strass"}},
      {"capital sharp s", "STRA\xe1\xba\x9e" "E", {"strass"}},
      {"sharp s alone", "\xc3\x9f", {"ss"}},  // two characters after folding
      {"naive", "na\xc3\xafve", {"naiv"}},
      {"combining diaeresis", "nai\xcc\x88ve", {"naiv"}},
      {"ae ligature", "\xc3\x86on", {"aeon"}},
      {"oe ligature", "\xc5\x93uvre", {"oeuvr"}},
      {"thorn", "\xc3\xbeorn", {"thorn"}},
      {"eth", "\xc3\xb0" "ata", {"data"}},
      {"ij", "\xc4\xb2sselmeer", {"ijsselm"}},
      {"dotless i", "k\xc4\xb1rm\xc4\xb1z\xc4\xb1", {"kirmizi"}},
      {"accents", "\xc3\xa9t\xc3\xa9 CAF\xc3\x89", {"cafe", "ete"}},
      {"long s kept", "\xc5\xbft", {"\xc5\xbft"}},
      {"y with acute", "\xc3\xbd" "es", {"yes"}},
      // İ lower-cases to i followed by U+0307 and so is not a to z.
      {"capital I with dot", "\xc4\xb0stanbul", {"i\xcc\x87stanbul"}},
      {"capital I with dot alone", "\xc4\xb0", {"i\xcc\x87"}},
      // Σ always becomes σ, final or not; ς is kept.
      {"capital sigma", "\xce\x9f\xce\x94\xce\x9f\xce\xa3", {"\xce\xbf\xce\xb4\xce\xbf\xcf\x83"}},
      {"sigma first", "\xce\xa3\xce\x91", {"\xcf\x83\xce\xb1"}},
      {"final sigma kept", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82", {"\xce\xbf\xce\xb4\xce\xbf\xcf\x82"}},
      {"cyrillic", "\xd0\x9c\xd0\x98\xd0\xa0", {"\xd0\xbc\xd0\xb8\xd1\x80"}},
      {"fullwidth", "\xef\xbc\xa1\xef\xbc\xa2\xef\xbc\xa3", {"\xef\xbd\x81\xef\xbd\x82\xef\xbd\x83"}},
      {"kelvin sign", "\xe2\x84\xaaiss", {"kiss"}},
  });
}

TEST(FtsTokenize, CombiningMarksNeitherEndNorJoin) {
  expect_tokens({
      {"inside a word", "ab\xcc\x81" "cd", {"abcd"}},
      {"at the start", "\xcc\x81" "abc", {"abc"}},
      {"between words", "ab \xcc\x81 cd", {"ab", "cd"}},
      {"alone", "\xcc\x81\xcc\x82", {}},
      {"extended block", "ab\xe1\xaa\xb0" "cd", {"abcd"}},
      {"supplement block", "ab\xe1\xb7\x80" "cd", {"abcd"}},
      {"symbol marks", "ab\xe2\x83\x90" "cd", {"abcd"}},
      {"half marks", "ab\xef\xb8\xa0" "cd", {"abcd"}},
      {"last of a block", "ab\xcd\xaf" "cd \xef\xb8\xaf", {"abcd"}},
      {"inside CJK", "\xe6\x97\xa5\xcc\x81\xe6\x9c\xac", {"\xe6\x97\xa5\xe6\x9c\xac"}},
  });
}

TEST(FtsTokenize, CjkBigrams) {
  const std::string nichi = "\xe6\x97\xa5", hon = "\xe6\x9c\xac", go = "\xe8\xaa\x9e";
  const std::string hi = "\xe3\x81\xb2", ra = "\xe3\x82\x89", ga = "\xe3\x81\x8c", na = "\xe3\x81\xaa";
  const std::string ko = "\xe3\x82\xb3", cho = "\xe3\x83\xbc", hii = "\xe3\x83\x92";
  const std::string no = "\xe3\x81\xae", te = "\xe3\x83\x86", su = "\xe3\x82\xb9", to = "\xe3\x83\x88";
  const std::string ext_b0 = "\xf0\xa0\x80\x80", ext_b1 = "\xf0\xa0\x80\x81";
  const std::string compat = "\xef\xa4\x80";  // U+F900
  expect_tokens({
      {"three ideographs", nichi + hon + go, {nichi + hon, hon + go}},
      {"one ideograph", nichi, {nichi}},
      {"two ideographs", nichi + hon, {nichi + hon}},
      {"mixed run", "abc" + nichi + hon + "def", {"abc", "def", nichi + hon}},
      {"upper case around", "ABC" + nichi + hon + "DEF", {"abc", "def", nichi + hon}},
      {"single letters around", "a" + nichi + "b", {nichi}},
      {"separated", nichi + hon + " " + go, {nichi + hon, go}},
      {"repeated pairs", nichi + hon + nichi + hon, {nichi + hon, hon + nichi}},
      {"hiragana", hi + ra + ga + na, {ga + na, hi + ra, ra + ga}},
      {"katakana with long mark", ko + cho + hii + cho, {ko + cho, hii + cho, cho + hii}},
      {"kanji and kana", nichi + hon + no + te + su + to,
       {no + te, su + to, te + su, nichi + hon, hon + no}},
      {"extension B", ext_b0 + ext_b1, {ext_b0 + ext_b1}},
      {"compatibility ideograph", compat, {compat}},
      {"tower", "\xe6\x9d\xb1\xe4\xba\xac" "Tower", {"tower", "\xe6\x9d\xb1\xe4\xba\xac"}},
      {"hangul is ordinary", "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4", {"\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4"}},
      {"thai is ordinary", "\xe0\xb8\x81\xe0\xb8\x82", {"\xe0\xb8\x81\xe0\xb8\x82"}},
      // The katakana middle dot is punctuation: it ends the run.
      {"middle dot", ko + "\xe3\x83\xbb" + hii, {ko, hii}},
  });
}

TEST(FtsTokenize, FortyByteCut) {
  std::string walk = repeat("walk", 9);
  const std::string alpha = "\xce\xb1", han = "\xed\x95\x9c";  // 2 and 3 bytes
  const std::string deseret_upper = "\xf0\x90\x90\x80", deseret_lower = "\xf0\x90\x90\xa8";  // 4 bytes
  expect_tokens({
      // 45 letters: the first 40 are stemmed, the rest gives nothing.
      {"45 letters", walk + "ings" + "xxxxx", {walk}},
      {"40 letters", repeat("b", 40), {repeat("b", 40)}},
      {"41 letters", repeat("b", 41), {repeat("b", 40)}},
      {"two-byte letters", repeat(alpha, 30), {repeat(alpha, 20)}},
      {"two-byte letter at the edge", repeat("b", 39) + alpha, {repeat("b", 39)}},
      {"two-byte letter fits", repeat("b", 38) + alpha, {repeat("b", 38) + alpha}},
      {"three-byte letter at the edge", repeat("b", 38) + han, {repeat("b", 38)}},
      {"three-byte letter fits", repeat("b", 37) + han, {repeat("b", 37) + han}},
      {"four-byte letter at the edge", repeat("b", 37) + deseret_upper, {repeat("b", 37)}},
      {"four-byte letter fits", repeat("b", 36) + deseret_upper, {repeat("b", 36) + deseret_lower}},
      // The cut ends the sub-run only: what follows in the run still counts.
      {"cut then ideographs", repeat("b", 50) + "\xe6\x97\xa5\xe6\x9c\xac" + "cd",
       {repeat("b", 40), "cd", "\xe6\x97\xa5\xe6\x9c\xac"}},
      // A fold that grows the word counts after folding.
      {"sharp s counts two bytes", repeat("b", 39) + "\xc3\x9f", {repeat("b", 39) + "s"}},
      {"sharp s fits", repeat("b", 38) + "\xc3\x9f", {repeat("b", 38) + "ss"}},
  });
}

TEST(FtsTokenize, InvalidUtf8ReadsAsReplacementCharacter) {
  expect_tokens({
      {"stray byte", "abc\xff" "def", {"abc", "def"}},
      {"lone continuation", "ab\x80" "cd", {"ab", "cd"}},
      {"truncated sequence", "caf\xc3", {"caf"}},
      {"truncated inside", "caf\xc3" "es", {"caf", "es"}},
      {"overlong", "ab\xc0\xaf" "cd", {"ab", "cd"}},
      {"surrogate", "ab\xed\xa0\x80" "cd", {"ab", "cd"}},
      {"beyond U+10FFFF", "ab\xf4\x90\x80\x80" "cd", {"ab", "cd"}},
      {"inside CJK", "\xe6\x97\xa5\xff\xe6\x9c\xac", {"\xe6\x97\xa5", "\xe6\x9c\xac"}},
      {"zero byte", std::string("ab\0cd", 5), {"ab", "cd"}},
      {"only invalid", "\xff\xfe\xc3", {}},
  });
}

TEST(FtsTokenize, CapKeepsFirstDistinctTermsInTextOrder) {
  // 2100 distinct five-digit terms, each twice, from the largest down: the
  // first 2048 distinct ones are 12099 to 10052.
  std::string text;
  for (int n = 12099; n >= 10000; --n) text += std::to_string(n) + " " + std::to_string(n) + ", ";
  Terms expected;
  for (int n = 10052; n <= 12099; ++n) expected.push_back(std::to_string(n));
  EXPECT_EQ(fts::tokenize(text), expected);

  // Exactly 2048 distinct terms: all of them.
  std::string exact;
  for (int n = 10000; n < 12048; ++n) exact += std::to_string(n) + " ";
  Terms all;
  for (int n = 10000; n < 12048; ++n) all.push_back(std::to_string(n));
  EXPECT_EQ(fts::tokenize(exact), all);
}

TEST(FtsTokenize, CapCountsStemsNotWords) {
  // Three-consonant words are left as they are by the stemmer; "running",
  // "runs" and "run" all give run, counted once.
  const std::string consonants = "bcdfghjklmnpqrstvwxz";
  auto word = [&](int n) {
    return std::string{consonants[n / 400], consonants[(n / 20) % 20], consonants[n % 20]};
  };
  std::string text;
  for (int n = 0; n < 2100; ++n) text += "running " + word(n) + " " + word(n) + " runs Run ";
  Terms expected{"run"};
  for (int n = 0; n < 2047; ++n) expected.push_back(word(n));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(fts::tokenize(text), expected);
}

TEST(FtsTokenize, AgreesWithAnalyze) {
  // The term set is what analyze hands over, duplicates dropped, up to the
  // cap, in byte order.
  std::mt19937 rng(2048);
  const std::vector<std::string> pieces = {
      "running", "runs", "Run", "hopping", "hoped", "generously", "nationalization", "caf\xc3\xa9", "2024",
      "\xe6\x97\xa5\xe6\x9c\xac", "Stra\xc3\x9f" "e", "a", "x\xc2\xb2", "skies", "news", "don't",
  };
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> letter('a', 'z'), len(1, 12), count(0, 9000), sep(0, 3);
  const char* seps[] = {" ", "-", ", ", "\n"};
  int capped = 0;
  for (int round = 0; round < 40; ++round) {
    std::string text;
    for (int k = count(rng); k > 0; --k) {
      if (k % 3 == 0) {
        for (int l = len(rng); l > 0; --l) text.push_back(static_cast<char>(letter(rng)));
      } else {
        text += pieces[piece(rng)];
      }
      text += seps[sep(rng)];
    }
    std::set<std::string> seen;
    fts::analyze(text, [&](std::string t) {
      seen.insert(std::move(t));
      return seen.size() < fts::kMaxTerms;
    });
    EXPECT_EQ(fts::tokenize(text), Terms(seen.begin(), seen.end())) << "round " << round;
    if (seen.size() == fts::kMaxTerms) ++capped;
  }
  // Texts below the cap and texts that reach it both occur.
  EXPECT_GT(capped, 0);
  EXPECT_LT(capped, 40);
}

TEST(FtsTokenize, CapStopsInsideACjkRun) {
  // 2047 distinct terms, then an ideograph run: only its first pair fits.
  std::string text;
  for (int n = 10000; n < 12047; ++n) text += std::to_string(n) + " ";
  text += "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";
  Terms terms = fts::tokenize(text);
  ASSERT_EQ(terms.size(), fts::kMaxTerms);
  EXPECT_EQ(terms.back(), "\xe6\x97\xa5\xe6\x9c\xac");
  EXPECT_EQ(std::count(terms.begin(), terms.end(), "\xe6\x9c\xac\xe8\xaa\x9e"), 0);
}

TEST(FtsAnalyze, HandsTermsInTextOrderWithDuplicates) {
  Terms seen;
  fts::analyze("b Running run \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e zz running", [&](std::string t) {
    seen.push_back(std::move(t));
    return true;
  });
  EXPECT_EQ(seen, (Terms{"run", "run", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x9c\xac\xe8\xaa\x9e", "zz", "run"}));
}

TEST(FtsAnalyze, StopEndsTheAnalysisAtOnce) {
  struct StopCase {
    const char* name;
    std::string text;
    std::size_t stop_after;
    Terms seen;
  };
  const std::string cjk = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x96\x87";  // four ideographs
  const std::vector<StopCase> cases = {
      {"first term", "alpha beta gamma", 1, {"alpha"}},
      {"second term", "alpha beta gamma", 2, {"alpha", "beta"}},
      {"inside a CJK run", cjk + " tail", 2, {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x9c\xac\xe8\xaa\x9e"}},
      {"inside a mixed run", "abc" + cjk, 1, {"abc"}},
      {"last term", "alpha beta", 2, {"alpha", "beta"}},
  };
  for (const auto& c : cases) {
    Terms seen;
    fts::analyze(c.text, [&](std::string t) {
      seen.push_back(std::move(t));
      return seen.size() < c.stop_after;
    });
    EXPECT_EQ(seen, c.seen) << c.name;
  }
}

TEST(FtsEmitRun, CutsRunsIntoTerms) {
  struct RunCase {
    const char* name;
    std::u32string run;
    Terms terms;  // in the order handed over
  };
  const std::vector<RunCase> cases = {
      {"empty", U"", {}},
      {"one letter", U"a", {}},
      {"two letters", U"ab", {"ab"}},
      {"stemmed", U"running", {"run"}},
      {"one ideograph", U"\u65e5", {"\xe6\x97\xa5"}},
      {"pairs", U"\u65e5\u672c\u8a9e", {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x9c\xac\xe8\xaa\x9e"}},
      {"mixed", U"abc\u65e5\u672cdef", {"abc", "\xe6\x97\xa5\xe6\x9c\xac", "def"}},
      {"one letter between", U"\u65e5x\u672c", {"\xe6\x97\xa5", "\xe6\x9c\xac"}},
      {"not stemmed when not a to z", U"caf\u00e9s", {"caf\xc3\xa9s"}},
      {"digits", U"2024", {"2024"}},
  };
  for (const auto& c : cases) {
    Terms seen;
    bool go = fts::emit_run(
        [&](std::string t) {
          seen.push_back(std::move(t));
          return true;
        },
        c.run);
    EXPECT_TRUE(go) << c.name;
    EXPECT_EQ(seen, c.terms) << c.name;
  }
}

TEST(FtsEmitRun, AnswersFalseAsSoonAsTheSinkStops) {
  Terms seen;
  bool go = fts::emit_run(
      [&](std::string t) {
        seen.push_back(std::move(t));
        return false;
      },
      U"\u65e5\u672c\u8a9eabc");
  EXPECT_FALSE(go);
  EXPECT_EQ(seen, Terms{"\xe6\x97\xa5\xe6\x9c\xac"});

  // A run that yields nothing never asks the sink.
  int calls = 0;
  EXPECT_TRUE(fts::emit_run(
      [&](std::string) {
        ++calls;
        return false;
      },
      U"x"));
  EXPECT_EQ(calls, 0);
}

// ----- Every character against the Unicode database --------------------------

struct FoldRow {
  const char* from;
  const char* to;
};

// Lower-case letters of Latin-1 and Latin Extended-A and what they fold to.
const std::vector<FoldRow> kFoldRows = {
    {"àáâãäåāăą", "a"}, {"æ", "ae"},        {"çćĉċč", "c"},      {"ðďđ", "d"},       {"èéêëēĕėęě", "e"},
    {"ĝğġģ", "g"},      {"ĥħ", "h"},        {"ìíîïĩīĭįı", "i"}, {"ĳ", "ij"},        {"ĵ", "j"},
    {"ķĸ", "k"},        {"ĺļľŀł", "l"},     {"ñńņňŉŋ", "n"},    {"òóôõöøōŏő", "o"}, {"œ", "oe"},
    {"ŕŗř", "r"},       {"śŝşš", "s"},      {"ß", "ss"},        {"ţťŧ", "t"},       {"þ", "th"},
    {"ùúûüũūŭůűų", "u"}, {"ŵ", "w"},        {"ýÿŷ", "y"},       {"źżž", "z"},
};

std::map<char32_t, std::string> fold_map() {
  std::map<char32_t, std::string> m;
  for (const auto& row : kFoldRows) {
    std::string_view s(row.from);
    for (std::size_t i = 0; i < s.size();) {
      char32_t c;
      std::size_t n = tolvin::core::utf8_next(s, i, &c);
      m[c] = row.to;
      i += n;
    }
  }
  return m;
}

TEST(FtsTokenize, FoldTable) {
  auto folds = fold_map();
  EXPECT_EQ(folds.size(), 96u);
  for (const auto& [c, to] : folds) {
    // As a word of its own between x and z, in lower case and in upper case.
    EXPECT_EQ(fts::tokenize("qq" + utf8(c) + "zz"), Terms{"qq" + to + "zz"}) << std::hex << uint32_t(c);
  }
  // Upper-case forms reach the table lower-cased.
  expect_tokens({
      {"upper A grave", "qq\xc3\x80zz", {"qqazz"}},
      {"upper AE", "qq\xc3\x86zz", {"qqaezz"}},
      {"upper Y diaeresis", "qq\xc5\xb8zz", {"qqyzz"}},
      {"upper OE", "qq\xc5\x92zz", {"qqoezz"}},
      {"upper thorn", "qq\xc3\x9ezz", {"qqthzz"}},
      {"upper L stroke", "qq\xc5\x81zz", {"qqlzz"}},
  });
}

bool model_cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F);
}

bool model_skipped(char32_t c) {
  return (c >= 0x300 && c <= 0x36F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

// The full lower-case mapping of c alone, from the Unicode database.
std::u32string model_lower(char32_t c) {
  UChar src[2];
  int32_t n = 0;
  U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
  UChar dst[16];
  UErrorCode err = U_ZERO_ERROR;
  int32_t m = u_strToLower(dst, 16, src, n, "", &err);
  EXPECT_FALSE(U_FAILURE(err));
  std::u32string out;
  for (int32_t i = 0; i < m;) {
    UChar32 o;
    U16_NEXT(dst, i, m, o);
    out.push_back(static_cast<char32_t>(o));
  }
  return out;
}

// Every scalar value of the assigned planes, as the one character between
// "qq" and "zz": a break, a skipped mark, a CJK term or part of the word.
// Compares the analyzer (ASCII path included) with a model built directly
// from the Unicode database.
TEST(FtsTokenize, EveryCharacterMatchesTheUnicodeDatabase) {
  auto folds = fold_map();
  std::size_t checked = 0, words = 0;
  auto check = [&](char32_t c) {
    Terms expected;
    if (model_skipped(c)) {
      expected = {"qqzz"};
    } else if (u_isUAlphabetic(static_cast<UChar32>(c)) ||
               (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK))) {
      ++words;
      if (model_cjk(c)) {
        expected = {"qq", "zz", utf8(c)};
      } else {
        std::string mid;
        for (char32_t l : model_lower(c)) {
          auto f = folds.find(l);
          mid += f != folds.end() ? f->second : utf8(l);
        }
        // Between qq and zz no stemming rule applies, so the word is kept.
        expected = {"qq" + mid + "zz"};
      }
    } else {
      expected = {"qq", "zz"};
    }
    Terms got = fts::tokenize("qq" + utf8(c) + "zz");
    if (got != expected) {
      ADD_FAILURE() << "U+" << std::hex << uint32_t(c) << ": got " << ::testing::PrintToString(got)
                    << " expected " << ::testing::PrintToString(expected);
    }
    ++checked;
  };
  for (char32_t c = 0; c <= 0x323AF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    check(c);
  }
  for (char32_t c = 0xE0000; c <= 0xE01EF; ++c) check(c);
  EXPECT_GT(words, 100000u);  // the property look-ups answered at all
  EXPECT_GT(checked, 200000u);
}

TEST(FtsTokenize, TermsAreKeySafeOnAnyInput) {
  std::mt19937 rng(4108);
  std::uniform_int_distribution<int> byte(0, 255), len(0, 400), kind(0, 9);
  const std::vector<std::string> pieces = {
      "running ", "\xe6\x97\xa5\xe6\x9c\xac", "\xc3\x9f", "\xc4\xb0", "\xce\xa3", "\xcc\x81", "-", "'", "x\xc2\xb2",
      "\xed\x95\x9c", "\xf0\xa0\x80\x80", "\xff", "\xc3", " ", "a",
  };
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    for (int k = len(rng); k > 0; --k) {
      if (kind(rng) < 3) {
        text.push_back(static_cast<char>(byte(rng)));
      } else {
        text += pieces[piece(rng)];
      }
    }
    Terms terms = fts::tokenize(text);
    ASSERT_LE(terms.size(), fts::kMaxTerms);
    for (std::size_t i = 0; i < terms.size(); ++i) {
      const std::string& t = terms[i];
      ASSERT_FALSE(t.empty());
      ASSERT_LE(t.size(), fts::kMaxTermBytes) << tolvin::core::quoted(t);
      ASSERT_TRUE(tolvin::core::valid_utf8(t)) << tolvin::core::quoted(t);
      for (unsigned char b : t) {
        ASSERT_FALSE(b < 0x80 && !((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9'))) << tolvin::core::quoted(t);
      }
      if (i > 0) {
        ASSERT_LT(terms[i - 1], t);  // strictly ascending: no duplicates
      }
    }
  }
}

}  // namespace
