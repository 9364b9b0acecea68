// The test level of the parser: Parser::test and the shared match arguments.
#include <algorithm>

#include <fmt/format.h>

#include "internal.hpp"
#include "tolvin/sieve/debug.hpp"
#include "tolvin/sieve/parser.hpp"

namespace tolvin::sieve {
namespace {

// Entries must be in lower case, because header names go through ascii_lower before they are
// looked up here.
constexpr std::string_view kAddressHeaders[] = {
    "to",          "cc",          "bcc",          "from",         "sender",       "reply-to",      "resent-to",
    "resent-cc",   "resent-bcc",  "resent-from",  "return-path",  "delivered-to", "resent-sender", "resent-reply-to"};

}  // namespace

using detail::ascii_lower;
using detail::fail_got;
using detail::want_str;

// Reads one test by recursive descent. Only not, anyof and allof recurse, each passing depth + 1,
// so the check on entry bounds the stack: a test at depth kMaxDepth is still accepted, one level
// more throws. Names compare directly with lower-case literals because tokenize has already
// lowered identifiers.
Test Parser::test(uint32_t depth) {
  if (depth > kMaxDepth) throw ParseError("test too deeply nested");
  std::optional<Tok> t = next();
  if (!t || t->kind != Tok::Kind::Ident) fail_got("expected test, got {}", t);
  if (t->text == "not") return Test{Test::Not{std::make_unique<Test>(test(depth + 1))}};
  if (t->text == "anyof" || t->text == "allof") {
    const bool any = t->text == "anyof";
    expect(Tok::punct(Tok::Kind::LParen));
    std::vector<Test> tests;
    // A test is read before any separator is looked at, so an empty pair of parentheses or a
    // trailing comma fails in the nested call with "expected test".
    for (;;) {
      tests.push_back(test(depth + 1));
      std::optional<Tok> sep = next();
      if (sep && sep->kind == Tok::Kind::Comma) continue;
      if (sep && sep->kind == Tok::Kind::RParen) break;
      fail_got("expected , or ) , got {}", sep);
    }
    return any ? Test{Test::AnyOf{std::move(tests)}} : Test{Test::AllOf{std::move(tests)}};
  }
  return leaf_test(t->text);
}

// Every test but not, anyof and allof: none of them recurses.
[[gnu::noinline]] Test Parser::leaf_test(const std::string& name) {
  // The branches below consume tokens in script order, so the order of their statements is the
  // grammar: tagged arguments come first, then the positional lists. Swapping two reads would
  // change which scripts parse.
  if (name == "true") return Test{Test::True{}};
  if (name == "false") return Test{Test::False{}};
  if (name == "header") {
    Test::Header h;
    h.match = match_args_except(false, {});
    h.names = string_list();
    h.keys = template_list();
    return Test{std::move(h)};
  }
  if (name == "address") {
    Test::Address a;
    a.match = match_args_except(true, {});
    a.headers = string_list();
    // Only the lookup uses the lowered name: "From" matches "from", while a.headers and the error
    // message keep the script's spelling.
    for (const std::string& h : a.headers) {
      std::string lower = ascii_lower(h);
      if (std::find(std::begin(kAddressHeaders), std::end(kAddressHeaders), lower) == std::end(kAddressHeaders))
        throw ParseError(fmt::format("address test on non-address header {} (RFC 5228 \xC2\xA7"
                                     "5.1)",
                                     debug_str(h)));
    }
    a.keys = template_list();
    return Test{std::move(a)};
  }
  if (name == "envelope") {
    // The capability is checked before any argument is read, so a missing require is reported
    // ahead of mistakes in the arguments.
    require_capability("envelope", "envelope");
    Test::Envelope e;
    e.match = match_args_except(true, {});
    // Parts are resolved to enum values here, so an unknown one fails at parse time. Case is
    // ignored and duplicates are kept: ["To", "to"] gives two entries.
    for (const std::string& p : string_list()) {
      std::string lower = ascii_lower(p);
      if (lower == "from") {
        e.parts.push_back(EnvelopePart::From);
      } else if (lower == "to") {
        e.parts.push_back(EnvelopePart::To);
      } else {
        throw ParseError(fmt::format("unsupported envelope part: {}", lower));
      }
    }
    e.keys = template_list();
    return Test{std::move(e)};
  }
  if (name == "exists") return Test{Test::Exists{string_list()}};
  if (name == "size") {
    std::optional<Tok> which = next();
    // A missing token leaves both flags false and ends in the error below, where debug_tok prints
    // it as None.
    bool over = which && which->kind == Tok::Kind::Tag && which->text == "over";
    bool under = which && which->kind == Tok::Kind::Tag && which->text == "under";
    if (!over && !under) throw ParseError(fmt::format("expected :over/:under, got {}", debug_tok(which)));
    std::optional<Tok> n = next();
    if (!n || n->kind != Tok::Kind::Num) throw ParseError(fmt::format("expected number, got {}", debug_tok(n)));
    return over ? Test{Test::SizeOver{n->num}} : Test{Test::SizeUnder{n->num}};
  }
  if (name == "date" || name == "currentdate") {
    require_capability("date", name);
    // The zone has to be taken before the match arguments, since match_args_except throws on tags
    // it does not know, :zone and :originalzone among them.
    Zone zone = zone_tag();
    MatchArgs match = match_args_except(false, {});
    if (name == "date") {
      Test::Date d;
      d.match = match;
      d.zone = zone;
      // The date test names the header that holds the date; currentdate has no such argument and
      // goes straight to the date part.
      d.header = want_str(next(), "date needs a header name, got {}");
      d.part = parse_date_part(want_str(next(), "expected a date part, got {}"));
      d.keys = template_list();
      return Test{std::move(d)};
    }
    Test::CurrentDate c;
    c.match = match;
    c.zone = zone;
    c.part = parse_date_part(want_str(next(), "expected a date part, got {}"));
    c.keys = template_list();
    return Test{std::move(c)};
  }
  if (name == "string") {
    require_capability("variables", "string");
    Test::String s;
    s.match = match_args_except(false, {});
    // Two lists follow each other: the first holds the values to examine, the second the keys.
    // Both are parsed as templates.
    s.sources = template_list();
    s.keys = template_list();
    return Test{std::move(s)};
  }
  if (name == "hasflag") {
    require_capability("imap4flags", "hasflag");
    Test::HasFlag h;
    h.match = match_args_except(false, {});
    // The flag strings are split first and each resulting piece is parsed as a template of its
    // own.
    for (const std::string& f : split_flag_keys(string_list())) h.flags.push_back(vars::Template::parse(f));
    return Test{std::move(h)};
  }
  if (name == "body") {
    require_capability("body", "body");
    return body();
  }
  throw ParseError(fmt::format("unknown test: {}", name));
}

// Accepts the body transform and the match arguments in either order. Both are kept as optionals
// so that a repeated one can be told from a default.
Test Parser::body() {
  std::optional<BodyTransform> transform;
  std::optional<MatchArgs> match;
  while (peek_is(Tok::Kind::Tag)) {
    // This reference stays valid while pos moves on, because reading tokens copies them and leaves
    // toks unchanged.
    const std::string& tag = toks[pos].text;
    if (tag == "raw" || tag == "text" || tag == "content") {
      ++pos;
      if (transform) throw ParseError("duplicate body transform");
      BodyTransform t;
      if (tag == "raw") {
        t.kind = BodyTransform::Kind::Raw;
      } else if (tag == "text") {
        t.kind = BodyTransform::Kind::Text;
      } else {
        t.kind = BodyTransform::Kind::Content;
        // Only :content takes an argument of its own, the list of content types; it must be read
        // here, before the loop looks for another tag.
        t.content_types = string_list();
      }
      transform = std::move(t);
    } else {
      if (match) throw ParseError("duplicate match arguments");
      // The stop list makes match_args_except leave a transform tag unread. For `:contains :text
      // "x"` it takes :contains and returns at :text, which the next turn of this loop handles.
      match = match_args_except(false, {"raw", "text", "content"});
    }
  }
  Test::Body b;
  // With no match tags seen, the current token is not a tag, so this call consumes nothing and
  // just returns the defaults.
  b.match = match ? *match : match_args_except(false, {});
  b.transform = transform ? std::move(*transform) : BodyTransform{};
  b.keys = template_list();
  return Test{std::move(b)};
}

// Collects match type, comparator and address part in whatever order they come, at most one of
// each, up to the first token that is not a tag or is listed in `stop`. Optionals record what was
// really written, so `:is :contains` is a duplicate even though :is may equal the default.
MatchArgs Parser::match_args_except(bool address_parts, std::initializer_list<std::string_view> stop) {
  std::optional<MatchType> match_type;
  std::optional<Comparator> comparator;
  std::optional<AddressPart> address_part;
  while (peek_is(Tok::Kind::Tag)) {
    // Tested before pos advances, so the caller still finds the stop tag as the current token.
    if (std::find(stop.begin(), stop.end(), toks[pos].text) != stop.end()) break;
    const std::string tag = toks[pos++].text;
    if (tag == "is" || tag == "contains" || tag == "matches") {
      if (match_type) throw ParseError("duplicate match type");
      match_type = MatchType{tag == "is"         ? MatchType::Kind::Is
                             : tag == "contains" ? MatchType::Kind::Contains
                                                 : MatchType::Kind::Matches,
                             RelOp::Eq};
    } else if (tag == "value" || tag == "count") {
      // :value and :count fill the same slot as :is, :contains and :matches, so a test can have
      // only one of the five.
      require_capability("relational", ":" + tag);
      if (match_type) throw ParseError("duplicate match type");
      std::optional<Tok> op = next();
      if (!op || op->kind != Tok::Kind::Str)
        throw ParseError(fmt::format(":{} needs a relational operator in quotes, got {}", tag, debug_tok(op)));
      // The position in this table is cast to RelOp below, so the order must match that enum: "ge"
      // at index 1 becomes the RelOp with value 1. The comparison is case-sensitive, so "GE" is
      // refused.
      static constexpr std::string_view kOps[] = {"gt", "ge", "lt", "le", "eq", "ne"};
      auto it = std::find(std::begin(kOps), std::end(kOps), op->text);
      if (it == std::end(kOps))
        throw ParseError(fmt::format(
            "{} is not a relational operator; expected gt, ge, lt, le, eq or ne (RFC 5231 \xC2\xA7"
            "3)",
            debug_str(op->text)));
      match_type = MatchType{tag == "value" ? MatchType::Kind::Value : MatchType::Kind::Count,
                             static_cast<RelOp>(it - std::begin(kOps))};
    } else if (tag == "comparator") {
      if (comparator) throw ParseError("duplicate :comparator");
      std::optional<Tok> c = next();
      if (!c || c->kind != Tok::Kind::Str)
        throw ParseError(fmt::format(":comparator needs a name, got {}", debug_tok(c)));
      if (c->text == "i;octet") {
        comparator = Comparator::Octet;
      } else if (c->text == "i;ascii-casemap") {
        comparator = Comparator::AsciiCasemap;
      } else if (c->text == "i;ascii-numeric") {
        require_capability("comparator-i;ascii-numeric", ":comparator \"i;ascii-numeric\"");
        comparator = Comparator::AsciiNumeric;
      } else {
        throw ParseError(fmt::format("unsupported comparator: {}", c->text));
      }
    } else if (tag == "all" || tag == "localpart" || tag == "domain" || tag == "user" || tag == "detail") {
      // Tests that do not work on addresses, such as header and body, pass false and get this
      // specific error rather than the one for unknown tags.
      if (!address_parts)
        throw ParseError(fmt::format(":{} is an address part; it is only valid on address/envelope", tag));
      if (tag == "user" || tag == "detail") require_capability("subaddress", ":" + tag);
      if (address_part) throw ParseError("duplicate address part");
      address_part = tag == "all"         ? AddressPart::All
                     : tag == "localpart" ? AddressPart::LocalPart
                     : tag == "domain"    ? AddressPart::Domain
                     : tag == "user"      ? AddressPart::User
                                          : AddressPart::Detail;
    } else {
      throw ParseError(fmt::format("unknown tagged argument :{}", tag));
    }
  }
  MatchArgs m;
  // Combinations are checked only after the loop because tags come in any order: in `:comparator
  // "i;octet" :count "gt"` the comparator is read before the :count that rules it out.
  m.match_type = match_type.value_or(MatchType{});
  if (m.match_type.kind == MatchType::Kind::Count) {
    if (comparator && *comparator != Comparator::AsciiNumeric)
      throw ParseError(
          ":count compares a number and needs :comparator \"i;ascii-numeric\" (RFC 5231 \xC2\xA7"
          "5); ordering a count as text makes 10 come before 9");
    // A count with no :comparator gets the numeric one, unlike other match types, which fall back
    // to AsciiCasemap.
    m.comparator = Comparator::AsciiNumeric;
  } else {
    m.comparator = comparator.value_or(Comparator::AsciiCasemap);
    // The numeric comparator remains allowed with :is and :value, which compare whole values.
    if (m.comparator == Comparator::AsciiNumeric &&
        (m.match_type.kind == MatchType::Kind::Contains || m.match_type.kind == MatchType::Kind::Matches))
      throw ParseError(
          "i;ascii-numeric has no substring or pattern operation, so :contains and :matches are undefined under "
          "it (RFC 4790 \xC2\xA7"
          "9.1)");
  }
  // Filled in even for tests that take no address part, so the field always holds a value.
  m.address_part = address_part.value_or(AddressPart::All);
  return m;
}

}  // namespace tolvin::sieve
