// DAV writes racing one another and retried after injected database faults,
// and listings of a large calendar home bounded per transaction.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/cell_util.hpp"
#include "store/store_cell.hpp"
#include "store/counting_db.hpp"
#include "test_util.hpp"
#include "tolvin/store/dav.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"
#include "runs.hpp"

// Off the cluster: it injects the engine's faults, opens a cell of its own or starts helper processes on one.
TOLVIN_NOT_ON_CLUSTER(
    "DavListing.LargeHomeIsReadInBoundedTransactions DavRace.CommitsThatLandButReportUnknownCountOnce "
    "DavRace.EightThreadsIntoOneCollection DavRace.InjectedFaultsAtFivePercent");

namespace tolvin::store {
namespace {

using namespace std::string_literals;
constexpr auto kCal = DavKind::Calendar;

// The outcome carries the change sequence but not the name it was given for, so the uid is kept
// beside it to be matched against the change rows.
struct Put {
  std::string uid;
  PutOutcome outcome;
};

// Checks the collection's rows against the puts that were made: one change
// row per put numbered 1..N, naming that put's uid, and exact counters.
void expect_exact(fdb::Database& db, const std::vector<Put>& puts) {
  // The map and the two end checks below prove the sequences are exactly 1..n: n distinct keys,
  // the lowest 1 and the highest n, leave no room for a gap. For n = 3 only {1, 2, 3} passes.
  const uint64_t n = puts.size();
  std::map<uint64_t, std::string> by_seq;
  std::set<std::string> uids;
  size_t created = 0;
  for (const auto& p : puts) {
    // An ASSERT here returns from this helper alone, not from the test that called it. It stops
    // the loop because a refused put has no sequence worth recording.
    ASSERT_NE(p.outcome.kind, PutOutcome::Kind::Refused);
    EXPECT_TRUE(by_seq.emplace(p.outcome.change_seq, p.uid).second) << "sequence repeated: " << p.outcome.change_seq;
    uids.insert(p.uid);
    created += p.outcome.kind == PutOutcome::Kind::Created;
  }
  // Nothing is deleted in these tests, so whichever put reaches a uid first must be its one
  // Created, and the others on that uid must be Replaced.
  EXPECT_EQ(created, uids.size());
  ASSERT_EQ(by_seq.size(), n);
  EXPECT_EQ(by_seq.begin()->first, 1u);
  EXPECT_EQ(by_seq.rbegin()->first, n);
  // The s suffix keeps the leading NUL: as a plain literal the text would end at its first byte
  // and add nothing to the prefix.
  const std::string changes = Keyspace::dav_collection("t", "a", "cal", "home") + "\0changes\0"s;
  auto rows = fdb::read(db, [&](fdb::Transaction& tx) {
    return dav::range_kv(tx, changes, dav::prefix_end(changes), false);
  });
  ASSERT_EQ(rows.size(), n);
  for (const auto& [key, value] : rows) {
    // The sequence is the last eight bytes of the key, big-endian so that key order is numeric
    // order. Reading them backwards gives the little-endian form from_le64 takes: a tail of 00 ..
    // 00 05 becomes 05 00 .. 00, which is 5.
    const uint64_t seq = fdb::from_le64(std::string(key.rbegin(), key.rbegin() + 8));
    // A sequence that no put returned makes by_seq[seq] an empty string, so such a row fails the
    // comparison rather than being passed over.
    EXPECT_EQ(value, "\x01" + by_seq[seq]) << seq;
  }
  // A missing row reads as -1, which no expected total can equal, so an absent counter is not
  // mistaken for zero.
  auto counter = [&](const std::string& key) {
    auto v = fdb::read(db, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
    return v ? fdb::from_le64(*v) : -1;
  };
  // The sync token and the state count writes, while the count row counts distinct objects, so
  // replacing an object moves the first two only.
  EXPECT_EQ(counter(Keyspace::dav_synctoken("t", "a", "cal", "home")), static_cast<int64_t>(n));
  EXPECT_EQ(counter(Keyspace::dav_count("t", "a", "cal", "home")), static_cast<int64_t>(uids.size()));
  EXPECT_EQ(counter(Keyspace::state("t", "a", "CalendarEvent")), static_cast<int64_t>(n));
}

// Each thread writes its own uids and, every third put, one uid all share.
std::vector<Put> put_from_threads(Store& store, int threads, int per_thread) {
  // Sized before the threads start, so the outer vector never moves. Each thread appends to its
  // own element, which is why no lock is needed.
  std::vector<std::vector<Put>> done(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        // With 20 puts per thread, i = 2, 5, 8, 11, 14 and 17 go to the shared name. Those are the
        // puts that contend for one object row; the others still contend for the collection's
        // counters.
        std::string uid = i % 3 == 2 ? "shared.ics" : "t" + std::to_string(t) + "-" + std::to_string(i) + ".ics";
        std::string body = "BEGIN:VCALENDAR\r\nX-N:" + std::to_string(t * 1000 + i) + "\r\nEND:VCALENDAR\r\n";
        // 70000 bytes is past the 65536-byte inline limit, so these bodies are stored in chunks.
        // At i = 14 the large body falls on the shared uid, which therefore changes between
        // chunked and inline form under contention.
        if (i % 5 == 4) body += std::string(70000, 'p');
        done[t].push_back({uid, store.dav_put_object("t", "a", kCal, "home", uid, body, PutCondition::always())});
      }
    });
  // The joins must come before the results are gathered, since the threads write into done until
  // they end.
  for (auto& th : pool) th.join();
  std::vector<Put> all;
  for (auto& d : done) all.insert(all.end(), d.begin(), d.end());
  return all;
}

TEST(DavRace, EightThreadsIntoOneCollection) {
  testing::TempDir dir;
  fdb::Database db = fdb::Database::open_embedded(dir.path() + "/cell");
  Store store{db};
  store.dav_create_collection("t", "a", kCal, "home");
  // 8 threads of 20 make 160 puts. Each thread has 14 names of its own, so 8 * 14 + 1 = 113
  // objects must be counted while the sync token stands at 160.
  expect_exact(db, put_from_threads(store, 8, 20));
}

TEST(DavRace, InjectedFaultsAtFivePercent) {
  testing::TempDir dir;
  fdb::Database faulty =
      testing::open_with_faults(dir.path() + "/cell", "commit_unknown_result:0.05,not_committed:0.05,too_old:0.05");
  // A second handle on the same directory reads the rows back, so the checks themselves meet no
  // injected fault.
  fdb::Database clean = fdb::Database::open_embedded(dir.path() + "/cell");
  Store store{faulty};
  store.dav_create_collection("t", "a", kCal, "home");
  // 4 threads of 30 make 120 puts on 4 * 20 + 1 = 81 names. A retry that applied a put again would
  // push the counters past these totals.
  expect_exact(clean, put_from_threads(store, 4, 30));
}

// Half of all commits land and report 1021: without the call's marker every
// such put would advance the sync token, state and change log twice.
TEST(DavRace, CommitsThatLandButReportUnknownCountOnce) {
  testing::TempDir dir;
  fdb::Database faulty = testing::open_with_faults(dir.path() + "/cell", "commit_unknown_result:0.5");
  fdb::Database clean = fdb::Database::open_embedded(dir.path() + "/cell");
  Store store{faulty};
  store.dav_create_collection("t", "a", kCal, "home");
  std::vector<Put> puts;
  for (int i = 0; i < 30; ++i) {
    // i = 0..19 create e0 to e19 and i = 20..29 replace e0 to e9. A retry that took its own landed
    // commit for an earlier object would report Replaced among the first twenty.
    std::string uid = "e" + std::to_string(i % 20) + ".ics";
    puts.push_back({uid, store.dav_put_object("t", "a", kCal, "home", uid, "body " + std::to_string(i),
                                              PutCondition::always())});
  }
  for (int i = 0; i < 30; ++i)
    EXPECT_EQ(puts[i].outcome.kind, i < 20 ? PutOutcome::Kind::Created : PutOutcome::Kind::Replaced) << i;
  expect_exact(clean, puts);
}

TEST(DavListing, LargeHomeIsReadInBoundedTransactions) {
  testing::TempDir dir;
  fdb::Database db = fdb::Database::open_embedded(dir.path() + "/cell");
  Store store{db};
  // The neighbours sort on either side of "home", so a scan that ran past the collection's bounds
  // would meet their rows.
  for (const char* c : {"aaa", "home", "zzz"}) store.dav_create_collection("t", "a", kCal, c);
  constexpr int kObjects = 100;
  constexpr size_t kSize = 1 << 20;
  for (int i = 0; i < kObjects; ++i) {
    std::string body(kSize, static_cast<char>('a' + i % 26));
    // Adding 1000 keeps every number at four digits, so key order is the order of i and refs[i]
    // below is the i-th object.
    store.dav_put_object("t", "a", kCal, "home", "o" + std::to_string(1000 + i) + ".ics", body, PutCondition::always());
  }
  // These sort after the "o" names and stay below the inline limit, so their bodies are in the
  // object rows themselves.
  for (int i = 0; i < 30; ++i)
    store.dav_put_object("t", "a", kCal, "home", "s" + std::to_string(i) + ".ics", std::string(60000, 's'),
                         PutCondition::always());
  store.dav_put_object("t", "a", kCal, "zzz", "z.ics", "z", PutCondition::always());

  auto log = std::make_shared<testing::ReadLog>();
  // The objects were written through the uncounted store, so the log holds only what the listings
  // read.
  Store watched{testing::counting(db, log)};
  auto refs = watched.dav_list_objects("t", "a", kCal, "home");
  ASSERT_EQ(refs.size(), kObjects + 30u);
  for (int i = 0; i < kObjects; ++i) {
    EXPECT_EQ(refs[i].size, kSize);
    EXPECT_EQ(refs[i].etag, dav::etag_of(std::string(kSize, static_cast<char>('a' + i % 26))));
  }
  EXPECT_EQ(refs[kObjects].size, 60000u);
  uint64_t total = 0, largest = 0;
  for (const auto& tx : log->transactions()) {
    total += tx.bytes;
    largest = std::max(largest, tx.bytes);
  }
  // Sizes of chunked objects come from reading their chunks, so the total must exceed 100 MiB.
  // This also shows that the log really counted, without which the bound below would prove
  // nothing.
  EXPECT_GT(total, kObjects * kSize);
  // One object's chunks, or one reply of object rows, never the whole home.
  EXPECT_LE(largest, kSize + 100000);

  // Cleared so that the collection listing is measured alone.
  log->clear();
  auto cols = watched.dav_list_collections("t", "a", kCal);
  ASSERT_EQ(cols.size(), 3u);
  EXPECT_EQ(cols[1].name, "home");
  EXPECT_EQ(cols[1].count, kObjects + 30u);
  EXPECT_EQ(cols[1].sync_token, kObjects + 30u);
  EXPECT_EQ(cols[2].count, 1u);
  const std::string prefix = Keyspace::dav_collection_prefix("t", "a", "cal");
  uint64_t bytes = 0;
  for (const auto& tx : log->transactions()) {
    bytes += tx.bytes;
    for (const auto& key : tx.keys) {
      // What follows the prefix is the collection name and, for rows below it, a NUL and the row's
      // kind. "home" leaves nothing below and "home\0synctoken" leaves "\0synctoken"; an object or
      // chunk row would leave something else and fail.
      std::string_view rest = std::string_view(key).substr(prefix.size());
      const size_t zero = rest.find('\0');
      const std::string_view below = zero == std::string_view::npos ? "" : rest.substr(zero);
      EXPECT_TRUE(below.empty() || below == "\0synctoken"s || below == "\0count"s) << testing::show(key);
    }
  }
  EXPECT_LT(bytes, 2000u);
}

}  // namespace
}  // namespace tolvin::store
