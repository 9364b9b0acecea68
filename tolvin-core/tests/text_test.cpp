#include "tolvin/core/text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tolvin::core;

TEST(Quoted, EscapesAsTheDebugForm) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {"scratch", "\"scratch\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"l\nr\rt\t", "\"l\\nr\\rt\\t\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xC2\x85", "\"\\u{85}\""},                // C1 control
      {"caf\xC3\xA9 \xE2\x80\x94", "\"caf\xC3\xA9 \xE2\x80\x94\""},  // printable non-ASCII kept
      {"a\xFF", "\"a\\x{ff}\""},                   // a byte that is not UTF-8
      {"\xE2\x80", "\"\\x{e2}\\x{80}\""},          // truncated sequence
  };
  for (const auto& c : cases) EXPECT_EQ(tolvin::core::quoted(c.in), c.out) << c.in;
}

TEST(EscapeControls, KeepsQuotesButNotControls) {
  EXPECT_EQ(escape_controls("say \"hi\"\x1b[31m\n"), "say \"hi\"\\u{1b}[31m\\n");
  // The bidirectional controls reorder what a terminal shows after them.
  for (const auto& [bytes, shown] : std::vector<std::pair<std::string, std::string>>{
           {"\xd8\x9c", "\\u{61c}"},          {"\xe2\x80\x8e", "\\u{200e}"}, {"\xe2\x80\x8f", "\\u{200f}"},
           {"\xe2\x80\xaa", "\\u{202a}"},    {"\xe2\x80\xae", "\\u{202e}"}, {"\xe2\x81\xa6", "\\u{2066}"},
           {"\xe2\x81\xa9", "\\u{2069}"},
           // Neighbours that are not bidirectional controls stay as they are.
           {"\xe2\x80\x8d", "\xe2\x80\x8d"}, {"\xe2\x80\xaf", "\xe2\x80\xaf"}, {"\xe2\x81\xaa", "\xe2\x81\xaa"},
           {"\xd8\x9b", "\xd8\x9b"},
       }) {
    EXPECT_EQ(escape_controls("gpj" + bytes + ".exe"), "gpj" + shown + ".exe");
  }
}

TEST(Quoted, EscapesWhatIsNotPrintable) {
  for (const auto& [bytes, shown] : std::vector<std::pair<std::string, std::string>>{
           {"say \"hi\"\\\t\r\n", "say \\\"hi\\\"\\\\\\t\\r\\n"},
           {std::string("a\0b", 3), "a\\0b"},
           {"\x1b\x7f\xc2\x85", "\\u{1b}\\u{7f}\\u{85}"},
           {"\xd8\x9c\xe2\x80\xae", "\\u{61c}\\u{202e}"},        // bidirectional controls
           {"e\xcc\x81", "e\\u{301}"},                          // a combining mark
           {"\xe2\x80\x8b\xe2\x80\x8d\xc2\xad", "\\u{200b}\\u{200d}\\u{ad}"},  // format characters
           {"\xc2\xa0\xe2\x80\xaf", "\\u{a0}\\u{202f}"},            // spaces other than the ASCII one
           {"\xe2\x80\xa8\xe2\x80\xa9", "\\u{2028}\\u{2029}"},      // line and paragraph separators
           {"\xee\x80\x80", "\\u{e000}"},                        // private use
           {"a b \xc3\xa9 \xd8\x9b \xe6\x97\xa5 \xf0\x9f\x98\x80", "a b \xc3\xa9 \xd8\x9b \xe6\x97\xa5 \xf0\x9f\x98\x80"},
           {"\xff", "\\x{ff}"},
       }) {
    EXPECT_EQ(tolvin::core::quoted(bytes), "\"" + shown + "\"") << shown;
  }
  // The terminal form leaves printable-but-odd characters alone.
  EXPECT_EQ(escape_controls("e\xcc\x81\xc2\xa0"), "e\xcc\x81\xc2\xa0");
}

TEST(Hex, RoundTripsAndRefusesBadDigits) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(hex(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(unhex(hex(all)), all);
  EXPECT_EQ(unhex("0A0b"), std::string("\x0a\x0b"));
  EXPECT_EQ(unhex("abc"), std::nullopt);
  EXPECT_EQ(unhex("zz"), std::nullopt);
}

TEST(Utf8Lossy, ReplacesEachMaximalBadSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x80", R},                          // truncated 3-byte sequence: one replacement
      {"\xE2\x80" "x", R + "x"},
      {"\xED\xA0\x80", R + R + R},              // surrogate: each byte
      {"\xC0\xAF", R + R},                      // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, // valid 4-byte
      {"\xF4\x90\x80\x80", R + R + R + R},      // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << hex(c.in);
}

TEST(TrimUnicodeWs, TrimsBothEndsOnly) {
  EXPECT_EQ(trim_unicode_ws(" \t\nscratch\r\n"), "scratch");
  EXPECT_EQ(trim_unicode_ws("\xE3\x80\x80" "a b" "\xC2\xA0"), "a b");
  EXPECT_EQ(trim_unicode_ws("   "), "");
  EXPECT_EQ(trim_unicode_ws(""), "");
  EXPECT_EQ(trim_unicode_ws("x\xFF "), "x\xFF");
  EXPECT_EQ(trim_unicode_ws("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero-width space is not white space
}

TEST(CharCount, CountsCharactersNotBytes) {
  struct Case {
    std::string in;
    size_t count;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 3},
      {"\xC3\xA9t\xC3\xA9", 3},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", 2},
      {"a\xFF\xFE" "b", 4},  // each invalid byte is one
      {"\xE2\x82", 2},       // a cut sequence too
  };
  for (const auto& c : cases) EXPECT_EQ(char_count(c.in), c.count) << hex(c.in);
}

TEST(Padding, FillsToTheWidthInCharactersAndNeverCuts) {
  EXPECT_EQ(pad_end("ab", 5), "ab   ");
  EXPECT_EQ(pad_start("ab", 5), "   ab");
  EXPECT_EQ(pad_end("b\xC3\xBC", 4), "b\xC3\xBC  ");
  EXPECT_EQ(pad_start("\xC3\xBC\xC3\xBC", 3), " \xC3\xBC\xC3\xBC");
  EXPECT_EQ(pad_end("toolong", 3), "toolong");
  EXPECT_EQ(pad_start("toolong", 3), "toolong");
  EXPECT_EQ(pad_end("", 2), "  ");
}

}  // namespace

TEST(JsonTerminalSafe, EscapesWhatWouldReachATerminalRaw) {
  using tolvin::core::json_terminal_safe;
  // U+202E, U+2066, U+200F, U+2028, DEL and a C1 control become \u escapes.
  EXPECT_EQ(json_terminal_safe("{\"n\":\"a\u202egpj.exe\"}"), "{\"n\":\"a\\u202egpj.exe\"}");
  EXPECT_EQ(json_terminal_safe("\"\u2066x\u200f\u2028\x7f\xc2\x85\""), "\"\\u2066x\\u200f\\u2028\\u007f\\u0085\"");
  // Other text, escapes already made and bytes that are not UTF-8 stay as they are.
  EXPECT_EQ(json_terminal_safe("\"caf\u00e9 \\n \\u001b \xff\""), "\"caf\u00e9 \\n \\u001b \xff\"");
  EXPECT_EQ(json_terminal_safe(""), "");
}
