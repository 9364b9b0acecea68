#include "tolvin/core/args.hpp"

#include <gtest/gtest.h>

#include "tolvin/core/error.hpp"
#include "tolvin/core/program.hpp"

namespace {

using namespace tolvin::core;

TEST(ParseU64, PlainUnsignedDecimals) {
  struct Case {
    std::string in;
    std::optional<uint64_t> out;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u64(c.in), c.out) << c.in;
}

TEST(ParseI64, SignedDecimals) {
  struct Case {
    std::string in;
    std::optional<int64_t> out;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"-0", 0},
      {"+12", 12},
      {"-12", -12},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"-+1", std::nullopt},
      {"--1", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_i64(c.in), c.out) << c.in;
}

TEST(ParseDecimal, FiniteDecimalsReadWhole) {
  struct Case {
    std::string in;
    std::optional<double> out;
  };
  const std::vector<Case> cases = {
      {"0", 0.0},     {"20", 20.0},         {"+2.5", 2.5},        {"-0.25", -0.25},    {".5", 0.5},
      {"5.", 5.0},    {"1e3", 1000.0},      {"1E-2", 0.01},       {"", std::nullopt},  {".", std::nullopt},
      {"nan", std::nullopt}, {"inf", std::nullopt}, {"-infinity", std::nullopt}, {"1e309", std::nullopt},
      {"0x10", std::nullopt}, {"1e", std::nullopt}, {"1.5abc", std::nullopt}, {" 1", std::nullopt},
      {"1,5", std::nullopt}, {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.in), c.out) << c.in;
}

const char* const kUsageText = "usage: prog <list|drop> [--max N] [--name X]... [--yes]\n";

CommandLine demo_line() {
  CommandLine line(kUsageText, {"list", "drop"});
  line.number("--max", 1, 1000).only({"list"});
  line.text("--name").repeatable();
  line.flag("--yes").only({"drop"});
  line.flag("--verbose").also("-v");
  line.decimal("--rate", 0, 100);
  line.signed_number("--shift", -5, 5);
  line.text("--tenant").only({"drop"}).required();
  return line;
}

// The usage answer a command line gives, or nothing when it parses.
std::optional<Usage> answer(const CommandLine& line, const std::vector<std::string>& args) {
  try {
    line.parse(args);
  } catch (const Usage& u) {
    return u;
  }
  return std::nullopt;
}

TEST(CommandLine, ReadsWhatIsDeclared) {
  const Options o = demo_line().parse(
      {"list", "--max", "+10", "--name", "a", "--name=b", "-v", "--rate", "2.5", "--shift", "-3"});
  EXPECT_EQ(o.command(), "list");
  EXPECT_EQ(o.number("--max"), 10u);
  EXPECT_EQ(o.texts("--name"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(o.flag("--verbose"));
  EXPECT_FALSE(o.flag("--yes"));
  EXPECT_EQ(o.decimal("--rate"), 2.5);
  EXPECT_EQ(o.signed_number("--shift"), -3);
  EXPECT_EQ(o.text("--tenant"), std::nullopt);
  EXPECT_EQ(o.number_or("--max", 7), 10u);
  const Options d = demo_line().parse({"drop", "--tenant", "t1", "--yes"});
  EXPECT_EQ(d.text("--tenant"), "t1");
  EXPECT_EQ(d.number_or("--max", 7), 7u);
}

TEST(CommandLine, HelpAnywhereGoesToStandardOutput) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"list", "--help"}, {"drop", "--yes", "-h", "--tenant", "t"},
           {"list", "--name", "--help"}, {"bogus", "--max", "abc", "--help"}}) {
    auto u = answer(demo_line(), args);
    ASSERT_TRUE(u) << args.size();
    EXPECT_EQ(u->status, 0);
    EXPECT_TRUE(u->to_stdout);
    EXPECT_EQ(u->text, kUsageText);
  }
}

TEST(CommandLine, RefusesWithOneLineAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"lsit"}, "unknown subcommand \"lsit\""},
      {{"--max", "3"}, "unknown option \"--max\""},
      {{"list", "--limt", "1"}, "unknown option \"--limt\""},
      {{"list", "--no-such-option-xyz"}, "unknown option \"--no-such-option-xyz\""},
      {{"list", "--bad\u202e"}, "unknown option \"--bad\\u{202e}\""},
      {{"list", "--max"}, "--max needs a value"},
      {{"list", "--max", "--verbose"}, "--max needs a value"},
      {{"list", "--max", "1O"}, "--max must be a whole number from 1 to 1000, got \"1O\""},
      {{"list", "--max", "-1"}, "--max must be a whole number from 1 to 1000, got \"-1\""},
      {{"list", "--max", "0"}, "--max must be a whole number from 1 to 1000, got \"0\""},
      {{"list", "--max", "1001"}, "--max must be a whole number from 1 to 1000, got \"1001\""},
      {{"list", "--max", "1e309"}, "--max must be a whole number from 1 to 1000, got \"1e309\""},
      {{"list", "--max="}, "--max must be a whole number from 1 to 1000, got \"\""},
      {{"list", "--rate", "nan"}, "--rate must be a number from 0 to 100, got \"nan\""},
      {{"list", "--rate", "-5"}, "--rate must be a number from 0 to 100, got \"-5\""},
      {{"list", "--shift", "9"}, "--shift must be a whole number from -5 to 5, got \"9\""},
      {{"list", "--max", "5", "--max", "10"}, "--max is given more than once"},
      {{"list", "-v", "--verbose"}, "--verbose is given more than once"},
      {{"list", "--verbose=1"}, "--verbose takes no value"},
      {{"list", "--yes"}, "--yes is not an option of list"},
      {{"list", "stray"}, "unexpected argument \"stray\""},
      {{"drop"}, "--tenant is required for drop"},
  };
  for (const auto& c : cases) {
    auto u = answer(demo_line(), c.args);
    ASSERT_TRUE(u) << c.line;
    EXPECT_EQ(u->status, 2) << c.line;
    EXPECT_FALSE(u->to_stdout) << c.line;
    EXPECT_EQ(u->text, c.line.empty() ? std::string(kUsageText) : c.line + "\n" + kUsageText);
  }
}

TEST(CommandLine, ProgramsShapeTheirRefusalsAndPositionals) {
  CommandLine line("usage: prog <address>\n");
  line.max_positionals = 1;
  line.min_positionals = 1;
  line.refusal = [](std::string_view problem) { return "prog: " + std::string(problem) + "\n\nusage\n"; };
  EXPECT_EQ(line.parse({"a@x"}).positionals(), std::vector<std::string>{"a@x"});
  auto u = answer(line, {"a@x", "b@x"});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->text, "prog: unexpected argument \"b@x\"\n\nusage\n");
  u = answer(line, {});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->status, 2);
  const Options o = line.parse({"a@x"});
  try {
    o.refuse("--confirm does not match");
    FAIL();
  } catch (const Usage& e) {
    EXPECT_EQ(e.text, "prog: --confirm does not match\n\nusage\n");
    EXPECT_EQ(e.status, 2);
  }
}

TEST(CommandLine, JoinedValuesEqualSeparateOnes) {
  CommandLine line("usage\n");
  line.text("--ip");
  line.number("--max", 1, 9);
  line.flag("--yes");
  line.unknown_option = "unknown argument";
  const Options o = line.parse({"--ip=1.2.3.4", "--max=+7"});
  EXPECT_EQ(o.text("--ip"), "1.2.3.4");
  EXPECT_EQ(o.number("--max"), 7u);
  EXPECT_EQ(line.parse({"--ip="}).text("--ip"), "");
  EXPECT_EQ(line.parse({"--ip=--max"}).text("--ip"), "--max");
  EXPECT_EQ(answer(line, {"--max=10"})->text, "--max must be a whole number from 1 to 9, got \"10\"\nusage\n");
  EXPECT_EQ(answer(line, {"--yes=1"})->text, "--yes takes no value\nusage\n");
  EXPECT_EQ(answer(line, {"--nope=1"})->text, "unknown argument \"--nope\"\nusage\n");
}

TEST(CommandLine, DoubleDashEndsTheOptions) {
  CommandLine line("usage\n", {"show"});
  line.flag("--yes");
  line.max_positionals = 2;
  const Options o = line.parse({"show", "--yes", "--", "-info@x.example", "--help"});
  EXPECT_TRUE(o.flag("--yes"));
  EXPECT_EQ(o.positionals(), (std::vector<std::string>{"-info@x.example", "--help"}));
  // Before the subcommand too, which then cannot be an option.
  EXPECT_EQ(line.parse({"--", "show", "--", "-x"}).positionals(), (std::vector<std::string>{"--", "-x"}));
  EXPECT_EQ(answer(line, {"--", "--yes"})->text, "unknown subcommand \"--yes\"\nusage\n");
  EXPECT_EQ(answer(line, {"show", "--", "a", "b", "c"})->text, "unexpected argument \"c\"\nusage\n");
  // "--" is no option's value.
  CommandLine valued("usage\n");
  valued.text("--note");
  EXPECT_EQ(answer(valued, {"--note", "--"})->text, "--note needs a value\nusage\n");
}

TEST(CommandLine, AnEmptyPathIsRefused) {
  CommandLine line("usage\n");
  line.path("--out");
  EXPECT_EQ(line.parse({"--out", "x"}).text("--out"), "x");
  EXPECT_EQ(answer(line, {"--out", ""})->text, "--out must name a file or folder, got \"\"\nusage\n");
  EXPECT_EQ(answer(line, {"--out="})->text, "--out must name a file or folder, got \"\"\nusage\n");
}

TEST(CommandLine, ReadingAnUndeclaredOptionIsAFault) {
  const Options o = demo_line().parse({"list"});
  EXPECT_THROW((void)o.flag("--apply"), std::logic_error);
  EXPECT_THROW((void)o.number("--name"), std::logic_error);
  EXPECT_THROW((void)o.flag("--max"), std::logic_error);
}

TEST(CommandLine, DeclaredDefaultsStandForAbsentOptions) {
  CommandLine line("usage\n");
  line.number("--batch", 0, 1000).preset_number(8).clamped(1, 256);
  line.decimal("--rate", 0, 1e9).preset_decimal(20);
  line.text("--mode").preset("auto");
  line.number("--limit");
  const Options absent = line.parse(std::vector<std::string>{});
  EXPECT_EQ(absent.number_or_default("--batch"), 8u);
  EXPECT_EQ(absent.decimal_or_default("--rate"), 20.0);
  EXPECT_EQ(absent.text_or_default("--mode"), "auto");
  // The plain readers still tell an absent option from a given one.
  EXPECT_EQ(absent.number("--batch"), std::nullopt);
  EXPECT_FALSE(absent.given("--mode"));
  EXPECT_THROW((void)absent.number_or_default("--limit"), std::logic_error);

  const Options given = line.parse({"--batch", "3", "--rate", "0.5", "--mode", "mboxrd", "--limit", "9"});
  EXPECT_EQ(given.number_or_default("--batch"), 3u);
  EXPECT_EQ(given.decimal_or_default("--rate"), 0.5);
  EXPECT_EQ(given.text_or_default("--mode"), "mboxrd");
  EXPECT_EQ(given.number("--limit"), 9u);
}

TEST(CommandLine, AClampBringsAValueWithinItsBoundsWhereTheRangeRefuses) {
  CommandLine line("usage\n");
  line.number("--batch", 0, 1000).preset_number(8).clamped(1, 256);
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"0", 1}, {"1", 1}, {"256", 256}, {"257", 256}, {"1000", 256}};
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(line.parse({"--batch", in}).number_or_default("--batch"), out) << in;
    EXPECT_EQ(line.parse({"--batch", in}).number("--batch"), out) << in;
  }
  EXPECT_EQ(answer(line, {"--batch", "1001"})->status, 2);
}

TEST(CommandLine, ADefaultTheOptionWouldRefuseIsAFault) {
  CommandLine line("usage\n");
  line.number("--port", 1, 65535).preset_number(0);
  EXPECT_THROW((void)line.parse(std::vector<std::string>{}), std::logic_error);
  CommandLine words("usage\n");
  words.number("--n").preset("eight");
  EXPECT_THROW((void)words.parse(std::vector<std::string>{}), std::logic_error);
}

}  // namespace
