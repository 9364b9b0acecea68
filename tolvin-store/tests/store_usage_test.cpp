// The usage meter's store operations over an embedded cell.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "store/cell_util.hpp"
#include "test_util.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"
#include "runs.hpp"

// Listings, scans and retried commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("UsageMeter.*");
// Off the cluster: it injects the engine's faults, opens a cell of its own or starts helper processes on one.
TOLVIN_NOT_ON_CLUSTER("UsageMeter.TwoProcessesRacingFreezeEachMonthOnce");

namespace tolvin::store {
namespace {

using namespace std::string_literals;
using meter::MeterKind;
using testing::hx;
using testing::thrown_kind;

// Exercises three kinds of usage record in an embedded cell: daily counters that add up, daily
// stock samples where the last put wins, and monthly periods that are frozen once. Counters are
// written through a transaction of their own and listed by tenant, kind and an inclusive range of
// days. Rows written raw show what the listings skip and what a freeze may overwrite. The last
// test lets two helper processes compete for the same months and then compares both answers with
// the stored records.
class UsageMeter : public testing::CellTest {
 protected:
  void add(std::string_view tenant, MeterKind kind, uint64_t day, uint64_t value) {
    fdb::run(db, [&](fdb::Transaction& tx) { meter::add_in_txn(tx, tenant, kind, day, value); });
  }
};

using Counts = std::vector<std::pair<uint64_t, int64_t>>;

// Both ends of the range count: 19844 and 19874 are listed, while 19843 and 19875 are not. The two
// adds on 19844 come back as one count, 2 + 3 = 5. A range that ends before it starts is empty,
// not an error.
TEST_F(UsageMeter, ListsOneMetersDaysInOrder) {
  add("Ten", MeterKind::MsgsIn, 19843, 1);  // the day before
  add("Ten", MeterKind::MsgsIn, 19844, 2);
  add("Ten", MeterKind::MsgsIn, 19844, 3);
  add("Ten", MeterKind::MsgsIn, 19850, 5);
  add("Ten", MeterKind::MsgsIn, 19874, 7);
  add("Ten", MeterKind::MsgsIn, 19875, 11);  // the day after
  add("Ten", MeterKind::BytesIn, 19850, 100);
  add("Te", MeterKind::MsgsIn, 19850, 13);
  EXPECT_EQ(store.list_meters("Ten", MeterKind::MsgsIn, 19844, 19874), (Counts{{19844, 5}, {19850, 5}, {19874, 7}}));
  EXPECT_EQ(store.list_meters("Ten", MeterKind::BytesIn, 19844, 19874), (Counts{{19850, 100}}));
  EXPECT_EQ(store.list_meters("Ten", MeterKind::MsgsOut, 19844, 19874), Counts{});
  EXPECT_EQ(store.list_meters("Ten", MeterKind::MsgsIn, 19875, 19844), Counts{});
}

TEST_F(UsageMeter, SkipsCellsThatDoNotRead) {
  add("Ten", MeterKind::MsgsIn, 10, 1);
  add("Ten", MeterKind::MsgsIn, 12, 3);
  // Four bytes are too short for a count, so day 11 is left out, while days 10 and 12 around it
  // are still listed.
  put_raw(Keyspace::meter("Ten", "msgs_in", 11), hx("01000000"));
  // The day is written as ten digits, so this key sorts after 0000000019 and before 0000000020,
  // inside the range listed below. Its value is a good count of 1: only the x in the day makes the
  // listing skip it, and likewise the FF in the next key.
  put_raw("t\0Ten\0meter\0msgs_in\0"s + "000000001x", hx("0100000000000000"));
  put_raw("t\0Ten\0meter\0msgs_in\0"s + "000000001\xFF", hx("0100000000000000"));
  // A wider value is read by its first eight bytes; a negative count stays negative.
  put_raw(Keyspace::meter("Ten", "msgs_in", 13), hx("feffffffffffffff 99"));
  // The value for day 13 is little-endian: fe followed by seven ff is -2, and the ninth byte, 99,
  // is ignored.
  EXPECT_EQ(store.list_meters("Ten", MeterKind::MsgsIn, 0, 20), (Counts{{10, 1}, {12, 3}, {13, -2}}));
}

TEST_F(UsageMeter, ListsToTheLargestDayWithoutOverflow) {
  add("Ten", MeterKind::RcptsOut, 5, 1);
  add("Ten", MeterKind::RcptsOut, 19876, 2);
  add("Ten", MeterKind::RcptsOut, 1800000000, 3);
  // The end key of the largest day is that day's own key (the day after
  // saturates), so the largest day itself lies past the range.
  add("Ten", MeterKind::RcptsOut, std::numeric_limits<uint64_t>::max(), 4);
  EXPECT_EQ(store.list_meters("Ten", MeterKind::RcptsOut, 5, std::numeric_limits<uint64_t>::max()),
            (Counts{{5, 1}, {19876, 2}, {1800000000, 3}}));
}

TEST_F(UsageMeter, ListsAMonthLongerThanOneReply) {
  // Keys of about 4 kB: a month of them is more than one reply.
  const std::string tenant(4000, 't');
  Counts want;
  for (uint64_t day = 19844; day <= 19874; ++day) {
    add(tenant, MeterKind::BytesOut, day, day);
    want.emplace_back(day, static_cast<int64_t>(day));
  }
  // The end of a key range is exclusive, so day 19875 is named here to take in 19874. Each count
  // equals its day, which makes a lost or repeated row visible.
  ASSERT_FALSE(one_reply_holds(Keyspace::meter(tenant, "bytes_out", 19844), Keyspace::meter(tenant, "bytes_out", 19875)));
  EXPECT_EQ(store.list_meters(tenant, MeterKind::BytesOut, 19844, 19874), want);
}

TEST_F(UsageMeter, RefusesATenantThatCannotBeAKey) {
  EXPECT_EQ(thrown_kind([&] { store.list_meters("a\0b"s, MeterKind::MsgsIn, 0, 1); }), StoreError::Kind::Invalid);
  EXPECT_EQ(thrown_kind([&] { store.put_stock_sample(std::string(10000, 't'), 1, {}); }), StoreError::Kind::Invalid);
}

// The five figures are consecutive, so two swapped fields would show. An even n gives a complete
// sample: sample(21) holds 21 to 25 and is not complete.
meter::StockSample sample(uint64_t n) { return {n, n + 1, n + 2, n + 3, n + 4, n % 2 == 0}; }

TEST_F(UsageMeter, StockSamplesReplaceTheirDay) {
  store.put_stock_sample("Ten", 1, sample(10));
  store.put_stock_sample("Ten", 2, sample(20));
  store.put_stock_sample("Ten", 3, sample(30));
  // A second put for day 2 replaces sample(20) and is not added to it, unlike the counters above.
  store.put_stock_sample("Ten", 2, sample(21));
  store.put_stock_sample("Other", 2, sample(99));
  // Pins the stored form byte for byte, with the field names, their order and the ten-digit day in
  // the key, because samples already stored must stay readable.
  EXPECT_BYTES(*get_raw("t\0Ten\0meterstock\0"s + "0000000002"),
               R"({"accounts":21,"active_accounts":22,"mailboxes":23,"storage_logical_bytes":24,"domains":25,"complete":false})");
  using Samples = std::vector<std::pair<uint64_t, meter::StockSample>>;
  EXPECT_EQ(store.list_stock_samples("Ten", 1, 3), (Samples{{1, sample(10)}, {2, sample(21)}, {3, sample(30)}}));
  EXPECT_EQ(store.list_stock_samples("Ten", 2, 2), (Samples{{2, sample(21)}}));
  EXPECT_EQ(store.list_stock_samples("Ten", 4, std::numeric_limits<uint64_t>::max()), Samples{});
}

TEST_F(UsageMeter, SkipsSamplesThatDoNotRead) {
  store.put_stock_sample("Ten", 1, sample(10));
  put_raw(Keyspace::meter_stock("Ten", 2), R"({"accounts":1})");
  // 000000000x sorts after 0000000009 and before 0000000010, so it falls inside days 0 to 9. The
  // sample itself is well formed; the key alone rules it out.
  put_raw("t\0Ten\0meterstock\0"s + "000000000x", meter::encode_stock_sample(sample(30)));
  store.put_stock_sample("Ten", 4, sample(40));
  using Samples = std::vector<std::pair<uint64_t, meter::StockSample>>;
  EXPECT_EQ(store.list_stock_samples("Ten", 0, 9), (Samples{{1, sample(10)}, {4, sample(40)}}));
}

TEST_F(UsageMeter, ListsSamplesLongerThanOneReply) {
  const std::string tenant(5000, 's');
  for (uint64_t day = 0; day < 40; ++day) store.put_stock_sample(tenant, day, sample(day));
  ASSERT_FALSE(one_reply_holds(Keyspace::meter_stock(tenant, 0), Keyspace::meter_stock(tenant, 40)));
  auto got = store.list_stock_samples(tenant, 0, 39);
  ASSERT_EQ(got.size(), 40u);
  for (uint64_t day = 0; day < 40; ++day) EXPECT_EQ(got[day], std::pair(day, sample(day)));
}

// Days 19844 to 19874 are the 31 days of May 2024. Only msgs_in varies, so it tells which call's
// figures were stored.
meter::PeriodUsage figures(uint64_t msgs) {
  meter::PeriodUsage u;
  u.period = "2024-05";
  u.from_day = 19844;
  u.to_day = 19874;
  u.msgs_in = msgs;
  u.period_days = 31;
  u.complete = true;
  u.frozen_ms = 1;  // replaced by the freeze
  return u;
}

TEST_F(UsageMeter, FreezesAMonthOnce) {
  uint64_t before = core::now_ms();
  auto [first, stored] = store.freeze_period("Ten", figures(5));
  uint64_t after = core::now_ms();
  EXPECT_TRUE(stored);
  EXPECT_GE(first.frozen_ms, before);
  EXPECT_LE(first.frozen_ms, after);
  meter::PeriodUsage want = figures(5);
  want.frozen_ms = first.frozen_ms;
  EXPECT_EQ(first, want);
  EXPECT_EQ(meter::decode_period_usage(*get_raw("t\0Ten\0usage\0"s + "2024-05")), want);

  // The second freeze brings 6 messages but gets the first record back, with its 5 and its
  // original freeze time.
  auto [again, stored_again] = store.freeze_period("Ten", figures(6));
  EXPECT_FALSE(stored_again);
  EXPECT_EQ(again, want);
  EXPECT_EQ(meter::decode_period_usage(*get_raw(Keyspace::usage_period("Ten", "2024-05"))), want);

  // Another tenant's month is its own.
  EXPECT_TRUE(store.freeze_period("Other", figures(7)).second);
}

// The period is rewritten to its usual spelling before the key is built. Under the key 2024-+5 the
// same month could be frozen a second time with other figures.
TEST_F(UsageMeter, OneMonthSpelledTwoWaysFreezesOnce) {
  meter::PeriodUsage odd = figures(5);
  odd.period = "2024-+5";  // month_range reads it as May 2024
  auto [first, stored] = store.freeze_period("Ten", odd);
  EXPECT_TRUE(stored);
  EXPECT_EQ(first.period, "2024-05");
  EXPECT_FALSE(get_raw(Keyspace::usage_period("Ten", "2024-+5")));
  auto [again, stored_again] = store.freeze_period("Ten", figures(6));
  EXPECT_FALSE(stored_again);
  EXPECT_EQ(again, first);
}

TEST_F(UsageMeter, OverwritesAStoredPeriodThatDoesNotRead) {
  // A record that cannot be decoded does not count as frozen, so the month can still be stored.
  put_raw(Keyspace::usage_period("Ten", "2024-05"), "{not json");
  auto [rec, stored] = store.freeze_period("Ten", figures(8));
  EXPECT_TRUE(stored);
  EXPECT_EQ(rec.msgs_in, 8u);
  EXPECT_EQ(meter::decode_period_usage(*get_raw(Keyspace::usage_period("Ten", "2024-05"))), rec);
}

TEST_F(UsageMeter, TwoProcessesRacingFreezeEachMonthOnce) {
  const int months = 40;
  testing::Child one("store_freeze_race", {dir.path() + "/cell", "Ten", "1", std::to_string(months)});
  testing::Child two("store_freeze_race", {dir.path() + "/cell", "Ten", "2", std::to_string(months)});
  std::string line;
  // Both are ready before either starts.
  ASSERT_TRUE(one.read_line(line));
  ASSERT_EQ(line, "ready");
  ASSERT_TRUE(two.read_line(line));
  ASSERT_EQ(line, "ready");
  struct Seen {
    int stored;
    uint64_t msgs_in, frozen_ms;
  };
  auto parse = [](const std::string& l, std::string* period) {
    std::istringstream in(l);
    Seen s{};
    in >> *period >> s.stored >> s.msgs_in >> s.frozen_ms;
    // The fields start at zero, so a line that breaks off early reads as not stored.
    return s;
  };
  std::map<std::string, Seen> a, b;
  for (int i = 0; i < months; ++i) {
    // Released together for each month, so that their freezes overlap.
    one.send("go");
    two.send("go");
    std::string pa, pb;
    ASSERT_TRUE(one.read_line(line));
    Seen sa = parse(line, &pa);
    ASSERT_TRUE(two.read_line(line));
    Seen sb = parse(line, &pb);
    ASSERT_EQ(pa, pb);
    a[pa] = sa;
    b[pb] = sb;
  }
  EXPECT_EQ(one.wait(), 0);
  EXPECT_EQ(two.wait(), 0);
  // The maps are keyed by period, so 40 entries from 40 rounds mean that no month came up twice.
  ASSERT_EQ(a.size(), static_cast<size_t>(months));
  ASSERT_EQ(b.size(), static_cast<size_t>(months));
  for (const auto& [period, sa] : a) {
    SCOPED_TRACE(period);
    const Seen& sb = b.at(period);
    // Exactly one process may win a month: a sum of 0 would mean that nobody stored it, 2 that one
    // overwrote the other.
    EXPECT_EQ(sa.stored + sb.stored, 1);
    // Both report the one stored record: the figures of the process that stored it.
    EXPECT_EQ(sa.msgs_in, sb.msgs_in);
    EXPECT_EQ(sa.frozen_ms, sb.frozen_ms);
    // The first process freezes with msgs_in 1 and the second with 2. If the first won, both must
    // report 1, otherwise both report 2.
    EXPECT_EQ(sa.msgs_in, sa.stored ? 1u : 2u);
    auto stored = meter::decode_period_usage(*get_raw(Keyspace::usage_period("Ten", period)));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->msgs_in, sa.msgs_in);
    EXPECT_EQ(stored->frozen_ms, sa.frozen_ms);
  }
}

}  // namespace
}  // namespace tolvin::store
