// The content parser: lines, unfolding, parameters, the component tree, the
// limits, the errors and their debug texts, and the root checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvin/ical/ical.hpp"

namespace tolvin::ical {
namespace {

using namespace std::string_literals;

// The error parse gives, or a failure when it gives none.
IcalError error_of(const std::string& text, std::vector<Component> (*f)(std::string_view) = parse) {
  // Only IcalError is caught, so an exception of another type ends the test. When f accepts the
  // text, the failure is recorded and an Empty error is returned, letting the caller's comparison
  // still run.
  try {
    f(text);
  } catch (const IcalError& e) {
    return e;
  }
  ADD_FAILURE() << "no IcalError for " << text.substr(0, 200);
  return IcalError::empty();
}

// The body must end with its own line break, or END:VCALENDAR would be joined to its last line.
std::string wrap(const std::string& body) { return "BEGIN:VCALENDAR\r\n" + body + "END:VCALENDAR\r\n"; }

TEST(Parse, EmptyInputs) {
  // A byte order mark alone, or lines holding only spaces and tabs, count as no content at all.
  for (const std::string& t : {""s, "\xEF\xBB\xBF"s, "\r\n\r\n  \n\t\n"s, "\xEF\xBB\xBF\n \n"s})
    EXPECT_EQ(error_of(t).debug(), "Empty") << t;
}

TEST(Parse, TreeOfAnEvent) {
  // The literal is split after \xBF because a hex escape takes in as many hex digits as follow,
  // and the B and E of BEGIN are hex digits. The component name is padded differently in BEGIN and
  // END, yet the two still match.
  auto roots = parse("\xEF\xBB\xBF" "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN: vevent \r\nUID:e1@x\r\n"
                     "SUMMARY:Line one\\, two\r\nEND:  vevent \r\nEND:VCALENDAR\r\n");
  ASSERT_EQ(roots.size(), 1u);
  const Component& cal = roots[0];
  EXPECT_EQ(cal.name, "VCALENDAR");
  ASSERT_EQ(cal.properties.size(), 1u);
  EXPECT_EQ(cal.properties[0].name, "VERSION");
  EXPECT_EQ(cal.properties[0].value, "2.0");
  ASSERT_EQ(cal.children.size(), 1u);
  EXPECT_EQ(cal.children[0].name, "VEVENT");
  // Lookup ignores case, and the value comes back raw: the backslash before the comma is still
  // there.
  EXPECT_EQ(cal.children[0].value("summary"), "Line one\\, two");
  // The calendar has no UID of its own here, so the answer comes from its event.
  EXPECT_EQ(cal.uid(), "e1@x");
}

TEST(Parse, MismatchedAndOutside) {
  // The expected name is the innermost open component, VEVENT, and not the root that the END
  // names.
  EXPECT_EQ(error_of("BEGIN:VCALENDAR\nBEGIN:VEVENT\nEND:VCALENDAR\n").debug(),
            R"(Mismatched { expected: Some("VEVENT"), found: "VCALENDAR" })");
  EXPECT_EQ(error_of("END:vevent\n").debug(), R"(Mismatched { expected: None, found: "VEVENT" })");
  EXPECT_EQ(error_of("VERSION:2.0\nBEGIN:VCALENDAR\nEND:VCALENDAR\n").debug(), R"(PropertyOutsideComponent("VERSION"))");
  // The event was closed, so VCALENDAR is what remains open. In the next case both are open and
  // the inner one is reported.
  EXPECT_EQ(error_of("BEGIN:VCALENDAR\nBEGIN:VEVENT\nEND:VEVENT\n").debug(), R"(Unterminated("VCALENDAR"))");
  EXPECT_EQ(error_of("BEGIN:VCALENDAR\nBEGIN:VEVENT\n").debug(), R"(Unterminated("VEVENT"))");
  // An END after the roots closed has nothing open.
  EXPECT_EQ(error_of("BEGIN:A\nEND:A\nEND:A\n").kind(), IcalError::Kind::Mismatched);
}

TEST(Parse, ParametersAndValues) {
  auto roots = parse(wrap(
      "DESCRIPTION;ALTREP=\"cid:part1;x=1:y\":The value: with colons\r\n"
      "ATTENDEE;MEMBER=\"mailto:a@x\",\"mailto:b@x\";RSVP=TRUE:mailto:c@x\r\n"
      "item1.TEL;HOME:+1 555\r\n"
      ".DOT:v\r\n"
      "X-P; A = 1 ;B=;; C=\" q \" , \"\" ,x\"y\" ;D:v\r\n"));
  const auto& props = roots[0].properties;
  ASSERT_EQ(props.size(), 5u);
  ASSERT_EQ(props[0].params.size(), 1u);
  EXPECT_EQ(props[0].params[0].name, "ALTREP");
  EXPECT_EQ(props[0].params[0].values, std::vector<std::string>{"cid:part1;x=1:y"});
  EXPECT_EQ(props[0].value, "The value: with colons");
  // param() gives just the first value, while params[0].values holds both addresses without their
  // quotes.
  EXPECT_EQ(props[1].param("member"), "mailto:a@x");
  EXPECT_EQ(props[1].params[0].values, (std::vector<std::string>{"mailto:a@x", "mailto:b@x"}));
  EXPECT_EQ(props[1].param("RSVP"), "TRUE");
  EXPECT_EQ(props[2].group, "item1");
  EXPECT_EQ(props[2].name, "TEL");
  EXPECT_EQ(props[2].params[0].name, "HOME");
  // A parameter without an equals sign is kept, with one empty value.
  EXPECT_EQ(props[2].params[0].values, std::vector<std::string>{""});
  EXPECT_EQ(props[3].group, std::nullopt);
  // Nothing stands before the dot, so there is no group and the dot stays in the name.
  EXPECT_EQ(props[3].name, ".DOT");
  // Between B= and C there are two semicolons. The empty piece between them is skipped, which
  // leaves A, B, C and D.
  ASSERT_EQ(props[4].params.size(), 4u);
  EXPECT_EQ(props[4].params[0].name, "A");
  EXPECT_EQ(props[4].params[0].values, std::vector<std::string>{"1"});
  EXPECT_EQ(props[4].params[1].values, std::vector<std::string>{""});
  // Spaces around a value are trimmed but those inside quotes stay, so " q " keeps both. Quotes
  // are removed only where they enclose the whole value, so x"y" is left unchanged.
  EXPECT_EQ(props[4].params[2].values, (std::vector<std::string>{" q ", "", "x\"y\""}));
  EXPECT_EQ(props[4].params[3].name, "D");
  EXPECT_EQ(props[4].params[3].values, std::vector<std::string>{""});
}

TEST(Parse, ParamLookupTakesTheFirstOfItsName) {
  Property p;
  // The first X has no values and decides the lookup, so the result is nullopt even though a later
  // X has one.
  p.params = {{"TZID", {"A"}}, {"tzid", {"B"}}, {"X", {}}, {"X", {"later"}}};
  EXPECT_EQ(p.param("TzId"), "A");
  EXPECT_EQ(p.param("x"), std::nullopt);
  EXPECT_EQ(p.param("none"), std::nullopt);
}

TEST(Parse, SplitUnquoted) {
  using V = std::vector<std::string_view>;
  // Empty text gives one empty piece, not none, and a leading or trailing separator likewise
  // yields an empty piece.
  EXPECT_EQ(split_unquoted("", ','), V{""});
  EXPECT_EQ(split_unquoted(",a,", ','), (V{"", "a", ""}));
  EXPECT_EQ(split_unquoted("\"a,b\",c", ','), (V{"\"a,b\"", "c"}));
  // A quote that is not closed hides the commas after it up to the end of the text.
  EXPECT_EQ(split_unquoted("x\"a,b,c", ','), V{"x\"a,b,c"});
}

TEST(Parse, LineBreaksAndFolding) {
  // CR, LF and CRLF are mixed here. Unfolding removes the break and one space or tab, the empty
  // line between X-B and X-C is skipped, and the last line needs no break.
  auto roots = parse("BEGIN:VCALENDAR\rX-A:one\r two\r\n\tthree\nX-B:b\r\rX-C:c\nEND:VCALENDAR");
  ASSERT_EQ(roots[0].properties.size(), 3u);
  EXPECT_EQ(roots[0].properties[0].value, "onetwothree");
  EXPECT_EQ(roots[0].properties[1].value, "b");
  // A folded line never grows past the limit: continuations that would are dropped.
  const std::string head = "X-L:" + std::string(kMaxLineBytes - 4 - 10, 'a');
  // The head is 10 bytes short of the limit. Eleven b's would pass it by one and are dropped
  // whole, ten c's fill it exactly, and the d no longer fits.
  auto big = parse(wrap(head + "\r\n " + std::string(11, 'b') + "\r\n " + std::string(10, 'c') + "\r\n " + "d\r\n"));
  EXPECT_EQ(big[0].properties[0].value.size(), kMaxLineBytes - 4);
  EXPECT_EQ(big[0].properties[0].value.substr(kMaxLineBytes - 14), std::string(10, 'c'));
  // One physical line at and past the limit.
  EXPECT_NO_THROW(parse(wrap("X-L:" + std::string(kMaxLineBytes - 4, 'a') + "\r\n")));
  // The name and colon take 4 bytes, so this line is one byte over the limit.
  EXPECT_EQ(error_of(wrap("X-L:" + std::string(kMaxLineBytes - 3, 'a') + "\r\n")).debug(),
            R"(LimitExceeded("line length"))");
}

TEST(Parse, MalformedLineText) {
  EXPECT_EQ(error_of(wrap("no colon here\r\n")).debug(), R"(MalformedLine("no colon here"))");
  const std::string l120(120, 'x');
  EXPECT_EQ(error_of(wrap(l120 + "\r\n")).value(), l120);
  // At 121 bytes the text is cut to 120 and an ellipsis character is added, which is not counted
  // in the 120. Exactly 120 bytes, as above, stay unmarked.
  EXPECT_EQ(error_of(wrap(l120 + "y\r\n")).value(), l120 + "\xE2\x80\xA6");
  // A two-byte character across byte 120 is cut before it.
  const std::string cut = std::string(119, 'x') + "\xC3\xA9" + "tail";
  EXPECT_EQ(error_of(wrap(cut + "\r\n")).value(), std::string(119, 'x') + "\xE2\x80\xA6");
  // A four-byte character ending exactly at 120 stays.
  const std::string whole = std::string(116, 'x') + "\xF0\x9F\x98\x80" + "z";
  EXPECT_EQ(error_of(wrap(whole + "\r\n")).value(), std::string(116, 'x') + "\xF0\x9F\x98\x80\xE2\x80\xA6");
  // A colon inside quotes does not count.
  EXPECT_EQ(error_of(wrap("X;P=\"a:b\"\r\n")).value(), "X;P=\"a:b\"");
  // The input holds a real tab. The raw string expects it as a backslash and a t.
  EXPECT_EQ(error_of(wrap("tab\there\r\n")).debug(), R"(MalformedLine("tab\there"))");
}

// Builds one property line with n parameters of distinct names, P0 to P(n-1).
std::string params(size_t n) {
  std::string line = "X-P";
  for (size_t i = 0; i < n; ++i) line += ";P" + std::to_string(i) + "=v";
  return line + ":v\r\n";
}

TEST(Parse, Limits) {
  EXPECT_EQ(parse(wrap(params(256)))[0].properties[0].params.size(), 256u);
  EXPECT_EQ(error_of(wrap(params(257))).debug(), R"(LimitExceeded("parameter count"))");

  std::string props;
  for (size_t i = 0; i < kMaxProperties; ++i) props += "X:1\n";
  EXPECT_EQ(parse(wrap(props))[0].properties.size(), kMaxProperties);
  EXPECT_EQ(error_of(wrap(props + "X:1\n")).debug(), R"(LimitExceeded("property count"))");

  // Components are closed in reverse order, and the distinct names make a wrong order a mismatch.
  // The test i-- > 0 stops the unsigned counter at zero before it would wrap.
  auto nested = [](size_t depth) {
    std::string t;
    for (size_t i = 0; i < depth; ++i) t += "BEGIN:C" + std::to_string(i) + "\n";
    for (size_t i = depth; i-- > 0;) t += "END:C" + std::to_string(i) + "\n";
    return t;
  };
  EXPECT_NO_THROW(parse(nested(32)));
  EXPECT_EQ(error_of(nested(33)).debug(), R"(LimitExceeded("nesting depth"))");

  std::string many;
  // The enclosing VCALENDAR counts as a component too, so one fewer child fills the limit exactly.
  for (size_t i = 0; i < kMaxComponents - 1; ++i) many += "BEGIN:VEVENT\nEND:VEVENT\n";
  EXPECT_EQ(parse(wrap(many))[0].children.size(), kMaxComponents - 1);
  EXPECT_EQ(error_of(wrap(many + "BEGIN:VEVENT\nEND:VEVENT\n")).debug(), R"(LimitExceeded("component count"))");
}

TEST(Parse, Accessors) {
  auto roots = parse(wrap(
      "BEGIN:VTIMEZONE\nTZID:x\nEND:VTIMEZONE\n"
      "BEGIN:VEVENT\nSUMMARY:no uid\nBEGIN:VALARM\nUID:deep\nEND:VALARM\nEND:VEVENT\n"
      "BEGIN:vevent\nUID:second\nattendee:a\nATTENDEE:b\nEND:VEVENT\n"));
  const Component& cal = roots[0];
  // The first event has no UID, but its alarm does. That nested UID is found before the UID of the
  // later event.
  EXPECT_EQ(cal.uid(), "deep");
  std::vector<std::string> names;
  for (const Component& c : cal.children_named("VEvent")) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"VEVENT", "VEVENT"}));
  std::vector<std::string> values;
  for (const Property& p : cal.children[2].all("Attendee")) values.push_back(p.value);
  EXPECT_EQ(values, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cal.children[2].get("missing"), nullptr);
  EXPECT_EQ(cal.children[0].uid(), std::nullopt);
}

TEST(Parse, TwoCardsAreTwoRoots) {
  auto roots = parse("BEGIN:VCARD\nFN:A\nEND:VCARD\nBEGIN:VCARD\nFN:B\nEND:VCARD\n");
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[1].value("FN"), "B");
}

TEST(Parse, DebugTextsOfEveryKind) {
  struct Case {
    IcalError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {IcalError::mismatched("VEVENT", "VTODO"), R"(Mismatched { expected: Some("VEVENT"), found: "VTODO" })"},
      {IcalError::mismatched(std::nullopt, "VEVENT"), R"(Mismatched { expected: None, found: "VEVENT" })"},
      {IcalError::unterminated("VCALENDAR"), R"(Unterminated("VCALENDAR"))"},
      {IcalError::property_outside_component("VERSION"), R"(PropertyOutsideComponent("VERSION"))"},
      {IcalError::malformed_line("a \"q\" \\ \x01"), R"(MalformedLine("a \"q\" \\ \u{1}"))"},
      {IcalError::limit_exceeded("nesting depth"), R"(LimitExceeded("nesting depth"))"},
      {IcalError::unexpected_root("VCALENDAR", "VCARD"), R"(UnexpectedRoot { expected: "VCALENDAR", found: "VCARD" })"},
      {IcalError::empty(), "Empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug(), c.text);
    EXPECT_EQ(std::string(c.error.what()), c.text);
  }
}

TEST(Roots, DocumentChecks) {
  const std::string cal = "BEGIN:VCALENDAR\nEND:VCALENDAR\n", card = "BEGIN:VCARD\nFN:x\nEND:VCARD\n";
  // Several roots are allowed as long as they all have the expected name, which is compared
  // without regard to case.
  EXPECT_EQ(parse_icalendar(cal + cal).size(), 2u);
  EXPECT_EQ(parse_icalendar("BEGIN:vcalendar\nEND:VCalendar\n").size(), 1u);
  EXPECT_EQ(parse_vcard(card + card).size(), 2u);
  EXPECT_EQ(error_of("BEGIN:VCALENDARX\nEND:VCALENDARX\n", parse_icalendar).debug(),
            R"(UnexpectedRoot { expected: "VCALENDAR", found: "VCALENDARX" })");
  EXPECT_EQ(error_of(card, parse_icalendar).debug(), R"(UnexpectedRoot { expected: "VCALENDAR", found: "VCARD" })");
  EXPECT_EQ(error_of(cal, parse_vcard).debug(), R"(UnexpectedRoot { expected: "VCARD", found: "VCALENDAR" })");
  EXPECT_EQ(error_of("BEGIN:vjournal\nEND:vjournal\n", parse_vcard).found(), "VJOURNAL");
  // Later roots are checked as well: the first root is right here and the second is refused.
  EXPECT_EQ(error_of(cal + card, parse_icalendar).found(), "VCARD");
  EXPECT_EQ(error_of("", parse_icalendar).debug(), "Empty");
  // Errors in the tree come before the root check. VCARD is the wrong root for this function, yet
  // the unclosed VEVENT is what gets reported.
  EXPECT_EQ(error_of("BEGIN:VCARD\nBEGIN:VEVENT\nEND:VCARD\n", parse_icalendar).kind(), IcalError::Kind::Mismatched);
  EXPECT_EQ(error_of("BEGIN:VCARD\nBEGIN:VEVENT\n", parse_icalendar).debug(), R"(Unterminated("VEVENT"))");
}

}  // namespace
}  // namespace tolvin::ical
