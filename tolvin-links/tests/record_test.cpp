// Link records as the service writes them, the strict reader, the writer's
// bytes, link ids and derived states.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>

#include "links/link_rows.hpp"
#include "tolvin/links/record.hpp"

namespace {

using namespace tolvin;
using links::LinkRecord;
using links::LinkState;
using links::testing::ServiceLink;

// Common reference instant, 2023-11-14T22:13:20Z, around which the table places its events.
constexpr int64_t kT = 1'700'000'000'000;

// The rows fix the precedence: revoked beats exhausted, exhausted beats expired, expired beats
// reclaimed, and live is what remains. The end of service is the revocation time if a revoked link
// has one, otherwise the expiry. Being in service depends only on revocation and expiry, not on
// the cap or on reclaiming.
TEST(LinkStates, StateAndEndOfServiceTable) {
  struct Case {
    const char* what;
    bool revoked;
    std::optional<int64_t> revoked_ms;
    std::optional<int64_t> reclaimed_ms;
    uint64_t downloads;
    std::optional<uint64_t> max;
    int64_t now;
    LinkState state;
    // Stays at the revocation time even when that lies after expiry: revoked at exp + 50 gives exp
    // + 50, not exp.
    int64_t end;
    // Cannot be derived from the end alone: a link revoked without a time ends at expiry on paper,
    // yet is already out of service at kT.
    bool in_service;
  };
  // Expiry is exclusive: at exp - 1 the plain link is live, at exp itself it has expired.
  const int64_t exp = kT + 1000;
  const Case cases[] = {
      {"plain, before expiry", false, {}, {}, 0, {}, exp - 1, LinkState::Live, exp, true},
      {"now equal to expiry", false, {}, {}, 0, {}, exp, LinkState::Expired, exp, false},
      {"revoked at the cap", true, kT, {}, 5, 5, kT, LinkState::Revoked, kT, false},
      {"revoked and reclaimed", true, kT, kT + 5, 0, {}, exp + 9, LinkState::Revoked, kT, false},
      {"revoked without a time", true, {}, {}, 0, {}, kT, LinkState::Revoked, exp, false},
      {"revocation after expiry kept", true, exp + 50, {}, 0, {}, exp + 60, LinkState::Revoked, exp + 50, false},
      {"revoked_ms without revoked ignored", false, kT, {}, 0, {}, kT + 1, LinkState::Live, exp, true},
      {"cap 0 before any download", false, {}, {}, 0, 0, kT, LinkState::Exhausted, exp, true},
      {"downloads above the cap", false, {}, {}, 7, 5, kT, LinkState::Exhausted, exp, true},
      {"exhausted beats expired", false, {}, {}, 5, 5, exp + 1, LinkState::Exhausted, exp, false},
      {"reclaimed before expiry", false, {}, kT, 0, {}, exp - 1, LinkState::Reclaimed, exp, true},
      {"reclaimed after expiry", false, {}, kT, 0, {}, exp, LinkState::Expired, exp, false},
      {"under the cap", false, {}, {}, 4, 5, kT, LinkState::Live, exp, true},
  };
  for (const Case& c : cases) {
    // A fresh record for each row keeps optionals from leaking between cases; only the fields that
    // decide the state are filled in.
    LinkRecord r;
    r.expires_ms = exp;
    r.revoked = c.revoked;
    r.revoked_ms = c.revoked_ms;
    r.reclaimed_ms = c.reclaimed_ms;
    r.downloads = c.downloads;
    r.max_downloads = c.max;
    EXPECT_EQ(links::state_at(r, c.now), c.state) << c.what;
    EXPECT_EQ(links::end_of_service(r), c.end) << c.what;
    EXPECT_EQ(links::in_service(r, c.now), c.in_service) << c.what;
  }
}

// Names must survive the trip in both directions, and reading them back is exact: no case folding
// and no trimming.
TEST(LinkStates, NamesAreExact) {
  const std::pair<LinkState, const char*> names[] = {{LinkState::Live, "live"},
                                                      {LinkState::Expired, "expired"},
                                                      {LinkState::Revoked, "revoked"},
                                                      {LinkState::Exhausted, "exhausted"},
                                                      {LinkState::Reclaimed, "reclaimed"}};
  for (auto [s, n] : names) {
    EXPECT_EQ(links::state_name(s), n);
    EXPECT_EQ(links::state_from_name(n), s);
  }
  EXPECT_EQ(links::state_from_name("LIVE"), std::nullopt);
  EXPECT_EQ(links::state_from_name("live "), std::nullopt);
  EXPECT_EQ(links::state_from_name(""), std::nullopt);
}

// Replaces the text of one member in a service record ("name":value).
std::string with_member(std::string json, const std::string& name, const std::string& value) {
  // The quotes and colon are part of the key, so "revoked" does not match inside "revoked_ms". The
  // first match in the text wins, nested objects included.
  const std::string key = "\"" + name + "\":";
  const size_t at = json.find(key);
  // gtest's ASSERT macros cannot be used in a function that returns a value, so this only records
  // the failure. Callers must name a member that is present.
  EXPECT_NE(at, std::string::npos) << name;
  size_t end = at + key.size();
  int depth = 0;
  bool in_str = false;
  // Walks to the end of the old value. Commas and brackets inside strings or nested values do not
  // count, so an object such as av is replaced as a whole.
  for (; end < json.size(); ++end) {
    char c = json[end];
    if (in_str) {
      // Skips the escaped character too, otherwise an escaped quote would be taken for the end of
      // the string.
      if (c == '\\') ++end;
      else if (c == '"') in_str = false;
      continue;
    }
    if (c == '"') in_str = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      // A closing bracket at depth 0 belongs to the object that holds the member, so the value was
      // the last one in it.
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0) break;
  }
  // The delimiter at end is kept, which leaves the text around the new value unchanged.
  return json.substr(0, at + key.size()) + value + json.substr(end);
}

// Marks the value with "@@" and then erases name and marker together, so the value scan is not
// repeated here. Nothing in valid JSON has "@@" directly after a colon outside a string, so the
// marker cannot be confused with real data.
std::string without_member(std::string json, const std::string& name) {
  const std::string key = ",\"" + name + "\":";
  std::string marked = with_member(json, name, "@@");
  const size_t at = marked.find(key + "@@");
  // Takes the comma before the member and leaves the one after it. The extra 2 is the length of
  // the marker.
  if (at != std::string::npos) return marked.erase(at, key.size() + 2);
  // The first member has no comma before it, so the one after it must go instead; a leftover comma
  // would make the text fail for the wrong reason.
  const std::string first = "\"" + name + "\":@@,";
  const size_t f = marked.find(first);
  EXPECT_NE(f, std::string::npos) << name;
  return marked.erase(f, first.size());
}

// Each row changes one thing in a record that reads, so a refusal can be traced to that change.
// Required members must be present with the right type, duplicates are refused instead of the last
// one winning, and unknown members are accepted.
TEST(LinkReader, StrictReaderTable) {
  ServiceLink base;
  base.av_json = R"({"state":"clean","signature":null,"engine":"clamav","signatures":27001,"scanned_ms":17})";
  const std::string good = base.json();
  struct Case {
    const char* what;
    std::string text;
    bool reads;
  };
  // The same values in table order, as an array.
  auto members_as_array = [](const std::string& object) {
    // ordered_json keeps the members in their written order, while plain json would sort them by
    // name. The array thus holds the right values in the right places and must still be refused.
    const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(object);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& v : parsed) out.push_back(v);
    return out.dump();
  };
  // Integers must be written as integers: 1000.0 and 1e3 are refused although their values are
  // whole. The limits are exact, so 2^64-1 reads and 2^64 is refused rather than clamped. Cutting
  // the last character drops the closing brace so that a member can be appended. Within av, a
  // missing engine fails but an empty one reads.
  const Case cases[] = {
      {"the service's record", good, true},
      {"blanks around the object", " \n\t" + good + " \r\n", true},
      {"downloads given twice", good.substr(0, good.size() - 1) + ",\"downloads\":3}", false},
      {"expiry_notified missing", without_member(good, "expiry_notified"), false},
      {"tenant missing", without_member(good, "tenant"), false},
      {"size with a fraction", with_member(good, "size", "1000.0"), false},
      {"size with an exponent", with_member(good, "size", "1e3"), false},
      {"downloads of 2^64", with_member(good, "downloads", "18446744073709551616"), false},
      {"downloads of 2^64-1", with_member(good, "downloads", "18446744073709551615"), true},
      {"negative size", with_member(good, "size", "-1"), false},
      {"created_ms below i64", with_member(good, "created_ms", "-9223372036854775809"), false},
      {"created_ms at i64 min", with_member(good, "created_ms", "-9223372036854775808"), true},
      {"revoked as a number", with_member(good, "revoked", "1"), false},
      {"filename as null", with_member(good, "filename", "null"), false},
      {"max_downloads as text", with_member(good, "max_downloads", "\"5\""), false},
      {"av without engine", with_member(good, "av", R"({"state":"clean","scanned_ms":1})"), false},
      {"av twice a member", with_member(good, "av", R"({"state":"a","state":"b","engine":"","scanned_ms":1})"), false},
      {"av with empty engine", with_member(good, "av", R"({"state":"clean","engine":"","scanned_ms":1})"), true},
      {"unknown member of any value", good.substr(0, good.size() - 1) + R"(,"future":{"a":[1,2.5,null]}})", true},
      {"trailing text", good + "x", false},
      {"two objects", good + good, false},
      {"an array", "[" + good + "]", false},
      {"the members as an array", members_as_array(good), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LinkRecord::decode(c.text).has_value(), c.reads) << c.what << "\n" << c.text;
}

// Null and missing mean the same to the reader, and the writer always spells out null. Both inputs
// must therefore end up as identical bytes.
TEST(LinkReader, OptionalsNullOrMissingReadAsAbsentAndAreWrittenAsNull) {
  ServiceLink l;
  const std::string all_null = l.json();
  std::string missing = all_null;
  // These five are the members that may be left out. expiry_notified is not among them, although
  // it is false here.
  for (const char* m : {"revoked_ms", "reclaimed_ms", "max_downloads", "av", "password_phc"})
    missing = without_member(missing, m);
  for (const std::string& text : {all_null, missing}) {
    auto r = LinkRecord::decode(text);
    ASSERT_TRUE(r) << text;
    // This tests presence, not value: a max_downloads of 0 would count as set.
    EXPECT_FALSE(r->revoked_ms || r->reclaimed_ms || r->max_downloads || r->av || r->password_phc);
    EXPECT_EQ(r->encode(),
              "{\"tenant\":\"t1\",\"owner\":\"a@x.example\",\"blob_sha_hex\":\"" + std::string(64, 'a') +
                  "\",\"filename\":\"report.pdf\",\"content_type\":\"application/pdf\",\"size\":1000,"
                  "\"created_ms\":1700000000000,\"expires_ms\":1700086400000,\"revoked\":false,\"revoked_ms\":null,"
                  "\"reclaimed_ms\":null,\"expiry_notified\":false,\"downloads\":0,\"max_downloads\":null,"
                  "\"av\":null,\"password_phc\":null}");
  }
}

// The bytes are compared in full because member order and number format are part of what the
// writer promises.
TEST(LinkWriter, EveryMemberInOrderWithEscapesAndSigns) {
  LinkRecord r;
  r.tenant = "t";
  r.owner = "o";
  r.blob_sha_hex = "ab";
  r.filename = "a\"b\\c\nd\x01\xC3\xA9";
  r.content_type = "text/plain";
  // The largest unsigned value must print all its digits; passing through a signed integer or a
  // double would change it.
  r.size = std::numeric_limits<uint64_t>::max();
  r.created_ms = -5;
  r.expires_ms = std::numeric_limits<int64_t>::min();
  r.revoked = true;
  r.revoked_ms = -1;
  r.reclaimed_ms = 0;
  r.expiry_notified = true;
  r.downloads = 3;
  // Zero is a real cap, which makes a link exhausted before its first download, so it must be
  // written as 0 and not as null. The zero in reclaimed_ms is likewise a set value.
  r.max_downloads = 0;
  r.av = links::AvVerdict{"infected", "Eicar", "", std::nullopt, -7, {}};
  r.password_phc = "$argon2id$v=19$x";
  EXPECT_EQ(r.encode(),
            "{\"tenant\":\"t\",\"owner\":\"o\",\"blob_sha_hex\":\"ab\",\"filename\":\"a\\\"b\\\\c\\nd\\u0001\xC3\xA9\","
            "\"content_type\":\"text/plain\",\"size\":18446744073709551615,\"created_ms\":-5,"
            "\"expires_ms\":-9223372036854775808,\"revoked\":true,\"revoked_ms\":-1,\"reclaimed_ms\":0,"
            "\"expiry_notified\":true,\"downloads\":3,\"max_downloads\":0,"
            "\"av\":{\"state\":\"infected\",\"signature\":\"Eicar\",\"engine\":\"\",\"signatures\":null,"
            "\"scanned_ms\":-7},\"password_phc\":\"$argon2id$v=19$x\"}");
  // Reading the bytes back must restore an equal record, extremes and escapes included.
  EXPECT_EQ(LinkRecord::decode(r.encode()), r);
}

// A rewrite must not lose members this code does not know. Those of the record follow password_phc
// in their original order, and those of the verdict stay inside av, after scanned_ms.
TEST(LinkWriter, UnknownMembersSurviveARewriteAfterTheSixteen) {
  ServiceLink l;
  l.av_json = R"({"state":"clean","engine":"e","scanned_ms":1,"vendor":"x"})";
  // The text starts with a comma because it continues the member list of the record.
  l.extra = R"(,"region":"eu","limits":{"bps":100})";
  auto r = LinkRecord::decode(l.json());
  ASSERT_TRUE(r);
  // Changing known fields between reading and writing shows that the kept members survive an edit
  // and not just a plain copy.
  r->revoked = true;
  r->revoked_ms = 9;
  const std::string out = r->encode();
  // The verdict came without signature and signatures; both are written out as null ahead of the
  // unknown vendor member.
  EXPECT_TRUE(out.ends_with(
      R"("av":{"state":"clean","signature":null,"engine":"e","signatures":null,"scanned_ms":1,"vendor":"x"},)"
      R"("password_phc":null,"region":"eu","limits":{"bps":100}})"))
      << out;
  EXPECT_EQ(LinkRecord::decode(out), r);
}

// The same strictness as for links: all five members are required, numbers must be integers, and a
// repeated member is refused, while an unknown one is let through. A negative time is valid.
TEST(AuditRows, ReadStrictly) {
  using links::AuditRow;
  auto row = AuditRow::decode(links::testing::audit_json(-3, "10.0.0.1", "curl/8", "ok", 12));
  ASSERT_TRUE(row);
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
  EXPECT_EQ(*row, (AuditRow{-3, "10.0.0.1", "curl/8", "ok", 12}));
  EXPECT_FALSE(AuditRow::decode(R"({"at_ms":1,"peer":"p","user_agent":"u","outcome":"o"})"));
  EXPECT_FALSE(AuditRow::decode(R"({"at_ms":1.5,"peer":"p","user_agent":"u","outcome":"o","bytes":1})"));
  EXPECT_FALSE(AuditRow::decode(R"({"at_ms":1,"at_ms":2,"peer":"p","user_agent":"u","outcome":"o","bytes":1})"));
  EXPECT_TRUE(AuditRow::decode(R"({"at_ms":1,"peer":"p","user_agent":"u","outcome":"o","bytes":1,"x":[]})"));
}

// The token is hashed byte for byte, with no folding, trimming or minimum length, so dashes,
// padding and even the empty string are hashed as they stand. Cleaning up pasted text is left to
// hash_of_token.
TEST(LinkIds, TokenHashEqualsTheSha256sumOracle) {
  for (const std::string token : {"abcdefghijklmnop", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                                  "ABCDEFGHIJKLMNOP", "with-dash_and=pad", ""}) {
    const std::string oracle = links::testing::oracle_id_hex(token);
    EXPECT_EQ(links::testing::hex_of(links::Token(token).hash()), oracle) << token;
  }
  // Case matters at this level, so text must be lowered before it becomes a Token if upper-case
  // pastes are to find their link.
  EXPECT_NE(links::Token("abcdefghijklmnop").hash(), links::Token("ABCDEFGHIJKLMNOP").hash());
}

// Unlike hex_prefix, hex32 wants exactly 64 digits and trims nothing. The first digit pair becomes
// byte 0, and the case of the digits makes no difference.
TEST(LinkIds, Hex32Table) {
  const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = lower;
  // Position 20 holds an 'a', so only the case changes and the value stays the same.
  mixed[20] = 'A';
  auto h = links::sweep::hex32(lower);
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)[0], 0x00);
  EXPECT_EQ((*h)[1], 0x11);
  EXPECT_EQ((*h)[31], 0xff);
  EXPECT_EQ(links::sweep::hex32(upper), h);
  EXPECT_EQ(links::sweep::hex32(mixed), h);
  // The first two have 63 and 65 digits. The next three are 64 bytes long, so they pass a length
  // check and must fail on their content: a two-byte letter, a "g" and a plus sign.
  for (const std::string& bad : {lower.substr(1), lower + "0", std::string(62, '0') + "\xC3\xA9",
                                std::string(63, '0') + "g", std::string(62, '0') + "+1", std::string()})
    EXPECT_EQ(links::sweep::hex32(bad), std::nullopt) << bad;
}

TEST(LinkErrors, TextsAndDebugForms) {
  EXPECT_STREQ(links::LinkError::not_found().what(), "no such link");
  EXPECT_STREQ(links::LinkError::malformed().what(), "malformed link record");
  // The expected texts are built from the wrapped StoreError itself, so the test fixes only the
  // "store: " prefix and the Store(...) wrapper, not the store's own wording.
  const auto e = links::LinkError::store(store::StoreError::fdb("boom"));
  EXPECT_EQ(std::string(e.what()), std::string("store: ") + store::StoreError::fdb("boom").what());
  EXPECT_EQ(e.debug(), "Store(" + store::StoreError::fdb("boom").debug() + ")");
  EXPECT_EQ(links::LinkError::malformed().debug(), "Malformed");
}

TEST(LinkClock, NowIsCurrentMilliseconds) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The reading is bracketed by two others from the system clock, truncated to milliseconds in the
  // same way. All three can fall in the same millisecond, so the comparisons must allow equality.
  const int64_t now = links::now_ms();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
