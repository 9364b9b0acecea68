// tolvin-backup orphan-scan run as a program over a live cell whose object
// store holds orphans beside bodies that rows of every kind name: messages,
// recovery records, staged uploads, download links and queued mail, bodies
// waiting under a collection marker and a put whose writer died. Only the
// orphans old enough are listed; --apply deletes them and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "backup_cells.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/links/record.hpp"
#include "tolvin/queue/queue.hpp"
#include "tolvin/queue/records.hpp"

namespace tolvin::test {
namespace {

namespace fs = std::filesystem;
using store::BlobId;
using store::Keyspace;

const std::string kDryRun = "DRY RUN \xE2\x80\x94 nothing was changed. Re-run with --apply.\n";

class OrphanScan : public BackupCells {
 protected:
  std::set<std::string> keys() const { return store::audit::bucket_keys(s3, bucket); }

  // Bodies whose objects rows name without a count row of their own.
  BlobId queued(const std::string& seed) {
    const std::string body = body_of(70000, seed);
    const BlobId id = live->blob()->put(body);
    queue::QueueEntry e;
    e.qid = "q-" + seed;
    e.accept_id = "acc-" + seed;
    e.tenant = tenant;
    e.sender = account;
    e.domain = "remote.example";
    e.rcpts = {"someone@remote.example"};
    e.blob = id;
    e.size = body.size();
    e.route = "default";
    queue::OutboundQueue(live_db).enqueue(e, store::now_secs());
    return id;
  }
  BlobId linked(const std::string& seed, bool reclaimed) {
    const BlobId id = live->blob()->put(body_of(70000, seed));
    links::LinkRecord rec;
    rec.tenant = tenant;
    rec.owner = account;
    rec.blob_sha_hex = id.hex();
    rec.filename = seed + ".pdf";
    rec.content_type = "application/pdf";
    rec.size = 70000;
    rec.created_ms = 1'700'000'000'000;
    rec.expires_ms = 1'800'000'000'000;
    if (reclaimed) rec.reclaimed_ms = 1'700'000'100'000;
    fdb::run(live_db, [&](fdb::Transaction& tx) { tx.set(Keyspace::download_link(BlobId::for_bytes(seed).bytes()), rec.encode()); });
    return id;
  }

  // What the store holds that something names, and orphans put behind the
  // cell's back; returns the orphans' object keys, in key order.
  std::vector<std::string> seed_store() {
    append("INBOX", body_of(70000, "held"));
    // A message whose count row was lost still holds its body.
    const uint64_t lost = append("INBOX", body_of(70000, "lost-count"));
    const auto rec = *live->message_record(tenant, account, "INBOX", lost);
    fdb::run(live_db, [&](fdb::Transaction& tx) { tx.clear(Keyspace::blob(rec.blob_id)); });
    // A recovery record, a released body waiting under its marker, a put
    // whose append never came.
    store::Store keeping(live_db, *live->blob());
    keeping.with_inline_max(65536);
    keeping.undelete_window = 86'400;
    EXPECT_TRUE(keeping.purge(tenant, account, "INBOX", append("INBOX", body_of(70000, "recovered"))));
    store::Store releasing(live_db, *live->blob());
    releasing.with_inline_max(65536);
    releasing.blob_gc_grace_secs = 3600;
    EXPECT_TRUE(releasing.purge(tenant, account, "INBOX", append("INBOX", body_of(70000, "released"))));
    live->prepare_body(tenant, account, "INBOX", body_of(70000, "pending"));
    // Queued mail and a live download link hold bodies without a count.
    queued("queued");
    linked("linked", false);
    std::vector<std::string> orphans;
    orphans.push_back(linked("reclaimed-link", true).object_key());
    for (const char* seed : {"orphan-1", "orphan-2", "orphan-3"})
      orphans.push_back(live->blob()->put(body_of(70000 + orphans.size(), seed)).object_key());
    // The empty body is a body like any other.
    orphans.push_back(live->blob()->put("").object_key());
    std::sort(orphans.begin(), orphans.end());
    return orphans;
  }
};

// The object keys of the "  orphan <key> size=... written=..." lines, in order.
std::vector<std::string> listed(const std::string& out) {
  std::vector<std::string> keys;
  for (size_t at = out.find("  orphan "); at != std::string::npos; at = out.find("  orphan ", at + 1))
    keys.push_back(out.substr(at + 9, out.find(' ', at + 9) - at - 9));
  return keys;
}

TEST_F(OrphanScan, ListsOnlyWhatNothingNamesAndDeletesItWithApply) {
  const uint64_t start = store::now_secs();
  const std::vector<std::string> orphans = seed_store();
  const std::set<std::string> before = keys();
  ASSERT_EQ(before.size(), 12u);
  // A key beside the bodies that names none is passed over.
  store::blobtest::CurlS3 curl(s3.endpoint(), bucket, s3.region(), s3.access_key(), s3.secret_key());
  ASSERT_EQ(curl.put("blobs/zz/not-a-body", "x"), 200);

  const Rows rows = dump_range(live_db);
  auto r = backup({"orphan-scan", "--older-than", "0"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(listed(r.out), orphans);
  // Each line gives the object's time, as the store answered it.
  const size_t written = r.out.find(" written=");
  ASSERT_NE(written, std::string::npos) << r.out;
  const std::string stamp = r.out.substr(written + 9, r.out.find('\n', written) - written - 9);
  bool in_window = false;
  for (uint64_t t = start; t <= store::now_secs(); ++t) in_window = in_window || stamp == core::rfc3339_utc(t);
  EXPECT_TRUE(in_window) << stamp;
  // Twelve bodies; ten without a count row, of which three are named by a
  // row (a message, queued mail, a live link) and two wait under a marker.
  EXPECT_NE(r.out.find("orphan-scan: objects=12 older=12 unreferenced=10 held=3 marked=2 orphans=5 bytes=" +
                       std::to_string(70000 * 4 + 1 + 2 + 3)),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with(kDryRun)) << r.out;
  EXPECT_EQ(keys(), [&] {
    auto k = before;
    k.insert("blobs/zz/not-a-body");
    return k;
  }());
  EXPECT_EQ(dump_range(live_db), rows);

  // Nothing was written a day ago: the default age takes nothing.
  r = backup({"orphan-scan"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "orphan-scan: objects=12 older=0 unreferenced=0 held=0 marked=0 orphans=0 bytes=0\n" + kDryRun);

  r = backup({"orphan-scan", "--older-than", "0", "--apply"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(listed(r.out), orphans);
  EXPECT_TRUE(r.out.ends_with("orphan-scan: deleted=5 cancelled=0 resurrected=0 errors=0\n")) << r.out;
  std::set<std::string> left = before;
  for (const auto& k : orphans) left.erase(k);
  left.insert("blobs/zz/not-a-body");
  EXPECT_EQ(keys(), left);
  // The markers the scan wrote went with their objects; the two it found stay.
  EXPECT_EQ(live->blob_gc_pending(std::nullopt), 2u);
  r = backup({"orphan-scan", "--older-than", "0"});
  EXPECT_NE(r.out.find(" orphans=0 "), std::string::npos) << r.out;
}

// A directory store: an object's age is its file's, and only objects
// written longer ago than the age given (a day by default) are taken.
TEST_F(OrphanScan, OnlyObjectsOlderThanTheAgeAreTaken) {
  const fs::path objects = dir / "objects";
  store::BlobConfig c;
  c.endpoint = "file://" + objects.string();
  const store::BlobStore files = store::BlobStore::connect(c);
  files.ensure_bucket();
  const test::EnvChanges file_store{{"TOLVIN_S3_ENDPOINT", c.endpoint}};
  auto age = [&](const BlobId& id, std::chrono::hours h) {
    fs::last_write_time(objects / id.object_key(), fs::file_time_type::clock::now() - h);
  };
  const BlobId old_orphan = files.put(body_of(70000, "old")), young = files.put(body_of(70000, "young")),
               old_held = files.put(body_of(70000, "old-held"));
  store::Store st(live_db, files);
  st.with_inline_max(65536);
  st.append_message(tenant, account, "INBOX", body_of(70000, "old-held"), {});
  age(old_orphan, std::chrono::hours(25));
  age(old_held, std::chrono::hours(25));
  age(young, std::chrono::hours(23));

  auto r = backup({"orphan-scan"}, file_store);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find(" size=")), "  orphan " + old_orphan.object_key());
  EXPECT_NE(r.out.find("orphan-scan: objects=3 older=2 unreferenced=1 held=0 marked=0 orphans=1 bytes=70000\n"),
            std::string::npos)
      << r.out;
  r = backup({"orphan-scan", "--older-than", std::to_string(22 * 3600), "--apply"}, file_store);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("orphan-scan: deleted=2 cancelled=0 resurrected=0 errors=0\n")) << r.out;
  EXPECT_FALSE(fs::exists(objects / old_orphan.object_key()));
  EXPECT_FALSE(fs::exists(objects / young.object_key()));
  EXPECT_EQ(st.fetch(tenant, account, "INBOX", 1), body_of(70000, "old-held"));
}

}  // namespace
}  // namespace tolvin::test
