// Staged upload records: their JSON form, their body address, their read,
// and the due index they are found through.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "store/store_cell.hpp"
#include "test_util.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/upload.hpp"

namespace tolvin::store {
namespace {

using namespace std::string_literals;
using testing::hx;
using testing::StoreCell;

// Pins down the stored form of an upload record and of its due-index key, and the saturating time
// arithmetic that connects the two. The sample() and sample_json() helpers give one record as a
// struct and as text, and most record cases are small edits of that pair, so a change to one needs
// the same change in the other. Table suites pass a case struct through a parameterised fixture
// into one test body. The fixtures built on StoreCell put raw rows first and then read them back
// through the store or a key range, so they also check the key layout.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// 64 hex digits, the text of a 32-byte digest. The letters a to f let the digest cases vary upper
// and lower case.
const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Leaves referenced_ms and reclaimed_ms unset, which is why the matching JSON carries null for
// both.
UploadRecord sample() {
  UploadRecord r;
  r.tenant = "t1";
  r.account = "ann@example.test";
  r.id = "up-1";
  r.blob_sha_hex = kHex;
  r.size = 1234;
  r.content_type = "image/png";
  r.created_ms = 1700000000000;
  r.refs = 0;
  return r;
}

// The sample as the service writes it, member by member, for edits.
std::string sample_json(const std::string& tail = R"("referenced_ms":null,"reclaimed_ms":null)") {
  std::string out = R"({"tenant":"t1","account":"ann@example.test","id":"up-1","blob_sha_hex":")" + kHex +
                    R"(","size":1234,"content_type":"image/png","created_ms":1700000000000,"refs":0)";
  // The comma belongs to the tail, so an empty tail closes the object right after refs and still
  // gives valid JSON.
  if (!tail.empty()) out += "," + tail;
  return out + "}";
}

// Compares exact bytes, so member order, spacing and the explicit nulls are all part of the
// format. The second record takes values that are easy to damage: the size 2^64 - 1 must come out
// as a plain integer, and a quote, a backslash, a newline and the byte 01 must each be escaped.
TEST(UploadRecordWrite, IsCompactInTableOrderWithNulls) {
  EXPECT_EQ(sample().encode(), sample_json());
  UploadRecord r = sample();
  r.refs = 3;
  r.referenced_ms = -5;
  r.reclaimed_ms = kMax;
  r.size = std::numeric_limits<uint64_t>::max();
  r.content_type = "text/plain; name=\"a\\b\"\n\x01";
  EXPECT_EQ(r.encode(), R"({"tenant":"t1","account":"ann@example.test","id":"up-1","blob_sha_hex":")" + kHex +
                            R"(","size":18446744073709551615,"content_type":"text/plain; name=\"a\\b\"\n\u0001",)"
                            R"("created_ms":1700000000000,"refs":3,"referenced_ms":-5,)"
                            R"("reclaimed_ms":9223372036854775807})");
  // The largest size and time must also come back exactly; a reader that went through a double
  // would round both.
  EXPECT_EQ(UploadRecord::decode(r.encode()), r);
}

struct ReadCase {
  // Becomes the test's name suffix, so it must be unique within its suite and hold only letters,
  // digits or underscores, as GoogleTest requires.
  const char* name;
  std::string json;
  // No value means that decode must refuse the text.
  std::optional<UploadRecord> want;
};

// Takes a plain function pointer, so the lambdas passed in cannot capture anything; constants such
// as kMin are still usable in them.
UploadRecord edited(void (*edit)(UploadRecord&)) {
  UploadRecord r = sample();
  edit(r);
  return r;
}

class UploadRecordRead : public ::testing::TestWithParam<ReadCase> {};

// Compares whole optionals, so one assertion covers both outcomes: a refused text must give no
// value, and an accepted one must match in every compared member.
TEST_P(UploadRecordRead, DecodesOrRefuses) {
  const ReadCase c = GetParam();
  auto got = UploadRecord::decode(c.json);
  EXPECT_EQ(got, c.want);
  // Written back, a record reads as it was, undeclared members included.
  if (got) {
    EXPECT_EQ(UploadRecord::decode(got->encode()), got);
  }
}

const std::string kNoTimes;

// The edits find an offset in one fresh copy of the JSON and replace at that offset in another,
// which works because both calls build the same text. The count must equal the length of the text
// replaced: 4 for 1234, 8 for "refs":0, 13 for the creation time, 27 for the content_type member
// with its comma. The cases fix these rules: the two times may be missing or null, other declared
// members may not; integers take no fraction or exponent, so even 1700000000000.0 is refused; a
// repeated declared member is refused even when both values agree.
INSTANTIATE_TEST_SUITE_P(
    Cases, UploadRecordRead,
    ::testing::Values(
        ReadCase{"AsWritten", sample_json(), sample()},
        ReadCase{"TimesMissing", sample_json(kNoTimes), sample()},
        ReadCase{"TimesGiven", sample_json(R"("referenced_ms":5,"reclaimed_ms":-7)"),
                 edited([](UploadRecord& r) {
                   r.referenced_ms = 5;
                   r.reclaimed_ms = -7;
                 })},
        ReadCase{"AnyOrderWithBlanks",
                 " { \"refs\" : 0 , \"created_ms\":1700000000000,\"content_type\":\"image/png\",\"size\":1234,"
                 "\"blob_sha_hex\":\"" + kHex + "\",\"id\":\"up-1\",\"account\":\"ann@example.test\","
                 "\"tenant\":\"t1\"}\n",
                 sample()},
        ReadCase{"ExtraMember", sample_json(R"("note":{"by":"v2"},"reclaimed_ms":null)"),
                 edited([](UploadRecord& r) { r.unknown = {{"note", {{"by", "v2"}}}}; })},
        ReadCase{"LargestSize", sample_json(kNoTimes).replace(sample_json(kNoTimes).find("1234"), 4,
                                                              "18446744073709551615"),
                 edited([](UploadRecord& r) { r.size = std::numeric_limits<uint64_t>::max(); })},
        ReadCase{"SmallestTime", sample_json(R"("referenced_ms":-9223372036854775808)"),
                 edited([](UploadRecord& r) { r.referenced_ms = kMin; })},
        ReadCase{"NegativeSize", sample_json(kNoTimes).replace(sample_json(kNoTimes).find("1234"), 4, "-1"),
                 std::nullopt},
        ReadCase{"SizeAboveRange",
                 sample_json(kNoTimes).replace(sample_json(kNoTimes).find("1234"), 4, "18446744073709551616"),
                 std::nullopt},
        ReadCase{"SizeWithExponent", sample_json(kNoTimes).replace(sample_json(kNoTimes).find("1234"), 4, "1e3"),
                 std::nullopt},
        ReadCase{"SizeAsText", sample_json(kNoTimes).replace(sample_json(kNoTimes).find("1234"), 4, "\"1234\""),
                 std::nullopt},
        ReadCase{"SizeNull", sample_json(kNoTimes).replace(sample_json(kNoTimes).find("1234"), 4, "null"),
                 std::nullopt},
        ReadCase{"RefsFraction", sample_json(kNoTimes).replace(sample_json(kNoTimes).find("\"refs\":0"), 8,
                                                               "\"refs\":2.5"),
                 std::nullopt},
        ReadCase{"CreatedAsText",
                 sample_json(kNoTimes).replace(sample_json(kNoTimes).find("1700000000000"), 13, "\"1700000000000\""),
                 std::nullopt},
        ReadCase{"CreatedFraction",
                 sample_json(kNoTimes).replace(sample_json(kNoTimes).find("1700000000000"), 13, "1700000000000.0"),
                 std::nullopt},
        ReadCase{"CreatedAboveRange",
                 sample_json(kNoTimes).replace(sample_json(kNoTimes).find("1700000000000"), 13,
                                               "9223372036854775808"),
                 std::nullopt},
        ReadCase{"TimeAsText", sample_json(R"("reclaimed_ms":"5")"), std::nullopt},
        ReadCase{"TimeWithExponent", sample_json(R"("reclaimed_ms":5e2)"), std::nullopt},
        ReadCase{"TimeTwice", sample_json(R"("reclaimed_ms":null,"reclaimed_ms":null)"), std::nullopt},
        ReadCase{"TenantTwice", "{\"tenant\":\"t0\"," + sample_json().substr(1), std::nullopt},
        ReadCase{"TenantNull", sample_json().replace(sample_json().find("\"t1\""), 4, "null"), std::nullopt},
        ReadCase{"TenantAsNumber", sample_json().replace(sample_json().find("\"t1\""), 4, "1"), std::nullopt},
        ReadCase{"ContentTypeMissing",
                 sample_json().replace(sample_json().find("\"content_type\":\"image/png\","), 27, ""),
                 std::nullopt},
        ReadCase{"TrailingValue", sample_json() + " 1", std::nullopt},
        ReadCase{"NotJson", "tenant=t1", std::nullopt},
        ReadCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// What the service added survives a rewrite: after the declared members, in
// the order it came, a repeated name with its first value.
TEST(UploadRecordRead, ExtraMembersSurviveWriteBack) {
  // "scan" comes twice, and the later 0 must be dropped without refusing the record, unlike a
  // repeated declared member. "reclaimed_ms" stands between the extra members to show that it is
  // taken out of their order.
  auto r = UploadRecord::decode(
      sample_json(R"("scan":{"state":"clean","at":[1,2.5,null]},"reclaimed_ms":null,"note":"keep me","scan":0)"));
  ASSERT_TRUE(r.has_value());
  r->reclaimed_ms = 7;
  // The changed reclaimed_ms is back in its declared place before the extras, and the absent
  // referenced_ms is now written as null. The nested value keeps its 2.5 and its null as they
  // came.
  EXPECT_EQ(r->encode(), sample_json(R"("referenced_ms":null,"reclaimed_ms":7,)"
                                     R"("scan":{"state":"clean","at":[1,2.5,null]},"note":"keep me")"));
}

struct ShaCase {
  const char* name;
  std::string hex;
  bool decodes;
};

class UploadSha : public ::testing::TestWithParam<ShaCase> {};

// The text is put straight into the record, so these cases test sha() alone and not the JSON
// reader.
TEST_P(UploadSha, DecodesExactlySixtyFourHexDigits) {
  const ShaCase c = GetParam();
  UploadRecord r = sample();
  r.blob_sha_hex = c.hex;
  auto sha = r.sha();
  // Must be an ASSERT: if an expected digest is absent, the test ends here and the empty optional
  // is not dereferenced below.
  ASSERT_EQ(sha.has_value(), c.decodes);
  if (c.decodes) {
    // Every accepted spelling is held to the same bytes, so the case of the letters must not
    // affect the digest.
    EXPECT_EQ(sha->raw(), hx("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"));
  }
}

// Keeps the length at 64, so a refusal can only come from the replaced byte and not from a length
// check. The position must be below 64.
std::string with_byte(char c, size_t at) {
  std::string s = kHex;
  s[at] = c;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UploadSha,
    ::testing::Values(ShaCase{"Lower", kHex, true},
                      ShaCase{"Upper", "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF", true},
                      ShaCase{"Mixed", "00112233445566778899aAbBcCdDeEfF00112233445566778899AaBbCcDdEeFf", true},
                      ShaCase{"Short", kHex.substr(1), false}, ShaCase{"Long", kHex + "0", false},
                      ShaCase{"Empty", "", false}, ShaCase{"LetterG", with_byte('g', 10), false},
                      ShaCase{"Space", with_byte(' ', 63), false}, ShaCase{"NonAscii", with_byte('\xC3', 0), false},
                      ShaCase{"ZeroByte", with_byte('\0', 5), false}),
    [](const auto& info) { return std::string(info.param.name); });

class GetUpload : public StoreCell {};

// The first read has to come before put_raw, while the key is still absent. The capture is opened
// before the reads so that the last check covers them all.
TEST_F(GetUpload, AbsentAndUndecodableReadAsNone) {
  const std::string key = Keyspace::upload("t1", "ann@example.test", "up-1");
  log::Capture cap;
  EXPECT_FALSE(store.get_upload("t1", "ann@example.test", "up-1").has_value());

  put_raw(key, sample_json());
  EXPECT_EQ(store.get_upload("t1", "ann@example.test", "up-1"), sample());
  // Keyed by tenant, account and id.
  EXPECT_FALSE(store.get_upload("t1", "ann@example.test", "up-2").has_value());
  EXPECT_FALSE(store.get_upload("t1", "bob@example.test", "up-1").has_value());

  // A negative size does not decode, which turns the existing row into one that is present but
  // unreadable.
  const std::string bad = sample_json().replace(sample_json().find("1234"), 4, "-1");
  put_raw(key, bad);
  EXPECT_FALSE(store.get_upload("t1", "ann@example.test", "up-1").has_value());
  // Reading an undecodable row must leave its bytes as they were; get_upload neither deletes nor
  // repairs it.
  EXPECT_EQ(get_raw(key), bad);
  EXPECT_TRUE(cap.events().empty());
}

// ---- arithmetic and due times

struct MsCase {
  int64_t a;
  int64_t b;
  int64_t sum;
};

// The limits sit on both sides of the last product that fits: 9223372036854775 s gives ...775000,
// below the maximum ending in 775807, while one second more would give ...776000 and is clamped.
TEST(UploadTimes, SecondsTimesThousandSaturates) {
  const std::vector<std::pair<int64_t, int64_t>> cases = {
      {0, 0},
      {86'400, 86'400'000},
      {-3, -3000},
      {9'223'372'036'854'775, 9'223'372'036'854'775'000},
      {9'223'372'036'854'776, kMax},
      {kMax, kMax},
      {-9'223'372'036'854'775, -9'223'372'036'854'775'000},
      {-9'223'372'036'854'776, kMin},
      {kMin, kMin},
  };
  for (auto [secs, ms] : cases) EXPECT_EQ(upload::secs_to_ms(secs), ms) << secs;
}

// Clamping applies only when the true sum leaves the range. Operands of opposite sign cannot
// overflow, so kMin + kMax must be exactly -1, and kMax - 1 + 1 reaches kMax without being
// clamped.
TEST(UploadTimes, SumSaturates) {
  const std::vector<MsCase> cases = {
      {1, 2, 3}, {kMax, 1, kMax}, {kMax - 1, 1, kMax}, {1, kMax, kMax}, {kMax, kMax, kMax},
      {kMin, -1, kMin}, {-1, kMin, kMin}, {kMin, kMax, -1}, {kMax, kMin, -1}, {-5, 3, -2},
  };
  for (const auto& c : cases) EXPECT_EQ(upload::add_ms(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

struct DueCase {
  const char* name;
  uint64_t refs;
  int64_t created_ms;
  std::optional<int64_t> referenced_ms;
  int64_t unreferenced_secs;
  int64_t referenced_secs;
  int64_t want;
};

class UploadDueAt : public ::testing::TestWithParam<DueCase> {};

// With no references the time runs from created_ms with the unreferenced threshold: 1000 + 10 *
// 1000 = 11000, even if referenced_ms is set. With references it runs from referenced_ms with the
// other threshold, 500000 + 99000 = 599000, or from created_ms when referenced_ms is unset, 1000 +
// 99000 = 100000.
TEST_P(UploadDueAt, CountsFromTheRightTimeWithTheRightThreshold) {
  const DueCase c = GetParam();
  UploadRecord r = sample();
  r.refs = c.refs;
  r.created_ms = c.created_ms;
  r.referenced_ms = c.referenced_ms;
  upload::SweepOptions o;
  o.unreferenced_secs = c.unreferenced_secs;
  o.referenced_secs = c.referenced_secs;
  EXPECT_EQ(upload::due_at_ms(r, o), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UploadDueAt,
    ::testing::Values(DueCase{"NoEmails", 0, 1000, std::nullopt, 10, 99, 11000},
                      DueCase{"NoEmailsIgnoresReferencedTime", 0, 1000, 500000, 10, 99, 11000},
                      DueCase{"EmailsWithoutReferencedTime", 2, 1000, std::nullopt, 10, 99, 100000},
                      DueCase{"EmailsFromReferencedTime", 1, 1000, 500000, 10, 99, 599000},
                      DueCase{"ProductOverflows", 0, 1000, std::nullopt, kMax, 0, kMax},
                      DueCase{"SumOverflows", 1, 1000, kMax - 5, 0, 1, kMax},
                      DueCase{"NegativeThreshold", 0, kMin + 5, std::nullopt, -1, 0, kMin}),
    [](const auto& info) { return std::string(info.param.name); });

// Without reclaimed_ms there is no end at all. With it, the retention is added in milliseconds, 5
// + 60 * 1000 = 60005, and a sum beyond the range stays at kMax.
TEST(UploadTimes, RetentionEndOnlyForReclaimedRecords) {
  upload::SweepOptions o;
  o.retention_secs = 60;
  UploadRecord r = sample();
  EXPECT_FALSE(upload::retention_end_ms(r, o).has_value());
  r.reclaimed_ms = 5;
  EXPECT_EQ(upload::retention_end_ms(r, o), 60005);
  r.reclaimed_ms = kMax - 1;
  EXPECT_EQ(upload::retention_end_ms(r, o), kMax);
}

// ---- the due index

struct DueKeyCase {
  const char* name;
  std::string key;
  std::optional<UploadDueKey> want;
};

class UploadDueKeyParse : public ::testing::TestWithParam<DueKeyCase> {};

// The key holds the time first, so that rows sort by it, while UploadDueKey lists tenant and
// account before the time.
TEST_P(UploadDueKeyParse, SplitsTimeTenantAccountId) {
  const DueKeyCase c = GetParam();
  EXPECT_EQ(Keyspace::parse_upload_due(c.key), c.want);
}

// The s suffix keeps the final zero byte; built from a plain literal, the string would stop before
// it and match no row.
const std::string kHead = "uplgc\0"s;

// After the head come 8 big-endian time bytes, a 00, then tenant, account and id with a 00 between
// them. Negative times are two's complement, so -1 is eight ff bytes. Each segment must be
// non-empty, and an id holding a 00 is refused because it would read as a fourth segment.
INSTANTIATE_TEST_SUITE_P(
    Cases, UploadDueKeyParse,
    ::testing::Values(
        DueKeyCase{"Plain", kHead + hx("0000018bcfe56800 00") + "t1\0ann\0up-1"s,
                   UploadDueKey{"t1", "ann", 1700000000000, "up-1"}},
        DueKeyCase{"NegativeTime", kHead + hx("ffffffffffffffff 00") + "t\0a\0u"s, UploadDueKey{"t", "a", -1, "u"}},
        DueKeyCase{"LargestTime", kHead + hx("7fffffffffffffff 00") + "t\0a\0u"s, UploadDueKey{"t", "a", kMax, "u"}},
        DueKeyCase{"IdWithZero", kHead + hx("0000000000000001 00") + "t\0a\0u\0v"s, std::nullopt},
        DueKeyCase{"EmptyTenant", kHead + hx("0000000000000001 00") + "\0a\0u"s, std::nullopt},
        DueKeyCase{"EmptyAccount", kHead + hx("0000000000000001 00") + "t\0\0u"s, std::nullopt},
        DueKeyCase{"EmptyId", kHead + hx("0000000000000001 00") + "t\0a\0"s, std::nullopt},
        DueKeyCase{"NoZeroAfterTime", kHead + hx("0000000000000001 01") + "t\0a\0u"s, std::nullopt},
        DueKeyCase{"TwoSegments", kHead + hx("0000000000000001 00") + "t\0a"s, std::nullopt},
        DueKeyCase{"OnlyTheTime", kHead + hx("0000000000000001"), std::nullopt},
        DueKeyCase{"NotUtf8", kHead + hx("0000000000000001 00") + "t\0\xFF\0u"s, std::nullopt},
        DueKeyCase{"OtherPrefix", "uplgd\0"s + hx("0000000000000001 00") + "t\0a\0u"s, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

std::string due_row(int64_t t, const std::string& id) {
  std::string k = kHead;
  // Writes the highest byte first, so that byte order in the database follows time order for times
  // from 0 up. The unsigned cast gives negative times their two's complement bytes; 100 becomes
  // seven 00 bytes and 64 in hex.
  for (int i = 7; i >= 0; --i) k += static_cast<char>((static_cast<uint64_t>(t) >> (8 * i)) & 0xFF);
  return k + "\0t\0a\0"s + id;
}

struct ScanCase {
  const char* name;
  int64_t t;
  std::vector<std::string> want;
};

// Uses WithParamInterface because StoreCell is already a test fixture; TestWithParam would bring
// in a second ::testing::Test base.
class UploadDueScan : public StoreCell, public ::testing::WithParamInterface<ScanCase> {};

// The scan for rows due at or before t, over rows the way the service writes
// them; rows with a negative time sort after every other row.
TEST_P(UploadDueScan, CoversRowsAtOrBeforeT) {
  const ScanCase c = GetParam();
  const std::vector<std::pair<int64_t, std::string>> rows = {
      {0, "zero"}, {99, "a"}, {100, "b"}, {101, "c"}, {kMax, "max"}, {-1, "neg"}};
  for (const auto& [t, id] : rows) put_raw(due_row(t, id), "");
  // The end key is exclusive, so including rows due exactly at t depends on upload_due_end giving
  // a key beyond them.
  auto keys = fdb::read(db, [&](fdb::Transaction& tx) {
    return range_keys(tx, Keyspace::upload_due_prefix(), Keyspace::upload_due_end(c.t), true);
  });
  std::vector<std::string> ids;
  for (const auto& k : keys) {
    auto parsed = Keyspace::parse_upload_due(k);
    ASSERT_TRUE(parsed.has_value());
    ids.push_back(parsed->upload_id);
  }
  // Order counts too: the ids must come back by ascending due time.
  EXPECT_EQ(ids, c.want);
}

// For t = 100 the end holds the bytes of 101, which takes in "b" and leaves out "c". For t = -1 it
// holds those of 0, so nothing is found, not even "neg", whose ff bytes sort last. At kMax the row
// "max" stays out, since its key starts with the end key and is longer.
INSTANTIATE_TEST_SUITE_P(Cases, UploadDueScan,
                         ::testing::Values(ScanCase{"BeforeAll", -1, {}}, ScanCase{"Zero", 0, {"zero"}},
                                           ScanCase{"EqualIsIn", 100, {"zero", "a", "b"}},
                                           ScanCase{"OneBefore", 99, {"zero", "a"}},
                                           ScanCase{"BelowLargest", kMax - 1, {"zero", "a", "b", "c"}},
                                           // t + 1 cannot be formed: the end is t's own bytes.
                                           ScanCase{"Largest", kMax, {"zero", "a", "b", "c"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The end is the head and the bytes of t + 1 with no 00 after them, so it sorts just before every
// row of that next time: 1700000000000 ends in 6800 and its end in 6801. The two largest times
// therefore share one end.
TEST(UploadDueEnd, OfTheLargestTimeEndsInItsOwnBytes) {
  EXPECT_EQ(Keyspace::upload_due_end(kMax), kHead + hx("7fffffffffffffff"));
  EXPECT_EQ(Keyspace::upload_due_end(kMax - 1), kHead + hx("7fffffffffffffff"));
  EXPECT_EQ(Keyspace::upload_due_end(1700000000000), kHead + hx("0000018bcfe56801"));
  EXPECT_EQ(Keyspace::upload_due_prefix(), kHead);
}

}  // namespace
}  // namespace tolvin::store
