// The numeric limits and the values that reach the script model.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sieve_support.hpp"

namespace {

using namespace tolvin::sieve;
namespace sv = tolvin::sieve;
using tolvin::sieve::testing::error_of;
using tolvin::sieve::testing::kRequireAll;
using tolvin::sieve::testing::repeat;
using tolvin::sieve::testing::words;

// n ifs, one inside the other, around a single keep.
std::string nested_blocks(size_t n) { return repeat("if true {\n", n) + "keep;\n" + repeat("}\n", n); }

TEST(SieveLimits, NestedBlocks) {
  EXPECT_EQ(error_of(nested_blocks(1)), std::nullopt);
  // The if of block n reads its test at depth 2n - 1, so block 32 reads it at 63 and its keep
  // stands at 64, the last depth allowed.
  EXPECT_EQ(error_of(nested_blocks(32)), std::nullopt);
  // The if that opens block 33 reads its test at depth 65.
  EXPECT_EQ(error_of(nested_blocks(33)), std::optional<std::string>("test too deeply nested"));
  EXPECT_EQ(error_of(nested_blocks(200)), std::optional<std::string>("test too deeply nested"));
  // The depth of the innermost command is 2 per block.
  Script s = parse(nested_blocks(32));
  // a points into s, so s has to outlive the walk. at() throws on an empty list instead of reading
  // past it, and the loop ends at the first node that is not an If.
  const Action* a = &s.commands.at(0);
  size_t depth = 0;
  while (auto* chain = std::get_if<Action::If>(&a->node)) {
    ++depth;
    a = &chain->branches.at(0).block.at(0);
  }
  EXPECT_EQ(depth, 32u);
  EXPECT_TRUE(std::holds_alternative<Action::Keep>(a->node));
}

TEST(SieveLimits, NotChains) {
  auto nots = [](size_t n) { return "if " + repeat("not ", n) + "true { keep; }"; };
  // The outermost not is read at depth 1 and the true at n + 1: 63 nots put it at 64, one more
  // puts it at 65 and over the limit.
  EXPECT_EQ(error_of(nots(63)), std::nullopt);
  EXPECT_EQ(error_of(nots(64)), std::optional<std::string>("test too deeply nested"));
  // Inside one block the budget is two smaller.
  EXPECT_EQ(error_of("if true { if " + repeat("not ", 61) + "true {} }"), std::nullopt);
  // The test in the block starts at depth 3, so 61 nots bring true to 64 and 62 bring it to 65.
  EXPECT_EQ(error_of("if true { if " + repeat("not ", 62) + "true {} }"),
            std::optional<std::string>("test too deeply nested"));
  // anyof and allof count one level each, as not does.
  EXPECT_EQ(error_of("if " + repeat("anyof(", 63) + "true" + repeat(")", 63) + " {}"), std::nullopt);
  EXPECT_EQ(error_of("if " + repeat("allof(", 64) + "true" + repeat(")", 64) + " {}"),
            std::optional<std::string>("test too deeply nested"));
}

TEST(SieveLimits, VacationDays) {
  struct Case {
    std::string days;
    uint32_t stored;
  };
  // No tag gives 7. Zero is raised to 1, and a number beyond 32 bits is stored as 1 too, not as
  // the 32-bit maximum: 4G is 4 * 2^30 = 4294967296, one too many, while 4194303K = 4294966272
  // fits. A repeated tag is no error; the last one counts.
  for (const Case& c : std::vector<Case>{{"", 7},
                                         {":days 0", 1},
                                         {":days 1", 1},
                                         {":days 30", 30},
                                         {":days 4294967295", 4294967295u},
                                         {":days 4294967296", 1},
                                         {":days 4G", 1},
                                         {":days 4194303K", 4294966272u},
                                         {":days 18446744073709551615", 1},
                                         {":days 2 :days 5", 5}}) {
    // The require in kRequireAll is command 0, which puts vacation at index 1.
    Script s = parse(kRequireAll + "vacation " + c.days + " \"gone\";");
    const auto& v = std::get<Vacation>(s.commands.at(1).node);
    EXPECT_EQ(v.days, c.stored) << c.days;
  }
}

TEST(SieveLimits, VacationReasonBytes) {
  // 8,192 bytes of two-byte characters.
  const std::string at_limit = repeat("\xC3\xA9", 4096);
  Script s = parse(kRequireAll + "vacation \"" + at_limit + "\";");
  EXPECT_EQ(std::get<Vacation>(s.commands.at(1).node).reason, at_limit);
  // One ASCII byte more makes 8193 bytes, though only 4097 characters: the limit is on bytes.
  EXPECT_EQ(error_of(kRequireAll + "vacation \"" + at_limit + "x\";"),
            std::optional<std::string>("vacation reason is longer than 8192 bytes"));
  // Stored untrimmed; the limit counts the blanks too.
  const std::string padded = "  " + std::string(8190, 'r');
  // 2 blanks and 8190 letters make exactly 8192. The Script is a temporary that lives until the
  // comparison ends, so no reference to its reason may be kept.
  EXPECT_EQ(std::get<Vacation>(parse(kRequireAll + "vacation \"" + padded + "\";").commands.at(1).node).reason,
            padded);
  EXPECT_EQ(error_of(kRequireAll + "vacation \"" + padded + " \";"),
            std::optional<std::string>("vacation reason is longer than 8192 bytes"));
}

TEST(SieveLimits, FlagCount) {
  Script s = parse(kRequireAll + "setflag \"" + words(64) + "\";");
  EXPECT_EQ(std::get<Action::Flags>(s.commands.at(1).node).flags.size(), 64u);
  EXPECT_EQ(error_of(kRequireAll + "setflag \"" + words(65) + "\";"),
            std::optional<std::string>("too many flags: 65 (max 64)"));
  // Repeats count once: 70 words, 64 of them distinct.
  Script r = parse(kRequireAll + "addflag [\"" + words(64) + "\", \"" + words(6) + "\"];");
  // The second string repeats the first six words, so the limit must be applied after duplicates
  // are dropped; counted before, 70 would be refused.
  EXPECT_EQ(std::get<Action::Flags>(r.commands.at(1).node).flags.size(), 64u);
  // The :flags tag of keep and fileinto has the same limit.
  EXPECT_EQ(error_of(kRequireAll + "keep :flags \"" + words(65, "k") + "\";"),
            std::optional<std::string>("too many flags: 65 (max 64)"));
  EXPECT_EQ(error_of(kRequireAll + "fileinto :flags \"" + words(64, "k") + "\" \"a\";"), std::nullopt);
}

TEST(SieveLimits, NumbersAndQuantifiers) {
  struct Case {
    std::string written;
    uint64_t value;
  };
  // The K, M and G rows near the top hold the largest count that fits 64 bits: 18014398509481983K
  // is (2^54 - 1) * 2^10 = 2^64 - 1024. The leading zero in 018446744073709551615 shows that the
  // value decides, not the number of digits.
  for (const Case& c : std::vector<Case>{{"0", 0},
                                         {"100K", 102400},
                                         {"100k", 102400},
                                         {"1M", 1048576},
                                         {"4g", 4294967296ull},
                                         {"4G", 4294967296ull},
                                         {"18446744073709551615", 18446744073709551615ull},
                                         {"018446744073709551615", 18446744073709551615ull},
                                         {"18014398509481983K", 18446744073709550592ull},
                                         {"17592186044415M", 18446744073708503040ull},
                                         {"17179869183G", 18446744072635809792ull}}) {
    Script s = parse("if size :over " + c.written + " { keep; }");
    const auto& chain = std::get<Action::If>(s.commands.at(0).node);
    EXPECT_EQ(std::get<sv::Test::SizeOver>(chain.branches.at(0).test.node).limit, c.value) << c.written;
  }
  // Tokens: 10x is a number and an identifier; 1K2 two numbers.
  EXPECT_EQ(tokenize("10x"), (std::vector<Tok>{Tok::number(10), Tok::ident("x")}));
  EXPECT_EQ(tokenize("1K2"), (std::vector<Tok>{Tok::number(1024), Tok::number(2)}));
  // A unit is one letter: 3k gives 3072 and the b starts a token of its own.
  EXPECT_EQ(tokenize("3kb"), (std::vector<Tok>{Tok::number(3072), Tok::ident("b")}));
}

TEST(SieveLimits, ScriptNameAndAddressLengths) {
  EXPECT_EQ(error_of(kRequireAll + "include \"" + std::string(128, 'n') + "\";"), std::nullopt);
  // Too long wins over the slash it also holds.
  EXPECT_EQ(error_of(kRequireAll + "include \"/" + std::string(128, 'n') + "\";"),
            std::optional<std::string>("include script name too long"));
  EXPECT_EQ(error_of("redirect \"" + std::string(308, 'a') + "@example.com\";"), std::nullopt);  // 320 bytes
  // 309 letters and the 12 bytes of "@example.com" make 321, one over.
  EXPECT_EQ(error_of("redirect \"" + std::string(309, 'a') + "@example.com\";"),
            std::optional<std::string>("redirect address too long"));
  // References switch the literal checks off.
  EXPECT_EQ(error_of(kRequireAll + "redirect \"${user}\";"), std::nullopt);
  // A reference anywhere exempts the whole text: the raw 0x01 here and the slash below are in the
  // literal part, and both would be refused in a text with no reference.
  EXPECT_EQ(error_of(kRequireAll + "fileinto \"\x01${1}\";"), std::nullopt);
  EXPECT_EQ(error_of(kRequireAll + "include \"a/${x}\";"), std::nullopt);
  // ...but not on vacation addresses, which are plain texts.
  EXPECT_EQ(error_of(kRequireAll + "vacation :from \"${me}\" \"r\";"),
            std::optional<std::string>("redirect address is not local@domain"));
}

}  // namespace
