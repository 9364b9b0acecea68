// Deliveries, bodies stored by reference, and internal-date stamps.
#include <gtest/gtest.h>

#include "store/store_cell.hpp"
#include "test_util.hpp"
#include "tolvin/store/codec.hpp"
#include "runs.hpp"

// Listings, scans and retried commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Deliver.*");
// Off the cluster: it injects the engine's faults, opens a cell of its own or starts helper processes on one.
TOLVIN_NOT_ON_CLUSTER("StoreHandle.WithoutAnObjectStoreLargeBodiesFail");

namespace tolvin::store {
namespace {

using namespace std::string_literals;
using testing::StoreCell;

class Deliver : public StoreCell {};

TEST_F(Deliver, AcceptedDeliveryCountsLikeAnAppend) {
  Delivered d = store.deliver_accounted("t", "a", "INBOX", "delivered body", {"\\Seen"}, "acc-9");
  EXPECT_EQ(d.uid, 1u);
  EXPECT_EQ(d.size, 14u);
  EXPECT_EQ(d.blob_id, BlobId::for_bytes("delivered body"));
  uint64_t day = now_secs() / 86400;
  auto bytes = store.list_meters("t", meter::MeterKind::BytesIn, day - 1, day);
  ASSERT_EQ(bytes.size(), 1u);
  EXPECT_EQ(bytes[0].second, 14);
  EXPECT_EQ(decode_audit(get_raw(Keyspace::audit("acc-9")).value_or(""))->state, AuditState::Delivered);
  EXPECT_EQ(store.get_flags("t", "a", "INBOX", 1), (std::vector<std::string>{"\\Seen"}));
}

TEST_F(Deliver, ChangeNumberIsAtLeastTheModseq) {
  store.append_message("t", "a", "Other", "x", {});
  Delivered d = store.deliver_flagged("t", "a", "INBOX", "y", {}, std::nullopt);
  EXPECT_EQ(d.change, store.get_modseq("t", "a", "INBOX", d.uid));
  EXPECT_EQ(d.change, 2u);
}

TEST_F(Deliver, PutBlobReferencedCountsAndPlaces) {
  store.with_inline_max(10);
  BlobId small = store.put_blob_referenced("small");
  BlobId big = store.put_blob_referenced("a body longer than ten");
  EXPECT_EQ(get_raw(Keyspace::blob_data(small.bytes())), "small");
  EXPECT_FALSE(get_raw(Keyspace::blob_data(big.bytes())).has_value());
  EXPECT_EQ(backing->read_behind(big.object_key()), "a body longer than ten");
  store.put_blob_referenced("small");
  EXPECT_EQ(refcount(small), 2);
  EXPECT_EQ(refcount(big), 1);
}

TEST_F(Deliver, EmptyBodyIsInlineEvenWithInlineMaxZero) {
  BlobId empty = store.put_blob_referenced("");
  EXPECT_EQ(get_raw(Keyspace::blob_data(empty.bytes())), "");
  EXPECT_EQ(backing->object_count(), 0u);
}

TEST_F(Deliver, StampOnlyAddsAMissingDate) {
  const std::string key40 = Keyspace::message("t", "a", "INBOX", 1);
  const std::string key48 = Keyspace::message("t", "a", "INBOX", 2);
  put_raw(key40, encode_message_meta(testing::h32(), 10, std::nullopt));
  put_raw(key48, encode_message_meta(testing::h32(), 10, 5));
  EXPECT_TRUE(store.stamp_internaldate("t", "a", "INBOX", 1, 1234));
  EXPECT_EQ(get_raw(key40), encode_message_meta(testing::h32(), 10, 1234));
  EXPECT_FALSE(store.stamp_internaldate("t", "a", "INBOX", 2, 1234));
  EXPECT_EQ(get_raw(key48), encode_message_meta(testing::h32(), 10, 5));
  EXPECT_FALSE(store.stamp_internaldate("t", "a", "INBOX", 3, 1234));
  put_raw(Keyspace::message("t", "a", "INBOX", 4), "short");
  EXPECT_FALSE(store.stamp_internaldate("t", "a", "INBOX", 4, 1234));
}

TEST(StoreHandle, PushSubjectNamesTheAccount) {
  using namespace std::string_literals;
  EXPECT_EQ(push::subject("t", "a"), "tolvin.mbox.v1." + BlobId::for_bytes("t\0a"s).hex());
  EXPECT_NE(push::subject("t", "a"), push::subject("a", "t"));
}

TEST(StoreHandle, AppendMarkerKeyShape) {
  Hash16 m{};
  m[15] = 0x7F;
  EXPECT_BYTES(Keyspace::append_marker("t", "a", 2, m),
               "t\0t\0acct\0a\0apmark\0"s + testing::hx("0000000000000002 000000000000000000000000000000 7f"));
}

TEST(StoreHandle, WithoutAnObjectStoreLargeBodiesFail) {
  testing::TempDir dir;
  Store s(fdb::Database::open_embedded(dir.path() + "/cell"));
  s.with_inline_max(4);
  EXPECT_NO_THROW(s.append_message("t", "a", "INBOX", "tiny", {}));
  EXPECT_EQ(testing::thrown_kind([&] { s.append_message("t", "a", "INBOX", "too big", {}); }),
            StoreError::Kind::Blob);
}

}  // namespace
}  // namespace tolvin::store
