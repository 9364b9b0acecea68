// The object-store contract, run against both stores: a real S3 server on
// loopback and the local directory store.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/blob_backings.hpp"
#include "tolvin/core/clock.hpp"
#include "runs.hpp"

// Off the cluster: key layouts, tokenizers and blob stores open no database.
TOLVIN_NOT_ON_CLUSTER("Stores/BlobContract.*");

namespace tolvin::store {
namespace {

using blobtest::Backing;
using blobtest::CurlS3;
using blobtest::Kind;

// Each test runs once per Kind and builds its own backing and handle, so object counts start from
// nothing. The tests reach the objects by two ways: through the store, and through the backing's
// read_behind, write_behind and object_count, which serve to check or disturb what the store did.
class BlobContract : public ::testing::TestWithParam<Kind> {
 protected:
  // Must stay declared before the store: members are initialised in declaration order, and the
  // store is made from this backing and destroyed ahead of it.
  std::unique_ptr<Backing> backing = blobtest::make_backing(GetParam());
  BlobStore store = backing->store();
  // An S3 server names a missing bucket; the directory store has no codes.
  std::string no_bucket() const {
    // Shared by the tests that use a bucketless store, so the one difference in error text between
    // the two kinds is kept in one place.
    return GetParam() == Kind::S3 ? "service error (NoSuchBucket)" : "service error";
  }
};

std::string all_bytes() {
  std::string s;
  // The counter is an int because a char could not reach 256 and the loop would not end.
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

TEST_P(BlobContract, PutReturnsTheIdAndGetReturnsTheBytes) {
  // The bodies must differ from one another: the final count expects one object per entry, and
  // equal bodies would share an object. The list covers text, high bytes, line ends, a lone NUL
  // and a body of 300,000 bytes.
  const std::vector<std::string> bodies = {"abc", all_bytes(), "From: a@x.co\r\nSubject: hi\r\n\r\nbody\r\n",
                                           std::string(1, '\0'), blobtest::noise(300'000, 7)};
  for (const auto& body : bodies) {
    BlobId id = store.put(body);
    EXPECT_EQ(id, BlobId::for_bytes(body));
    EXPECT_EQ(store.get(id), body);
  }
  EXPECT_EQ(backing->object_count(), bodies.size());
}

TEST_P(BlobContract, EmptyBodyIsAZeroLengthObjectUnderTheEmptyBodysKey) {
  BlobId id = store.put("");
  // The key is "blobs/", the first two hex digits of the SHA-256, a slash and all 64 digits. It is
  // written out here so that a change of layout or hash cannot pass by changing both sides of the
  // comparison.
  EXPECT_EQ(id.object_key(), "blobs/e3/e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto stored = backing->read_behind(id.object_key());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, "");
  EXPECT_EQ(store.get(id), "");
}

TEST_P(BlobContract, AnIndependentClientReadsTheObjectUnderItsSha256Name) {
  const std::string body = blobtest::noise(70'000, 11);
  // The returned id is left unused, as the lookup below must rest on the outside hash alone.
  store.put(body);
  // The name from the system's sha256sum, not from the code under test.
  std::string sha = CurlS3::sha256sum_of(body);
  auto stored = backing->read_behind("blobs/" + sha.substr(0, 2) + "/" + sha);
  ASSERT_TRUE(stored.has_value());
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not 70,000 bytes of noise.
  EXPECT_TRUE(*stored == body) << "stored " << stored->size() << " bytes of " << body.size();
}

TEST_P(BlobContract, ReadsWhatAnIndependentClientWrote) {
  const std::string body = "written by someone else\n";
  std::string sha = CurlS3::sha256sum_of(body);
  backing->write_behind("blobs/" + sha.substr(0, 2) + "/" + sha, body);
  auto id = BlobId::from_hex(sha);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(store.get(*id), body);
}

TEST_P(BlobContract, SameBytesTwiceGiveOneObject) {
  BlobId a = store.put("twice");
  BlobId b = store.put("twice");
  EXPECT_EQ(a, b);
  EXPECT_EQ(backing->object_count(), 1u);
  EXPECT_EQ(store.get(a), "twice");
}

TEST_P(BlobContract, GetOfAnIdNeverStoredSaysTheObjectIsMissingWithItsKey) {
  const BlobId id = BlobId::for_bytes("never stored");
  EXPECT_BLOB_ERROR(store.get(id), "object missing: blobs/" + id.hex().substr(0, 2) + "/" + id.hex());
  // A missing bucket is the store's failure, not a missing object.
  EXPECT_BLOB_ERROR(backing->store_without_bucket().get(id), no_bucket());
}

TEST_P(BlobContract, FindTellsAMissingObjectApartFromAFailure) {
  BlobId id = store.put("present");
  EXPECT_EQ(store.find(id), std::optional<std::string>("present"));
  EXPECT_EQ(store.find(BlobId::for_bytes("absent")), std::nullopt);
  // From here the key exists but its bytes no longer hash to the id, which find must report as an
  // error and not as nullopt.
  backing->write_behind(id.object_key(), "tampered");
  EXPECT_EQ(blobtest::thrown([&] { store.find(id); }).kind(), StoreError::Kind::Corruption);
  EXPECT_BLOB_ERROR(backing->store_without_bucket().find(id), no_bucket());
}

// The bodies under "blobs/", page after page in key order, each with its
// size and the time it was written; keys that name no body are read and
// passed over, keys elsewhere in the bucket are not read.
TEST_P(BlobContract, ListingPagesThroughTheBodiesInKeyOrder) {
  // Taken ahead of the first put, so it is a lower bound for the write times checked below.
  const uint64_t before = core::now_secs();
  std::map<std::string, uint64_t> want;  // object key -> size
  for (int i = 0; i < 23; ++i) {
    // Sizes run from 100 to 914 in steps of 37, so no two bodies are equal and the map ends with
    // 23 keys.
    const std::string body = blobtest::noise(100 + 37 * i, 40 + i);
    want[store.put(body).object_key()] = body.size();
  }
  // Not bodies: a folder that is not the digest's own, a short name, and a
  // key outside the bodies' folder.
  const BlobId moved = BlobId::for_bytes("moved");
  // The folder must differ from the digest's first two digits: a digest starting with 0 gets "11",
  // any other gets "00".
  const std::string wrong_folder = "blobs/" + std::string(moved.hex()[0] == '0' ? "11" : "00") + "/" + moved.hex();
  backing->write_behind(wrong_folder, "moved");
  backing->write_behind("blobs/ab/short", "x");
  backing->write_behind("elsewhere/" + moved.hex(), "moved");
  ASSERT_EQ(backing->object_count(), want.size() + 3);

  std::vector<std::string> keys_read;
  std::map<std::string, uint64_t> got;
  std::string after;
  for (int pages = 0;; ++pages) {
    // Ends the test if the listing keeps reporting more, where the loop would otherwise run on
    // without end.
    ASSERT_LT(pages, 10);
    // An empty start key begins at the first body; afterwards the last key read is passed back and
    // the page starts behind it.
    const ObjectPage page = store.list(after, 7);
    for (const StoredObject& o : page.objects) {
      EXPECT_TRUE(got.emplace(o.id.object_key(), o.size).second) << o.id.object_key();
      // Allows a write time one second before the start: with before at 1000, 999 passes and 998
      // fails.
      EXPECT_GE(o.modified + 1, before);
      EXPECT_LE(o.modified, core::now_secs());
    }
    // The last key read may belong to no body, so it moves forward even across keys that yield no
    // object. It must grow from page to page, or a page would be read again.
    if (!page.last_key.empty()) {
      EXPECT_GT(page.last_key, after);
      keys_read.push_back(page.last_key);
    }
    if (!page.more) break;
    after = page.last_key;
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(std::is_sorted(keys_read.begin(), keys_read.end()));
  // 23 bodies and 2 other keys under blobs/, 7 a page: four pages.
  EXPECT_EQ(keys_read.size(), 4u);
  // The digests decide which key sorts last, so the expected end is computed from the bodies and
  // the two stray keys under "blobs/". The key under "elsewhere/" sorts later still and must not
  // turn up.
  const std::string last = std::max({want.rbegin()->first, wrong_folder, std::string("blobs/ab/short")});
  EXPECT_EQ(keys_read.back(), last);
  // After the last key, nothing.
  const ObjectPage end = store.list(last, 7);
  EXPECT_TRUE(end.objects.empty());
  EXPECT_FALSE(end.more);
  EXPECT_BLOB_ERROR(backing->store_without_bucket().list("", 10), no_bucket());
}

TEST_P(BlobContract, DeleteRemovesAndDeletingTwiceSucceeds) {
  BlobId id = store.put("short-lived");
  store.remove(id);
  EXPECT_FALSE(backing->read_behind(id.object_key()).has_value());
  EXPECT_BLOB_ERROR(store.get(id), "object missing: " + id.object_key());
  EXPECT_NO_THROW(store.remove(id));
  EXPECT_NO_THROW(store.remove(BlobId::for_bytes("never stored")));
  EXPECT_EQ(backing->object_count(), 0u);
}

TEST_P(BlobContract, ChangedContentIsCorruptionNamingTheRequestedId) {
  BlobId id = store.put("the original body");
  // One body of other content, one cut by a byte, one longer by a blank, and an empty one: neither
  // a length check nor a prefix check would catch them all.
  const std::vector<std::string> tampered = {"another body", "the original bod", "the original body ", ""};
  for (const auto& bytes : tampered) {
    backing->write_behind(id.object_key(), bytes);
    StoreError e = blobtest::thrown([&] { store.get(id); });
    EXPECT_EQ(e.kind(), StoreError::Kind::Corruption);
    EXPECT_EQ(e.text(), "blob sha256 " + id.hex());
    EXPECT_EQ(std::string(e.what()), "corruption detected: blob sha256 " + id.hex());
    // The hash of the bytes actually found must not appear in the message, only the id that was
    // asked for.
    EXPECT_EQ(std::string(e.what()).find(BlobId::for_bytes(bytes).hex()), std::string::npos);
  }
}

TEST_P(BlobContract, PuttingAgainRewritesADamagedObject) {
  BlobId id = store.put("heal me");
  backing->write_behind(id.object_key(), "damaged");
  // The key is already present here, so a put that took presence as proof of the content would
  // leave the damaged bytes in place.
  EXPECT_EQ(store.put("heal me"), id);
  EXPECT_EQ(store.get(id), "heal me");
}

TEST_P(BlobContract, EnsureBucketTwiceSucceedsAndKeepsObjects) {
  BlobId id = store.put("kept");
  EXPECT_NO_THROW(store.ensure_bucket());
  EXPECT_NO_THROW(store.ensure_bucket());
  EXPECT_EQ(store.get(id), "kept");
}

TEST_P(BlobContract, WithoutTheBucketEveryOperationIsServiceError) {
  BlobStore missing = backing->store_without_bucket();
  EXPECT_BLOB_ERROR(missing.put("x"), no_bucket());
  EXPECT_BLOB_ERROR(missing.get(BlobId::for_bytes("x")), no_bucket());
  EXPECT_BLOB_ERROR(missing.remove(BlobId::for_bytes("x")), no_bucket());
  // Creating it makes the same handle work.
  missing.ensure_bucket();
  EXPECT_EQ(missing.get(missing.put("x")), "x");
}

TEST_P(BlobContract, LargeBodiesRoundTrip) {
  // 3 MiB and 9 MiB. The size also seeds the noise.
  for (size_t size : {size_t{3} << 20, size_t{9} << 20}) {
    const std::string body = blobtest::noise(size, static_cast<unsigned>(size));
    BlobId id = store.put(body);
    std::string back = store.get(id);
    EXPECT_EQ(back.size(), body.size());
    EXPECT_TRUE(back == body);
    auto stored = backing->read_behind(id.object_key());
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(*stored == body);
  }
}

TEST_P(BlobContract, ManyThreadsPutAndGetAtOnceThroughOneHandle) {
  constexpr int kThreads = 16;
  constexpr int kEach = 6;
  const std::string shared = blobtest::noise(50'000, 99);
  // One slot per thread, allocated before the threads start, so each thread writes only its own
  // string and no lock is needed.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // An exception that left the thread function would end the whole process, so its text is
      // kept and reported after the join.
      try {
        for (int i = 0; i < kEach; ++i) {
          std::string body = "thread " + std::to_string(t) + " body " + std::to_string(i) + "\n" +
                             blobtest::noise(static_cast<size_t>(1000 + 5000 * i), static_cast<unsigned>(t * 100 + i));
          BlobId id = store.put(body);
          if (id != BlobId::for_bytes(body)) failures[t] += "wrong id; ";
          if (store.put(shared) != BlobId::for_bytes(shared)) failures[t] += "wrong shared id; ";
          if (store.get(id) != body) failures[t] += "wrong bytes; ";
        }
      } catch (const std::exception& e) {
        failures[t] += e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  // 16 threads with 6 bodies each give 96 objects, and the shared body, put 96 times, adds one:
  // 97.
  EXPECT_EQ(backing->object_count(), static_cast<size_t>(kThreads * kEach + 1));
  EXPECT_EQ(store.get(BlobId::for_bytes(shared)), shared);
}

TEST_P(BlobContract, CopiesOfTheHandleShareOneStore) {
  BlobStore copy = store;
  BlobId id = copy.put("through the copy");
  EXPECT_EQ(store.get(id), "through the copy");
}

INSTANTIATE_TEST_SUITE_P(Stores, BlobContract, ::testing::Values(Kind::File, Kind::S3),
                         [](const auto& info) { return blobtest::kind_name(info.param); });

}  // namespace
}  // namespace tolvin::store
