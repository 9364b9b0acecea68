/*
 * Defines the data that passes through a parse: the tokens, then a tree of commands and tests
 * under one Script. Each Action or Test wraps a variant with one struct per kind; tests nest
 * through Not, AnyOf and AllOf, and actions nest through the branches of If. Strings whose
 * variable references are kept are templates, the others plain strings. Because Not owns its test
 * through a unique_ptr, tests and actions can be moved but not copied. Code that walks the tree
 * visits the variant, so a new kind must also be considered in those walkers.
 */
#pragma once
// Tokens and the parsed script model. The model records what a script says;
// nothing here runs a script.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tolvin/sieve/vars.hpp"

namespace tolvin::sieve {

// One lexical token. A field that the kind does not use keeps its default, so whole tokens can be
// compared to find out whether the expected one is there.
struct Tok {
  enum class Kind { Ident, Tag, Str, Num, LBrace, RBrace, LParen, RParen, LBracket, RBracket, Comma, Semi };
  Kind kind = Kind::Semi;
  std::string text;  // Ident and Tag (lower-cased, a tag without its colon), Str
  uint64_t num = 0;  // Num

  static Tok ident(std::string t) { return {Kind::Ident, std::move(t), 0}; }
  static Tok tag(std::string t) { return {Kind::Tag, std::move(t), 0}; }
  static Tok str(std::string t) { return {Kind::Str, std::move(t), 0}; }
  static Tok number(uint64_t n) { return {Kind::Num, {}, n}; }
  // For kinds without a payload: the kind alone decides equality.
  static Tok punct(Kind k) { return {k, {}, 0}; }
  bool operator==(const Tok&) const = default;
};

enum class FlagOp { Set, Add, Remove };
enum class SetModifier { Lower, Upper, LowerFirst, UpperFirst, QuoteWildcard, Length };
enum class RelOp { Gt, Ge, Lt, Le, Eq, Ne };
enum class Comparator { Octet, AsciiCasemap, AsciiNumeric };
enum class AddressPart { All, LocalPart, Domain, User, Detail };
enum class EnvelopePart { From, To };
// In the order of RFC 5260's names; the ordinal is the value.
enum class DatePart { Year, Month, Day, Date, Julian, Hour, Minute, Second, Time, Iso8601, Std11, Zone, Weekday };

// rel takes part in the comparison for every kind, so it should stay Eq for Is, Contains and
// Matches; otherwise two equal match types would compare unequal.
struct MatchType {
  enum class Kind { Is, Contains, Matches, Value, Count };
  Kind kind = Kind::Is;
  RelOp rel = RelOp::Eq;  // meaningful for Value and Count only
  bool operator==(const MatchType&) const = default;
};

// The defaults are those of a test written without match tags: :is, i;ascii-casemap and :all.
struct MatchArgs {
  MatchType match_type;
  Comparator comparator = Comparator::AsciiCasemap;
  AddressPart address_part = AddressPart::All;
  bool operator==(const MatchArgs&) const = default;
};

struct BodyTransform {
  enum class Kind { Raw, Text, Content };
  Kind kind = Kind::Text;
  std::vector<std::string> content_types;  // Content only, as written
  bool operator==(const BodyTransform&) const = default;
};

// Absent is a state of its own, so a missing zone can be told from an offset of zero. An offset of
// "-0130" is held as -5400.
struct Zone {
  enum class Kind { Offset, Original, Absent };
  Kind kind = Kind::Absent;
  int64_t seconds = 0;  // Offset only: seconds east of UTC
  bool operator==(const Zone&) const = default;
};

using Templates = std::vector<vars::Template>;
using Texts = std::vector<std::string>;

struct Test {
  struct True {};
  struct False {};
  struct Header {
    MatchArgs match;
    Texts names;
    // The keys may hold variable references, while the header names beside them are plain text.
    Templates keys;
  };
  struct Address {
    MatchArgs match;
    Texts headers;
    Templates keys;
  };
  struct Envelope {
    MatchArgs match;
    std::vector<EnvelopePart> parts;
    Templates keys;
  };
  struct Exists {
    Texts names;
  };
  struct Date {
    MatchArgs match;
    Zone zone;
    std::string header;
    DatePart part = DatePart::Year;
    Templates keys;
  };
  struct CurrentDate {
    MatchArgs match;
    Zone zone;
    DatePart part = DatePart::Year;
    Templates keys;
  };
  struct Body {
    MatchArgs match;
    BodyTransform transform;
    Templates keys;
  };
  struct HasFlag {
    MatchArgs match;
    // Kept as templates, unlike the flags of the setflag, addflag and removeflag actions, which
    // are split and checked during the parse.
    Templates flags;
  };
  struct String {
    MatchArgs match;
    Templates sources;
    Templates keys;
  };
  struct SizeOver {
    uint64_t limit = 0;
  };
  struct SizeUnder {
    uint64_t limit = 0;
  };
  struct Not {
    // A Test cannot contain itself by value, hence the pointer. It must not be null: the walkers
    // dereference it without a check.
    std::unique_ptr<Test> test;
  };
  struct AnyOf {
    std::vector<Test> tests;
  };
  struct AllOf {
    std::vector<Test> tests;
  };

  using Node = std::variant<True, False, Header, Address, Envelope, Exists, Date, CurrentDate, Body, HasFlag,
                            String, SizeOver, SizeUnder, Not, AnyOf, AllOf>;
  // A default-constructed Test is True, the first alternative.
  Node node;
};

struct Vacation {
  uint32_t days = 7;  // never 0
  std::optional<std::string> subject;
  std::optional<std::string> from;
  Texts addresses;
  std::string reason;
};

struct Action {
  struct FileInto {
    vars::Template mailbox;
    // No value and an empty list are two different states.
    std::optional<Texts> flags;
  };
  struct Keep {
    std::optional<Texts> flags;
  };
  struct Flags {
    FlagOp op = FlagOp::Set;
    Texts flags;
  };
  struct Redirect {
    vars::Template address;
  };
  struct Set {
    std::string name;  // lower-cased
    std::vector<SetModifier> modifiers;
    vars::Template value;
  };
  struct Discard {};
  struct Stop {};
  struct Return {};
  struct Branch {
    Test test;
    std::vector<Action> block;
  };
  struct If {
    // Order matters: these are the conditions in the order they were written.
    std::vector<Branch> branches;  // the if, then each elsif
    // Empty both when there is no else and when its block is empty; the tree does not tell the two
    // apart.
    std::vector<Action> else_block;
  };
  struct Include {
    vars::Template script;
    // False also stands for :personal, which is the default.
    bool global = false;
    bool once = false;
    bool optional = false;
  };
  struct Global {
    Texts names;  // lower-cased
  };
  // The capabilities it names live in the parser state, not in the tree.
  struct Require {};

  using Node = std::variant<FileInto, Keep, Flags, Redirect, Set, Vacation, Discard, Stop, Return, If, Include,
                            Global, Require>;
  Node node;
};

struct Script {
  std::vector<Action> commands;  // top level, require commands included
  bool uses_match_vars = false;
};

}  // namespace tolvin::sieve
