// Idempotency markers of appends and of bodies stored by reference: a retried
// commit counts once, and markers past their retry window are cleared.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "store/store_cell.hpp"
#include "test_util.hpp"
#include "tolvin/store/range.hpp"
#include "runs.hpp"

// Off the cluster: it injects the engine's faults, opens a cell of its own or starts helper processes on one.
TOLVIN_NOT_ON_CLUSTER("RetriedReference.EachBodyIsCountedOnceUnderUnknownResults");

namespace tolvin::store {
namespace {

using namespace std::string_literals;

Hash16 marker_of(uint8_t n) {
  Hash16 m{};
  m.fill(n);
  return m;
}

// Runs check(today) until it ran within one calendar day, so that a test
// started just before midnight does not read the window of two days.
void within_one_day(const std::function<void(uint64_t)>& check) {
  for (;;) {
    const uint64_t today = now_secs() / 86400;
    check(today);
    if (now_secs() / 86400 == today) return;
  }
}

class Markers : public testing::StoreCell {
 protected:
  std::vector<std::string> keys_under(const std::string& prefix) {
    return fdb::read(db, [&](fdb::Transaction& tx) {
      return range_keys(tx, prefix, Keyspace::prefix_end(prefix), false);
    });
  }
  // Seeds one append marker per day offset (today - offset) and returns the
  // keys of those that must survive a clear.
  std::vector<std::string> seed_append_markers(const std::string& account, uint64_t today) {
    std::vector<std::string> kept;
    for (uint64_t back : {9u, 2u, 1u, 0u}) {
      const std::string key = Keyspace::append_marker("t", account, today - back, marker_of(static_cast<uint8_t>(back)));
      put_raw(key, encode_append_token_value("INBOX", back + 1));
      if (back <= 1) kept.push_back(key);
    }
    return kept;
  }
};

TEST(MarkerKeys, BlobMarkerShape) {
  Hash16 m{};
  m[0] = 0xAB;
  EXPECT_BYTES(Keyspace::blob_marker(3, m),
               "blobmark\0"s + testing::hx("0000000000000003 ab000000000000000000000000000000"));
  EXPECT_BYTES(Keyspace::blob_marker_prefix(), "blobmark\0"s);
  EXPECT_BYTES(Keyspace::blob_marker_day(3), "blobmark\0"s + testing::hx("0000000000000003"));
}

TEST_F(Markers, ClearingAnAccountKeepsTodayAndYesterdayOnly) {
  within_one_day([&](uint64_t today) {
    const std::vector<std::string> kept = seed_append_markers("a", today);
    const std::vector<std::string> other = seed_append_markers("ab", today);
    const std::vector<std::string> other_all = keys_under(Keyspace::append_marker_prefix("t", "ab"));
    store.clear_expired_append_markers("t", "a");
    EXPECT_EQ(keys_under(Keyspace::append_marker_prefix("t", "a")), kept);
    // The account "ab" extends "a" byte for byte and is not touched.
    EXPECT_EQ(keys_under(Keyspace::append_marker_prefix("t", "ab")), other_all);
    EXPECT_EQ(other_all.size(), 4u);
  });
}

TEST_F(Markers, ABulkCopyLeavesOnlyLiveMarkersOnceTheAccountIsDone) {
  within_one_day([&](uint64_t today) {
    // Markers of an earlier run, then a run of appends of its own.
    seed_append_markers("a", today);
    for (int i = 0; i < 5; ++i) store.append_message("t", "a", "INBOX", "m" + std::to_string(i), {});
    store.clear_expired_append_markers("t", "a");
    // The appends' own markers (today) and the seeded ones of today and yesterday.
    const auto left = keys_under(Keyspace::append_marker_prefix("t", "a"));
    EXPECT_EQ(left.size(), 5u + 2u);
    for (const auto& k : left) {
      EXPECT_GE(k, Keyspace::append_marker_day("t", "a", today - 1));
    }
  });
}

TEST_F(Markers, TheDeletedMessageSweepClearsExpiredMarkers) {
  within_one_day([&](uint64_t today) {
    const std::vector<std::string> kept = seed_append_markers("a", today);
    store.sweep_deleted("t", "a", 0, 1000);
    EXPECT_EQ(keys_under(Keyspace::append_marker_prefix("t", "a")), kept);
  });
}

TEST_F(Markers, BlobMarkersExpireWithTheSameWindow) {
  within_one_day([&](uint64_t today) {
    std::vector<std::string> kept;
    for (uint64_t back : {30u, 2u, 1u}) {
      const std::string key = Keyspace::blob_marker(today - back, marker_of(static_cast<uint8_t>(back)));
      put_raw(key, "");
      if (back <= 1) kept.push_back(key);
    }
    store.clear_expired_blob_markers();
    EXPECT_EQ(keys_under(Keyspace::blob_marker_prefix()), kept);
    // A store by reference writes its own marker and clears expired ones.
    put_raw(Keyspace::blob_marker(today - 5, marker_of(5)), "");
    store.put_blob_referenced("body");
    const auto left = keys_under(Keyspace::blob_marker_prefix());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0], kept[0]);
    EXPECT_BYTES(left[1].substr(0, 17), Keyspace::blob_marker_day(today));
  });
}

// Every commit may land and still report 1021: each call adds exactly one
// reference, inline or uploaded, whatever the retries.
TEST(RetriedReference, EachBodyIsCountedOnceUnderUnknownResults) {
  testing::TempDir dir;
  auto backing = blobtest::make_backing(blobtest::Kind::File);
  fdb::Database db = testing::open_with_faults(dir.path() + "/cell", "commit_unknown_result:0.5");
  Store store{db, backing->store()};
  store.with_inline_max(64);
  std::map<BlobId, int64_t> want;
  for (int i = 0; i < 40; ++i) {
    // Every fourth body repeats an earlier one; half are too long to be inline.
    const std::string body = i % 4 == 3 ? "body 1"s : "body " + std::to_string(i) + std::string(i % 2 ? 100 : 0, 'x');
    const BlobId id = store.put_blob_referenced(body);
    EXPECT_EQ(id, BlobId::for_bytes(body));
    ++want[id];
  }
  fdb::Database plain = fdb::Database::open_embedded(dir.path() + "/cell");
  for (const auto& [id, n] : want) {
    auto v = fdb::read(plain, [&](fdb::Transaction& tx) { return tx.get(Keyspace::blob(id.bytes())).get(); });
    ASSERT_TRUE(v.has_value()) << id.hex();
    EXPECT_EQ(fdb::from_le64(*v), n) << id.hex();
  }
}

}  // namespace
}  // namespace tolvin::store
