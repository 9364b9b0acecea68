// Which tenant names the tenant purge takes for test tenants, and the
// public-DNS answers that do not need a resolver.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "child.hpp"
#include "tolvin/admin/tenant_rules.hpp"
#include "tolvin/core/text.hpp"

namespace {

using tolvin::admin::tenant_purge::crate_resolves;
using tolvin::admin::tenant_purge::DnsAnswer;
using tolvin::admin::tenant_purge::test_shaped;

const std::string kHex16 = "0123456789abcdef";
const std::string kUuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
// The digits of kUuid without its dashes.
const std::string kHex32 = "3f2504e04f8911d39a0c0305e82c3301";

std::string core_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

struct ShapeCase {
  const char* why;
  std::string name;
  bool shaped;
};

TEST(TestShaped, TheRulesEdges) {
  // The cases sit in pairs on either side of a limit: 16 digits against 15, 32 against 31, a base
  // of 32 bytes against 33. Calling substr(1) drops one leading digit to get just below. Reserved
  // words are matched as a whole name in either case, so default alone is refused while default
  // with a dash and 16 digits counts as shaped; prefixes are matched with their case.
  const std::vector<ShapeCase> cases = {
      {"t, dash, 16 hex", "t-" + kHex16, true},
      {"t, dash, 15 hex", "t-" + kHex16.substr(1), false},
      {"t straight into 16 hex", "t" + kHex16, true},
      {"conf, underscore, hex in dashed groups", "conf_0123-4567-89ab-cdef", true},
      {"Conf with a capital is no prefix", "Conf-" + kHex16, false},
      {"MsT and upper-case hex", "MsT-0123456789ABCDEF", true},
      {"mst in lower case is no prefix", "mst-0123456789ABCDEF", false},
      {"default in capitals is reserved", "DeFaUlT", false},
      {"Production is reserved", "Production", false},
      {"default is also a prefix", "default-" + kHex16, true},
      {"empty", "", false},
      {"a prefix alone", "t-", false},
      {"underscore inside the tail is not dropped", "t-01234567_89abcdef", false},
      {"a UUID after a prefix", "acct-" + kUuid, true},
      {"base, dash, UUID in lower case", "my.suite_1-" + kUuid, true},
      {"base, dash, UUID in upper case", "run-" + core_upper(kUuid), true},
      {"33-byte base", std::string(33, 'b') + "-" + kUuid, false},
      {"32-byte base", std::string(32, 'b') + "-" + kUuid, true},
      {"underscore before the UUID", "suite_" + kUuid, false},
      {"base, dash, 32 hex", "ci-" + kHex32, true},
      {"base, dash, 31 hex", "ci-" + kHex32.substr(1), false},
      {"no base before the 32 hex", "-" + kHex32, false},
      {"the base may hold dashes and dots", "a-b.c-" + kHex32, true},
      {"a multi-byte character where the tail would begin",
       "base-" + std::string("\xC3\xA9") + kUuid.substr(1), false},
      {"a non-ASCII base", "b\xC3\xA9se-" + kUuid, false},
      {"a plain company name", "acme", false},
      {"a prefix and too few digits", "sieve-abc", false},
      {"a prefix and a non-hex letter", "fwd-0123456789abcdeg", false},
      {"authz-matrix is a prefix of its own", "authz-matrix" + kHex16, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(test_shaped(c.name), c.shaped) << tolvin::core::quoted(c.name);
  }
}

// Generated names of every near-miss shape, judged by the independent oracle.
TEST(TestShaped, AgreesWithTheOracleOnGeneratedNames) {
  // The fixed seed makes a failing name come back on the next run of the same build.
  std::mt19937 gen(20240611);
  auto pick = [&](const std::vector<std::string>& from) { return from[gen() % from.size()]; };
  auto hex = [&](size_t n) {
    static const std::string digits = "0123456789abcdefABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += digits[gen() % digits.size()];
    return s;
  };
  const std::vector<std::string> prefixes = {"t",   "conf", "MsT", "mst",  "authz", "authz-matrix", "brk3", "p11",
                                             "inv", "del",  "Del", "acme", "default", "set", ""};
  const std::vector<std::string> seps = {"-", "_", "", ".", " ", "--"};
  // The empty entries drop a digit instead of replacing it, so a run can also end up shorter than
  // the length drawn for it.
  const std::vector<std::string> noise = {"-", "_", "g", "\xC3\xA9", "", "", "", "Z"};
  std::vector<std::string> names;
  for (int i = 0; i < 4000; ++i) {
    std::string n;
    switch (gen() % 4) {
      case 0: {  // prefix form and its near misses
        n = pick(prefixes) + pick(seps);
        // Lengths run from 14 to 21, on both sides of the 16 digits that the prefix form asks for.
        const size_t len = 14 + gen() % 8;
        for (size_t k = 0; k < len; ++k) n += (gen() % 20 == 0) ? pick(noise) : hex(1);
        break;
      }
      case 1: {  // UUID tail
        std::string base;
        // Zero to 34 characters, which covers the missing base and both sides of the 32-byte
        // limit. A multi-byte character adds more than one byte, so the byte length can go beyond
        // 34.
        const size_t b = gen() % 35;
        for (size_t k = 0; k < b; ++k)
          base += gen() % 30 == 0 ? pick({"\xC3\xA9", "!"}) : pick({"a", "Z", "9", ".", "_", "-"});
        std::string u = hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12);
        // One UUID in five or so has a single byte overwritten. Its length stays 36, so the check
        // has to look at the characters and not just at the size.
        if (gen() % 5 == 0) u[gen() % u.size()] = pick({"-", "x", "_"})[0];
        n = base + (gen() % 8 == 0 ? pick({"_", ""}) : "-") + u;
        break;
      }
      case 2: {  // 32-hex tail
        std::string base;
        const size_t b = gen() % 35;
        for (size_t k = 0; k < b; ++k) base += gen() % 30 == 0 ? "\xE2\x82\xAC" : pick({"q", "R", "0", ".", "_", "-"});
        // Yields 31, 32 or 33 digits, and now and then an underscore where the dash belongs.
        n = base + (gen() % 8 == 0 ? "_" : "-") + hex(31 + gen() % 3);
        break;
      }
      default:  // reserved words and plain names
        n = pick({"prod", "PROD", "Main", "platform", "production", "productions", "default", "acme", "x"});
        if (gen() % 3 == 0) n += pick(seps) + hex(gen() % 20);
    }
    names.push_back(n);
  }

  std::string input;
  // Names go over in hex, one to a line, so that spaces and multi-byte characters reach the script
  // unchanged.
  for (const auto& n : names) input += tolvin::core::hex(n) + "\n";
  // The script is looked up beside this source file, so the source tree must be present where the
  // test runs.
  const std::string oracle = (std::filesystem::path(__FILE__).parent_path() / "tenant_shape_oracle.py").string();
  tolvin::test_support::RunOptions o;
  o.stdin_data = input;
  auto r = tolvin::test_support::run_to_end({"python3", oracle}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  size_t i = 0, shaped = 0;
  for (; std::getline(lines, line); ++i) {
    // Stops before names is indexed past its end, should the script print more lines than it was
    // given.
    ASSERT_LT(i, names.size());
    const bool want = line == "1";
    shaped += want;
    EXPECT_EQ(test_shaped(names[i]), want) << tolvin::core::quoted(names[i]);
  }
  // Too few answers would otherwise pass unnoticed, because the loop ends with the output and not
  // with the names.
  EXPECT_EQ(i, names.size());
  // Both outcomes are well represented, so the agreement says something.
  EXPECT_GT(shaped, names.size() / 10);
  EXPECT_LT(shaped, names.size() * 9 / 10);
}

TEST(PublicDns, SpecialUseNamesAndNumbersNeedNoResolver) {
  tolvin::core::Runtime pool(1);
  // Mixed case is included because the endings must match in either case.
  for (const char* name : {"shop.test", "SHOP.EXAMPLE", "a.invalid", "x.localhost", "printer.LoCaL"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(crate_resolves(name, pool).kind, DnsAnswer::Kind::Absent);
  }
  // An address literal is its own answer, so it counts as resolving with no lookup.
  for (const char* name : {"192.0.2.7", "::1", "2001:db8::25"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(crate_resolves(name, pool).kind, DnsAnswer::Kind::Resolves);
  }
}

}  // namespace
