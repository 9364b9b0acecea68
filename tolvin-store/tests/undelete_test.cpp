// Recovery record values: the version-1 layout, what does not decode, the
// key suffix, and names cut to the length limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/undelete.hpp"

namespace tolvin::store {
namespace {

using testing::hx;
using undelete::Deleted;

// Bytes run from A0 to D1 and repeat every 50, so the first 32 all differ and a slice taken at a
// wrong offset does not compare equal.
std::string meta_of(size_t n) {
  std::string m;
  for (size_t i = 0; i < n; ++i) m += static_cast<char>(0xA0 + i % 50);
  return m;
}

TEST(UndeleteRecord, InboxRecordHasTheDocumentedBytesAndRoundTrips) {
  const std::string meta = meta_of(48);
  const std::string value = undelete::encode("INBOX", meta, "\\Seen");
  // 1 version byte, 2 for the name length, 5 of name, 4 for the meta length, 48 of meta, 4 for the
  // flags length and 5 of flags make 69. Both kinds of length are big-endian.
  ASSERT_EQ(value.size(), 69u);
  EXPECT_BYTES(value.substr(0, 3), hx("01 00 05"));
  EXPECT_BYTES(value.substr(3, 5), "INBOX");
  EXPECT_BYTES(value.substr(8, 4), hx("00 00 00 30"));
  EXPECT_BYTES(value.substr(12, 48), meta);
  EXPECT_BYTES(value.substr(60), hx("00 00 00 05") + "\\Seen");

  auto d = undelete::decode(1'700'000'000, 42, value);
  ASSERT_TRUE(d.has_value());
  // The time and the number are not among the 69 bytes; decode fills them in from its first two
  // arguments.
  EXPECT_EQ(*d, (Deleted{"INBOX", meta, "\\Seen", 1'700'000'000, 42}));
  ASSERT_TRUE(d->sha().has_value());
  // The hash is not a field of its own: it is read from the first 32 bytes of the meta.
  EXPECT_BYTES(d->sha()->raw(), meta.substr(0, 32));
}

TEST(UndeleteRecord, RoundTripsOfOrdinaryRecords) {
  struct Case {
    std::string mailbox, meta, flags;
  };
  // The 1024-byte name sits exactly at the limit and must come back whole. 70000 bytes of meta do
  // not fit a two-byte length, so that case needs the upper half of the four-byte field.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"Archive/2024", meta_of(40), ""},
      {"Entwürfe", meta_of(48), "\\Seen \\Flagged $Label"},
      {std::string(1024, 'n'), meta_of(32), std::string(300, 'f')},
      {"\xF0\x9F\x93\xAC mail", std::string(70000, 'm'), "x"},
  };
  for (const Case& c : cases) {
    const std::string value = undelete::encode(c.mailbox, c.meta, c.flags);
    // 11 is the fixed part: 1 for the version, 2 for the name length and 4 each for the meta and
    // flags lengths.
    EXPECT_EQ(value.size(), 11 + c.mailbox.size() + c.meta.size() + c.flags.size());
    auto d = undelete::decode(7, 9, value);
    ASSERT_TRUE(d.has_value()) << c.mailbox;
    EXPECT_EQ(*d, (Deleted{c.mailbox, c.meta, c.flags, 7, 9}));
  }
}

TEST(UndeleteRecord, LongNamesAreCutOnACharacterBoundary) {
  struct Case {
    std::string name;
    std::string kept;
  };
  const std::string a1023(1023, 'a');
  const std::string a1022(1022, 'a');
  const std::string a1021(1021, 'a');
  const std::string e_acute = "\xC3\xA9";        // 2 bytes
  const std::string euro = "\xE2\x82\xAC";       // 3 bytes
  const std::string mailbox = "\xF0\x9F\x93\xAC";  // 4 bytes
  // The cut backs up to the last whole character. 1021 letters and a 4-byte character make 1025
  // bytes; a plain cut at 1024 would keep 3 bytes of that character, so only the 1021 letters
  // stay.
  const std::vector<Case> cases = {
      {std::string(1025, 'z'), std::string(1024, 'z')},
      {std::string(1024, 'z'), std::string(1024, 'z')},
      // The 1,024-byte cut would fall inside the last character.
      {a1023 + e_acute, a1023},
      {a1023 + e_acute + "tail", a1023},
      {a1022 + euro, a1022},
      {a1023 + euro, a1023},
      {a1021 + mailbox, a1021},
      {a1023 + mailbox + "x", a1023},
      // A character that ends exactly at the limit stays.
      {a1022 + e_acute + "more", a1022 + e_acute},
      {a1021 + euro + e_acute, a1021 + euro},
  };
  for (const Case& c : cases) {
    const std::string value = undelete::encode(c.name, "m", "");
    auto d = undelete::decode(1, 2, value);
    ASSERT_TRUE(d.has_value()) << c.name.size();
    EXPECT_EQ(d->mailbox, c.kept) << c.name.size();
    // The stored length must be that of the cut name, or decode would look for the meta in the
    // wrong place. 1023 gives 03 FF.
    const std::string n_bytes{static_cast<char>(c.kept.size() >> 8), static_cast<char>(c.kept.size() & 0xFF)};
    EXPECT_BYTES(value.substr(1, 2), n_bytes);
    EXPECT_EQ(value.size(), 11 + c.kept.size() + 1);
  }
}

TEST(UndeleteRecord, MalformedValuesDoNotDecode) {
  const std::string good = undelete::encode("INBOX", meta_of(48), "\\Seen");
  struct Case {
    std::string name;
    std::string value;
  };
  // Each value breaks one rule. In the two cases with a bad name the lengths all fit, so only the
  // UTF-8 check can refuse them. The version 00 string is built with an explicit size because a
  // plain literal would end at its zero byte. The FF FF FF FF lengths catch a bounds check that
  // wraps around when it adds the length to an offset.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"version 00", std::string("\x00", 1) + good.substr(1)},
      {"version 02", "\x02" + good.substr(1)},
      {"two bytes", hx("01 00")},
      {"one byte", hx("01")},
      {"extra byte", good + "x"},
      {"one byte short", good.substr(0, good.size() - 1)},
      {"name longer than the value", hx("01 00 09") + "INBOX"},
      {"name not UTF-8", hx("01 00 02 C3 28 00 00 00 00 00 00 00 00")},
      {"no meta length", hx("01 00 01") + "A" + hx("00 00 00")},
      {"meta longer than the value", hx("01 00 01") + "A" + hx("00 00 00 10") + "short"},
      {"no flags length", hx("01 00 01") + "A" + hx("00 00 00 01") + "m" + hx("00 00")},
      {"flags longer than the value", hx("01 00 01") + "A" + hx("00 00 00 01") + "m" + hx("00 00 00 03") + "ab"},
      {"huge meta length", hx("01 00 01") + "A" + hx("FF FF FF FF") + "m" + hx("00 00 00 00")},
      {"huge flags length", hx("01 00 01") + "A" + hx("00 00 00 01") + "m" + hx("FF FF FF FF")},
      {"name cut inside a character", hx("01 00 01 C3 00 00 00 00 00 00 00 00")},
  };
  for (const Case& c : cases) EXPECT_FALSE(undelete::decode(1, 1, c.value).has_value()) << c.name;
}

TEST(UndeleteRecord, ShortMetaHasNoSha) {
  struct Case {
    size_t meta_len;
    bool has_sha;
  };
  // A meta too short for a hash still decodes; just sha() comes back empty. 31 and 32 are the two
  // sides of that limit.
  for (const Case c : {Case{0, false}, Case{31, false}, Case{32, true}, Case{40, true}, Case{48, true}}) {
    const std::string meta = meta_of(c.meta_len);
    auto d = undelete::decode(5, 6, undelete::encode("Box", meta, ""));
    ASSERT_TRUE(d.has_value()) << c.meta_len;
    ASSERT_EQ(d->sha().has_value(), c.has_sha) << c.meta_len;
    if (c.has_sha) {
      EXPECT_BYTES(d->sha()->raw(), meta.substr(0, 32));
    }
  }
}

TEST(UndeleteRecord, SplitSuffixTakesExactlySixteenBytes) {
  // Two big-endian 64-bit numbers: 65 53 F1 00 is 1,700,000,000 and 2A is 42.
  auto both = undelete::split_suffix(hx("00 00 00 00 65 53 F1 00 00 00 00 00 00 00 00 2A"));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->first, 1'700'000'000u);
  EXPECT_EQ(both->second, 42u);
  // All bits set is an ordinary value here, not a mark for "none".
  auto top = undelete::split_suffix(std::string(16, '\xFF'));
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->first, UINT64_MAX);
  EXPECT_EQ(top->second, UINT64_MAX);
  // Longer input is refused as well, so a suffix with bytes left over is not read as its first
  // sixteen.
  for (size_t n : {0, 1, 8, 15, 17, 32}) EXPECT_FALSE(undelete::split_suffix(std::string(n, '\x01')).has_value()) << n;
}

TEST(UndeleteRecord, KeySuffixAfterThePrefixSplitsBackIntoItsNumbers) {
  const std::string prefix = Keyspace::undelete_prefix("t", "a@x.co");
  const std::string key = Keyspace::undelete("t", "a@x.co", 1'700'000'123, 77);
  ASSERT_EQ(key.size(), prefix.size() + 16);
  ASSERT_EQ(key.substr(0, prefix.size()), prefix);
  // The view points into key, which therefore has to be a named string that outlives the call.
  auto numbers = undelete::split_suffix(std::string_view(key).substr(prefix.size()));
  ASSERT_TRUE(numbers.has_value());
  EXPECT_EQ(*numbers, std::make_pair(uint64_t{1'700'000'123}, uint64_t{77}));
}

}  // namespace
}  // namespace tolvin::store
