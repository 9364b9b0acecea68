// The body pass and its ledger between two embedded cells and two S3
// servers: counters against the rows that hold them, bodies read back, and
// both buckets re-hashed.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "move_cells.hpp"
#include "recording_db.hpp"
#include "source_writer.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/tenantmove/blobs.hpp"
#include "tolvin/tenantmove/copy.hpp"
#include "tolvin/tenantmove/error.hpp"
#include "runs.hpp"

// Again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Blobs.*");
// Not under faults: they kill the tool at its Nth commit, and a batch is cut
// in half while its attempts keep failing.
TOLVIN_NOT_UNDER_FAULTS(
    "Blobs.KilledBetweenTheUploadAndTheLedgerCommitThenRerun "
    "Blobs.KilledInTheSecondLedgerTransactionThenRerunMovesTheRest");

namespace tolvin::tenantmove::movetest {
namespace {

using namespace std::literals;
using store::BlobId;
using store::Keyspace;

const std::string T = "T1";
const std::string A = "a@x.example";

class Blobs : public TwoCells {
 protected:
  Endpoints ep = endpoints(1000);
  const store::Store& src = *ep.src;
  const store::Store& dst = *ep.dst;

  // What a sync round does for bodies: the tenant's ranges, then the pass.
  BlobPass round(const Endpoints& e) {
    for (const auto& r : tenant_ranges(T)) copy::sync_range(*e.src_db, *e.dst_db, r.begin, r.end);
    return sync_blobs(e, T);
  }
  BlobPass round() { return round(ep); }

  // The recorded count, or UINT64_MAX without a row.
  uint64_t ledger(const BlobId& id) {
    auto v = row(dst_db, blobref_ledger_key(T, id.raw()));
    return v ? ledger_count(*v) : UINT64_MAX;
  }
  std::optional<std::string> row(fdb::Database& db, const std::string& key) {
    return fdb::read(db, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
  }
  uint64_t counter(fdb::Database& db, const BlobId& id) {
    auto v = row(db, Keyspace::blob(id.bytes()));
    return v ? le_of(*v) : 0;
  }
  bool object_at_dst(const BlobId& id) { return bucket_files(s3.dst, dst_bucket).contains(id.object_key()); }
  void expect_audits_clean() {
    EXPECT_EQ(audit(src_db, src, s3.src, src_bucket), std::vector<std::string>{});
    EXPECT_EQ(audit(dst_db, dst, s3.dst, dst_bucket), std::vector<std::string>{});
  }
};

TEST_F(Blobs, ThreeMessagesThenFewerThenNone) {
  const std::string body = body_of("shared", 5000);
  const BlobId id = BlobId::for_bytes(body);
  std::vector<uint64_t> uids;
  for (int i = 0; i < 3; ++i) uids.push_back(append(src, T, A, "INBOX", body));

  EXPECT_EQ(round(), (BlobPass{1, 0, {}}));
  EXPECT_EQ(ledger(id), 3u);
  EXPECT_EQ(counter(dst_db, id), 3u);
  EXPECT_TRUE(object_at_dst(id));
  expect_audits_clean();

  // A second pass over unchanged data reads the ledger and writes nothing.
  auto rec = std::make_shared<Recorder>();
  Endpoints watched = ep;
  watched.dst_db = std::make_shared<fdb::Database>(recording(dst_cell.open(), rec));
  watched.dst = std::make_shared<store::Store>(recording(dst_cell.open(), rec), store::BlobStore::connect(dst_config()));
  EXPECT_EQ(sync_blobs(watched, T), (BlobPass{0, 0, {}}));
  EXPECT_TRUE(rec->take().empty());

  ASSERT_TRUE(src.purge(T, A, "INBOX", uids[0]));
  EXPECT_EQ(round(), (BlobPass{0, 1, {}}));
  EXPECT_EQ(ledger(id), 2u);
  EXPECT_EQ(counter(dst_db, id), 2u);
  expect_audits_clean();

  ASSERT_TRUE(src.purge(T, A, "INBOX", uids[1]));
  ASSERT_TRUE(src.purge(T, A, "INBOX", uids[2]));
  EXPECT_FALSE(src.blob()->find(id));  // the source freed it (grace 0)
  EXPECT_EQ(round(), (BlobPass{0, 1, {}}));
  // The references went back through the release: row gone, object deleted.
  EXPECT_EQ(ledger(id), 0u);
  EXPECT_FALSE(row(dst_db, Keyspace::blob(id.bytes())));
  EXPECT_FALSE(object_at_dst(id));
  expect_audits_clean();
  EXPECT_EQ(round(), (BlobPass{0, 0, {}}));
}

TEST_F(Blobs, InlineLimitAndOneByteMore) {
  const std::string at_limit = body_of("inline", 1000), above = body_of("object", 1001);
  append(src, T, A, "INBOX", at_limit);
  append(src, T, A, "INBOX", above);
  EXPECT_EQ(round(), (BlobPass{2, 0, {}}));
  const BlobId in = BlobId::for_bytes(at_limit), out = BlobId::for_bytes(above);
  EXPECT_EQ(row(dst_db, Keyspace::blob_data(in.bytes())), at_limit);
  EXPECT_FALSE(object_at_dst(in));
  EXPECT_FALSE(row(dst_db, Keyspace::blob_data(out.bytes())));
  EXPECT_EQ(store::blobtest::read_file(bucket_files(s3.dst, dst_bucket).at(out.object_key())), above);
  expect_audits_clean();
}

TEST_F(Blobs, EmptyBodyIsInlineEvenWithLimitZero) {
  Endpoints zero = endpoints(0);
  append(*zero.src, T, A, "INBOX", "");
  EXPECT_EQ(round(zero), (BlobPass{1, 0, {}}));
  EXPECT_EQ(row(dst_db, Keyspace::blob_data(BlobId::for_bytes("").bytes())), "");
  expect_audits_clean();
}

TEST_F(Blobs, BodyAnotherTenantHoldsAtTheDestination) {
  const std::string body = body_of("both", 3000);
  const BlobId id = BlobId::for_bytes(body);
  append(dst, "T2", "b@y.example", "INBOX", body);
  append(dst, "T2", "b@y.example", "Archive", body);
  for (int i = 0; i < 3; ++i) append(src, T, A, "INBOX", body);
  EXPECT_EQ(round(), (BlobPass{1, 0, {}}));
  EXPECT_EQ(counter(dst_db, id), 5u);
  expect_audits_clean();
  // Giving this tenant's references back leaves the other tenant's.
  for (uint64_t uid : src.list_uids(T, A, "INBOX")) src.purge(T, A, "INBOX", uid);
  EXPECT_EQ(round(), (BlobPass{0, 1, {}}));
  EXPECT_EQ(counter(dst_db, id), 2u);
  EXPECT_TRUE(object_at_dst(id));
  expect_audits_clean();
}

TEST_F(Blobs, RecoveryRecordsAndStagedUploadsHoldReferences) {
  auto keeping = std::make_shared<store::Store>(src_cell.open(), store::BlobStore::connect(src_config()));
  keeping->with_inline_max(1000);
  keeping->undelete_window = 86'400;
  const std::string kept = body_of("kept", 4000), staged = body_of("staged", 4000), spent = body_of("spent", 300);
  const uint64_t uid = append(*keeping, T, A, "INBOX", kept);
  ASSERT_TRUE(keeping->purge(T, A, "INBOX", uid));  // now a recovery record holds it
  stage_upload(src, T, A, "up-1", staged, 1'700'000'000'000);
  stage_upload(src, T, A, "up-2", spent, 1'700'000'000'000, /*reclaimed=*/true);
  append(src, T, A, "INBOX", body_of("plain", 200));

  const BlobRefs refs = count_blob_refs(src_db, T);
  EXPECT_EQ(refs.messages, 1u);
  EXPECT_EQ(refs.refs.size(), 3u);
  EXPECT_EQ(refs.refs.at(BlobId::for_bytes(kept).raw()).n, 1u);
  EXPECT_EQ(refs.refs.at(BlobId::for_bytes(staged).raw()).n, 1u);
  EXPECT_FALSE(refs.refs.contains(BlobId::for_bytes(spent).raw()));

  EXPECT_EQ(round(), (BlobPass{3, 0, {}}));
  EXPECT_EQ(counter(dst_db, BlobId::for_bytes(kept)), 1u);
  EXPECT_EQ(counter(dst_db, BlobId::for_bytes(staged)), 1u);
  expect_audits_clean();
}

TEST_F(Blobs, RowsThatAreNoHolders) {
  const std::string d(32, '\x11');
  fdb::run(src_db, [&](fdb::Transaction& tx) {
    // A message record too short to name a body and size.
    tx.set(Keyspace::message(T, A, "INBOX", 9), d + "1234567");
    // A full-text forward row of a mailbox named "uid" ends in 00 "uid" 00 BE64.
    tx.set(Keyspace::fts_forward(T, A, "uid", 4), std::string(64, 'x'));
  });
  const BlobRefs refs = count_blob_refs(src_db, T);
  EXPECT_TRUE(refs.refs.empty());
  EXPECT_EQ(round(), (BlobPass{0, 0, {}}));
}

TEST_F(Blobs, TwoRecordsNamingOneDigestCountTwice) {
  const std::string body = body_of("twice", 2000);
  append(src, T, A, "INBOX", body);
  append(src, T, "c@x.example", "Sent", body);
  const BlobRefs refs = count_blob_refs(src_db, T);
  const BlobRefs::Held& held = refs.refs.at(BlobId::for_bytes(body).raw());
  EXPECT_EQ(held.n, 2u);
  EXPECT_EQ(held.size, body.size());
  // Named by its first holder in key order.
  ASSERT_LT(held.account, refs.accounts.size());
  EXPECT_EQ(refs.accounts[held.account], std::min<std::string>(A, "c@x.example"));
  EXPECT_EQ(refs.messages, 2u);
}

TEST_F(Blobs, LedgerRowOfAnotherLengthReadsAsZero) {
  const std::string body = body_of("odd", 2000);
  const BlobId id = BlobId::for_bytes(body);
  append(src, T, A, "INBOX", body);
  append(src, T, A, "INBOX", body);
  EXPECT_EQ(round(), (BlobPass{1, 0, {}}));
  fdb::run(dst_db, [&](fdb::Transaction& tx) { tx.set(blobref_ledger_key(T, id.raw()), "\x02\0\0\0\0\0\0"s); });
  // The body is materialised again and the whole count added once more.
  EXPECT_EQ(round(), (BlobPass{1, 0, {}}));
  EXPECT_EQ(counter(dst_db, id), 4u);
  EXPECT_EQ(ledger(id), 2u);
}

TEST_F(Blobs, TamperedSourceObjectEndsThePassWithoutALedgerRow) {
  const std::string body = body_of("tamper", 3000);
  const BlobId id = BlobId::for_bytes(body);
  append(src, T, A, "INBOX", body);
  store::blobtest::CurlS3 curl(s3.src.endpoint(), src_bucket, "us-east-1", s3.access, s3.secret);
  ASSERT_EQ(curl.put(id.object_key(), body + "!"), 200);
  try {
    round();
    FAIL() << "no error";
  } catch (const MoveError& e) {
    EXPECT_EQ(e.kind(), MoveError::Kind::Store);
    EXPECT_EQ(std::string(e.what()), "store: corruption detected: blob sha256 " + id.hex());
  }
  EXPECT_EQ(ledger(id), UINT64_MAX);
  EXPECT_EQ(counter(dst_db, id), 0u);
}

TEST_F(Blobs, InjectedFaultsOnTheDestinationKeepCountersExact) {
  const std::string faults = "commit_unknown_result:0.05,not_committed:0.05,too_old:0.05";
  Endpoints faulty = endpoints(1000, faults);
  std::vector<std::string> bodies;
  for (int i = 0; i < 24; ++i) bodies.push_back(body_of("f" + std::to_string(i), i % 2 ? 600 : 1500));
  for (int i = 0; i < 24; ++i)
    for (int k = 0; k <= i % 3; ++k) append(src, T, i % 4 ? A : "c@x.example", "INBOX", bodies[i]);
  round(faulty);
  expect_audits_clean();
  // Some bodies lose a holder, some are gone, one is new.
  for (uint64_t uid : src.list_uids(T, A, "INBOX"))
    if (uid % 5 == 0) src.purge(T, A, "INBOX", uid);
  for (uint64_t uid : src.list_uids(T, "c@x.example", "INBOX")) src.purge(T, "c@x.example", "INBOX", uid);
  append(src, T, A, "INBOX", body_of("late", 5000));
  round(faulty);
  expect_audits_clean();
  EXPECT_EQ(round(), (BlobPass{0, 0, {}}));
}

TEST_F(Blobs, KilledBetweenTheUploadAndTheLedgerCommitThenRerun) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) bodies.push_back(body_of("k" + std::to_string(i), 5000));
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k <= i; ++k) append(src, T, A, "INBOX", bodies[i]);
  for (const auto& r : tenant_ranges(T)) copy::sync_range(*ep.src_db, *ep.dst_db, r.begin, r.end);

  const test::EnvChanges tool_env = env({{"TOLVIN_BLOB_INLINE_MAX", "1000"}});
  // The tool dies by SIGKILL as its first ledger transaction, which records
  // all four bodies, is about to commit, with every object already in the
  // destination bucket.
  const auto killed = test::run(TOLVIN_TEST_TOOLS_DIR "/blob_pass_tool",
                                {src_cell.cluster_file(), dst_cell.cluster_file(), T, "1"}, tool_env);
  EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  size_t recorded = 0, objects = bucket_files(s3.dst, dst_bucket).size();
  for (const auto& b : bodies) recorded += ledger(BlobId::for_bytes(b)) != UINT64_MAX;
  EXPECT_EQ(recorded, 0u);
  EXPECT_EQ(objects, 4u);

  const auto rerun = test::run(TOLVIN_TEST_TOOLS_DIR "/blob_pass_tool",
                               {src_cell.cluster_file(), dst_cell.cluster_file(), T, "0"}, tool_env);
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_EQ(rerun.out, "4 0\n");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ledger(BlobId::for_bytes(bodies[i])), static_cast<uint64_t>(i + 1));
    EXPECT_EQ(counter(dst_db, BlobId::for_bytes(bodies[i])), static_cast<uint64_t>(i + 1));
  }
  expect_audits_clean();
}

// More bodies than one ledger transaction records: killed as the second is
// about to commit, the first batch stays recorded and a rerun moves the rest.
TEST_F(Blobs, KilledInTheSecondLedgerTransactionThenRerunMovesTheRest) {
  const size_t total = kRecordBatch + 44;
  std::vector<std::string> bodies;
  for (size_t i = 0; i < total; ++i) bodies.push_back(body_of("s" + std::to_string(i), 100 + i % 50));
  for (size_t i = 0; i < total; ++i)
    for (size_t k = 0; k <= i % 2; ++k) append(src, T, A, "INBOX", bodies[i]);
  for (const auto& r : tenant_ranges(T)) copy::sync_range(*ep.src_db, *ep.dst_db, r.begin, r.end);

  const test::EnvChanges tool_env = env({{"TOLVIN_BLOB_INLINE_MAX", "1000"}});
  const auto killed = test::run(TOLVIN_TEST_TOOLS_DIR "/blob_pass_tool",
                                {src_cell.cluster_file(), dst_cell.cluster_file(), T, "2"}, tool_env);
  EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  size_t recorded = 0;
  for (const auto& b : bodies) recorded += ledger(BlobId::for_bytes(b)) != UINT64_MAX;
  EXPECT_EQ(recorded, kRecordBatch);

  const auto rerun = test::run(TOLVIN_TEST_TOOLS_DIR "/blob_pass_tool",
                               {src_cell.cluster_file(), dst_cell.cluster_file(), T, "0"}, tool_env);
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_EQ(rerun.out, std::to_string(total - recorded) + " 0\n");
  for (size_t i = 0; i < total; ++i) {
    const BlobId id = BlobId::for_bytes(bodies[i]);
    EXPECT_EQ(ledger(id), i % 2 + 1) << i;
    EXPECT_EQ(counter(dst_db, id), i % 2 + 1) << i;
  }
  EXPECT_EQ(round(), (BlobPass{0, 0, {}}));
  expect_audits_clean();
}

}  // namespace
}  // namespace tolvin::tenantmove::movetest
