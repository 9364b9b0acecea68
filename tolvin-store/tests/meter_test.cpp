// The day meters, the month functions and the usage records.
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "tolvin/store/meter.hpp"

namespace tolvin::store {
namespace {

using namespace std::string_literals;
using meter::MeterKind;
using testing::hx;

// A transaction that records what is sent to it and refuses every read.
class RecordingTxn : public fdb::TransactionImpl {
 public:
  // Key and param are stored as owned strings because atomic_op receives views, and the tests read
  // them after that call has returned.
  struct Op {
    std::string key, param;
    fdb::MutationType type;
  };
  // Not owned. The transaction object is handed over to fdb::Transaction, so the log lives with
  // the caller, who must keep it alive as long as operations can arrive.
  std::vector<Op>* ops;
  explicit RecordingTxn(std::vector<Op>* o) : ops(o) {}

  fdb::Future<std::optional<std::string>> get(std::string_view, bool) override { return refuse<std::optional<std::string>>(); }
  fdb::Future<std::string> get_key(const fdb::KeySelector&, bool) override { return refuse<std::string>(); }
  fdb::Future<fdb::RangeResult> get_range(const fdb::KeySelector&, const fdb::KeySelector&,
                                          const fdb::RangeOptions&) override {
    return refuse<fdb::RangeResult>();
  }
  fdb::Future<std::vector<std::string>> get_range_split_points(std::string_view, std::string_view, int64_t) override {
    return refuse<std::vector<std::string>>();
  }
  // A plain write or clear fails the test without stopping it. The counter must go through
  // atomic_op, which is the one call that leaves an entry in the log.
  void set(std::string_view, std::string_view) override { ADD_FAILURE() << "set"; }
  void clear(std::string_view) override { ADD_FAILURE() << "clear"; }
  void clear_range(std::string_view, std::string_view) override { ADD_FAILURE() << "clear_range"; }
  void atomic_op(std::string_view key, std::string_view param, fdb::MutationType type) override {
    ops->push_back({std::string(key), std::string(param), type});
  }
  // These calls pass silently and leave nothing in ops, so a test cannot tell from the log whether
  // they were made.
  void add_conflict_range(std::string_view, std::string_view, fdb::ConflictRangeType) override {}
  void set_option(fdb::TransactionOption, std::optional<int64_t>) override {}
  void commit() override {}
  // Rethrows instead of returning a future, so a retry loop around this transaction would end at
  // its first error.
  void on_error(const fdb::Error& e) override { throw e; }
  void reset() override {}
  void cancel() override {}

 private:
  // Stands in for every read. It notes a test failure and returns a future that has already
  // failed, so code that waits on it gets an fdb::Error at once instead of a made-up value.
  // ADD_FAILURE is used because it does not return from the function, which the fatal gtest macros
  // would need a void return type for.
  template <class T>
  fdb::Future<T> refuse() {
    ADD_FAILURE() << "the meter read something";
    return fdb::Future<T>::failed(std::make_exception_ptr(fdb::Error(fdb::code::client_invalid_operation)));
  }
};

// Runs add_in_txn once on a fresh recording transaction and returns what it sent, in order.
// Nothing is committed; the operations are logged as they are issued.
std::vector<RecordingTxn::Op> add(std::string_view tenant, MeterKind kind, uint64_t day, uint64_t value) {
  std::vector<RecordingTxn::Op> ops;
  fdb::Transaction tx(std::make_unique<RecordingTxn>(&ops));
  meter::add_in_txn(tx, tenant, kind, day, value);
  return ops;
}

TEST(AddInTxn, AddsTheValueLittleEndianToTheDayCell) {
  struct Case {
    MeterKind kind;
    uint64_t day, value;
    std::string key, param;
  };
  // The s suffix keeps the embedded zero bytes, which a plain C string would end at. The day
  // digits sit in a separate literal because "\0" followed by digits would be read as one longer
  // octal escape. Days are padded to ten digits, so 7 becomes 0000000007, while the eleven-digit
  // 12345678901 is written whole. The value 0x0102030405060708 has eight different bytes, so a
  // wrong byte order would show.
  const std::vector<Case> cases = {
      {MeterKind::MsgsIn, 7, 1, "t\0Ten\0meter\0msgs_in\0"s + "0000000007", hx("0100000000000000")},
      {MeterKind::BytesIn, 19876, 0x0102030405060708, "t\0Ten\0meter\0bytes_in\0"s + "0000019876",
       hx("0807060504030201")},
      {MeterKind::MsgsOut, 0, 2, "t\0Ten\0meter\0msgs_out\0"s + "0000000000", hx("0200000000000000")},
      {MeterKind::RcptsOut, 1, 3, "t\0Ten\0meter\0rcpts_out\0"s + "0000000001", hx("0300000000000000")},
      {MeterKind::BytesOut, 12345678901, std::numeric_limits<uint64_t>::max(),
       "t\0Ten\0meter\0bytes_out\0"s + "12345678901", hx("ffffffffffffffff")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::show(c.key));
    auto ops = add("Ten", c.kind, c.day, c.value);
    // Must be fatal: the lines below index ops[0], which does not exist if nothing was recorded.
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_BYTES(ops[0].key, c.key);
    EXPECT_BYTES(ops[0].param, c.param);
    EXPECT_EQ(ops[0].type, fdb::MutationType::Add);
  }
}

TEST(AddInTxn, ValueZeroLeavesNoTrace) {
  // Adding zero would change no total, so the expected result is no operation at all rather than
  // an Add of eight zero bytes.
  EXPECT_TRUE(add("Ten", MeterKind::MsgsIn, 7, 0).empty());
  // Not even the key is built, so a tenant no key could hold is no error here.
  EXPECT_TRUE(add("a\0b"s, MeterKind::MsgsIn, 7, 0).empty());
}

TEST(MeterKind, NamesInFixedOrder) {
  const std::vector<std::string_view> names = {"msgs_in", "bytes_in", "msgs_out", "rcpts_out", "bytes_out"};
  // Equal sizes are required before the loop, which uses one index for both lists.
  ASSERT_EQ(meter::kAllKinds.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // The enum value doubles as the position in kAllKinds, so inserting or reordering a kind
    // breaks this check even if its name stays right.
    EXPECT_EQ(static_cast<size_t>(meter::kAllKinds[i]), i);
    EXPECT_EQ(meter::name(meter::kAllKinds[i]), names[i]);
  }
}

// ---------------------------------------------------------------- months

TEST(MonthOf, NamesTheMonthOfAnyDay) {
  struct Case {
    int64_t day;
    const char* month;
  };
  // Days count from 1970-01-01 as day 0, and negative days go back before it. Both sides of a
  // boundary are listed: 30 is the last day of January 1970 and 31 the first of February. The year
  // is padded to four characters with the minus sign counted, hence -001, and grows wider when
  // needed, as in 10000. The two int64_t limits check that the calendar arithmetic does not
  // overflow.
  const std::vector<Case> cases = {
      {0, "1970-01"},
      {-1, "1969-12"},
      {30, "1970-01"},
      {31, "1970-02"},
      {19876, "2024-06"},
      {11016, "2000-02"},  // 2000-02-29
      {-719162, "0001-01"},
      {-354650, "0999-01"},
      {-719163, "0000-12"},
      {-719529, "-001-12"},
      {2932896, "9999-12"},
      {2932897, "10000-01"},
      {std::numeric_limits<int64_t>::max(), "25252734927768524-07"},
      {std::numeric_limits<int64_t>::min(), "-25252734927764585-06"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.day);
    EXPECT_EQ(meter::month_of(c.day), c.month);
  }
}

TEST(MonthRange, GivesTheFirstAndLastDay) {
  using R = std::optional<std::pair<uint64_t, uint64_t>>;
  struct Case {
    const char* period;
    R want;
  };
  // Both ends are inclusive: 2024-02 runs from 19754 to 19782, which is 29 days, while 2100-02 has
  // 28 because 2100 is not a leap year. Months before 1970 give nullopt, since the days are
  // unsigned, and so do five-digit years, although month_of can produce both. A plus sign is
  // accepted in the month place, where "+5" reads as 5, but not in the year place.
  const std::vector<Case> cases = {
      {"2024-05", R{{19844, 19874}}},
      {"2024-02", R{{19754, 19782}}},
      {"1970-01", R{{0, 30}}},
      {"2024-12", R{{20058, 20088}}},
      {"2000-02", R{{10988, 11016}}},
      {"2100-02", R{{47513, 47540}}},
      {"9999-12", R{{2932866, 2932896}}},
      {"2024-+5", R{{19844, 19874}}},
      {"2024-5", std::nullopt},
      {"2024-13", std::nullopt},
      {"2024-00", std::nullopt},
      {"1969-12", std::nullopt},
      {"2024/05", std::nullopt},
      {"2024-05x", std::nullopt},
      {"10000-01", std::nullopt},
      {"", std::nullopt},
      {"+024-05", std::nullopt},
      {"2024--5", std::nullopt},
      {"202a-05", std::nullopt},
      {"2024-0a", std::nullopt},
      {"2024-+-", std::nullopt},
      {"20-4-05", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.period);
    EXPECT_EQ(meter::month_range(c.period), c.want);
  }
}

TEST(MonthRange, AgreesWithMonthOf) {
  for (const char* period : {"1970-01", "1999-12", "2000-02", "2023-02", "2024-02", "2024-07", "9999-12"}) {
    SCOPED_TRACE(period);
    auto range = meter::month_range(period);
    ASSERT_TRUE(range);
    EXPECT_EQ(meter::month_of(static_cast<int64_t>(range->first)), period);
    EXPECT_EQ(meter::month_of(static_cast<int64_t>(range->second)), period);
    // Only 1970-01 starts at day 0, so it alone skips the check that the day before belongs to
    // another month.
    if (range->first > 0) {
      EXPECT_NE(meter::month_of(static_cast<int64_t>(range->first) - 1), period);
    }
    EXPECT_NE(meter::month_of(static_cast<int64_t>(range->second) + 1), period);
  }
}

// ---------------------------------------------------------------- usage records

const meter::StockSample kSample{1, 2, 3, 4, 5, true};
// The text form of kSample. The five numbers all differ, so two swapped members cannot cancel out,
// and several cases below are built by altering this string.
const std::string kSampleJson =
    R"({"accounts":1,"active_accounts":2,"mailboxes":3,"storage_logical_bytes":4,"domains":5,"complete":true})";

TEST(StockSample, WritesCompactJsonInMemberOrder) { EXPECT_EQ(meter::encode_stock_sample(kSample), kSampleJson); }

TEST(StockSample, ReadsTheRecordRules) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<meter::StockSample> want;
  };
  // An object is matched by name, while an array is matched by position and must have exactly six
  // elements. Numbers must be written as plain unsigned integers: 1.0 and 1e3 are refused although
  // their values are whole. The truncated case loses just the closing brace. Every refusal comes
  // back as nullopt, not as an exception.
  const std::vector<Case> cases = {
      {"as written", kSampleJson, kSample},
      {"any order, undeclared skipped, white space around",
       " {\"complete\":true,\"x\":{\"y\":[1]},\"domains\":5,\"storage_logical_bytes\":4,\"mailboxes\":3,"
       "\"active_accounts\":2,\"accounts\":1}\n",
       kSample},
      {"array form", "[1,2,3,4,5,true]", kSample},
      {"array one longer", "[1,2,3,4,5,true,0]", std::nullopt},
      {"array one shorter", "[1,2,3,4,5]", std::nullopt},
      {"missing member",
       R"({"accounts":1,"active_accounts":2,"mailboxes":3,"storage_logical_bytes":4,"domains":5})", std::nullopt},
      {"duplicated member",
       R"({"accounts":1,"accounts":1,"active_accounts":2,"mailboxes":3,"storage_logical_bytes":4,"domains":5,"complete":true})",
       std::nullopt},
      {"negative", R"([-1,2,3,4,5,true])", std::nullopt},
      {"fraction", R"([1.0,2,3,4,5,true])", std::nullopt},
      {"exponent", R"([1e3,2,3,4,5,true])", std::nullopt},
      {"second value after it", kSampleJson + "{}", std::nullopt},
      {"truncated", kSampleJson.substr(0, kSampleJson.size() - 1), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(meter::decode_stock_sample(c.text), c.want);
  }
}

TEST(StockSample, NamesItsShapeInFailures) {
  // json::read throws on bad input, where decode_stock_sample returns nullopt, so the message can
  // only be checked through it.
  try {
    json::read<meter::StockSample>("[1]");
    ADD_FAILURE() << "read a one-element array";
  } catch (const json::DecodeError& e) {
    EXPECT_NE(std::string(e.what()).find("struct StockSample"), std::string::npos) << e.what();
  }
}

// The record that kUsageJson spells out; the two must be changed together. The counters run from 1
// to 12, so a mixed-up pair of members shows.
meter::PeriodUsage usage() {
  meter::PeriodUsage u;
  u.period = "2024-05";
  u.from_day = 19844;
  u.to_day = 19874;
  u.msgs_in = 1;
  u.bytes_in = 2;
  u.msgs_out = 3;
  u.rcpts_out = 4;
  u.bytes_out = 5;
  u.mailboxes_peak = 6;
  u.mailboxes_mean = 7;
  u.active_mailboxes_peak = 8;
  u.storage_bytes_peak = 9;
  u.storage_bytes_mean = 10;
  u.domains_peak = 11;
  u.stock_samples = 12;
  u.period_days = 31;
  u.complete = false;
  // The largest 64-bit unsigned value. It would not survive a trip through a double or a signed
  // 64-bit integer.
  u.frozen_ms = 18446744073709551615u;
  return u;
}

// Other tests find fragments of this text and replace them. If a value here changes, their find
// returns npos and replace throws std::out_of_range.
const std::string kUsageJson =
    R"({"period":"2024-05","from_day":19844,"to_day":19874,"msgs_in":1,"bytes_in":2,"msgs_out":3,)"
    R"("rcpts_out":4,"bytes_out":5,"mailboxes_peak":6,"mailboxes_mean":7,"active_mailboxes_peak":8,)"
    R"("storage_bytes_peak":9,"storage_bytes_mean":10,"domains_peak":11,"stock_samples":12,"period_days":31,)"
    R"("complete":false,"frozen_ms":18446744073709551615})";

TEST(PeriodUsage, WritesAndReadsAllEighteenMembers) {
  EXPECT_EQ(meter::encode_period_usage(usage()), kUsageJson);
  EXPECT_EQ(meter::decode_period_usage(kUsageJson), usage());
  EXPECT_EQ(meter::decode_period_usage(
                R"(["2024-05",19844,19874,1,2,3,4,5,6,7,8,9,10,11,12,31,false,18446744073709551615])"),
            usage());
  // frozen_ms past 64 bits, and a record without it.
  std::string too_big = kUsageJson;
  // One more than the 64-bit maximum. Both numbers have 20 digits, so the length passed to replace
  // fits exactly.
  too_big.replace(too_big.find("18446744073709551615"), 20, "18446744073709551616");
  EXPECT_EQ(meter::decode_period_usage(too_big), std::nullopt);
  // Cuts at the comma before frozen_ms and closes the object again, so the text stays valid JSON
  // and the absent member is the only reason to refuse it.
  std::string missing = kUsageJson.substr(0, kUsageJson.find(",\"frozen_ms\"")) + "}";
  EXPECT_EQ(meter::decode_period_usage(missing), std::nullopt);
}


// The arguments are not in the member order of StockSample: mailboxes comes before active here.
meter::StockSample stock(uint64_t mailboxes, uint64_t active, uint64_t bytes, uint64_t domains, bool complete = true) {
  meter::StockSample s;
  s.accounts = 1000;  // feeds nothing
  s.active_accounts = active;
  s.mailboxes = mailboxes;
  s.storage_logical_bytes = bytes;
  s.domains = domains;
  s.complete = complete;
  return s;
}

TEST(FoldPeriod, FoldsMetersAndSamples) {
  using R = meter::MeterRow;
  struct Case {
    const char* name;
    std::vector<R> rows;
    std::vector<meter::StockSample> samples;
    // msgs_in, bytes_in, msgs_out, rcpts_out, bytes_out
    std::array<int64_t, 5> flow;
    // mailboxes peak and mean, active peak, storage peak and mean, domains peak
    std::array<uint64_t, 6> stock;
    bool complete;
  };
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  std::vector<meter::StockSample> thirty_one(31, stock(5, 2, 100, 1));
  // A single incomplete sample is enough to make the whole period incomplete.
  thirty_one[17].complete = false;
  // Rows are day, value, kind. With no samples the stock figures are 0 and complete is false.
  // Negative rows are summed as they are: 10 and -4 give 6. Means round down: 3 and 4 give 3, and
  // 10 and 13 give 11. In the last case the sum of max and max - 1 does not fit in 64 bits; a
  // wrapped sum would halve to about 2^63, whereas the true mean rounds down to max - 1.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, false},
      {"sums per meter",
       {{19754, 3, MeterKind::MsgsIn}, {19760, 4, MeterKind::MsgsIn}, {19754, 1000, MeterKind::BytesIn},
        {19770, 2, MeterKind::MsgsOut}, {19770, 5, MeterKind::RcptsOut}, {19782, 700, MeterKind::BytesOut}},
       {},
       {7, 1000, 2, 5, 700},
       {0, 0, 0, 0, 0, 0},
       false},
      {"a negative meter lowers its sum",
       {{19754, 10, MeterKind::MsgsOut}, {19755, -4, MeterKind::MsgsOut}, {19756, -3, MeterKind::BytesIn}},
       {},
       {0, -3, 6, 0, 0},
       {0, 0, 0, 0, 0, 0},
       false},
      {"means rounded down", {}, {stock(3, 1, 10, 1), stock(4, 1, 13, 2)}, {0, 0, 0, 0, 0}, {4, 3, 1, 13, 11, 2}, true},
      {"active peak from active accounts", {}, {stock(10, 7, 0, 0)}, {0, 0, 0, 0, 0}, {10, 10, 7, 0, 0, 0}, true},
      {"one incomplete of 31", {}, thirty_one, {0, 0, 0, 0, 0}, {5, 5, 2, 100, 100, 1}, false},
      {"means of huge values", {}, {stock(max, 0, max, 0), stock(max - 1, 0, max - 1, 0)}, {0, 0, 0, 0, 0},
       {max, max - 1, 0, max, max - 1, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const meter::PeriodUsage u = meter::fold_period("2024-02", 19754, 19782, c.rows, c.samples);
    EXPECT_EQ(u.period, "2024-02");
    EXPECT_EQ(u.from_day, 19754u);
    EXPECT_EQ(u.to_day, 19782u);
    // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
    // inside the array type and braces.
    EXPECT_EQ((std::array<int64_t, 5>{u.msgs_in, u.bytes_in, u.msgs_out, u.rcpts_out, u.bytes_out}), c.flow);
    EXPECT_EQ((std::array<uint64_t, 6>{u.mailboxes_peak, u.mailboxes_mean, u.active_mailboxes_peak,
                                       u.storage_bytes_peak, u.storage_bytes_mean, u.domains_peak}),
              c.stock);
    // Counts every sample given, complete or not. The case with 31 samples still expects 31,
    // although the period has 29 days.
    EXPECT_EQ(u.stock_samples, c.samples.size());
    EXPECT_EQ(u.period_days, 29u);
    EXPECT_EQ(u.complete, c.complete);
    // Folding leaves frozen_ms at 0.
    EXPECT_EQ(u.frozen_ms, 0u);
  }
}

TEST(FoldPeriod, DaysOfThePeriodAndSamplesOnSomeDays) {
  // Ten complete samples of a 31-day month: complete, and the gap shows.
  const meter::PeriodUsage some = meter::fold_period("1970-01", 0, 30, {}, std::vector(10, stock(1, 1, 1, 1)));
  EXPECT_TRUE(some.complete);
  EXPECT_EQ(some.stock_samples, 10u);
  EXPECT_EQ(some.period_days, 31u);
  // A range whose end lies before its start gives one day, where unsigned 3 - 9 + 1 would wrap to
  // a huge number. The period "x" shows that the label is not parsed.
  EXPECT_EQ(meter::fold_period("x", 9, 3, {}, {}).period_days, 1u);
  // Ties the day numbers written out in the fold cases above to the real bounds of that month.
  EXPECT_EQ(meter::month_range("2024-02"), (std::pair<uint64_t, uint64_t>{19754, 19782}));
  // The JSON form begins with the period and ends with complete and frozen_ms.
  const std::string json = meter::encode_period_usage(some);
  EXPECT_TRUE(json.starts_with("{\"period\":\"1970-01\",")) << json;
  EXPECT_TRUE(json.ends_with(",\"complete\":true,\"frozen_ms\":0}")) << json;
}

TEST(PeriodUsage, FlowMembersMayBeNegativeAndStockMembersMayNot) {
  std::string negative = kUsageJson;
  // The search text includes the member name, since the digit alone occurs in many places. The
  // length 11 is that of the text being replaced.
  negative.replace(negative.find("\"msgs_in\":1"), 11, "\"msgs_in\":-1");
  auto got = meter::decode_period_usage(negative);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->msgs_in, -1);
  // Encoding again must give back the same text, so the sign survives in both directions.
  EXPECT_EQ(meter::encode_period_usage(*got), negative);
  std::string bad = kUsageJson;
  bad.replace(bad.find("\"mailboxes_peak\":6"), 18, "\"mailboxes_peak\":-6");
  EXPECT_EQ(meter::decode_period_usage(bad), std::nullopt);
  std::string fraction = kUsageJson;
  fraction.replace(fraction.find("\"domains_peak\":11"), 17, "\"domains_peak\":1.5");
  EXPECT_EQ(meter::decode_period_usage(fraction), std::nullopt);
  // A member twice is refused; an unknown member is ignored; any order reads.
  EXPECT_EQ(meter::decode_period_usage("{\"period\":\"2024-05\"," + kUsageJson.substr(1)), std::nullopt);
  // substr(1) drops the opening brace, so the added member goes in front of the complete original
  // record.
  EXPECT_EQ(meter::decode_period_usage("{\"extra\":[1,{}]," + kUsageJson.substr(1)), usage());
  EXPECT_EQ(meter::decode_period_usage(
                R"({"frozen_ms":18446744073709551615,"complete":false,"period_days":31,"stock_samples":12,)"
                R"("domains_peak":11,"storage_bytes_mean":10,"storage_bytes_peak":9,"active_mailboxes_peak":8,)"
                R"("mailboxes_mean":7,"mailboxes_peak":6,"bytes_out":5,"rcpts_out":4,"msgs_out":3,"bytes_in":2,)"
                R"("msgs_in":1,"to_day":19874,"from_day":19844,"period":"2024-05"})"),
            usage());
}

}  // namespace
}  // namespace tolvin::store
