// Variable templates, names and the argument checks on their own.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolvin/sieve/checks.hpp"
#include "tolvin/sieve/vars.hpp"

namespace {

using namespace tolvin::sieve;
using vars::Literal;
using vars::MatchVar;
using vars::Part;
using vars::Template;
using vars::Variable;

// Calls the template parser, the variable-name check and the argument checks directly, with no
// script around them. The checks return normally or throw ParseError, and error_in turns that into
// nullopt or the message, so acceptance and exact wording are compared in the same way. Any other
// exception passes through and fails the test. Several inputs break two rules at once, which fixes
// the order in which the checks run.
std::optional<std::string> error_in(const std::function<void()>& f) {
  try {
    f();
    return std::nullopt;
  } catch (const ParseError& e) {
    return std::string(e.what());
  }
}

TEST(SieveVars, Names) {
  // A name is one or more segments joined by dots, each starting with an ASCII letter or
  // underscore. Hence "a.1b" fails on its second segment, and "a.", ".a" and "a..b" on an empty
  // one.
  for (const char* ok : {"x", "_", "a_1", "ns.x", "a.b.c", "_x1", "X"}) EXPECT_TRUE(vars_name_ok(ok)) << ok;
  for (const char* bad : {"", "1a", "a-b", "a.", ".a", "a..b", "\xC3\xA9", "a\xC3\xA9", "a b", "a.1b", "."})
    EXPECT_FALSE(vars_name_ok(bad)) << bad;
}

TEST(SieveVars, Templates) {
  struct Case {
    std::string text;
    std::vector<Part> parts;
    bool literal;  // the whole text kept as literal
  };
  // A ${...} that holds neither a valid name nor a single digit is ordinary text, never an error,
  // and joins the literal around it. Scanning still finds a later reference inside it: "${a${1}}"
  // gives the literal "${a", match variable 1 and the literal "}". Empty text gives one empty
  // literal, not an empty list.
  for (const Case& c : std::vector<Case>{
           {"", {Literal{""}}, true},
           {"plain", {Literal{"plain"}}, true},
           {"${1}", {MatchVar{1}}, false},
           {"${0}", {MatchVar{0}}, false},
           {"${9}", {MatchVar{9}}, false},
           {"${10}", {Literal{"${10}"}}, true},
           {"${01}", {Literal{"${01}"}}, true},
           {"${Name}", {Variable{"name"}}, false},
           {"${NS.Name}", {Variable{"ns.name"}}, false},
           {"${a.b.c}", {Variable{"a.b.c"}}, false},
           {"${a.}", {Literal{"${a.}"}}, true},
           {"${.a}", {Literal{"${.a}"}}, true},
           {"${a-b}", {Literal{"${a-b}"}}, true},
           {"${ a }", {Literal{"${ a }"}}, true},
           {"${}", {Literal{"${}"}}, true},
           {"${abc", {Literal{"${abc"}}, true},
           {"$", {Literal{"$"}}, true},
           {"ab$", {Literal{"ab$"}}, true},
           {"ab${x}cd", {Literal{"ab"}, Variable{"x"}, Literal{"cd"}}, false},
           {"${x}${2}", {Variable{"x"}, MatchVar{2}}, false},
           {"${a${1}}", {Literal{"${a"}, MatchVar{1}, Literal{"}"}}, false},
           {"$${x}", {Literal{"$"}, Variable{"x"}}, false},
           {"${\xC3\xA9}", {Literal{"${\xC3\xA9}"}}, true},
           {"${\xD9\xA1}", {Literal{"${\xD9\xA1}"}}, true},  // ARABIC-INDIC DIGIT ONE
           {"\xC3\xA9${x}\xC3\xA9", {Literal{"\xC3\xA9"}, Variable{"x"}, Literal{"\xC3\xA9"}}, false},
           {"${}${1}", {Literal{"${}"}, MatchVar{1}}, false},
       }) {
    Template t = Template::parse(c.text);
    EXPECT_EQ(t.parts, c.parts) << c.text;
    // The literal is set exactly when no variable was found, and then equals the input byte for
    // byte.
    EXPECT_EQ(t.literal, c.literal ? std::optional<std::string>(c.text) : std::nullopt) << c.text;
  }
  // from_literal does not look for references, so text that parse would turn into a match variable
  // stays text.
  EXPECT_EQ(Template::from_literal("${1}").parts, std::vector<Part>{Literal{"${1}"}});
  EXPECT_EQ(Template::from_literal("${1}").literal, std::optional<std::string>("${1}"));
}

TEST(SieveChecks, FlagWords) {
  EXPECT_EQ(split_flag_keys({"\\Seen  \\Flagged", "\\Seen"}), (std::vector<std::string>{"\\Seen", "\\Flagged"}));
  // Repeats are compared with case, so \seen and \Seen both stay.
  EXPECT_EQ(split_flag_keys({"\\seen \\Seen"}), (std::vector<std::string>{"\\seen", "\\Seen"}));
  // Words are split at Unicode white space too: the ideographic space, the paragraph separator,
  // the next-line control and the no-break space.
  EXPECT_EQ(split_flag_keys({" a\u3000b\u2029c\u0085d\u00a0e\t"}),
            (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(split_flag_keys({"a\u200bb"}), (std::vector<std::string>{"a\u200bb"}));  // not White_Space
  // Blank strings hold no words, so the result is an empty list and not an error.
  EXPECT_EQ(split_flag_list({"", "  "}), std::vector<std::string>{});
  EXPECT_EQ(split_flag_list({"\\Seen $Junk a]b \xC3\xA9t\xC3\xA9"}),
            (std::vector<std::string>{"\\Seen", "$Junk", "a]b", "\xC3\xA9t\xC3\xA9"}));
  EXPECT_EQ(error_in([] { split_flag_list({"a(b"}); }),
            std::optional<std::string>("flag \"a(b\" contains '(', which IMAP cannot carry in an atom"));
  // Each of these must be refused, including DEL and the two-byte controls U+0080 and U+009F; the
  // wording is not compared here.
  for (const char* bad : {"a)", "*", "{x", "x}", "%", "\"", "\x7f", "\xC2\x80", "\xC2\x9F"})
    EXPECT_TRUE(error_in([&] { split_flag_list({bad}); }).has_value()) << bad;
  EXPECT_EQ(error_in([] { split_flag_list({"\\"}); }), std::optional<std::string>("a lone backslash is not a flag"));
  // Characters are checked word by word before the count.
  EXPECT_EQ(error_in([] { split_flag_list({"\\ a("}); }), std::optional<std::string>("a lone backslash is not a flag"));
}

TEST(SieveChecks, MailboxScriptNameAndAddress) {
  EXPECT_EQ(error_in([] { validate_mailbox("a\x07"); }),
            std::optional<std::string>("mailbox name contains a control character (0x07)"));
  // U+0085 passes in a mailbox name, although flags refuse controls from that same range.
  EXPECT_EQ(error_in([] { validate_mailbox("with space/and\xC2\x85"); }), std::nullopt);
  EXPECT_EQ(error_in([] { validate_script_name(std::string(128, 'a')); }), std::nullopt);
  // The name is 129 bytes long, one over the limit, and the length is what gets reported, whatever
  // the slash would give.
  EXPECT_EQ(error_in([] { validate_script_name(std::string(128, 'a') + "/"); }),
            std::optional<std::string>("include script name too long"));
  // 2 + 318 makes an address of 320 bytes, which is still accepted.
  EXPECT_EQ(error_in([] { validate_redirect_address("x@" + std::string(318, 'd')); }), std::nullopt);
  EXPECT_EQ(error_in([] { validate_redirect_address("a@b@example.com"); }), std::nullopt);
  EXPECT_EQ(error_in([] { validate_redirect_address("\xC3\xA9@\xC3\xA9.example"); }), std::nullopt);
  EXPECT_EQ(error_in([] { validate_redirect_address("a@b;"); }), std::optional<std::string>("redirect address contains ';'"));
  EXPECT_EQ(error_in([] { validate_redirect_address("a>@b"); }), std::optional<std::string>("redirect address contains '>'"));
  EXPECT_EQ(error_in([] { validate_redirect_address("\"a\"@b"); }),
            std::optional<std::string>("redirect address contains '\"'"));
  // The control pass comes before the character pass.
  EXPECT_EQ(error_in([] { validate_redirect_address("<a\x01@b>"); }),
            std::optional<std::string>("redirect address contains a control character or space (0x01)"));
}

TEST(SieveChecks, ZoneOffsetsAndDateParts) {
  EXPECT_EQ(parse_zone_offset(" +0530\t"), 19800);
  EXPECT_EQ(parse_zone_offset("-0100"), -3600);
  EXPECT_EQ(parse_zone_offset("-0000"), 0);
  EXPECT_EQ(parse_zone_offset("+2359"), 86340);
  // The sign covers hours and minutes together: -(12 * 3600 + 30 * 60) = -45000.
  EXPECT_EQ(parse_zone_offset("\u3000-1230\u00a0"), -45000);
  // The literal is split before 00 because a hex escape takes in every hex digit that follows it.
  // The two bytes are a non-ASCII digit, which does not count as a digit here.
  EXPECT_EQ(error_in([] { parse_zone_offset("+0\xD9\xA1" "00"); }),
            std::optional<std::string>("\"+0\xD9\xA1" "00\" is not a time zone offset; expected +hhmm or -hhmm (RFC 5260 §4)"));
  // Four digits with 60 minutes have the right form but a value out of range, which gives a
  // different message from a malformed offset.
  EXPECT_EQ(error_in([] { parse_zone_offset("+0060"); }), std::optional<std::string>("\"+0060\" is not a valid time zone offset"));
  EXPECT_EQ(parse_date_part("WeekDay"), DatePart::Weekday);
  const std::vector<std::string> names = {"year", "month", "day", "date", "julian", "hour", "minute",
                                          "second", "time", "iso8601", "std11", "zone", "weekday"};
  // The list follows the order of the DatePart enumerators, so reordering the enum fails here.
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(static_cast<size_t>(parse_date_part(names[i])), i);
  // Only ASCII letters are folded: YEAR becomes year in the message while the accented capital
  // keeps its bytes.
  EXPECT_EQ(error_in([] { parse_date_part("YEAR\xC3\x89"); }),
            std::optional<std::string>("\"year\xC3\x89\" is not a date part (RFC 5260 §4)"));
}

}  // namespace
