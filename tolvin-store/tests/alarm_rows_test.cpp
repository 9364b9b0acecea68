// The alarm rows: key and value bytes, and the schedule transaction that
// replaces an object's rows.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "store/cell_util.hpp"
#include "test_util.hpp"
#include "tolvin/store/alarms.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::store {
namespace {

using namespace std::string_literals;
using testing::hx;

// Checks that scheduling an alarm keeps two rows per object in step: an alarmat row, keyed by the
// object and holding its time, and an alarmdue row, keyed by the time first and holding one byte.
// Tests write through the store's schedule calls, or plant odd values with put_raw, and then look
// at the raw rows. The time in alarmat is what leads a later schedule to the alarmdue row it has
// to clear, so the two must agree. Comparing both ranges as one map also catches a stale row.
class AlarmRows : public testing::CellTest {
 protected:
  std::map<std::string, std::string> alarm_rows() {
    return fdb::read(db, [&](fdb::Transaction& tx) {
      // The map is created inside the callback, so a read that is run again starts empty and keeps
      // no rows of an earlier attempt.
      std::map<std::string, std::string> out;
      for (const char* p : {"alarmat", "alarmdue"})
        for (auto& [k, v] : range_kv(tx, p, Keyspace::prefix_end(p), kNoLimit, false)) out[k] = v;
      return out;
    });
  }
  static std::string at_key() { return Keyspace::alarm_at("t", "a", "home", "e.ics"); }
  static std::string due_key(int64_t t) { return Keyspace::alarm_due(t, "t", "a", "home", "e.ics"); }
};

TEST_F(AlarmRows, BytesOfTheRows) {
  EXPECT_BYTES(at_key(), "alarmat\0t\0a\0home\0e.ics"s);
  // 1700000000 is 0x6553f100, written as eight big-endian bytes so that key order is time order.
  // The s suffix keeps the NUL separators, where a plain C string would end.
  EXPECT_BYTES(due_key(1700000000), "alarmdue\0"s + hx("00 00 00 00 65 53 f1 00") + "\0t\0a\0home\0e.ics"s);
  EXPECT_BYTES(alarms::encode_at(1700000000), hx("00 00 00 00 65 53 f1 00"));
  EXPECT_BYTES(alarms::encode_at(-5), hx("00 00 00 00 00 00 00 00"));
  store.alarm_schedule("t", "a", "home", "e.ics", 1700000000);
  EXPECT_EQ(alarm_rows(), (std::map<std::string, std::string>{{at_key(), hx("0000000065 53f100")},
                                                               {due_key(1700000000), "\x01"}}));
}

TEST_F(AlarmRows, BelowZeroIsZeroInBothRows) {
  // The clamp has to reach both rows. If alarmdue kept -100 while alarmat said 0, the next
  // schedule would look for the due row at 0 and leave the other behind.
  store.alarm_schedule("t", "a", "home", "e.ics", -100);
  EXPECT_EQ(alarm_rows(), (std::map<std::string, std::string>{{at_key(), std::string(8, '\0')},
                                                               {"alarmdue\0"s + std::string(8, '\0') +
                                                                    "\0t\0a\0home\0e.ics"s,
                                                                "\x01"}}));
}

TEST_F(AlarmRows, ScheduleReplacesTheObjectsRows) {
  store.alarm_schedule("t", "a", "home", "e.ics", 1000);
  // Scheduling the time already stored makes the old and new due keys equal. Clearing the old row
  // after setting the new one would lose it, hence the check of its value below.
  store.alarm_schedule("t", "a", "home", "e.ics", 1000);
  EXPECT_EQ(alarm_rows().size(), 2u);
  EXPECT_EQ(get_raw(due_key(1000)), "\x01");
  store.alarm_schedule("t", "a", "home", "e.ics", 2000);
  EXPECT_EQ(alarm_rows(), (std::map<std::string, std::string>{{at_key(), alarms::encode_at(2000)},
                                                               {due_key(2000), "\x01"}}));
  // Another object's rows are its own.
  store.alarm_schedule("t", "a", "home", "f.ics", 2000);
  EXPECT_EQ(alarm_rows().size(), 4u);
  store.alarm_schedule("t", "a", "home", "e.ics", std::nullopt);
  EXPECT_EQ(alarm_rows().size(), 2u);
  EXPECT_FALSE(get_raw(at_key()));
}

TEST_F(AlarmRows, ShortAndLongScheduleValues) {
  // This time encodes as 00 00 00 01 02 03 04 05. The short value planted next is the beginning of
  // it, which must not be enough to lead to this row.
  put_raw(due_key(0x0102030405), "\x01");
  put_raw(at_key(), hx("00 00 00 01 02"));  // 5 bytes: no time, nothing cleared
  store.alarm_schedule("t", "a", "home", "e.ics", 3000);
  EXPECT_EQ(get_raw(due_key(0x0102030405)), "\x01");
  EXPECT_EQ(get_raw(due_key(3000)), "\x01");
  // Now the value holds the whole old time plus four extra bytes, so the schedule has to find the
  // due row at 0x0102030405 and clear it.
  put_raw(at_key(), hx("00 00 00 01 02 03 04 05 ff ff ff ff"));  // 12 bytes: the first 8 are the time
  store.alarm_schedule("t", "a", "home", "e.ics", 4000);
  EXPECT_FALSE(get_raw(due_key(0x0102030405)));
  EXPECT_EQ(get_raw(at_key()), alarms::encode_at(4000));
}

TEST_F(AlarmRows, ABatchReplacesEachObjectsRowsAsOneScheduleWould) {
  store.alarm_schedule("t", "a", "home", "e.ics", 1000);
  put_raw(Keyspace::alarm_at("t", "a", "home", "short.ics"), hx("00 01"));
  store.alarm_schedule_batch("t", "a",
                             {{"home", "e.ics", 2000}, {"home", "short.ics", 3000}, {"work", "e.ics", -7},
                              {"home", "new.ics", 4000}});
  // Four objects with two rows each make eight. The row due at 1000 is gone, and -7 became 0 in
  // both rows of e.ics in work.
  EXPECT_EQ(alarm_rows(),
            (std::map<std::string, std::string>{
                {at_key(), alarms::encode_at(2000)},
                {due_key(2000), "\x01"},
                {Keyspace::alarm_at("t", "a", "home", "short.ics"), alarms::encode_at(3000)},
                {Keyspace::alarm_due(3000, "t", "a", "home", "short.ics"), "\x01"},
                {Keyspace::alarm_at("t", "a", "work", "e.ics"), alarms::encode_at(0)},
                {Keyspace::alarm_due(0, "t", "a", "work", "e.ics"), "\x01"},
                {Keyspace::alarm_at("t", "a", "home", "new.ics"), alarms::encode_at(4000)},
                {Keyspace::alarm_due(4000, "t", "a", "home", "new.ics"), "\x01"},
            }));

  std::vector<Store::AlarmSchedule> too_many(Store::kAlarmBatch + 1, Store::AlarmSchedule{"home", "x.ics", 1});
  // Distinct names matter for the full batch below: entries naming one object would collapse into
  // two rows, and the final count would not add up.
  for (size_t i = 0; i < too_many.size(); ++i) too_many[i].object = std::to_string(i) + ".ics";
  EXPECT_EQ(testing::thrown_kind([&] { store.alarm_schedule_batch("t", "a", too_many); }),
            StoreError::Kind::Invalid);
  EXPECT_EQ(alarm_rows().size(), 8u);
  too_many.pop_back();
  store.alarm_schedule_batch("t", "a", too_many);
  EXPECT_EQ(alarm_rows().size(), 8u + 2 * Store::kAlarmBatch);
}

TEST_F(AlarmRows, ABatchOverAccountsEndsAsTheSchedulesOneByOneWould) {
  // Two accounts, an object of each already armed, and an object named
  // twice: each ends with the rows of its last entry and no other.
  store.alarm_schedule("t", "a", "home", "e.ics", 1000);
  store.alarm_schedule("t", "b", "home", "e.ics", 1500);
  // The accounts are interleaved and both have e.ics in home, so an old time looked up under the
  // wrong account would clear or keep the wrong due row.
  store.alarm_schedule_batch("t", {{"a", {"home", "e.ics", 2000}},
                                   {"b", {"home", "e.ics", 2500}},
                                   {"b", {"home", "twice.ics", 3000}},
                                   {"a", {"work", "new.ics", 4000}},
                                   {"b", {"home", "twice.ics", 3500}}});
  EXPECT_EQ(alarm_rows(), (std::map<std::string, std::string>{
                              {at_key(), alarms::encode_at(2000)},
                              {due_key(2000), "\x01"},
                              {Keyspace::alarm_at("t", "b", "home", "e.ics"), alarms::encode_at(2500)},
                              {Keyspace::alarm_due(2500, "t", "b", "home", "e.ics"), "\x01"},
                              {Keyspace::alarm_at("t", "b", "home", "twice.ics"), alarms::encode_at(3500)},
                              {Keyspace::alarm_due(3500, "t", "b", "home", "twice.ics"), "\x01"},
                              {Keyspace::alarm_at("t", "a", "work", "new.ics"), alarms::encode_at(4000)},
                              {Keyspace::alarm_due(4000, "t", "a", "work", "new.ics"), "\x01"},
                          }));
  // These entries all name the same object and are still refused: the limit counts entries, not
  // distinct objects.
  std::vector<Store::AccountAlarmSchedule> too_many(Store::kAlarmBatch + 1, {"a", {"home", "x.ics", 1}});
  EXPECT_EQ(testing::thrown_kind([&] { store.alarm_schedule_batch("t", too_many); }), StoreError::Kind::Invalid);
  EXPECT_EQ(alarm_rows().size(), 8u);
}

TEST_F(AlarmRows, ReadAt) {
  EXPECT_EQ(fdb::read(db, [&](fdb::Transaction& tx) { return alarms::read_at(tx, at_key()); }), std::nullopt);
  // These bytes are -2 in two's complement. encode_at turns negatives into zero and would not
  // produce them, but read_at returns the stored number without clamping.
  put_raw(at_key(), hx("ff ff ff ff ff ff ff fe"));
  EXPECT_EQ(fdb::read(db, [&](fdb::Transaction& tx) { return alarms::read_at(tx, at_key()); }), -2);
}

}  // namespace
}  // namespace tolvin::store
