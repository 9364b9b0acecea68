/*
 * Checks how tolvin::json maps C++ records to JSON and back. The sample types describe themselves
 * through json_record and json_enum hooks, and one through a Codec specialization; the tests then
 * decode good and bad input into them and compare values, written bytes and exact error texts.
 * Input takes two routes: read decodes straight from text, while from_value decodes a generic
 * value that parse or parse_ordered has already built. The routes share many error texts but
 * differ on repeated names, overlong arrays and some enumeration failures, so expectations for one
 * can't be copied blindly to the other. Tests share only constants, so they can run in any order.
 */
#include "tolvin/core/jsonrec.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace json = tolvin::json;

namespace sample {

enum class Status { Active, Suspended, Locked, Maintenance, Deleted };
// The tag argument carries the enumeration type, and because Status is its template argument,
// argument-dependent lookup finds this overload in namespace sample. The order of the pairs
// matters: the "expected one of" error text lists the names in this order, and the Enumerations
// test compares it word for word.
constexpr auto json_enum(json::tag<Status>) {
  using enum Status;
  return json::variants<Status>({{Active, "active"},
                                 {Suspended, "suspended"},
                                 {Locked, "locked"},
                                 {Maintenance, "maintenance"},
                                 {Deleted, "deleted"}});
}

enum class Phase { Pending, Migrating, Dual, Cutover, RolledBack };
constexpr auto json_enum(json::tag<Phase>) {
  using enum Phase;
  return json::variants<Phase>(
      {{Pending, "pending"}, {Migrating, "migrating"}, {Dual, "dual"}, {Cutover, "cutover"}, {RolledBack, "rolled_back"}});
}

// Two variants, so that the error text for a pair of names ("expected `open` or `membersOnly`")
// differs from the "one of" list used for longer enumerations.
enum class Posting { Open, MembersOnly };
constexpr auto json_enum(json::tag<Posting>) {
  return json::variants<Posting>({{Posting::Open, "open"}, {Posting::MembersOnly, "membersOnly"}});
}

// A single variant covers the third wording, where the error text names just `disabled`.
enum class Only { Disabled };
constexpr auto json_enum(json::tag<Only>) { return json::variants<Only>({{Only::Disabled, "disabled"}}); }

struct Coexist {
  Phase phase{};
  std::string relay_to;
  std::string relay_host;
  bool operator==(const Coexist&) const = default;

  static constexpr auto json_record() {
    using namespace json;
    // The first argument is the name shown in errors, so failures mention "struct Coexistence" and
    // not the C++ type. The member order fixes both the written order and the positions in array
    // form: ["dual","a","b"] fills phase, relayTo and relayHost. Only phase must be present, so
    // ["dual"] is enough.
    return record("Coexistence", required("phase", &Coexist::phase), defaulted("relayTo", &Coexist::relay_to),
                  defaulted("relayHost", &Coexist::relay_host));
  }
};

// An untagged value: a boolean or a signed 64-bit integer, nothing else.
struct Setting {
  // Comparison looks at the held alternative as well as the value, so a setting holding true never
  // equals one holding the integer 1. A default-constructed setting holds false, because bool is
  // the first alternative.
  std::variant<bool, std::int64_t> v;
  bool operator==(const Setting&) const = default;
};

}  // namespace sample

// A specialization has to be declared in a namespace that encloses the template, which is why
// namespace sample is closed before it and reopened after it. It also has to come before the first
// use that would instantiate Codec for Setting.
template <>
struct tolvin::json::Codec<sample::Setting> {
  static sample::Setting from_json(const nlohmann::json& j) {
    if (j.is_boolean()) return {j.get<bool>()};
    // nlohmann stores a parsed non-negative integer as unsigned, so the upper bound is tested
    // before narrowing. 9223372036854775807 passes; 9223372036854775808 is one too many and must
    // not be converted, since it would turn into a negative number.
    if (j.is_number_unsigned() && j.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
      return {j.get<std::int64_t>()};
    // is_number_integer is also true for unsigned values, so they are excluded here. Without that
    // second test, 9223372036854775808, refused by the branch above, would be accepted here as a
    // negative value. What remains for this branch is negative integers.
    if (j.is_number_integer() && !j.is_number_unsigned()) return {j.get<std::int64_t>()};
    // Floating-point numbers end up here even when whole, so 5.0 is refused just like a string or
    // null.
    throw json::DecodeError("data did not match any variant of untagged enum Value");
  }
  static void write(std::string& out, const sample::Setting& s) {
    // The generic lambda receives the alternative in its own type, so a bool is written as true or
    // false and not as 1 or 0.
    std::visit([&](auto x) { json::write_to(out, x); }, s.v);
  }
};

namespace sample {

struct Entry {
  Setting value;
  bool locked = false;
  bool operator==(const Entry&) const = default;

  static constexpr auto json_record() {
    using namespace json;
    // omit_empty treats false as empty, so an unlocked entry is written as {"value":5} and reads
    // back with locked false. The record is called "Layer" in error texts.
    return record("Layer", required("value", &Entry::value), omit_empty("locked", &Entry::locked));
  }
};

struct Account {
  std::string id;
  std::string tenant_id;
  std::string address;
  std::string domain;
  std::string domain_id;
  std::string display_name;
  Status status{};
  std::uint64_t quota_bytes = 0;
  std::vector<std::string> aliases;
  std::uint64_t created_at_secs = 0;
  std::string created_at;
  std::optional<Coexist> coexistence;
  // The map orders its keys by byte value, and that is the order in which they are written: "B"
  // before "a", and ASCII keys before those starting with a UTF-8 lead byte.
  std::map<std::string, Entry> settings;
  bool operator==(const Account&) const = default;

  static constexpr auto json_record() {
    using namespace json;
    using A = Account;
    // Position counts as well as name. status is the seventh member and the last required one, so
    // an array needs at least seven elements although just five members are required. Inserting or
    // moving a member changes the written bytes, the array form and the "13 elements" in the
    // expected errors.
    return record("AccountRecord",
                  required("id", &A::id),
                  required("tenantId", &A::tenant_id),
                  required("address", &A::address),
                  required("domain", &A::domain),
                  defaulted("domainId", &A::domain_id),
                  defaulted("displayName", &A::display_name),
                  required("status", &A::status),
                  defaulted("quotaBytes", &A::quota_bytes),
                  defaulted("aliases", &A::aliases),
                  defaulted("createdAtSecs", &A::created_at_secs),
                  defaulted("createdAt", &A::created_at),
                  omit_empty("coexistence", &A::coexistence),
                  omit_empty("settings", &A::settings));
  }
};

// Every member is defaulted, so a test can decode an object with one member, such as {"u":5}, and
// get an error about that member alone.
struct Nums {
  std::uint64_t u = 0;
  std::int64_t i = 0;
  std::uint32_t u32 = 0;
  std::int32_t i32 = 0;
  double f = 0;
  bool b = false;
  std::string s;

  static constexpr auto json_record() {
    using namespace json;
    return record("Nums", defaulted("u", &Nums::u), defaulted("i", &Nums::i), defaulted("u32", &Nums::u32),
                  defaulted("i32", &Nums::i32), defaulted("f", &Nums::f), defaulted("b", &Nums::b),
                  defaulted("s", &Nums::s));
  }
};

struct Narrow {
  float f = 0;
  static constexpr auto json_record() { return json::record("Narrow", json::defaulted("f", &Narrow::f)); }
};

// Generic values, an optional written as null, records inside arrays.
struct Envelope {
  nlohmann::ordered_json data;
  nlohmann::json sorted;
  std::optional<std::string> note;
  std::vector<Coexist> history;
  std::map<std::string, std::vector<std::uint32_t>> counts;
  Posting posting = Posting::Open;
  std::optional<Only> mode;

  static constexpr auto json_record() {
    using namespace json;
    using E = Envelope;
    // note and mode are both optionals but are written differently when absent: the defaulted note
    // becomes null, while the omit_empty mode leaves no member at all. The same split separates
    // history, written as [], from counts, which vanishes when empty.
    return record("Envelope", defaulted("data", &E::data), defaulted("sorted", &E::sorted),
                  defaulted("note", &E::note), defaulted("history", &E::history), omit_empty("counts", &E::counts),
                  defaulted("posting", &E::posting), omit_empty("mode", &E::mode));
  }
};

// Described from outside the type, through the ADL hook.
struct Pair {
  std::string name;
  std::int64_t at = 0;
  bool operator==(const Pair&) const = default;
};
// A free function in the type's own namespace does the job of the static member used by the other
// records; the tag lets argument-dependent lookup find it, so Pair itself needs no JSON code.
constexpr auto json_record(json::tag<Pair>) {
  return json::record("Pair", json::required("name", &Pair::name), json::required("at", &Pair::at));
}

}  // namespace sample

using sample::Account;
using sample::Coexist;
using sample::Entry;
using sample::Envelope;
using sample::Nums;
using sample::Phase;
using sample::Setting;
using sample::Status;

namespace {

// All required and all defaulted members of the account, object form.
const std::string kBase =
    R"({"id":"i1","tenantId":"t1","address":"a@x.co","domain":"x.co","domainId":"d1","displayName":"A",)"
    R"("status":"active","quotaBytes":5,"aliases":["b@x.co"],"createdAtSecs":7,"createdAt":"1970-01-01T00:00:07Z"})";

// kBase with text inserted before its closing brace.
std::string base_with(const std::string& extra) { return kBase.substr(0, kBase.size() - 1) + extra + "}"; }

// The text of the failure is returned so that a table row can be compared with one EXPECT_EQ. An
// unexpected success gives "<decoded>", which matches no expected message and so shows up as a
// mismatch. Other exception types are not caught and fail the test on their own.
std::string read_error(std::string_view text) {
  try {
    json::read<Account>(text);
  } catch (const json::DecodeError& e) {
    return e.what();
  }
  return "<decoded>";
}

template <class T>
std::string read_error_as(std::string_view text) {
  try {
    json::read<T>(text);
  } catch (const json::DecodeError& e) {
    return e.what();
  }
  return "<decoded>";
}

// The counterpart for the generic route. The caller's json::parse runs while the argument is being
// built, outside this try block, so a syntax error is not mistaken for a decoding error and ends
// the test instead.
template <class T>
std::string value_error_as(const nlohmann::json& v) {
  try {
    json::from_value<T>(v);
  } catch (const json::DecodeError& e) {
    return e.what();
  }
  return "<decoded>";
}

// Gives every member a value other than its default, so that a member lost on the way out or in
// makes the comparison fail. The settings cover both alternatives of Setting and both states of
// locked, and the display name contains quotes that need escaping.
Account full_account() {
  Account a;
  a.id = "9f1c0d4e-2b3a-4c5d-8e6f-708192a3b4c5";
  a.tenant_id = "t-1";
  a.address = "ann@example.com";
  a.domain = "example.com";
  a.domain_id = "dom-1";
  a.display_name = "Ann \"Q\" Example";
  a.status = Status::Maintenance;
  // The ULL suffix is needed because shifting a 32-bit int by 40 is undefined. The result,
  // 1099511627776, also shows that the quota is not cut to 32 bits.
  a.quota_bytes = 1ULL << 40;
  a.aliases = {"a@example.com", "ann.e@example.com"};
  a.created_at_secs = 1700000000;
  a.created_at = "2023-11-14T22:13:20Z";
  a.coexistence = Coexist{Phase::Dual, "ann@legacy.example", "mx.legacy.example"};
  a.settings["mail.forward"] = Entry{Setting{true}, true};
  a.settings["quota.warn"] = Entry{Setting{std::int64_t{-90}}, false};
  return a;
}

TEST(JsonRecord, WriteThenReadGivesTheSameRecord) {
  const Account a = full_account();
  const std::string text = json::write(a);
  EXPECT_EQ(json::read<Account>(text), a);
  EXPECT_EQ(json::from_value<Account>(json::parse(text)), a);
  EXPECT_EQ(json::from_value<Account>(json::parse_ordered(text)), a);

  // Required means present, not non-empty: the empty tenant, address and domain are written as ""
  // and accepted again. The value-initialised status is Active, the enumerator with value zero.
  Account bare;
  bare.id = "x";
  EXPECT_EQ(json::read<Account>(json::write(bare)), bare);
}

TEST(JsonRecord, GoldenOutputBytes) {
  Account a;
  a.id = "q\"b\\s/";
  a.tenant_id = "\b\t\n\f\r\x01\x1f\x7f";
  a.address = "zo\xC3\xAB@\xE4\xBE\x8B\xE3\x81\x88.jp";  // zoë@例え.jp
  // Each ill-formed byte is replaced by its own U+FFFD, the bytes EF BF BD, giving two in a row
  // here. C3 would start a two-byte sequence, but the "(" after it does not continue one and is
  // kept as it is.
  a.domain = "bad\xFF\xC3(";                               // two ill-formed bytes
  a.status = Status::Suspended;
  a.created_at_secs = std::numeric_limits<std::uint64_t>::max();
  a.settings["b"] = Entry{Setting{true}, true};
  a.settings["B"] = Entry{Setting{std::int64_t{-5}}, false};
  a.settings["a"] = Entry{Setting{std::int64_t{0}}, false};
  a.settings["\xC3\xA9"] = Entry{Setting{false}, false};
  a.settings["\x7f"] = Entry{Setting{std::numeric_limits<std::int64_t>::max()}, false};

  // Raw literals don't process escapes, so DEL and the UTF-8 bytes are joined in from ordinary
  // literals. The first piece is wrapped in std::string because two plain literals cannot be added
  // with +.
  const std::string expected =
      std::string(R"({"id":"q\"b\\s/","tenantId":"\b\t\n\f\r\u0001\u001f)") + "\x7f" +
      R"(","address":"zo)" + "\xC3\xAB@\xE4\xBE\x8B\xE3\x81\x88" + R"(.jp","domain":"bad)" +
      "\xEF\xBF\xBD\xEF\xBF\xBD" +
      R"((","domainId":"","displayName":"","status":"suspended","quotaBytes":0,"aliases":[],)"
      R"("createdAtSecs":18446744073709551615,"createdAt":"",)"
      R"("settings":{"B":{"value":-5},"a":{"value":0},"b":{"value":true,"locked":true},")" +
      "\x7f" + R"(":{"value":9223372036854775807},")" + "\xC3\xA9" + R"(":{"value":false}}})";
  EXPECT_EQ(json::write(a), expected);

  // No coexistence and no settings: eleven members, the last "createdAt".
  a.settings.clear();
  a.tenant_id = "t";
  a.address = "a";
  a.domain = "d";
  EXPECT_EQ(json::write(a),
            R"({"id":"q\"b\\s/","tenantId":"t","address":"a","domain":"d","domainId":"","displayName":"",)"
            R"("status":"suspended","quotaBytes":0,"aliases":[],"createdAtSecs":18446744073709551615,)"
            R"("createdAt":""})");

  // The optional is left out only as a whole. Once it holds a record, that record's defaulted
  // members are written even when empty, hence "relayTo":"" in the result.
  a.coexistence = Coexist{Phase::RolledBack, "", "h"};
  a.created_at_secs = 0;
  EXPECT_EQ(json::write(a),
            R"({"id":"q\"b\\s/","tenantId":"t","address":"a","domain":"d","domainId":"","displayName":"",)"
            R"("status":"suspended","quotaBytes":0,"aliases":[],"createdAtSecs":0,"createdAt":"",)"
            R"("coexistence":{"phase":"rolled_back","relayTo":"","relayHost":"h"}})");
}

// The extra text repeats the undeclared name "extra" and adds "Id", which differs from "id" in
// case only. Neither counts as a duplicate, because repetition is checked for declared members.
// The rewrite has to match kBase byte for byte, so kBase must stay in written order without
// spaces.
TEST(JsonRecord, UndeclaredMembersAreSkippedAndLostOnRewrite) {
  const std::string text = base_with(
      R"(,"entity":"account","extra":{"deep":[1,{"x":null}],"y":"z"},"list":[[],{}],"n":-1.5e3,)"
      R"("extra":true,"Id":5)");
  const Account a = json::read<Account>(text);
  EXPECT_EQ(json::write(a), kBase);
  EXPECT_EQ(json::write(json::from_value<Account>(json::parse(text))), kBase);
}

// The text reader meets both occurrences and refuses the second. A parsed value holds one entry
// per name by the time from_value sees it, so the earlier "i1" is already gone and "second" is
// what gets decoded.
TEST(JsonRecord, DuplicateDeclaredMemberFailsFromTextLastWinsFromValue) {
  const std::string text = base_with(R"(,"id":"second")");
  EXPECT_EQ(read_error(text), "duplicate field `id`");
  EXPECT_FALSE(json::try_read<Account>(text).has_value());

  EXPECT_EQ(json::from_value<Account>(json::parse(text)).id, "second");
  EXPECT_EQ(json::from_value<Account>(json::parse_ordered(text)).id, "second");
  EXPECT_EQ(json::from_value<Account>(nlohmann::json::parse(text)).id, "second");
  ASSERT_TRUE(json::try_from_value<Account>(json::parse(text)).has_value());

  // Defaulted members count too; nested records check their own members.
  EXPECT_EQ(read_error(base_with(R"(,"quotaBytes":1)")), "duplicate field `quotaBytes`");
  EXPECT_EQ(read_error(base_with(R"(,"coexistence":{"phase":"dual","phase":"dual"})")), "duplicate field `phase`");
}

// A map read from text treats its keys as strictly as a record treats its members, and names the
// repeated key in the same message. Through a parsed value the second entry survives, giving value
// 2 and locked true.
TEST(JsonRecord, MapKeyTwiceFailsFromTextLastWinsFromValue) {
  const std::string text = base_with(R"(,"settings":{"k":{"value":1},"k":{"value":2,"locked":true}})");
  EXPECT_EQ(read_error(text), "duplicate field `k`");
  const Account a = json::from_value<Account>(json::parse(text));
  ASSERT_EQ(a.settings.size(), 1u);
  EXPECT_EQ(a.settings.at("k"), (Entry{Setting{std::int64_t{2}}, true}));
}

TEST(JsonRecord, ArrayForm) {
  // Elements are matched to members by position. The closing null and {} stand for coexistence and
  // settings, which leaves both empty, so the result equals kBase even though kBase lacks those
  // two members.
  const std::string full =
      R"(["i1","t1","a@x.co","x.co","d1","A","active",5,["b@x.co"],7,"1970-01-01T00:00:07Z",null,{}])";
  const Account from_array = json::read<Account>(full);
  EXPECT_EQ(from_array, json::read<Account>(kBase));
  EXPECT_EQ(json::from_value<Account>(json::parse(full)), from_array);

  // One element longer than the record.
  const std::string longer = full.substr(0, full.size() - 1) + ",1]";
  // The text reader has consumed thirteen elements and then finds something other than the closing
  // bracket, so it can't say how long the array is. The parsed array knows its size, so that route
  // reports 14.
  EXPECT_EQ(read_error(longer), "trailing characters");
  EXPECT_EQ(value_error_as<Account>(json::parse(longer)), "invalid length 14, expected fewer elements in array");

  struct Short {
    std::string text;
    std::string error;  // empty: decodes
  };
  // Six elements stop just before status, the last required member, and fail; seven are enough.
  // The error gives the length found, not the name of the member that is missing.
  const std::vector<Short> cases = {
      {R"([])", "invalid length 0, expected struct AccountRecord with 13 elements"},
      {R"(["i1","t1","a@x.co"])", "invalid length 3, expected struct AccountRecord with 13 elements"},
      {R"(["i1","t1","a@x.co","x.co","d1","A"])", "invalid length 6, expected struct AccountRecord with 13 elements"},
      {R"(["i1","t1","a@x.co","x.co","d1","A","locked"])", ""},
      {R"(["i1","t1","a@x.co","x.co","d1","A","locked",9,[]])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The decoding rows have seven and nine elements, so both end before createdAtSecs, the tenth
    // member. These shared checks rely on that: a longer row that sets it would need checks of its
    // own.
    if (c.error.empty()) {
      const Account a = json::read<Account>(c.text);
      EXPECT_EQ(a.status, Status::Locked);
      EXPECT_EQ(a.created_at_secs, 0u);
      EXPECT_TRUE(a.created_at.empty());
      EXPECT_FALSE(a.coexistence.has_value());
      EXPECT_EQ(json::from_value<Account>(json::parse(c.text)), a);
    } else {
      EXPECT_EQ(read_error(c.text), c.error);
      EXPECT_EQ(value_error_as<Account>(json::parse(c.text)), c.error);
    }
  }

  // A nested record in array form, and its own length text.
  const Account nested = json::read<Account>(base_with(R"(,"coexistence":["dual"])"));
  EXPECT_EQ(nested.coexistence, (Coexist{Phase::Dual, "", ""}));
  EXPECT_EQ(read_error(base_with(R"(,"coexistence":[])")),
            "invalid length 0, expected struct Coexistence with 3 elements");
  EXPECT_EQ(read_error(base_with(R"(,"coexistence":["dual","a","b","c"])")), "trailing characters");
}

TEST(JsonRecord, OneMemberRecordLengthTextIsSingular) {
  EXPECT_EQ(read_error_as<sample::Pair>("[]"), "invalid length 0, expected struct Pair with 2 elements");
  EXPECT_EQ(read_error_as<Entry>("[]"), "invalid length 0, expected struct Layer with 2 elements");
  // A free json_record function can't be defined inside a test body, so a local type has to use
  // the static member form. With one member, the error must say "1 element" and not "1 elements".
  struct One {
    std::string x;
    static constexpr auto json_record() { return json::record("One", json::required("x", &One::x)); }
  };
  EXPECT_EQ(read_error_as<One>("[]"), "invalid length 0, expected struct One with 1 element");
}

TEST(JsonRecord, NullOptionalReadsAsAbsentAndIsNotWrittenBack) {
  const Account a = json::read<Account>(base_with(R"(,"coexistence":null)"));
  EXPECT_FALSE(a.coexistence.has_value());
  EXPECT_EQ(json::write(a), kBase);
  // A required text does not take null.
  EXPECT_EQ(read_error(R"({"id":null})"), "invalid type: null, expected a string");
}

TEST(JsonRecord, MissingMembers) {
  // The members are given in reverse order, which object form allows because they are matched by
  // name.
  const Account a = json::read<Account>(R"({"status":"deleted","domain":"d","address":"a","tenantId":"t","id":"i"})");
  EXPECT_EQ(a.status, Status::Deleted);
  EXPECT_TRUE(a.domain_id.empty());
  EXPECT_TRUE(a.display_name.empty());
  EXPECT_EQ(a.quota_bytes, 0u);
  EXPECT_TRUE(a.aliases.empty());
  EXPECT_EQ(a.created_at_secs, 0u);
  EXPECT_TRUE(a.created_at.empty());
  EXPECT_FALSE(a.coexistence.has_value());
  EXPECT_TRUE(a.settings.empty());

  struct Case {
    std::string text;
    std::string error;
  };
  // When several members are missing, the error names the first in declaration order, so {}
  // reports `id`. These messages are the same on both routes, which is why each row is checked
  // twice.
  const std::vector<Case> cases = {
      {R"({})", "missing field `id`"},
      {R"({"id":"i","address":"a","domain":"d","status":"active"})", "missing field `tenantId`"},
      {R"({"id":"i","tenantId":"t","address":"a","domain":"d"})", "missing field `status`"},
      // Names are exact: a different case is an undeclared member.
      {R"({"ID":"i","tenantId":"t","address":"a","domain":"d","status":"active"})", "missing field `id`"},
      {R"({"id":"i","tenantid":"t","address":"a","domain":"d","status":"active"})", "missing field `tenantId`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.error);
    EXPECT_EQ(value_error_as<Account>(json::parse(c.text)), c.error);
  }

  // A defaulted member spelled in another case is skipped and takes its default.
  EXPECT_TRUE(json::read<Account>(base_with(R"(,"DomainId":"x")")).domain_id == "d1");
  const Account b =
      json::read<Account>(R"({"id":"i","tenantId":"t","address":"a","domain":"d","status":"active","QuotaBytes":3})");
  // "QuotaBytes" doesn't match "quotaBytes", so its 3 is dropped without an error and the quota
  // keeps its default of zero.
  EXPECT_EQ(b.quota_bytes, 0u);
}

TEST(JsonRecord, WhiteSpaceAroundTheValueOnly) {
  EXPECT_EQ(json::read<Account>(" \t\r\n" + kBase + "\n\r\t "), json::read<Account>(kBase));
  EXPECT_EQ(json::read<Account>("{ \"id\" : \"i\" , \"tenantId\":\"t\",\"address\":\"a\",\n\"domain\":\"d\",\"status\":"
                                "\"active\" }")
                .id,
            "i");

  struct Case {
    std::string text;
    std::string error;
  };
  // The rows differ in where the fault lies: anything left after a complete value is "trailing
  // characters", while a byte order mark stands where a value should start and gives "expected
  // value". The NUL is built as a one-character std::string because appending the literal "\0"
  // would add nothing.
  const std::vector<Case> cases = {
      {kBase + " {}", "trailing characters"},
      {kBase + kBase, "trailing characters"},
      {kBase + "x", "trailing characters"},
      {kBase + "\f", "trailing characters"},
      {kBase + "\xC2\xA0", "trailing characters"},  // no-break space is not JSON white space
      {kBase + std::string(1, '\0'), "trailing characters"},
      {kBase + ",", "trailing characters"},
      {"\xEF\xBB\xBF" + kBase, "expected value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.error);
    EXPECT_FALSE(json::try_read<Account>(c.text).has_value());
    EXPECT_THROW(json::parse(c.text), json::DecodeError);
  }
}

TEST(JsonRecord, NotJsonOrNotARecord) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Input that runs out gives the same message wherever it stops. The remaining rows are valid
  // JSON of the wrong kind, and the message shows the value found, with strings escaped again so
  // that a line feed appears as \n. An array has no row here because it is an accepted form of a
  // record.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {"{", "EOF while parsing a value"},
      {R"({"id":)", "EOF while parsing a value"},
      {R"({"id":"i")", "EOF while parsing a value"},
      {"5", "invalid type: integer `5`, expected struct AccountRecord"},
      {"-5", "invalid type: integer `-5`, expected struct AccountRecord"},
      {R"("x\n")", "invalid type: string \"x\\n\", expected struct AccountRecord"},
      {"null", "invalid type: null, expected struct AccountRecord"},
      {"true", "invalid type: boolean `true`, expected struct AccountRecord"},
      {"2.5", "invalid type: floating point `2.5`, expected struct AccountRecord"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.error);
  }
  // Malformed texts fail whatever the wording.
  // A NUL byte anywhere ends nothing early: the text fails.
  const std::string nul(1, '\0');
  // The NUL is tried at the front, between a value and its comma (the first ten characters of
  // kBase end after "i1"), after the value, and inside a string. Only the exception is checked,
  // not its wording.
  for (const std::string& bad : {nul + kBase, kBase.substr(0, 10) + nul + kBase.substr(10), kBase + nul + " ",
                                 "\"" + nul + "\""}) {
    EXPECT_THROW(json::read<Account>(bad), json::DecodeError);
    EXPECT_THROW(json::parse(bad), json::DecodeError);
  }
  // Each text breaks one JSON rule, and both readers must refuse it. Ill-formed UTF-8 and a lone
  // surrogate are refused on input, although the writer replaces ill-formed bytes in a C++ string.
  // 1e400 follows the number grammar but exceeds the range of a double.
  for (std::string bad : {R"({"id":tru})", R"({"id" "i"})", R"({"id":"i",})", R"([1,])", "{'id':1}",
                          "{\"id\":\"\xFF\"}", R"({"id":"\ud800"})", "{\"id\":\"a\tb\"}", R"({"id":01})",
                          R"({"quotaBytes":1e400})", "/**/{}"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(json::read<Account>(bad), json::DecodeError);
    EXPECT_THROW(json::parse(bad), json::DecodeError);
  }
}

// This holds for read because it decodes members while it moves through the text, without checking
// the whole syntax first. The generic route has to parse everything before decoding, so it would
// stop at the syntax error.
TEST(JsonRecord, EarlierFaultWinsOverLaterSyntaxError) {
  // The member error comes first in the text, so it is the one reported.
  EXPECT_EQ(read_error(R"({"id":5,"tenantId":)"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_error(R"({"id":"i","id":"j" garbage)"), "duplicate field `id`");
}

TEST(JsonRecord, StringEscapesAreDecoded) {
  const Account a = json::read<Account>(
      R"({"id":"\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t\u0000","tenantId":"t","address":"a","domain":"d","status":"active"})");
  // The pair d83d de00 combines to 0x10000 + (0x3d << 10) + 0x200 = 0x1F600, which is F0 9F 98 80
  // in UTF-8. The final NUL is part of the id and is added as a separate std::string, since a
  // literal would be cut off there.
  EXPECT_EQ(a.id, std::string("\xC3\xA9\xF0\x9F\x98\x80\"\\/\b\f\n\r\t") + std::string(1, '\0'));
}

TEST(JsonRecord, Enumerations) {
  struct Case {
    std::string status;  // the JSON value of "status"
    std::string error;   // empty: decodes as `want`
    Status want = Status::Active;
  };
  const std::string all = "expected one of `active`, `suspended`, `locked`, `maintenance`, `deleted`";
  // A variant may be given as a plain string or as an object with that name as its single key and
  // null as its value. Names must match exactly, including case and trailing spaces. An object
  // with no key or with two keys is refused.
  const std::vector<Case> cases = {
      {R"("suspended")", "", Status::Suspended},
      {R"({"maintenance":null})", "", Status::Maintenance},
      {R"("Active")", "unknown variant `Active`, " + all},
      {R"("ACTIVE")", "unknown variant `ACTIVE`, " + all},
      {R"("active ")", "unknown variant `active `, " + all},
      {R"("")", "unknown variant ``, " + all},
      {R"({"Active":null})", "unknown variant `Active`, " + all},
      {"0", "invalid type: integer `0`, expected variant identifier"},
      {"true", "invalid type: boolean `true`, expected variant identifier"},
      {"null", "invalid type: null, expected variant identifier"},
      {R"(["active"])", "invalid type: sequence, expected variant identifier"},
      {R"({"active":1})", "invalid type: integer `1`, expected unit"},
      {R"({"active":{}})", "invalid type: map, expected unit"},
      {R"({})", "expected value"},
      {R"({"active":null,"locked":null})", "expected value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string text = R"({"id":"i","tenantId":"t","address":"a","domain":"d","status":)" + c.status + "}";
    if (c.error.empty()) {
      EXPECT_EQ(json::read<Account>(text).status, c.want);
      EXPECT_EQ(json::from_value<Account>(json::parse(text)).status, c.want);
    } else {
      EXPECT_EQ(read_error(text), c.error);
    }
  }

  // The generic path words the kind failures in its own way.
  struct ValueCase {
    std::string status;
    std::string error;
  };
  // The generic route knows the whole value at once, so it can state the single-key rule where the
  // text reader says only "expected value". Unknown names are worded alike on both routes.
  const std::vector<ValueCase> value_cases = {
      {"0", "invalid type: integer `0`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"active":null,"locked":null})", "invalid value: map, expected map with a single key"},
      {R"({"active":1})", "invalid type: integer `1`, expected unit variant"},
      {R"("Active")", "unknown variant `Active`, " + all},
  };
  for (const auto& c : value_cases) {
    SCOPED_TRACE(c.status);
    const std::string text = R"({"id":"i","tenantId":"t","address":"a","domain":"d","status":)" + c.status + "}";
    EXPECT_EQ(value_error_as<Account>(json::parse(text)), c.error);
  }

  // Variant lists of one and two names.
  EXPECT_EQ(read_error_as<Envelope>(R"({"posting":"open "})"),
            "unknown variant `open `, expected `open` or `membersOnly`");
  EXPECT_EQ(read_error_as<Envelope>(R"({"mode":"Disabled"})"), "unknown variant `Disabled`, expected `disabled`");
  EXPECT_EQ(json::read<Envelope>(R"({"posting":{"membersOnly":null}})").posting, sample::Posting::MembersOnly);
}

TEST(JsonRecord, EnumNameHelpers) {
  EXPECT_EQ(json::enum_name(Phase::RolledBack), "rolled_back");
  EXPECT_EQ(json::enum_from_name<Phase>("cutover"), Phase::Cutover);
  EXPECT_FALSE(json::enum_from_name<Phase>("Cutover").has_value());
  // The enumeration's underlying type is int, so 42 is a legal value without a name in the table.
  // Writing it throws std::invalid_argument and not DecodeError, because the fault lies in the
  // program's data and not in any input.
  EXPECT_THROW(json::write(static_cast<Status>(42)), std::invalid_argument);
}

TEST(JsonRecord, UnsignedIntegers) {
  struct Ok {
    std::string token;
    std::uint64_t want;
  };
  for (const auto& c : std::vector<Ok>{{"0", 0},
                                       {"7", 7},
                                       {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()}}) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(json::read<Nums>(R"({"u":)" + c.token + "}").u, c.want);
    EXPECT_EQ(json::from_value<Nums>(json::parse(R"({"u":)" + c.token + "}")).u, c.want);
  }
  struct Bad {
    std::string token;
    std::string error;
  };
  // The spelling decides the kind: a fraction or exponent makes a number floating point even when
  // it is whole, so 1.0 and 1e3 are refused. -0 counts as floating point too, since an integer
  // would lose the sign. 18446744073709551616 is 2^64, one above the maximum, and falls back to a
  // double. By contrast -1 is an integer out of range, hence "invalid value" and not "invalid
  // type".
  const std::vector<Bad> bad = {
      {"1.0", "invalid type: floating point `1.0`, expected u64"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64"},
      {"1E0", "invalid type: floating point `1.0`, expected u64"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"-0", "invalid type: floating point `-0.0`, expected u64"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"("5")", "invalid type: string \"5\", expected u64"},
      {"null", "invalid type: null, expected u64"},
      {"false", "invalid type: boolean `false`, expected u64"},
      {"[]", "invalid type: sequence, expected u64"},
      {"{}", "invalid type: map, expected u64"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(read_error_as<Nums>(R"({"u":)" + c.token + "}"), c.error);
    EXPECT_EQ(value_error_as<Nums>(json::parse(R"({"u":)" + c.token + "}")), c.error);
  }
  EXPECT_EQ(json::read<Nums>(R"({"u32":4294967295})").u32, 4294967295u);
  EXPECT_EQ(read_error_as<Nums>(R"({"u32":4294967296})"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_error_as<Nums>(R"({"u32":-1})"), "invalid value: integer `-1`, expected u32");
}

TEST(JsonRecord, SignedIntegers) {
  struct Ok {
    std::string token;
    std::int64_t want;
  };
  for (const auto& c : std::vector<Ok>{{"0", 0},
                                       {"-1", -1},
                                       {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                                       {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()}}) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(json::read<Nums>(R"({"i":)" + c.token + "}").i, c.want);
    EXPECT_EQ(json::from_value<Nums>(json::parse(R"({"i":)" + c.token + "}")).i, c.want);
  }
  struct Bad {
    std::string token;
    std::string error;
  };
  // The two neighbours of the range fail differently. 9223372036854775808 still fits an unsigned
  // 64-bit integer, so it is reported exactly as an invalid value; -9223372036854775809 fits
  // neither integer type, becomes a double and is reported as an invalid type.
  const std::vector<Bad> bad = {
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {"1.5", "invalid type: floating point `1.5`, expected i64"},
      {"-0", "invalid type: floating point `-0.0`, expected i64"},
      {R"("-1")", "invalid type: string \"-1\", expected i64"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(read_error_as<Nums>(R"({"i":)" + c.token + "}"), c.error);
  }
  // The narrower members are range-checked and not truncated: 2147483648 would otherwise wrap
  // round to the minimum.
  EXPECT_EQ(json::read<Nums>(R"({"i32":-2147483648})").i32, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(read_error_as<Nums>(R"({"i32":2147483648})"), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(read_error_as<Nums>(R"({"i32":-2147483649})"), "invalid value: integer `-2147483649`, expected i32");
}

TEST(JsonRecord, OtherScalars) {
  EXPECT_EQ(json::read<Nums>(R"({"b":true})").b, true);
  EXPECT_EQ(read_error_as<Nums>(R"({"b":1})"), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_error_as<Nums>(R"({"b":"true"})"), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(read_error_as<Nums>(R"({"s":1})"), "invalid type: integer `1`, expected a string");
  // Whole numbers are accepted for a floating-point member, but the reverse is not true: 1.0 is
  // refused for an integer.
  EXPECT_EQ(json::read<Nums>(R"({"f":3})").f, 3.0);
  EXPECT_EQ(json::read<Nums>(R"({"f":-2.5e-3})").f, -0.0025);
  EXPECT_EQ(read_error_as<Nums>(R"({"f":"1"})"), "invalid type: string \"1\", expected f64");
  EXPECT_EQ(json::write(Nums{}), R"({"u":0,"i":0,"u32":0,"i32":0,"f":0.0,"b":false,"s":""})");
}

TEST(JsonRecord, FloatsAreWrittenInShortestForm) {
  struct Case {
    double v;
    std::string text;
  };
  // The rows bracket the switch in notation: 1e15 and 1e-5 are written out in digits, 1e16 and
  // 1e-6 with an exponent. Whole values keep ".0" so that they read back as floating point, and
  // negative zero keeps its sign. JSON has no NaN or infinity, so both become null.
  const std::vector<Case> cases = {
      {0.0, "0.0"},        {-0.0, "-0.0"},        {1.5, "1.5"},
      {100.0, "100.0"},    {0.1, "0.1"},          {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},               {1e16, "1e16"},
      {1.25e300, "1.25e300"},                     {1.5e-5, "0.000015"},
      {1e-5, "0.00001"},   {1e-6, "1e-6"},        {-2.5e-7, "-2.5e-7"},
      {std::nan(""), "null"},                     {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::write(c.v), c.text);
  }
}

TEST(JsonRecord, NestedFailuresFailTheWholeRecord) {
  struct Case {
    std::string member;
    std::string error;
  };
  // An error deep inside a nested record, map or list surfaces unchanged, without a path to the
  // place where it happened. null is accepted for an optional but not for a list, even a defaulted
  // one. These rows have the same wording on both routes; the numeric phase further down is kept
  // apart because its wording differs.
  const std::vector<Case> cases = {
      {R"("coexistence":{})", "missing field `phase`"},
      {R"("coexistence":{"relayTo":"r"})", "missing field `phase`"},
      {R"("coexistence":{"phase":"Dual"})",
       "unknown variant `Dual`, expected one of `pending`, `migrating`, `dual`, `cutover`, `rolled_back`"},
      {R"("coexistence":"dual")", "invalid type: string \"dual\", expected struct Coexistence"},
      {R"("coexistence":{"phase":"dual","relayTo":5})", "invalid type: integer `5`, expected a string"},
      {R"("settings":[])", "invalid type: sequence, expected a map"},
      {R"("settings":"x")", "invalid type: string \"x\", expected a map"},
      {R"("settings":{"k":{"locked":true}})", "missing field `value`"},
      {R"("settings":{"k":{"value":5.0}})", "data did not match any variant of untagged enum Value"},
      {R"("settings":{"k":{"value":"5"}})", "data did not match any variant of untagged enum Value"},
      {R"("settings":{"k":{"value":9223372036854775808}})", "data did not match any variant of untagged enum Value"},
      {R"("settings":{"k":{"value":1,"locked":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"("settings":{"k":[]})", "invalid length 0, expected struct Layer with 2 elements"},
      {R"("aliases":["a",5])", "invalid type: integer `5`, expected a string"},
      {R"("aliases":"a")", "invalid type: string \"a\", expected a sequence"},
      {R"("aliases":null)", "invalid type: null, expected a sequence"},
  };
  // kBase already contains "aliases", so appending another would fail as a duplicate field before
  // its value was looked at. Those rows therefore use a shorter base without it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // Replace the defaulted "aliases" of the base or add the member.
    const std::string text = c.member.starts_with(R"("aliases")")
                                 ? R"({"id":"i","tenantId":"t","address":"a","domain":"d","status":"active",)" +
                                       c.member + "}"
                                 : base_with("," + c.member);
    EXPECT_EQ(read_error(text), c.error);
    EXPECT_EQ(value_error_as<Account>(json::parse(text)), c.error);
  }

  const std::string number_phase = base_with(R"(,"coexistence":{"phase":2})");
  EXPECT_EQ(read_error(number_phase), "invalid type: integer `2`, expected variant identifier");
  EXPECT_EQ(value_error_as<Account>(json::parse(number_phase)), "invalid type: integer `2`, expected string or map");

  // The undeclared "x" is skipped inside the nested entry as well. The smallest 64-bit integer is
  // accepted by the signed branch of the Setting codec.
  const Account ok = json::read<Account>(base_with(R"(,"settings":{"k":{"value":-9223372036854775808,"x":[1]}})"));
  EXPECT_EQ(ok.settings.at("k"), (Entry{Setting{std::numeric_limits<std::int64_t>::min()}, false}));
  EXPECT_EQ(json::write(json::read<Entry>(R"({"value":5,"locked":false})")), R"({"value":5})");
}

TEST(JsonRecord, GenericMembersAndNulls) {
  const std::string text =
      R"({"data":{"z":1,"a":[true,null,"x",-2,1.5],"m":{"q":{}}},"sorted":{"z":1,"a":2,"z":3},"note":null,)"
      R"("history":[{"phase":"cutover"},["pending","r"]],"counts":{"b":[2,1],"a":[]},"mode":{"disabled":null}})";
  const Envelope e = json::read<Envelope>(text);
  EXPECT_FALSE(e.note.has_value());
  ASSERT_EQ(e.history.size(), 2u);
  // The second history item is in array form with two elements, so relayHost keeps its default.
  // Array and object forms can be mixed within one list, and both are written back as objects.
  EXPECT_EQ(e.history[1], (Coexist{Phase::Pending, "r", ""}));
  EXPECT_EQ(e.mode, sample::Only::Disabled);
  // The ordered value keeps the text's order, the plain one sorts; inside a
  // generic value the last of two equal names wins. An absent optional that
  // is always written appears as null.
  const std::string expected =
      R"({"data":{"z":1,"a":[true,null,"x",-2,1.5],"m":{"q":{}}},"sorted":{"a":2,"z":3},"note":null,)"
      R"("history":[{"phase":"cutover","relayTo":"","relayHost":""},{"phase":"pending","relayTo":"r","relayHost":""}],)"
      R"("counts":{"a":[],"b":[2,1]},"posting":"open","mode":"disabled"})";
  EXPECT_EQ(json::write(e), expected);
  EXPECT_EQ(json::write(json::from_value<Envelope>(json::parse_ordered(text))), expected);

  // Missing generic members read as null; the empty map and absent mode are left out.
  EXPECT_EQ(json::write(json::read<Envelope>("{}")),
            R"({"data":null,"sorted":null,"note":null,"history":[],"posting":"open"})");
  EXPECT_EQ(read_error_as<Envelope>(R"({"history":[{"phase":"dual"},{}]})"), "missing field `phase`");
  EXPECT_EQ(read_error_as<Envelope>(R"({"counts":{"a":[-1]}})"), "invalid value: integer `-1`, expected u32");
  // Comparing an optional with a plain value is false when the optional is empty, so this one
  // check covers presence and content.
  EXPECT_EQ(json::read<Envelope>(R"({"note":"n"})").note, "n");
}

TEST(JsonRecord, GenericParseAndWrite) {
  // "b" appears twice with different values. The ordered value keeps the place of the first
  // occurrence and the content of the last, so "b":false comes before "a" when written.
  const std::string text = R"( {"b":[1,-1,0.5,"\u0001"],"a":{"y":null,"x":true},"b":false} )";
  EXPECT_EQ(json::write(json::parse(text)), R"({"a":{"x":true,"y":null},"b":false})");
  EXPECT_EQ(json::write(json::parse_ordered(text)), R"({"b":false,"a":{"y":null,"x":true}})");
  EXPECT_EQ(json::write(json::parse(R"(["\u0001\u007f",-0,1e2])")), "[\"\\u0001\x7f\",-0.0,100.0]");
  EXPECT_EQ(json::write(json::parse("\"x\"")), "\"x\"");
}

TEST(JsonRecord, NestingDepthIsBounded) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The record itself is one level; 126 more inside a skipped member make 127.
  EXPECT_EQ(json::read<Account>(base_with(",\"x\":" + nested(126))).id, "i1");
  EXPECT_EQ(read_error(base_with(",\"x\":" + nested(127))), "recursion limit exceeded");
  // 127 nested arrays are the deepest accepted, and one more is refused. It is the same limit as
  // in the record case above, where the record takes up one of the levels.
  EXPECT_NO_THROW(json::parse(nested(127)));
  EXPECT_THROW(json::parse(nested(128)), json::DecodeError);

  // The value is built in memory because the parser would refuse text this deep. array() is called
  // by name since braces around a single json value may copy it instead of wrapping it. The member
  // "x" is not declared in Nums, so the depth limit holds for skipped members on the generic route
  // too.
  nlohmann::json deep = nlohmann::json::array();
  for (int i = 0; i < 200; ++i) deep = nlohmann::json::array({deep});
  nlohmann::json holder = {{"x", deep}};
  EXPECT_EQ(value_error_as<Nums>(holder), "recursion limit exceeded");
}

TEST(JsonRecord, RecordsDescribedFromOutsideTheType) {
  const sample::Pair p{"n", -3};
  EXPECT_EQ(json::write(p), R"({"name":"n","at":-3})");
  EXPECT_EQ(json::read<sample::Pair>(R"(["n",-3])"), p);
  // A list of records can be the top-level value; it needs no enclosing record.
  EXPECT_EQ(json::read<std::vector<sample::Pair>>(R"([{"at":-3,"name":"n"}])"), std::vector<sample::Pair>{p});
}

TEST(JsonRecord, DecodeErrorIsALibraryError) {
  // Catching the base class shows that callers can handle decoding errors together with the
  // library's other errors. FAIL makes the test fail if nothing is thrown.
  try {
    json::read<Account>("[]");
    FAIL() << "decoded";
  } catch (const tolvin::Error& e) {
    EXPECT_EQ(e.message(), "invalid length 0, expected struct AccountRecord with 13 elements");
  }
  ASSERT_TRUE(json::try_read<Account>(kBase).has_value());
  EXPECT_EQ(json::try_read<Account>(kBase)->address, "a@x.co");
}

}  // namespace

namespace {
// The last text is 2^128. It is too large for a 64-bit integer, so it is read as a double, and it
// lies just above the largest float, about 3.4028235e38. The error shows the number as a double,
// not as it was typed.
TEST(JsonRecord, NumbersBeyondANarrowFloatFailToRead) {
  // Read as infinity, they would write as null and never read back.
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"f":1e39})", "invalid value: floating point `1e39`, expected f32"},
           {R"({"f":-3.5e38})", "invalid value: floating point `-3.5e38`, expected f32"},
           {R"({"f":340282366920938463463374607431768211456})",
            "invalid value: floating point `3.402823669209385e38`, expected f32"},
       }) {
    EXPECT_EQ(read_error_as<sample::Narrow>(text), error) << text;
  }
  EXPECT_EQ(json::read<sample::Narrow>(R"({"f":3.4e38})").f, 3.4e38f);
  // Only overflow is refused; a value too small for a float is rounded to zero and accepted.
  EXPECT_EQ(json::read<sample::Narrow>(R"({"f":1e-50})").f, 0.0f);
  const sample::Narrow largest{std::numeric_limits<float>::max()};
  // The largest float must survive being written and read again, so the range check has to include
  // the limit itself.
  EXPECT_EQ(json::read<sample::Narrow>(json::write(largest)).f, largest.f);
  EXPECT_EQ(json::read<sample::Nums>(R"({"f":1e300})").f, 1e300);
}
}  // namespace
