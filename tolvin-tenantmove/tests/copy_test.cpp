// The merge copy and its raw-key routines between two embedded cells, with
// sorted dumps of both sides as the oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "store/counting_db.hpp"
#include "move_cells.hpp"
#include "recording_db.hpp"
#include "tolvin/tenantmove/copy.hpp"
#include "tolvin/tenantmove/error.hpp"
#include "runs.hpp"

// Again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Copy.* Batches.*");
// Not under faults: they count the rows of each batch, and a batch is cut in
// half while its attempts keep failing.
TOLVIN_NOT_UNDER_FAULTS(
    "Copy.EmptyDestinationTakesThreePagesOfSets Copy.DestinationOnlyKeysClearInBatchesOfAThousand "
    "Copy.RepliesCutShortStillCopyExactly Batches.SetBatchHoldsExactlyFourMebibytes "
    "Batches.NonRetryableErrorInTheSecondSetBatchKeepsTheFirst");

namespace tolvin::tenantmove::movetest {
namespace {

using namespace std::literals;

// The range [kBegin, kEnd) holds exactly the keys that begin with kBegin, because kEnd is the same
// bytes with the last 00 raised to 01. The s suffix matters: without it the string would be built
// from a C string and stop at the first 00.
const std::string kBegin = "t\0T\0"s;
const std::string kEnd = "t\0T\x01"s;

// Zero padding to six digits makes byte order equal numeric order for 0 to 999999, which the page
// and window expectations below rely on. A key is 11 bytes long: 4 of prefix and 7 of text.
std::string key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%06d", i);
  return kBegin + buf;
}

// The version is part of the text, so the same row in two versions differs in content while
// versions 0 and 1 keep the same length. The length varies with i: value(0) is 4 bytes and 60 x's.
std::string value(int i, int version = 0) { return "v" + std::to_string(i) + "." + std::to_string(version) + std::string(60 + i % 40, 'x'); }

// Writes 1,000 rows per transaction to keep each one small. It only sets, so rows from earlier
// calls stay and a later call overwrites the same keys; repeating a transaction after a retry
// writes the same bytes.
void put_all(fdb::Database& db, const std::vector<fdb::KeyValue>& rows) {
  for (size_t at = 0; at < rows.size(); at += 1000)
    fdb::run(db, [&](fdb::Transaction& tx) {
      for (size_t i = at; i < std::min(rows.size(), at + 1000); ++i) tx.set(rows[i].key, rows[i].value);
    });
}

// Takes the half-open range [from, to) in ascending key order, so rows(0, 6000, 2) ends at key
// 5998.
std::vector<fdb::KeyValue> rows(int from, int to, int step = 1, int version = 0) {
  std::vector<fdb::KeyValue> out;
  for (int i = from; i < to; i += step) out.push_back({key(i), value(i, version)});
  return out;
}

// Counts key and value bytes together, which is the measure the tests expect both in
// CopyStats::bytes and in the size limit of a set batch.
uint64_t payload(const std::vector<fdb::KeyValue>& rs) {
  uint64_t n = 0;
  for (const auto& r : rs) n += r.key.size() + r.value.size();
  return n;
}

// Gives one entry per recorded commit, with 0 for a commit that only clears. The result therefore
// lines up by index with clear_counts of the same commits.
std::vector<size_t> set_counts(const std::vector<Commit>& cs) {
  std::vector<size_t> out;
  for (const auto& c : cs) out.push_back(c.sets.size());
  return out;
}
std::vector<size_t> clear_counts(const std::vector<Commit>& cs) {
  std::vector<size_t> out;
  for (const auto& c : cs) out.push_back(c.clears.size());
  return out;
}

// Writes through dst pass the recorder, while seeding and dumps use dst_db directly, so the
// recorded commits come from the code under test alone. rec has to be declared before dst, because
// members are initialized in declaration order and dst is built from it.
class Copy : public TwoCells {
 protected:
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  fdb::Database dst = recording(dst_db, rec);

  Rows src_rows() { return dump(src_db, kBegin, kEnd); }
  Rows dst_rows() { return dump(dst_db, kBegin, kEnd); }
};

TEST_F(Copy, EmptyDestinationTakesThreePagesOfSets) {
  auto src = rows(0, 4500);
  put_all(src_db, src);
  const CopyStats s = copy::sync_range(src_db, dst, kBegin, kEnd);
  // The fields are, in order, rows copied, rows cleared, rows unchanged and bytes copied.
  EXPECT_EQ(s, (CopyStats{4500, 0, 0, payload(src)}));
  const auto commits = rec->take();
  EXPECT_EQ(set_counts(commits), (std::vector<size_t>{2000, 2000, 500}));
  EXPECT_EQ(src_rows(), dst_rows());
  // Three pages with rows, then a last pair of empty pages on the source side
  // and a destination that grows behind the copy.
  EXPECT_EQ(rec->range_txns, 4u);
}

TEST_F(Copy, DestinationOnlyKeysClearInBatchesOfAThousand) {
  put_all(dst_db, rows(0, 2500));
  const CopyStats s = copy::sync_range(src_db, dst, kBegin, kEnd);
  EXPECT_EQ(s, (CopyStats{0, 2500, 0, 0}));
  const auto commits = rec->take();
  EXPECT_EQ(clear_counts(commits), (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(set_counts(commits), (std::vector<size_t>{0, 0, 0}));
  EXPECT_TRUE(dst_rows().empty());
}

TEST_F(Copy, IdenticalSidesWriteNothing) {
  auto both = rows(0, 2000);
  put_all(src_db, both);
  put_all(dst_db, both);
  const CopyStats s = copy::sync_range(src_db, dst, kBegin, kEnd);
  EXPECT_EQ(s, (CopyStats{0, 0, 2000, 0}));
  EXPECT_TRUE(rec->take().empty());
  // Exactly 2,000 keys: one full page, then the read from the last key + 00
  // finds nothing.
  EXPECT_EQ(rec->range_txns, 2u);
  // Each destination row is read once: the second transaction adds no rows to the count.
  EXPECT_EQ(rec->range_rows, 2000u);
}

TEST_F(Copy, DifferentValuesAreCopiedWithTheSourceBytes) {
  // The destination is seeded in layers: first every row in version 0, then version 1 over keys 0
  // to 2 and 4 to 9. Only key 3 is left with an old value, hence one copied row, nine unchanged
  // and the bytes of that single pair.
  put_all(src_db, rows(0, 10, 1, 1));
  put_all(dst_db, rows(0, 10, 1, 0));
  auto changed = rows(3, 4, 1, 1);
  put_all(dst_db, rows(0, 3, 1, 1));
  put_all(dst_db, rows(4, 10, 1, 1));
  const CopyStats s = copy::sync_range(src_db, dst, kBegin, kEnd);
  EXPECT_EQ(s, (CopyStats{1, 0, 9, payload(changed)}));
  EXPECT_EQ(src_rows(), dst_rows());
}

TEST_F(Copy, WindowEndsAtTheSmallerLastKey) {
  // Source: even keys 0..5998; destination: every key 0..1999. The first
  // destination page ends at k001999, far below the source page's end.
  auto src = rows(0, 6000, 2);
  put_all(src_db, src);
  put_all(dst_db, rows(0, 2000));
  const CopyStats s = copy::sync_range(src_db, dst, kBegin, kEnd);
  const auto commits = rec->take();
  ASSERT_FALSE(commits.empty());
  // First window [start, k001999]: 1000 even keys agree, 1000 odd ones go,
  // the bound among them; no source row beyond it is set in this page.
  EXPECT_EQ(commits[0].sets.size(), 0u);
  EXPECT_EQ(commits[0].clears.size(), 1000u);
  EXPECT_EQ(commits[0].clears.back(), key(1999));
  EXPECT_EQ(s.unchanged, 1000u);
  EXPECT_EQ(s.cleared, 1000u);
  // The source has 3,000 even keys. The 1,000 up to 1998 agree, and the 2,000 from 2000 to 5998
  // are missing at the destination, so later windows copy them.
  EXPECT_EQ(s.copied, 2000u);
  EXPECT_EQ(s.bytes, payload(rows(2000, 6000, 2)));
  EXPECT_EQ(src_rows(), dst_rows());
}

TEST_F(Copy, KeysOutsideTheRangeAreNeitherReadNorTouched) {
  // The key named after is equal to kEnd itself, so it checks that the end bound is exclusive;
  // before sorts below kBegin and far sorts above kEnd.
  const std::string before = "t\0S\0zz"s, after = "t\0T\x01"s, far = "t\0U\0a"s;
  fdb::run(src_db, [&](fdb::Transaction& tx) {
    tx.set(before, "src");
    tx.set(after, "src");
    tx.set(key(1), "one");
  });
  fdb::run(dst_db, [&](fdb::Transaction& tx) {
    tx.set(before, "dst");
    tx.set(after, "dst");
    tx.set(far, "dst");
  });
  const CopyStats s = copy::sync_range(src_db, dst, kBegin, kEnd);
  // The source's own rows at before and after are not counted. The bytes are those of one pair: 11
  // for the key and 3 for "one".
  EXPECT_EQ(s, (CopyStats{1, 0, 0, key(1).size() + 3}));
  const Rows all = dump(dst_db);
  EXPECT_EQ(all.at(before), "dst");
  EXPECT_EQ(all.at(after), "dst");
  EXPECT_EQ(all.at(far), "dst");
  EXPECT_EQ(all.at(key(1)), "one");
}

// Covers three cases: bounds in the wrong order, equal bounds, and a proper range in which neither
// side has a row. The ten source rows lie outside all three, so any commit would be a mistake.
TEST_F(Copy, InvertedOrEmptyRangeDoesNothing) {
  put_all(src_db, rows(0, 10));
  EXPECT_EQ(copy::sync_range(src_db, dst, kEnd, kBegin), CopyStats{});
  EXPECT_EQ(copy::sync_range(src_db, dst, kBegin, kBegin), CopyStats{});
  EXPECT_EQ(copy::sync_range(src_db, dst, "t\0Z\0"s, "t\0Z\x01"s), CopyStats{});
  EXPECT_TRUE(rec->take().empty());
}

TEST_F(Copy, RepliesCutShortStillCopyExactly) {
  // Every reply holds half of what was asked, with more rows left.
  auto src_rec = std::make_shared<Recorder>();
  // The source gets a recorder of its own just to shorten its replies; its log is not looked at.
  src_rec->short_replies = true;
  rec->short_replies = true;
  fdb::Database src = recording(src_db, src_rec);
  put_all(src_db, rows(0, 5000, 1, 1));
  put_all(dst_db, rows(1000, 7000, 2, 0));
  const CopyStats s = copy::sync_range(src, dst, kBegin, kEnd);
  EXPECT_EQ(src_rows(), dst_rows());
  // The sides hold different versions, so the 2,000 shared even keys from 1000 to 4998 are copied
  // over, along with the 3,000 keys the destination lacks.
  EXPECT_EQ(s.copied, 5000u);
  EXPECT_EQ(s.cleared, 1000u);  // the destination's even keys 5000..6998
  // Pages stay whole, so the writes come as they do with whole replies.
  const auto commits = rec->take();
  // Read together with the next list, this shows three commits of sets followed by one that holds
  // nothing but the 1,000 clears.
  EXPECT_EQ(set_counts(commits), (std::vector<size_t>{2000, 2000, 1000, 0}));
  EXPECT_EQ(clear_counts(commits), (std::vector<size_t>{0, 0, 0, 1000}));
}

TEST_F(Copy, FaultsOnBothSidesEndInEqualDumps) {
  const std::string faults = "commit_unknown_result:0.05,not_committed:0.05,too_old:0.05";
  // Only the copy runs on the faulty handles; seeding and dumps use the plain ones. After
  // commit_unknown_result a commit may or may not have landed, so the copy has to come out right
  // even when a batch is applied twice.
  fdb::Database src = open_with_faults(src_cell.dir(), faults);
  fdb::Database dst_faulty = open_with_faults(dst_cell.dir(), faults);
  std::mt19937 rng(31);
  std::vector<fdb::KeyValue> s, d;
  // The draw decides each key's case: 0 is at the destination only, 1 is equal on both sides, 2 is
  // on both with different values, and 3 is at the source only. The fixed seed gives the same mix
  // on every run.
  for (int i = 0; i < 6000; ++i) {
    const int r = static_cast<int>(rng() % 4);
    if (r != 0) s.push_back({key(i), value(i, 1)});
    if (r == 1) d.push_back({key(i), value(i, 1)});
    if (r == 2 || r == 0) d.push_back({key(i), value(i, 2)});
  }
  put_all(src_db, s);
  put_all(dst_db, d);
  copy::sync_range(src, dst_faulty, kBegin, kEnd);
  EXPECT_EQ(src_rows(), dst_rows());
  // A second pass without faults must find every source row unchanged. The counts of the faulty
  // pass itself are not checked.
  EXPECT_EQ(copy::sync_range(src_db, dst, kBegin, kEnd), (CopyStats{0, 0, s.size(), 0}));
}

// These tests call write_keys directly, so batch limits show without the paging of sync_range.
class Batches : public Copy {};

TEST_F(Batches, SetBatchHoldsExactlyFourMebibytes) {
  // 41 pairs of 100,000 bytes and one of 94,304: 4,194,304 bytes in all.
  std::vector<fdb::KeyValue> sets;
  // Subtracting the key size makes each pair exactly 100,000 bytes. The value is then 99,989
  // bytes, within FoundationDB's limit of 100,000 for one value.
  for (int i = 0; i < 41; ++i) sets.push_back({key(i), std::string(100'000 - key(i).size(), 'a')});
  sets.push_back({key(41), std::string(94'304 - key(41).size(), 'b')});
  ASSERT_EQ(payload(sets), kSetBatchBytes);
  write_keys(dst, sets, {});
  EXPECT_EQ(set_counts(rec->take()), (std::vector<size_t>{42}));
  // One byte more and the last pair opens a batch of its own.
  sets.back().value += 'b';
  write_keys(dst, sets, {});
  EXPECT_EQ(set_counts(rec->take()), (std::vector<size_t>{41, 1}));
  EXPECT_EQ(dst_rows().at(key(41)), sets.back().value);
}

TEST_F(Batches, PairLargerThanABatchGoesAlone) {
  rec->record_only = true;  // the engine refuses such a value; only the batching is looked at
  std::vector<fdb::KeyValue> sets{{key(0), "a"}, {key(1), std::string(kSetBatchBytes + 1, 'x')}, {key(2), "c"}};
  write_keys(dst, sets, {key(3), key(4)});
  const auto commits = rec->take();
  // The large pair does not fit beside "a", so that batch closes first; "c" then opens a third
  // one. The clears follow in a commit of their own after the last set.
  EXPECT_EQ(set_counts(commits), (std::vector<size_t>{1, 1, 1, 0}));
  EXPECT_EQ(clear_counts(commits), (std::vector<size_t>{0, 0, 0, 2}));
}

TEST_F(Batches, NonRetryableErrorInTheSecondSetBatchKeepsTheFirst) {
  std::vector<fdb::KeyValue> sets;
  // At 100,000 bytes a pair, 41 fit in a batch, since 42 would be 4,200,000 bytes against a limit
  // of 4,194,304. The 90 pairs thus need three batches, and the failure hits keys 41 to 81.
  for (int i = 0; i < 90; ++i) sets.push_back({key(i), std::string(100'000 - key(i).size(), 'a')});
  put_all(dst_db, {{key(500), "x"}});
  rec->fail_commit = 2;
  try {
    write_keys(dst, sets, {key(500)});
    FAIL() << "no error";
  } catch (const MoveError& e) {
    EXPECT_EQ(e.kind(), MoveError::Kind::Fdb);
    EXPECT_EQ(std::string(e.what()), "fdb: " + std::string(fdb::Error(fdb::code::transaction_too_large).what()));
  }
  const auto commits = rec->take();
  // Batches are separate transactions, so the first stays committed when the second fails, and
  // neither the third batch nor the clears are attempted.
  EXPECT_EQ(set_counts(commits), (std::vector<size_t>{41}));
  Rows now = dst_rows();
  EXPECT_EQ(now.size(), 42u);  // the first batch and the key the clears never reached
  EXPECT_TRUE(now.contains(key(40)));
  EXPECT_FALSE(now.contains(key(41)));
  EXPECT_TRUE(now.contains(key(500)));
}

TEST_F(Batches, NoWritesNoTransaction) {
  write_keys(dst, {}, {});
  EXPECT_TRUE(rec->take().empty());
}

TEST_F(Copy, ReadKeysInChunksOfFiveHundredInInputOrder) {
  std::vector<fdb::KeyValue> present;
  for (int i = 0; i < 1200; i += 3) present.push_back({key(i), value(i)});
  put_all(dst_db, present);
  std::vector<std::string> keys;
  for (int i = 0; i < 1200; ++i) keys.push_back(key(i));
  std::mt19937 rng(7);
  std::shuffle(keys.begin(), keys.end(), rng);
  auto log = std::make_shared<store::testing::ReadLog>();
  fdb::Database counted = store::testing::counting(dst_db, log);
  const auto found = read_keys(counted, keys);
  std::vector<std::string> want;
  // The expected list is built from the shuffled keys, so the result must follow input order, not
  // key order, and leave out absent keys. The substr skips the 4 prefix bytes and the k before the
  // number is parsed.
  for (const auto& k : keys)
    if (std::stoi(k.substr(kBegin.size() + 1)) % 3 == 0) want.push_back(k);
  std::vector<std::string> got;
  for (const auto& kv : found) {
    got.push_back(kv.key);
    EXPECT_EQ(kv.value, value(std::stoi(kv.key.substr(kBegin.size() + 1))));
  }
  EXPECT_EQ(got, want);
  std::vector<size_t> per_tx;
  for (const auto& t : log->transactions()) per_tx.push_back(t.keys.size());
  EXPECT_EQ(per_tx, (std::vector<size_t>{500, 500, 200}));
  EXPECT_TRUE(read_keys(counted, {}).empty());
  // Still three: an empty key list opens no transaction.
  EXPECT_EQ(log->transactions().size(), 3u);
}

TEST_F(Copy, ReadPageFollowsAShortReplyWithinItsTransaction) {
  put_all(dst_db, rows(0, 300));
  rec->short_replies = true;
  const Page p = read_page(dst, kBegin, kEnd, 200);
  ASSERT_EQ(p.rows.size(), 200u);
  EXPECT_EQ(p.rows.front().key, key(0));
  EXPECT_EQ(*p.last_key, key(199));
  // More than one range read shows that the page of 200 was pieced together from several replies.
  EXPECT_GT(rec->range_reads, 1u);
  // Key 300 lies just past the last seeded row, 299. A page without rows has no last_key, so
  // callers must test it before dereferencing.
  const Page none = read_page(dst, key(300), kEnd, 200);
  EXPECT_TRUE(none.rows.empty());
  EXPECT_FALSE(none.last_key);
}

}  // namespace
}  // namespace tolvin::tenantmove::movetest
