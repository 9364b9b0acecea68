// What a successful parse gives: tokens, the tree and its values.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sieve_support.hpp"
#include "tolvin/sieve/debug.hpp"

namespace {

using namespace tolvin::sieve;
namespace sv = tolvin::sieve;
using tolvin::sieve::testing::error_of;
using tolvin::sieve::testing::kRequireAll;

// Feeds Sieve text to tokenize or parse and compares what comes back with expected tokens, command
// nodes, test nodes or error messages. Scripts are checked by position: a command is picked by its
// index and std::get names the node type it must hold, so a wrong type throws and fails the test.
// A script that begins with kRequireAll has that require as command 0, and a command inserted in
// the middle shifts the index of each one after it. The table-driven tests print the script text
// on failure, since the cases share one assertion.
vars::Template lit(const std::string& s) { return vars::Template::from_literal(s); }

// Returns a reference into the script, so the Script must outlive it; passing a temporary would
// leave it dangling. Only the first branch's test is reached. An index past the end or a command
// that is not an if throws instead of reading a wrong node.
const sv::Test& if_test(const Script& s, size_t i) { return std::get<Action::If>(s.commands.at(i).node).branches.at(0).test; }

TEST(SieveTokens, LexicalForms) {
  // Six spellings must give this same pair: letter case is folded, while blanks and comments leave
  // no token behind.
  const std::vector<Tok> keep = {Tok::ident("keep"), Tok::punct(Tok::Kind::Semi)};
  EXPECT_EQ(tokenize("keep;"), keep);
  EXPECT_EQ(tokenize("KEEP;"), keep);
  EXPECT_EQ(tokenize("Keep ;"), keep);
  EXPECT_EQ(tokenize("/* a */keep;"), keep);
  // The slash straight after the opening star does not close the comment. A scanner that reused
  // that star for the closing pair would stop there and return "still" as an identifier.
  EXPECT_EQ(tokenize("/*/ still a comment */keep;"), keep);
  // A hash comment may end at the end of the input, with no line break after it.
  EXPECT_EQ(tokenize("keep;\r\n# the end"), keep);
  EXPECT_EQ(tokenize("# first\r\nkeep;# more\n"), keep);
  // The colon is not part of the tag's text and the name is folded to lower case. A tag may start
  // with a hyphen or a digit.
  EXPECT_EQ(tokenize(":Contains :-x :9a_b"), (std::vector<Tok>{Tok::tag("contains"), Tok::tag("-x"), Tok::tag("9a_b")}));
  EXPECT_EQ(error_of("a-b"), std::optional<std::string>("unexpected character '-'"));  // no hyphen in identifiers
  EXPECT_EQ(tokenize("_a1 B_2"), (std::vector<Tok>{Tok::ident("_a1"), Tok::ident("b_2")}));
  EXPECT_EQ(tokenize("\"a\\\"b\""), std::vector<Tok>{Tok::str("a\"b")});
  // A backslash before an ordinary letter just yields that letter: \q becomes q, with no
  // control-character meaning and no error.
  EXPECT_EQ(tokenize("\"a\\qb\""), std::vector<Tok>{Tok::str("aqb")});
  EXPECT_EQ(tokenize("\"a\\\\b\""), std::vector<Tok>{Tok::str("a\\b")});
  // The escaped character takes two UTF-8 bytes, and both must come through with only the
  // backslash dropped.
  EXPECT_EQ(tokenize("\"\\\xC3\xA9\""), std::vector<Tok>{Tok::str("\xC3\xA9")});
  // A string may span lines, and its CR LF is kept as written, not reduced to LF.
  EXPECT_EQ(tokenize("\"two\r\nlines\""), std::vector<Tok>{Tok::str("two\r\nlines")});
  EXPECT_EQ(tokenize("{}()[],;"),
            (std::vector<Tok>{Tok::punct(Tok::Kind::LBrace), Tok::punct(Tok::Kind::RBrace),
                              Tok::punct(Tok::Kind::LParen), Tok::punct(Tok::Kind::RParen),
                              Tok::punct(Tok::Kind::LBracket), Tok::punct(Tok::Kind::RBracket),
                              Tok::punct(Tok::Kind::Comma), Tok::punct(Tok::Kind::Semi)}));
  // Input of blanks and comments alone gives an empty list; there is no end-of-input token.
  EXPECT_EQ(tokenize(" \t\r\n/* */ # x"), std::vector<Tok>{});
}

TEST(SieveTokens, NumbersSaturate) {
  constexpr uint64_t kMax = UINT64_MAX;
  struct Case {
    std::string text;
    std::vector<uint64_t> numbers;
  };
  // Suffixes multiply by 2^10, 2^20 or 2^30, and a result beyond 64 bits becomes kMax instead of
  // wrapping or failing. The pairs sit on the edge: 18014398509481983 is 2^54 - 1, so K gives 2^64
  // - 1024, which fits, while one more gives 2^64 and saturates. Likewise 17592186044416m is 2^44
  // times 2^20, and 17179869184G is 2^34 times 2^30. In "1K2" the suffix ends the number, so the 2
  // starts a second token.
  for (const Case& c : std::vector<Case>{
           {"100K", {102400}},
           {"4g", {4294967296}},
           {"1K2", {1024, 2}},
           {"18446744073709551615", {kMax}},
           {"18446744073709551616", {kMax}},
           {"99999999999999999999", {kMax}},
           {"99999999999999999999K", {kMax}},
           {"18014398509481983K", {18014398509481983ull << 10}},
           {"18014398509481984K", {kMax}},
           {"17592186044416m", {kMax}},
           {"17179869183G", {17179869183ull << 30}},
           {"17179869184G", {kMax}},
       }) {
    std::vector<Tok> want;
    for (uint64_t n : c.numbers) want.push_back(Tok::number(n));
    EXPECT_EQ(tokenize(c.text), want) << c.text;
  }
  // A saturated size is a size like any other.
  const Script s = parse("if size :over 99999999999999999999 { keep; }");
  EXPECT_EQ(std::get<sv::Test::SizeOver>(if_test(s, 0).node).limit, kMax);
}

TEST(SieveTokens, NulInsideAString) {
  // The byte counts are passed because a std::string built from a bare char pointer would end at
  // the NUL. Quoted, the text is 5 bytes, or 6 with the backslash, and both forms must give the
  // same 3-byte value.
  EXPECT_EQ(tokenize(std::string("\"a\0b\"", 5)), std::vector<Tok>{Tok::str(std::string("a\0b", 3))});
  EXPECT_EQ(tokenize(std::string("\"a\\\0b\"", 6)), std::vector<Tok>{Tok::str(std::string("a\0b", 3))});
  // Where no check refuses it, the script parses: the text is stored as it
  // is and run by the platform, never used here as a key, path or address.
  const Script s = parse(std::string("if header :is \"subject\" \"a\\\0b\" { keep; }", 40));
  ASSERT_EQ(s.commands.size(), 1u);
}

TEST(SieveTokens, DebugForms) {
  EXPECT_EQ(debug_tok(Tok::ident("keep")), "Ident(\"keep\")");
  EXPECT_EQ(debug_tok(Tok::tag("is")), "Tag(\"is\")");
  EXPECT_EQ(debug_tok(Tok::str("INBOX")), "Str(\"INBOX\")");
  EXPECT_EQ(debug_tok(Tok::number(100)), "Num(100)");
  // The optional overload wraps the token in Some(...) or gives None. Parse errors such as
  // "expected Semi, got Some(LBracket)" carry the same form, so a change here also changes the
  // messages checked further down.
  EXPECT_EQ(debug_tok(std::optional<Tok>(Tok::punct(Tok::Kind::Semi))), "Some(Semi)");
  EXPECT_EQ(debug_tok(std::optional<Tok>()), "None");
  EXPECT_EQ(debug_str("a\\b\"c\td\re\nf"), "\"a\\\\b\\\"c\\td\\re\\nf\"");
  // NUL has the short form \0, and the other control characters here are written as unpadded
  // lower-case hex. A single quote stays bare inside a string.
  EXPECT_EQ(debug_str(std::string("'\0\x01\x1b\x7f", 5)), "\"'\\0\\u{1}\\u{1b}\\u{7f}\"");
  // The no-break space, the byte order mark, the right-to-left override and the tag character are
  // escaped although they are valid UTF-8, because they would be invisible in a message. The
  // accented letter is printed as it is.
  EXPECT_EQ(debug_str("\xC2\x9F\xC2\xA0\xC3\xA9\xEF\xBB\xBF\xE2\x80\xAE\xF3\xA0\x80\x81"),
            "\"\\u{9f}\\u{a0}\xC3\xA9\\u{feff}\\u{202e}\\u{e0001}\"");
  // The combining accent is escaped although it follows a letter it could join, while the plain
  // space and the CJK character are kept.
  EXPECT_EQ(debug_str("e\xCC\x81 \xE4\xB8\xAD"), "\"e\\u{301} \xE4\xB8\xAD\"");
  // The quoting rule is the reverse of the string form: a double quote stays bare and a single
  // quote is escaped.
  EXPECT_EQ(debug_char('"'), "'\"'");
  EXPECT_EQ(debug_char('\''), "'\\''");
  EXPECT_EQ(debug_char('$'), "'$'");
  EXPECT_EQ(debug_char(0x7F), "'\\u{7f}'");
  EXPECT_EQ(debug_char(0x10FFFF), "'\\u{10ffff}'");
}

TEST(SieveModel, EmptyScripts) {
  // A script with no commands is a success with an empty tree, not an error.
  for (const char* text : {"", "   \r\n", "# only a comment", "/* and */ # more\n"}) {
    Script s = parse(text);
    EXPECT_TRUE(s.commands.empty()) << text;
    EXPECT_FALSE(s.uses_match_vars) << text;
  }
}

TEST(SieveModel, Commands) {
  Script s = parse(kRequireAll +
                   "require \"redirect\";\n"
                   "fileinto :flags [\"\\\\Seen  \\\\Flagged\", \"\\\\Seen\"] \"Lists/${list}\";\n"
                   "KEEP;\n"
                   "keep :flags \"\";\n"
                   "removeflag \"\\\\Deleted\";\n"
                   "redirect \"a@b@example.com\";\n"
                   "set :lower :upperfirst \"Foo.Bar\" \"x${1}\";\n"
                   "vacation :subject \"s1\" :addresses \"a@b\" :subject \"s2\" :from \"me@x\" "
                   ":addresses [\"c@d\"] \"  away  \";\n"
                   "include :global :personal :once \"common\";\n"
                   "include :personal :global :optional \"${name}\";\n"
                   "global [\"A\", \"ns.B\"];\n"
                   "discard; stop; return;\n");
  // An ASSERT, because the lines below index with operator[], which does not check the range. The
  // count covers two requires: the one in kRequireAll at 0 and the separate "redirect" one at 1.
  ASSERT_EQ(s.commands.size(), 15u);
  EXPECT_TRUE(std::holds_alternative<Action::Require>(s.commands[0].node));
  EXPECT_TRUE(std::holds_alternative<Action::Require>(s.commands[1].node));
  const auto& f = std::get<Action::FileInto>(s.commands[2].node);
  // Each flag string is split at blanks and repeats are dropped, keeping the first place: "\Seen
  // \Flagged" followed by "\Seen" leaves two flags.
  EXPECT_EQ(f.flags, (std::optional<Texts>{{"\\Seen", "\\Flagged"}}));
  // The whole-text literal is empty as soon as the template holds a variable; the pieces are then
  // only in parts.
  EXPECT_EQ(f.mailbox.literal, std::nullopt);
  EXPECT_EQ(f.mailbox.parts, (std::vector<vars::Part>{vars::Literal{"Lists/"}, vars::Variable{"list"}}));
  // A keep without :flags and a keep with :flags "" must stay apart: the first has no list, the
  // second a present but empty one.
  EXPECT_EQ(std::get<Action::Keep>(s.commands[3].node).flags, std::nullopt);
  EXPECT_EQ(std::get<Action::Keep>(s.commands[4].node).flags, std::optional<Texts>(Texts{}));
  const auto& rf = std::get<Action::Flags>(s.commands[5].node);
  EXPECT_EQ(rf.op, FlagOp::Remove);
  EXPECT_EQ(rf.flags, Texts{"\\Deleted"});
  EXPECT_EQ(std::get<Action::Redirect>(s.commands[6].node).address, lit("a@b@example.com"));
  const auto& set = std::get<Action::Set>(s.commands[7].node);
  // Variable names are folded to lower case when parsed, so Foo.Bar and foo.bar name the same
  // variable.
  EXPECT_EQ(set.name, "foo.bar");
  // Modifiers stay in the order the script wrote them.
  EXPECT_EQ(set.modifiers, (std::vector<SetModifier>{SetModifier::Lower, SetModifier::UpperFirst}));
  EXPECT_EQ(set.value.parts, (std::vector<vars::Part>{vars::Literal{"x"}, vars::MatchVar{1}}));
  const auto& v = std::get<Vacation>(s.commands[8].node);
  // The script gives no :days, so this is the default.
  EXPECT_EQ(v.days, 7u);
  // A repeated :subject replaces the earlier one, whereas repeated :addresses are joined, as the
  // address list below shows.
  EXPECT_EQ(v.subject, std::optional<std::string>("s2"));
  EXPECT_EQ(v.from, std::optional<std::string>("me@x"));
  EXPECT_EQ(v.addresses, (Texts{"a@b", "c@d"}));
  EXPECT_EQ(v.reason, "  away  ");
  const auto& inc1 = std::get<Action::Include>(s.commands[9].node);
  // When :personal and :global both appear, the later one wins: here :personal came last, and in
  // the next include :global did.
  EXPECT_FALSE(inc1.global);
  EXPECT_TRUE(inc1.once);
  EXPECT_FALSE(inc1.optional);
  EXPECT_EQ(inc1.script, lit("common"));
  const auto& inc2 = std::get<Action::Include>(s.commands[10].node);
  EXPECT_TRUE(inc2.global);
  EXPECT_FALSE(inc2.once);
  EXPECT_TRUE(inc2.optional);
  EXPECT_EQ(std::get<Action::Global>(s.commands[11].node).names, (Texts{"a", "ns.b"}));
  EXPECT_TRUE(std::holds_alternative<Action::Discard>(s.commands[12].node));
  EXPECT_TRUE(std::holds_alternative<Action::Stop>(s.commands[13].node));
  EXPECT_TRUE(std::holds_alternative<Action::Return>(s.commands[14].node));
  // The match variable sits in the set value at the top level.
  EXPECT_TRUE(s.uses_match_vars);
}

TEST(SieveModel, IfChains) {
  Script s = parse("IF false { keep; } ElsIf true {} elsif false { discard; } ELSE { stop; } keep;");
  ASSERT_EQ(s.commands.size(), 2u);
  const auto& chain = std::get<Action::If>(s.commands[0].node);
  // The if and both elsif arms are branches, in source order; the else is held apart because it
  // has no test. The trailing keep is a command of its own, so it must not end up in the chain.
  ASSERT_EQ(chain.branches.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<sv::Test::False>(chain.branches[0].test.node));
  EXPECT_TRUE(std::holds_alternative<sv::Test::True>(chain.branches[1].test.node));
  // An empty block is kept as a branch with no commands, not dropped from the chain.
  EXPECT_TRUE(chain.branches[1].block.empty());
  EXPECT_EQ(chain.branches[2].block.size(), 1u);
  ASSERT_EQ(chain.else_block.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Action::Stop>(chain.else_block[0].node));
}

TEST(SieveModel, Tests) {
  Script s = parse(kRequireAll +
                   "if header :contains [\"Subject\", \"X-Spam\"] [\"a\", \"${1}\"] {}\n"
                   "if address :domain :comparator \"i;octet\" \"From\" \"example.com\" {}\n"
                   "if envelope :detail \"TO\" \"x\" {}\n"
                   "if exists [\"List-Id\"] {}\n"
                   "if size :under 1M {}\n"
                   "if date :zone \" +0530 \" :value \"ge\" \"Date\" \"WeekDay\" \"1\" {}\n"
                   "if currentdate :originalzone :count \"gt\" \"iso8601\" \"2\" {}\n"
                   "if body :raw :contains \"x\" {}\n"
                   "if body :content [\"text\", \"image/png\"] \"x\" {}\n"
                   "if body \"x\" {}\n"
                   "if hasflag :is [\"\\\\Seen a\", \"a ${f}\"] {}\n"
                   "if string :matches \"${a}\" \"*\" {}\n"
                   "if not anyof (true, allof (false)) {}\n"
                   "if header :count \"ge\" :comparator \"i;ascii-numeric\" \"to\" \"2\" {}\n"
                   "if header :value \"gt\" \"x\" \"1\" {}\n"
                   "if currentdate :zone \"-0000\" \"zone\" \"+0000\" {}\n");
  // Each script line from here on is one if, so the n-th line's test is if_test(s, n), counted
  // from 1 after the require.
  const auto& h = std::get<sv::Test::Header>(if_test(s, 1).node);
  // Only :contains was written; the comparator, the relational operator and the address part show
  // their defaults.
  EXPECT_EQ(h.match, (MatchArgs{{MatchType::Kind::Contains, RelOp::Eq}, Comparator::AsciiCasemap, AddressPart::All}));
  // Header names keep the spelling of the script, unlike variable names, which are folded.
  EXPECT_EQ(h.names, (Texts{"Subject", "X-Spam"}));
  EXPECT_EQ(h.keys.at(1).parts, std::vector<vars::Part>{vars::MatchVar{1}});
  const auto& a = std::get<sv::Test::Address>(if_test(s, 2).node);
  EXPECT_EQ(a.match.comparator, Comparator::Octet);
  EXPECT_EQ(a.match.address_part, AddressPart::Domain);
  EXPECT_EQ(a.headers, Texts{"From"});
  const auto& e = std::get<sv::Test::Envelope>(if_test(s, 3).node);
  // Envelope parts are matched without regard to case: "TO" is the recipient part.
  EXPECT_EQ(e.parts, std::vector<EnvelopePart>{EnvelopePart::To});
  EXPECT_EQ(e.match.address_part, AddressPart::Detail);
  EXPECT_EQ(std::get<sv::Test::Exists>(if_test(s, 4).node).names, Texts{"List-Id"});
  EXPECT_EQ(std::get<sv::Test::SizeUnder>(if_test(s, 5).node).limit, 1048576u);
  const auto& d = std::get<sv::Test::Date>(if_test(s, 6).node);
  // Blanks around the offset are dropped, and +0530 is stored in seconds: 5 * 3600 + 30 * 60 =
  // 19800.
  EXPECT_EQ(d.zone, (Zone{Zone::Kind::Offset, 19800}));
  EXPECT_EQ(d.match.match_type, (MatchType{MatchType::Kind::Value, RelOp::Ge}));
  EXPECT_EQ(d.match.comparator, Comparator::AsciiCasemap);
  EXPECT_EQ(d.header, "Date");
  EXPECT_EQ(d.part, DatePart::Weekday);
  const auto& cd = std::get<sv::Test::CurrentDate>(if_test(s, 7).node);
  EXPECT_EQ(cd.zone.kind, Zone::Kind::Original);
  EXPECT_EQ(cd.match.match_type, (MatchType{MatchType::Kind::Count, RelOp::Gt}));
  // With no comparator written, :count takes the numeric one, while :value in the date test above
  // keeps the case-folding one. Headers 14 and 15 repeat the contrast with an explicit numeric
  // comparator.
  EXPECT_EQ(cd.match.comparator, Comparator::AsciiNumeric);
  EXPECT_EQ(cd.part, DatePart::Iso8601);
  const auto& b1 = std::get<sv::Test::Body>(if_test(s, 8).node);
  EXPECT_EQ(b1.transform.kind, BodyTransform::Kind::Raw);
  EXPECT_EQ(b1.match.match_type.kind, MatchType::Kind::Contains);
  const auto& b2 = std::get<sv::Test::Body>(if_test(s, 9).node);
  EXPECT_EQ(b2.transform, (BodyTransform{BodyTransform::Kind::Content, {"text", "image/png"}}));
  const auto& b3 = std::get<sv::Test::Body>(if_test(s, 10).node);
  EXPECT_EQ(b3.transform, BodyTransform{});
  EXPECT_EQ(b3.match, (MatchArgs{{MatchType::Kind::Is, RelOp::Eq}, Comparator::AsciiCasemap, AddressPart::All}));
  const auto& hf = std::get<sv::Test::HasFlag>(if_test(s, 11).node);
  // Flag keys are split into words before they become templates: "\Seen a" and "a ${f}" give four
  // words, the second "a" is dropped, and ${f} stays a variable for run time.
  EXPECT_EQ(hf.flags, (Templates{lit("\\Seen"), lit("a"), vars::Template::parse("${f}")}));
  const auto& str = std::get<sv::Test::String>(if_test(s, 12).node);
  EXPECT_EQ(str.sources.at(0).parts, std::vector<vars::Part>{vars::Variable{"a"}});
  EXPECT_EQ(str.keys, Templates{lit("*")});
  const auto& n = std::get<sv::Test::Not>(if_test(s, 13).node);
  const auto& any = std::get<sv::Test::AnyOf>(n.test->node);
  ASSERT_EQ(any.tests.size(), 2u);
  EXPECT_EQ(std::get<sv::Test::AllOf>(any.tests[1].node).tests.size(), 1u);
  EXPECT_EQ(std::get<sv::Test::Header>(if_test(s, 14).node).match.comparator, Comparator::AsciiNumeric);
  EXPECT_EQ(std::get<sv::Test::Header>(if_test(s, 15).node).match.comparator, Comparator::AsciiCasemap);
  // An offset of -0000 is plain zero; the minus sign leaves no trace.
  EXPECT_EQ(std::get<sv::Test::CurrentDate>(if_test(s, 16).node).zone, (Zone{Zone::Kind::Offset, 0}));
  EXPECT_TRUE(s.uses_match_vars);  // ${1} in the first header's keys
}

TEST(SieveModel, MatchVariablesAreFoundWhereTheWalkLooks) {
  struct Case {
    std::string body;
    bool uses;
  };
  // The true rows place a variable in nested blocks, an else arm, both sides of nested tests and a
  // set value, so a walk that misses one of these fails. The false rows hold text that is not
  // searched, or no match variable at all: ${name} is an ordinary variable and ${10} has two
  // digits, so it stays literal text.
  for (const Case& c : std::vector<Case>{
           {"if true { if false { fileinto \"${1}\"; } }", true},
           {"if true {} elsif true {} else { redirect \"${0}@x\"; }", true},
           {"if string \"${9}\" \"a\" {}", true},
           {"if not not hasflag \"${2}\" {}", true},
           {"if anyof (false, envelope \"to\" \"${3}\") {}", true},
           {"set \"a\" \"${1}\";", true},
           {"vacation \"${1}\";", false},
           {"include \"${1}\";", false},
           {"fileinto \"${name}\";", false},
           {"if header \"${1}\" \"a\" {}", false},   // header names are not looked at
           {"if exists \"${1}\" {}", false},
           {"fileinto \"${10}\";", false},
           {"vacation :subject \"${1}\" \"r\";", false},
       }) {
    EXPECT_EQ(parse(kRequireAll + c.body).uses_match_vars, c.uses) << c.body;
  }
}

TEST(SieveModel, StrictnessKeptAsThePlatformParses) {
  // Forms of the RFCs the platform's parser does not take, with what they give.
  struct Case {
    std::string body;
    std::string error;
  };
  // Several rows turn on position. The first string after addflag, removeflag or hasflag is taken
  // as the flag list, so a second argument meets the check for Semi or LBrace. Likewise :zone is
  // accepted before the match tags but not after them, and :flags before the mailbox but not after
  // it.
  for (const Case& c : std::vector<Case>{
           {"vacation text:\nGone.\n.\n;", "empty tagged argument"},
           {"vacation :handle \"h\" \"r\";",
            ":handle is not supported on vacation (supported: :days :subject :from :addresses)"},
           {"vacation :mime \"r\";", ":mime is not supported on vacation (supported: :days :subject :from :addresses)"},
           {"addflag \"flagvar\" \"\\\\Seen\";", "expected Semi, got Some(Str(\"\\\\Seen\"))"},
           {"removeflag \"flagvar\" [\"\\\\Seen\"];", "expected Semi, got Some(LBracket)"},
           {"if hasflag \"flagvar\" \"\\\\Seen\" {}", "expected LBrace, got Some(Str(\"\\\\Seen\"))"},
           {"if date :is :zone \"+0100\" \"date\" \"hour\" \"09\" {}", "unknown tagged argument :zone"},
           {"if currentdate :value \"ge\" :originalzone \"hour\" \"09\" {}",
            "unknown tagged argument :originalzone"},
           {"redirect :copy \"a@b\";", "redirect needs an address, got Some(Tag(\"copy\"))"},
           {"fileinto :copy \"a\";", "fileinto needs a mailbox, got Some(Tag(\"copy\"))"},
           {"fileinto \"${x}\" :flags \"a\";", "expected Semi, got Some(Tag(\"flags\"))"},
       }) {
    // error_of gives nullopt for a script that parses, so a form that becomes accepted fails here
    // just as a changed message does.
    EXPECT_EQ(error_of(kRequireAll + c.body), std::optional<std::string>(c.error)) << c.body;
  }
}

}  // namespace
