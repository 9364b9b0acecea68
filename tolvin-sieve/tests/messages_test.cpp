// Every message the parser can give, each reached by a script of its own.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sieve_support.hpp"

namespace {

using tolvin::sieve::testing::error_of;
using tolvin::sieve::testing::kRequireAll;
using tolvin::sieve::testing::words;

// One row: a script and the whole message it must fail with. The script is a std::string because
// some rows hold a NUL byte; those pass the length by hand, since a plain literal would end at the
// NUL.
struct Case {
  std::string script;
  std::string error;
};

// error_of gives an empty optional for a script that parses, so a row whose script is accepted
// fails too. The message is compared in full, and EXPECT_EQ lets the remaining rows run after a
// mismatch.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(error_of(c.script), std::optional<std::string>(c.error)) << c.script;
}

// Goes in front of scripts that use extensions, so that they get past the capability checks to the
// error under test. Rows that expect a "needs `require ...`" message do without it.
const std::string R = kRequireAll;

TEST(SieveMessages, Lexical) {
  // UTF-8 is checked over the whole script, comments included: "# \xED\xA0\x80", an encoded
  // surrogate, fails although it sits in a comment. The other three rows are a byte that never
  // occurs in UTF-8, a lead byte followed by an ASCII one, and a four-byte sequence cut after
  // three. Control characters show in hex without leading zeros, but NUL as \0.
  check({
      {"keep", "expected Semi, got None"},
      {"keep;\f keep;", "unexpected character '\\u{c}'"},
      {"/* keep;", "unterminated bracketed comment"},
      {"/*/ keep;", "unterminated bracketed comment"},
      {"keep; /* a */ /* b", "unterminated bracketed comment"},
      {"a/b", "stray '/' (bracketed comments open with /*)"},
      {"keep; /", "stray '/' (bracketed comments open with /*)"},
      {"redirect \"a@b", "unterminated string"},
      {"redirect \"a@b\\\"", "unterminated string"},
      {"redirect \"a@b\\", "unterminated escape"},
      {"keep : ;", "empty tagged argument"},
      {"keep :", "empty tagged argument"},
      {R + "vacation text:\r\nGone fishing.\r\n.\r\n;", "empty tagged argument"},
      {"keep; $", "unexpected character '$'"},
      {"keep; \xC3\xA9", "unexpected character '\xC3\xA9'"},
      {"\xEF\xBB\xBFkeep;", "unexpected character '\\u{feff}'"},
      {"keep;\x7F", "unexpected character '\\u{7f}'"},
      {"keep; 'x'", "unexpected character '\\''"},
      {"keep; \\", "unexpected character '\\\\'"},
      {std::string("keep;\0", 6), "unexpected character '\\0'"},
      {"keep;\v", "unexpected character '\\u{b}'"},
      // White space other than tab, CR, LF and space is refused, and shows escaped.
      {"keep;\xC2\xA0", "unexpected character '\\u{a0}'"},
      {"keep;\xE2\x80\xA8", "unexpected character '\\u{2028}'"},
      {"keep;\xC2\x85", "unexpected character '\\u{85}'"},
      {"keep;\xE3\x80\x80", "unexpected character '\\u{3000}'"},
      // Format, private-use, unassigned and combining characters show escaped;
      // other letters and symbols as they are.
      {"keep;\xE2\x80\x8B", "unexpected character '\\u{200b}'"},
      {"keep;\xEE\x80\x80", "unexpected character '\\u{e000}'"},
      {"keep;\xCD\xB8", "unexpected character '\\u{378}'"},
      {"keep;\xCC\x81", "unexpected character '\\u{301}'"},
      {"keep;\xF0\x9F\x98\x80", "unexpected character '\xF0\x9F\x98\x80'"},
      {"keep;\xE2\x82\xAC", "unexpected character '\xE2\x82\xAC'"},
      // NUL in a string, raw or escaped, reaches the argument checks, which
      // refuse it where an address, a mailbox or a flag cannot carry it.
      {std::string("redirect \"a\0b@c\";", 17), "redirect address contains a control character or space (0x00)"},
      {std::string("redirect \"a\\\0b@c\";", 18), "redirect address contains a control character or space (0x00)"},
      {R + std::string("fileinto \"a\0b\";", 15), "mailbox name contains a control character (0x00)"},
      // Bytes that are not UTF-8, anywhere.
      {"keep; \xFF", "script is not valid UTF-8"},
      {"redirect \"a\xC3@b\";", "script is not valid UTF-8"},
      {"# \xED\xA0\x80\nkeep;", "script is not valid UTF-8"},
      {"keep; \xF0\x9F\x98", "script is not valid UTF-8"},
  });
}

// The strings here are well formed and fail on their content. Flags are split into words first, so
// "\\Seen x\"y" is refused for its second word alone; a leading backslash is fine, a lone one is
// not. The byte reported for an address is the first bad one: "a@b\r\n" gives 0x0d, not 0x0a.
// Vacation's :from and :addresses go through the same check, hence "redirect address" in their
// messages.
TEST(SieveMessages, ArgumentChecks) {
  // A zone is trimmed before it is judged, so the message quotes "+05:30" without its blanks. The
  // sign is checked, then the shape, then the range, where "+2400" fails on the hours and "-0060"
  // on the minutes. In the 0x07 mailbox row the literal is cut before the b, because b is a hex
  // digit and would be taken into the \x escape.
  check({
      {R + "setflag \"a(b\";", "flag \"a(b\" contains '(', which IMAP cannot carry in an atom"},
      {R + "addflag \"\\\\Seen x\\\"y\";", "flag \"x\\\"y\" contains '\"', which IMAP cannot carry in an atom"},
      {R + "removeflag [\"ok\", \"tab\xC2\x85x\", \"bell\x07\"];",
       "flag \"bell\\u{7}\" contains '\\u{7}', which IMAP cannot carry in an atom"},
      {R + "keep :flags \"50%\";", "flag \"50%\" contains '%', which IMAP cannot carry in an atom"},
      {R + "setflag \"\\\\\";", "a lone backslash is not a flag"},
      {R + "setflag \"" + words(65) + "\";", "too many flags: 65 (max 64)"},
      {R + "fileinto \"\";", "fileinto needs a non-empty mailbox"},
      {R + "fileinto \"a\x07" "b\";", "mailbox name contains a control character (0x07)"},
      {R + "fileinto \"a\x7F\";", "mailbox name contains a control character (0x7f)"},
      {R + "include \"\";", "include needs a non-empty script name"},
      {R + "include \"" + std::string(129, 'a') + "\";", "include script name too long"},
      {R + "include \"a/b\";", "include script name contains '/', which cannot appear in a script name"},
      {R + "include \"a\\\\b\";", "include script name contains '\\\\', which cannot appear in a script name"},
      {R + "include \"a\x01\";", "include script name contains '\\u{1}', which cannot appear in a script name"},
      {"redirect \"\";", "redirect needs a non-empty address"},
      {"redirect \"" + std::string(310, 'a') + "@example.com\";", "redirect address too long"},
      {"redirect \"a b@c\";", "redirect address contains a control character or space (0x20)"},
      {"redirect \"a@b\r\n\";", "redirect address contains a control character or space (0x0d)"},
      {"redirect \"<a@b>\";", "redirect address contains '<'"},
      {"redirect \"a@b,c@d\";", "redirect address contains ','"},
      {"redirect \"a\\\\b@c\";", "redirect address contains '\\\\'"},
      {"redirect \"a@\";", "redirect address is not local@domain"},
      {"redirect \"@b\";", "redirect address is not local@domain"},
      {"redirect \"ab\";", "redirect address is not local@domain"},
      {R + "vacation :from \"me\" \"r\";", "redirect address is not local@domain"},
      {R + "vacation :addresses [\"a@b\", \"c d@e\"] \"r\";",
       "redirect address contains a control character or space (0x20)"},
      {R + "if date :zone \"0530\" \"date\" \"year\" \"2020\" {}",
       "\"0530\" has no sign; a time zone offset is +hhmm or -hhmm (RFC 5260 §4)"},
      {R + "if currentdate :zone \"  \" \"year\" \"2020\" {}",
       "\"\" has no sign; a time zone offset is +hhmm or -hhmm (RFC 5260 §4)"},
      {R + "if currentdate :zone \"+530\" \"year\" \"2020\" {}",
       "\"+530\" is not a time zone offset; expected +hhmm or -hhmm (RFC 5260 §4)"},
      {R + "if currentdate :zone \" +05:30 \" \"year\" \"2020\" {}",
       "\"+05:30\" is not a time zone offset; expected +hhmm or -hhmm (RFC 5260 §4)"},
      {R + "if currentdate :zone \"+2400\" \"year\" \"2020\" {}", "\"+2400\" is not a valid time zone offset"},
      {R + "if currentdate :zone \"-0060\" \"year\" \"2020\" {}", "\"-0060\" is not a valid time zone offset"},
      {R + "if currentdate \"WeekDays\" \"1\" {}", "\"weekdays\" is not a date part (RFC 5260 §4)"},
  });
}

// The "got" part names the token found where another was needed. Tags have to come before the
// positional argument: after the mailbox or the reason a semicolon is due, so "vacation \"r\"
// :days 1;" fails on the tag. A require fails inside a block or after any other command, and an if
// with an empty block counts as one. An else closes its chain, which leaves a following elsif
// without an if.
TEST(SieveMessages, Commands) {
  // An unknown command is reported lowercased, as FooBar shows, but capability names are exact, so
  // "FILEINTO" is refused next to an accepted "fileinto". Set modifiers that exclude each other
  // fail as a repeated one does, and the message names the second. The blank vacation reason
  // includes U+3000, so blank goes beyond ASCII. Numbers and strings do not convert: :days "7" and
  // :subject 1 are both refused.
  check({
      {";", "expected command, got Some(Semi)"},
      {"}", "expected command, got Some(RBrace)"},
      {"\"keep\";", "expected command, got Some(Str(\"keep\"))"},
      {"if true { keep; } 5;", "expected command, got Some(Num(5))"},
      {"if true { require \"fileinto\"; }", "require is only allowed at the top level"},
      {"keep; require \"fileinto\";", "require must appear before any other command (RFC 5228 §3.2)"},
      {"if true {} require \"fileinto\";", "require must appear before any other command (RFC 5228 §3.2)"},
      {"require \"copy\";", "unsupported capability: copy"},
      {"require [\"fileinto\", \"FILEINTO\"];", "unsupported capability: FILEINTO"},
      {"else { keep; }", "else without a matching if (RFC 5228 §3.1)"},
      {"if true {} else {} elsif true {}", "elsif without a matching if (RFC 5228 §3.1)"},
      {"reject \"no\";", "unknown command: reject"},
      {"FooBar;", "unknown command: foobar"},
      {"fileinto \"x\";", "fileinto needs `require \"fileinto\";` (RFC 5228 §2.10.5)"},
      {R + "fileinto;", "fileinto needs a mailbox, got Some(Semi)"},
      {R + "fileinto \"a\" :create;", "expected Semi, got Some(Tag(\"create\"))"},
      {"redirect :copy \"a@b\";", "redirect needs an address, got Some(Tag(\"copy\"))"},
      {R + "set :lower :upper \"a\" \"b\";", "conflicting or duplicate set modifier :upper"},
      {R + "set :length :length \"a\" \"b\";", "conflicting or duplicate set modifier :length"},
      {R + "set :upperfirst :lowerfirst \"a\" \"b\";", "conflicting or duplicate set modifier :lowerfirst"},
      {R + "set :quotewildcard :quotewildcard \"a\" \"b\";", "conflicting or duplicate set modifier :quotewildcard"},
      {R + "set :encodeurl \"a\" \"b\";", "unknown set modifier :encodeurl"},
      {R + "set;", "set needs a variable name, got Some(Semi)"},
      {R + "set \"1a\" \"b\";", "\"1a\" is not a valid variable name (RFC 5229 §3)"},
      {R + "global [\"a\", \"b-c\"];", "\"b-c\" is not a valid variable name (RFC 5229 §3)"},
      {R + "set \"a\"", "set needs a value, got None"},
      {R + "vacation :days \"7\" \"r\";", ":days needs a number, got Some(Str(\"7\"))"},
      {R + "vacation :subject 1 \"r\";", ":subject needs a string, got Some(Num(1))"},
      {R + "vacation :from", ":from needs an address, got None"},
      {R + "vacation :handle \"h\" \"r\";",
       ":handle is not supported on vacation (supported: :days :subject :from :addresses)"},
      {R + "vacation :mime \"r\";", ":mime is not supported on vacation (supported: :days :subject :from :addresses)"},
      {R + "vacation :days 3;", "vacation needs a reason string, got Some(Semi)"},
      {R + "vacation \" \t\r\n\xE3\x80\x80\";", "vacation needs a non-empty reason"},
      {R + "vacation \"" + std::string(8193, 'r') + "\";", "vacation reason is longer than 8192 bytes"},
      {R + "vacation \"r\" :days 1;", "expected Semi, got Some(Tag(\"days\"))"},
      {R + "include :create \"x\";", "unknown include tag :create"},
      {R + "include :once;", "include needs a script name, got Some(Semi)"},
      {"if true { keep;", "unterminated block"},
      {"if true {", "unterminated block"},
      {"if true keep;", "expected LBrace, got Some(Ident(\"keep\"))"},
      {"keep discard;", "expected Semi, got Some(Ident(\"discard\"))"},
      {"set \"a\" \"b\";", "set needs `require \"variables\";` (RFC 5228 §2.10.5)"},
      {"vacation \"r\";", "vacation needs `require \"vacation\";` (RFC 5228 §2.10.5)"},
      {"include \"x\";", "include needs `require \"include\";` (RFC 5228 §2.10.5)"},
      {"return;", "return needs `require \"include\";` (RFC 5228 §2.10.5)"},
      {"global \"x\";", "global needs `require \"include\";` (RFC 5228 §2.10.5)"},
      {"addflag \"x\";", "addflag needs `require \"imap4flags\";` (RFC 5228 §2.10.5)"},
  });
}

// Two neighbouring rows fix the order of checks: ":is :value" is a duplicate match type when
// relational is required, but without the require the missing capability is reported first. :user
// and :detail are address parts, so the two together clash. On a header test an address part gets
// a message of its own, unlike :regex, which is merely unknown. :zone has to come before the match
// tag.
TEST(SieveMessages, Tests) {
  // A comma promises another test, so "(true,)" fails at the closing parenthesis just as "()"
  // does. In a body test the match arguments may stand on one side of the transform only:
  // :contains before :raw and :is after it are duplicates. Relational operators are lowercase and
  // quoted, so gt and "GT" both fail, with different messages. hasflag reads one argument here; a
  // second stands where the block should open.
  check({
      {"if \"true\" {}", "expected test, got Some(Str(\"true\"))"},
      {"if anyof () {}", "expected test, got Some(RParen)"},
      {"if anyof (true,) {}", "expected test, got Some(RParen)"},
      {"if", "expected test, got None"},
      {"if spam {}", "unknown test: spam"},
      {"if envelope \"to\" \"a\" {}", "envelope needs `require \"envelope\";` (RFC 5228 §2.10.5)"},
      {"if anyof (true; false) {}", "expected , or ) , got Some(Semi)"},
      {"if allof true {}", "expected LParen, got Some(Ident(\"true\"))"},
      {"if size 100 {}", "expected :over/:under, got Some(Num(100))"},
      {"if size :over \"100\" {}", "expected number, got Some(Str(\"100\"))"},
      {"if address \"subject\" \"a\" {}", "address test on non-address header \"subject\" (RFC 5228 §5.1)"},
      {R + "if envelope \"return-path\" \"a\" {}", "unsupported envelope part: return-path"},
      {R + "if envelope [\"From\", \"Return-Path\"] \"a\" {}", "unsupported envelope part: return-path"},
      {R + "if date :is {}", "date needs a header name, got Some(LBrace)"},
      {R + "if date \"date\" [\"year\"] \"2020\" {}", "expected a date part, got Some(LBracket)"},
      {R + "if currentdate 1 \"2020\" {}", "expected a date part, got Some(Num(1))"},
      {"if currentdate \"year\" \"2020\" {}", "currentdate needs `require \"date\";` (RFC 5228 §2.10.5)"},
      {R + "if body :text :raw \"x\" {}", "duplicate body transform"},
      {R + "if body :contains :raw :is \"x\" {}", "duplicate match arguments"},
      {"if header :is :is \"a\" \"b\" {}", "duplicate match type"},
      {R + "if header :is :value \"eq\" \"a\" \"b\" {}", "duplicate match type"},
      {"if header :is :value \"eq\" \"a\" \"b\" {}", ":value needs `require \"relational\";` (RFC 5228 §2.10.5)"},
      {R + "if header :value gt \"a\" \"b\" {}", ":value needs a relational operator in quotes, got Some(Ident(\"gt\"))"},
      {R + "if header :count \"GT\" \"a\" \"b\" {}",
       "\"GT\" is not a relational operator; expected gt, ge, lt, le, eq or ne (RFC 5231 §3)"},
      {"if header :comparator \"i;octet\" :comparator \"i;octet\" \"a\" \"b\" {}", "duplicate :comparator"},
      {"if header :comparator :is \"a\" \"b\" {}", ":comparator needs a name, got Some(Tag(\"is\"))"},
      {"if header :comparator \"i;unicode-casemap\" \"a\" \"b\" {}", "unsupported comparator: i;unicode-casemap"},
      {"if header :comparator \"i;ascii-numeric\" \"a\" \"b\" {}",
       ":comparator \"i;ascii-numeric\" needs `require \"comparator-i;ascii-numeric\";` (RFC 5228 §2.10.5)"},
      {"if header :localpart \"to\" \"a\" {}", ":localpart is an address part; it is only valid on address/envelope"},
      {"if exists :all \"to\" {}", "expected string or list, got Some(Tag(\"all\"))"},
      {"if address :all :domain \"to\" \"a\" {}", "duplicate address part"},
      {"if address :user \"to\" \"a\" {}", ":user needs `require \"subaddress\";` (RFC 5228 §2.10.5)"},
      {R + "if address :detail :user \"to\" \"a\" {}", "duplicate address part"},
      {R + "if header :detail \"to\" \"a\" {}", ":detail is an address part; it is only valid on address/envelope"},
      {R + "if date :is :zone \"+0100\" \"date\" \"year\" \"2020\" {}", "unknown tagged argument :zone"},
      {"if header :regex \"a\" \"b\" {}", "unknown tagged argument :regex"},
      {R + "if header :count \"gt\" :comparator \"i;octet\" \"a\" \"1\" {}",
       ":count compares a number and needs :comparator \"i;ascii-numeric\" (RFC 5231 §5); ordering a count as text "
       "makes 10 come before 9"},
      {R + "if header :contains :comparator \"i;ascii-numeric\" \"a\" \"1\" {}",
       "i;ascii-numeric has no substring or pattern operation, so :contains and :matches are undefined under it "
       "(RFC 4790 §9.1)"},
      {R + "if string :matches :comparator \"i;ascii-numeric\" \"a\" \"1\" {}",
       "i;ascii-numeric has no substring or pattern operation, so :contains and :matches are undefined under it "
       "(RFC 4790 §9.1)"},
      {R + "if hasflag \"\\\\Seen\" [\"a\"] {}", "expected LBrace, got Some(LBracket)"},
      {"if body \"x\" {}", "body needs `require \"body\";` (RFC 5228 §2.10.5)"},
      {"if string \"a\" \"b\" {}", "string needs `require \"variables\";` (RFC 5228 §2.10.5)"},
      {"if hasflag \"a\" {}", "hasflag needs `require \"imap4flags\";` (RFC 5228 §2.10.5)"},
  });
}

// Argument readers that several commands and tests rely on. A string-or-list argument is a lone
// string or a bracketed list of at least one string. The message tells how far the list got:
// "expected string in list" comes where an entry is due, "expected , or ]" right after an entry.
TEST(SieveMessages, SharedReaders) {
  // fileinto with :flags needs two capabilities. Two rows require one each and leave out the
  // other, and the message names the one missing. keep needs no require itself, so there the tag
  // alone is refused.
  check({
      {"if exists :is \"x\" {}", "expected string or list, got Some(Tag(\"is\"))"},
      {"if exists", "expected string or list, got None"},
      {"require [];", "expected string in list, got Some(RBracket)"},
      {"require [\"fileinto\", 1];", "expected string in list, got Some(Num(1))"},
      {"require [\"fileinto\" \"envelope\"];", "expected , or ] , got Some(Str(\"envelope\"))"},
      {"require [\"fileinto\"", "expected , or ] , got None"},
      {R + "if date :zone 530 \"date\" \"year\" \"2020\" {}", ":zone needs an offset like \"+0530\", got Some(Num(530))"},
      {R + "if currentdate :zone", ":zone needs an offset like \"+0530\", got None"},
      {"require \"fileinto\"; fileinto :flags \"\\\\Seen\" \"a\";",
       ":flags needs `require \"imap4flags\";` (RFC 5228 §2.10.5)"},
      {"keep :flags \"\\\\Seen\";", ":flags needs `require \"imap4flags\";` (RFC 5228 §2.10.5)"},
      {"require \"imap4flags\"; fileinto :flags \"\\\\Seen\" \"a\";",
       "fileinto needs `require \"fileinto\";` (RFC 5228 §2.10.5)"},
  });
}

// A command deeper than the limit: parse() never gets there through blocks
// (the if that would open block 33 fails first on its test), so the parser is
// driven directly.
TEST(SieveMessages, CommandDepthLimitOfTheParser) {
  // The argument is the depth the command is taken to stand at, so 64 tries the deepest level
  // allowed without building any nesting.
  tolvin::sieve::Parser ok(tolvin::sieve::tokenize("keep;"));
  EXPECT_NO_THROW(ok.command(64));
  tolvin::sieve::Parser deep(tolvin::sieve::tokenize("keep;"));
  // try and catch instead of EXPECT_THROW, to read the message. If nothing is thrown, FAIL records
  // it and leaves the test.
  try {
    deep.command(65);
    FAIL() << "no error";
  } catch (const tolvin::sieve::ParseError& e) {
    EXPECT_STREQ(e.what(), "command too deeply nested");
  }
  // The depth is checked before a token is taken; a check made after reading keep would leave pos
  // at 1.
  EXPECT_EQ(deep.pos, 0u);  // nothing read
  tolvin::sieve::Parser test(tolvin::sieve::tokenize("true"));
  try {
    // Tests share the limit of 64 but have a message of their own, which tells the two checks
    // apart.
    test.test(65);
    FAIL() << "no error";
  } catch (const tolvin::sieve::ParseError& e) {
    EXPECT_STREQ(e.what(), "test too deeply nested");
  }
}

}  // namespace
