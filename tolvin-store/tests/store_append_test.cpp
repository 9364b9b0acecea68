// The append transaction: uids, change numbers, counters, placement of
// bodies, tokens, and the idempotency of a retried commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "store/store_cell.hpp"
#include "test_util.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/store/codec.hpp"
#include "tolvin/store/range.hpp"
#include "runs.hpp"

// Listings, scans and retried commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Append.* RetriedCommit.*");
// Off the cluster: it injects the engine's faults, opens a cell of its own or starts helper processes on one.
TOLVIN_NOT_ON_CLUSTER(
    "*/InlineLimit.BodyGoesInlineOrToTheObjectStore/* Append.EightThreadsOnOneMailboxGiveUidsOneToN "
    "InlineLimitS3.ObjectBeyondTheLimitIsInTheS3Server InlineMax.IsClampedAt90000 "
    "RetriedCommit.AppendsWithoutTokenAreNotStoredTwice RetriedCommit.NDeliveriesGiveExactlyNMessages "
    "RetriedCommit.RepeatedTokenIsDuplicateAfterAnInjectedUnknownResult");

namespace tolvin::store {
namespace {

using testing::appended;
using testing::StoreCell;
using testing::thrown_kind;

// Builds a body of one repeated character, for tests that need a known length but not varied
// content.
std::string body_of(size_t n, char fill = 'x') { return std::string(n, fill); }

class Append : public StoreCell {};

TEST_F(Append, FirstAppendGetsUidOneModseqOneAndWritesEveryRow) {
  // Five bytes are well under this limit, so the body must land in the blob data row that is read
  // back near the end of the test.
  store.with_inline_max(1000);
  AppendRequest req;
  req.flags = {"\\Seen", "$Label"};
  req.internal_date = 1700000000;
  Appended a = appended(store.append_message("t", "a@x.co", "INBOX", "hello", req));
  EXPECT_EQ(a.uid, 1u);
  EXPECT_EQ(a.modseq, 1u);
  EXPECT_EQ(a.size, 5u);
  EXPECT_EQ(a.blob_id, BlobId::for_bytes("hello"));
  // The counter row holds the next uid to give, not the last one given: after uid 1 it reads 2, as
  // eight bytes with the highest first.
  EXPECT_EQ(get_raw(Keyspace::uid_counter("t", "a@x.co", "INBOX")), testing::hx("0000000000000002"));
  // Flags are joined by a single space, so a flag containing a space could not be told apart from
  // two flags.
  EXPECT_EQ(get_raw(Keyspace::message_flags("t", "a@x.co", "INBOX", 1)), "\\Seen $Label");
  EXPECT_EQ(get_raw(Keyspace::message("t", "a@x.co", "INBOX", 1)),
            encode_message_meta(a.blob_id.bytes(), 5, 1700000000));
  EXPECT_EQ(store.email_changes_since("t", "a@x.co", 0, 10),
            (std::vector<EmailChange>{{1, 1, "INBOX", 1}}));
  EXPECT_EQ(store.get_modseq("t", "a@x.co", "INBOX", 1), 1u);
  // The quota counts stored bytes and the mailbox counter counts messages, hence 5 here and 1 on
  // the next line.
  EXPECT_EQ(counter(Keyspace::quota("t", "a@x.co")), 5);
  EXPECT_EQ(counter(Keyspace::message_count("t", "a@x.co", "INBOX")), 1);
  EXPECT_EQ(refcount(a.blob_id), 1);
  EXPECT_EQ(get_raw(Keyspace::blob_data(a.blob_id.bytes())), "hello");
  EXPECT_EQ(store.fetch("t", "a@x.co", "INBOX", 1), "hello");
}

TEST_F(Append, NoFlagsNoFlagsRowAndNoAcceptIdNoMeters) {
  Appended a = appended(store.append_message("t", "a", "INBOX", "body", {}));
  // An empty flag list leaves the row absent instead of writing an empty value.
  EXPECT_FALSE(get_raw(Keyspace::message_flags("t", "a", "INBOX", a.uid)).has_value());
  // Days are whole multiples of 86400 seconds. Asking from a day before to a day after keeps the
  // check valid if midnight passes around the append.
  uint64_t day = now_secs() / 86400;
  EXPECT_TRUE(store.list_meters("t", meter::MeterKind::MsgsIn, day - 1, day + 1).empty());
}

TEST_F(Append, AcceptIdWritesMetersAndAudit) {
  // Taken ahead of the append so that the audit time can be bracketed between this moment and the
  // one after the call.
  uint64_t before = now_secs();
  AppendRequest req;
  req.accept_id = "acc-1";
  Appended a = appended(store.append_message("t", "a", "INBOX", body_of(321), req));
  // Read after the append: if midnight falls in between, the meter sits under the previous day,
  // which the range starting at day - 1 still covers.
  uint64_t day = now_secs() / 86400;
  auto msgs = store.list_meters("t", meter::MeterKind::MsgsIn, day - 1, day);
  auto bytes = store.list_meters("t", meter::MeterKind::BytesIn, day - 1, day);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].second, 1);
  ASSERT_EQ(bytes.size(), 1u);
  // The bytes meter is compared with the size the append reported, while the message meter above
  // goes up by one whatever the size.
  EXPECT_EQ(bytes[0].second, static_cast<int64_t>(a.size));
  auto audit = decode_audit(get_raw(Keyspace::audit("acc-1")).value_or(""));
  ASSERT_TRUE(audit.has_value());
  EXPECT_EQ(audit->state, AuditState::Delivered);
  EXPECT_GE(audit->time, before);
  EXPECT_LE(audit->time, now_secs());
}

// One case: the inline limit given to the store, the body size in bytes, and whether the body is
// expected in a database row instead of the object store.
struct Placement {
  uint64_t inline_max;
  size_t size;
  bool is_inline;
};

class InlineLimit : public StoreCell, public ::testing::WithParamInterface<Placement> {};

// Checks both places for every case, so a body written to both, or to neither, fails as surely as
// one written to the wrong place. Fetch must return the same bytes either way.
TEST_P(InlineLimit, BodyGoesInlineOrToTheObjectStore) {
  const Placement p = GetParam();
  store.with_inline_max(p.inline_max);
  std::string body = blobtest::noise(p.size, static_cast<unsigned>(p.size));
  Appended a = appended(store.append_message("t", "a", "INBOX", body, {}));
  EXPECT_EQ(get_raw(Keyspace::blob_data(a.blob_id.bytes())).has_value(), p.is_inline);
  EXPECT_EQ(backing->read_behind(a.blob_id.object_key()).has_value(), !p.is_inline);
  EXPECT_EQ(store.fetch("t", "a", "INBOX", a.uid), body);
  EXPECT_EQ(refcount(a.blob_id), 1);
}

// The limit is inclusive: 1000 bytes under a limit of 1000 stay inline and 1001 do not. A limit of
// 0 turns inlining off altogether, so even an empty body becomes an object although its size does
// not exceed the limit.
INSTANTIATE_TEST_SUITE_P(Bodies, InlineLimit,
                         ::testing::Values(Placement{1000, 1000, true}, Placement{1000, 1001, false},
                                           Placement{0, 1, false}, Placement{0, 0, false},
                                           Placement{90000, 90000, true}));

TEST(InlineMax, IsClampedAt90000) {
  testing::TempDir dir;
  Store s(fdb::Database::open_embedded(dir.path() + "/cell"));
  const std::vector<std::pair<uint64_t, uint64_t>> cases = {
      {0, 0}, {89999, 89999}, {90000, 90000}, {90001, 90000}, {UINT64_MAX, 90000}};
  // The cases share one store, so each setting replaces the one before. Larger values are cut to
  // 90000 without an error, and the limit is read back through the setter's result.
  for (auto [given, kept] : cases) EXPECT_EQ(s.with_inline_max(given).inline_max(), kept) << given;
}

TEST(InlineLimitS3, ObjectBeyondTheLimitIsInTheS3Server) {
  auto backing = blobtest::make_backing(blobtest::Kind::S3);
  testing::TempDir dir;
  Store s(fdb::Database::open_embedded(dir.path() + "/cell"), backing->store());
  s.with_inline_max(1000);
  std::string small = blobtest::noise(1000, 1), large = blobtest::noise(1001, 2);
  // std::get throws if the outcome is a Duplicate, so an unexpected outcome ends the test here.
  auto a = std::get<Appended>(s.append_message("t", "a", "INBOX", small, {}));
  auto b = std::get<Appended>(s.append_message("t", "a", "INBOX", large, {}));
  // The 1000-byte body must be absent from the server, and the 1001-byte one must be there byte
  // for byte.
  EXPECT_FALSE(backing->read_behind(a.blob_id.object_key()).has_value());
  EXPECT_EQ(backing->read_behind(b.blob_id.object_key()), large);
  EXPECT_EQ(s.fetch("t", "a", "INBOX", b.uid), large);
}

// Blob ids are derived from the content, so both messages point at one blob. The reference count
// follows the messages, not the distinct bodies.
TEST_F(Append, SameContentTwiceGivesTwoMessagesAndRefcountTwo) {
  Appended a = appended(store.append_message("t", "a", "INBOX", "same", {}));
  Appended b = appended(store.append_message("t", "a", "INBOX", "same", {}));
  EXPECT_EQ(a.uid + 1, b.uid);
  EXPECT_EQ(a.blob_id, b.blob_id);
  EXPECT_EQ(refcount(a.blob_id), 2);
}

TEST_F(Append, CorruptedObjectIsReportedByFetch) {
  Appended a = appended(store.append_message("t", "a", "INBOX", "original body", {}));
  // The replacement has the same 13 bytes of length as the original, so a size comparison could
  // not notice it; the hash has to. The test depends on the body being an object, because
  // overwriting one would not touch an inline row.
  backing->write_behind(a.blob_id.object_key(), "tampered body");
  std::string text;
  EXPECT_EQ(thrown_kind([&] { store.fetch("t", "a", "INBOX", a.uid); }, &text), StoreError::Kind::Corruption);
  // The hash named is the one the message refers to, not the hash of the bytes that were found.
  EXPECT_EQ(text, "corruption detected: blob sha256 " + a.blob_id.hex());
}

TEST_F(Append, RepeatedTokenIsDuplicateNamingTheFirstCopy) {
  AppendRequest req;
  req.token = "m1:42";
  Appended first = appended(store.append_message("t", "a", "INBOX", "one", req));
  // Read after the first append, so the comparison below shows that the duplicate was not charged.
  int64_t quota = counter(Keyspace::quota("t", "a"));
  // The mailbox differs on purpose: a token belongs to the account, so the repeat is a duplicate
  // of the INBOX copy and Archive stays empty.
  AppendOutcome again = store.append_message("t", "a", "Archive", "one", req);
  ASSERT_TRUE(std::holds_alternative<Duplicate>(again));
  EXPECT_EQ(std::get<Duplicate>(again), (Duplicate{"INBOX", first.uid}));
  EXPECT_EQ(counter(Keyspace::quota("t", "a")), quota);
  EXPECT_TRUE(store.list_uids("t", "a", "Archive").empty());
  EXPECT_EQ(store.append_token_target("t", "a", "m1:42"), (TokenTarget{"INBOX", first.uid}));
}

TEST_F(Append, UndecodableTokenValueIsCorruption) {
  // Plants a value that the token decoder rejects under the very key the append looks up, so the
  // failure comes from reading the token, not from the request.
  put_raw(Keyspace::append_token_prefix("t", "a", "tok\"1"), "no-nul");
  AppendRequest req;
  req.token = "tok\"1";
  std::string text;
  EXPECT_EQ(thrown_kind([&] { store.append_message("t", "a", "INBOX", "x", req); }, &text),
            StoreError::Kind::Corruption);
  // The token is printed in quotes with its own quote escaped by a backslash, which is why this
  // one contains a quote.
  EXPECT_EQ(text, "corruption detected: append token \"tok\\\"1\" has an undecodable value");
}

// Holds back a single tenant name, so one store can show both the fenced and the open path.
struct Fence final : WriteFence {
  bool is_fenced(std::string_view tenant) override { return tenant == "fenced"; }
};

TEST_F(Append, FenceIsCheckedFirst) {
  ASSERT_TRUE(store.install_fence(std::make_shared<Fence>()));
  // A fence can be installed once; a second attempt returns false.
  EXPECT_FALSE(store.install_fence(std::make_shared<Fence>()));
  AppendRequest bad;
  // This flag is invalid for any tenant. The fenced call still reports Policy and the open one
  // Invalid, which shows that the fence is consulted before the flags are checked.
  bad.flags = {"has space"};
  std::string text;
  EXPECT_EQ(thrown_kind([&] { store.append_message("fenced", "a", "INBOX", "x", bad); }, &text),
            StoreError::Kind::Policy);
  EXPECT_EQ(text, "451 4.3.2 mailbox temporarily unavailable, try later");
  EXPECT_EQ(thrown_kind([&] { store.append_message("open", "a", "INBOX", "x", bad); }), StoreError::Kind::Invalid);
  EXPECT_NO_THROW(store.fence_check(""));
}

// A stand-alone sealing scheme with a fixed overhead: 6 bytes in front and 34 behind, 40 in total.
// The body "refuse" makes it throw, and the account name alone decides whether bodies count as
// sealed.
struct Sealer final : AtRest {
  std::optional<std::string> plan(std::string_view, std::string_view, std::string_view body,
                                  const MessageIds&) override {
    if (body == "refuse") throw AtRestError{true, "554 5.7.1 sealed account"};
    return "SEALED" + std::string(body) + std::string(34, '!');
  }
  bool seals(std::string_view, std::string_view account) override { return account == "sealed"; }
};

TEST_F(Append, SealedBodyIsWhatIsStoredAndCounted) {
  store.install_at_rest(std::make_shared<Sealer>());
  std::string body = body_of(100);
  Appended a = appended(store.append_message("t", "a", "INBOX", body, {}));
  std::string sealed = "SEALED" + body + std::string(34, '!');
  // 6 + 100 + 34 = 140. The size, blob id, quota and message record all follow the sealed bytes,
  // not the 100 bytes handed in.
  EXPECT_EQ(a.size, 140u);
  EXPECT_EQ(a.blob_id, BlobId::for_bytes(sealed));
  EXPECT_EQ(counter(Keyspace::quota("t", "a")), 140);
  EXPECT_EQ(store.message_record("t", "a", "INBOX", a.uid)->size, 140u);
  std::string text;
  // An error thrown while planning reaches the caller as a Policy error with its text unchanged.
  EXPECT_EQ(thrown_kind([&] { store.append_message("t", "a", "INBOX", "refuse", {}); }, &text),
            StoreError::Kind::Policy);
  EXPECT_EQ(text, "554 5.7.1 sealed account");
  // Searchability is decided per account through seals(), not by looking at stored bodies; neither
  // account has a message here.
  EXPECT_FALSE(store.body_searchable("t", "sealed"));
  EXPECT_TRUE(store.body_searchable("t", "plain"));
}

TEST_F(Append, NulInAMailboxNameIsRefusedBeforeAnythingIsStored) {
  using namespace std::string_literals;
  // The s suffix matters: as a plain C string the name would end at the NUL and arrive as a valid
  // "IN".
  EXPECT_EQ(thrown_kind([&] { store.append_message("t", "a", "IN\0BOX"s, "x", {}); }), StoreError::Kind::Invalid);
  EXPECT_EQ(backing->object_count(), 0u);
}

TEST_F(Append, EightThreadsOnOneMailboxGiveUidsOneToN) {
  // Bodies grow by ten bytes a round, so this limit splits them by round. The own body of round 4
  // is 7 + 40 = 47 bytes and stays inline; the shared body of round 5 is 8 + 50 = 58 and becomes
  // an object.
  store.with_inline_max(50);
  constexpr int kThreads = 8, kEach = 12;
  std::mutex mu;
  std::vector<Appended> all;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Half the bodies repeat across threads, half are unique; half inline.
        std::string body = i % 2 ? "shared-" + std::to_string(i) + std::string(i * 10, 'y')
                                 : "own-" + std::to_string(t) + "-" + std::to_string(i) + std::string(i * 10, 'z');
        Appended a = appended(store.append_message("t", "a", "INBOX", body, {}));
        // The lock guards just the result vector. The append runs outside it, so the threads
        // really do compete for the same counters.
        std::lock_guard lock(mu);
        all.push_back(a);
      }
    });
  }
  for (auto& th : threads) th.join();
  const size_t n = kThreads * kEach;
  // A hard stop, since the sums below mean nothing if a result is missing.
  ASSERT_EQ(all.size(), n);
  std::vector<uint64_t> uids = store.list_uids("t", "a", "INBOX");
  std::vector<uint64_t> want(n);
  // Fills in 1 to 96. Equality with the listing rules out gaps and repeats in the uids and also
  // fixes their ascending order.
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(uids, want);
  std::set<uint64_t> modseqs;
  uint64_t bytes = 0;
  std::map<BlobId, int64_t> refs;
  for (const auto& a : all) {
    modseqs.insert(a.modseq);
    bytes += a.size;
    ++refs[a.blob_id];
  }
  // As many distinct values as messages means no change number was given twice.
  EXPECT_EQ(modseqs.size(), n);
  EXPECT_EQ(store.message_count("t", "a", "INBOX"), n);
  EXPECT_EQ(counter(Keyspace::message_count("t", "a", "INBOX")), static_cast<int64_t>(n));
  // Bytes are charged per message, so a body shared by eight threads counts eight times in the
  // quota although it is one blob.
  EXPECT_EQ(store.quota_used("t", "a"), bytes);
  // The six shared bodies must each have 8 references and the 48 own bodies 1 each, which adds up
  // to the 96 messages.
  for (const auto& [id, count] : refs) EXPECT_EQ(refcount(id), count) << id.hex();
  EXPECT_EQ(store.email_state("t", "a"), n);
  // The limit is twice the expected number, so surplus change records would show up instead of
  // being cut off at n.
  EXPECT_EQ(store.email_changes_since("t", "a", 0, n * 2).size(), n);
}

// A commit that lands and reports 1021 is retried; the call's marker makes
// the retry return the first result instead of storing the message again.
class RetriedCommit : public ::testing::Test {
 protected:
  // Declaration order matters. The directory, backing and database must exist before the store
  // that uses them, and destruction runs in reverse, so the store goes first and the directory
  // last.
  testing::TempDir dir;
  std::unique_ptr<blobtest::Backing> backing = blobtest::make_backing(blobtest::Kind::File);
  fdb::Database db = testing::open_with_faults(dir.path() + "/cell", "commit_unknown_result:0.5");
  Store store{db, backing->store()};
  // Reads a counter straight from its row, as a little-endian 64-bit number. A missing row counts
  // as 0.
  int64_t counter(const std::string& key) {
    auto v = fdb::read(db, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
    return v ? fdb::from_le64(*v) : 0;
  }
};

TEST_F(RetriedCommit, RepeatedTokenIsDuplicateAfterAnInjectedUnknownResult) {
  AppendRequest req;
  req.token = "m1:7";
  // Taking Appended here also checks that a retry inside the first call does not report the
  // message as a duplicate of itself.
  auto first = std::get<Appended>(store.append_message("t", "a", "INBOX", "tok body", req));
  for (int i = 0; i < 5; ++i) {
    AppendOutcome again = store.append_message("t", "a", "INBOX", "tok body", req);
    ASSERT_TRUE(std::holds_alternative<Duplicate>(again));
    EXPECT_EQ(std::get<Duplicate>(again), (Duplicate{"INBOX", first.uid}));
  }
  EXPECT_EQ(store.list_uids("t", "a", "INBOX"), std::vector<uint64_t>{first.uid});
  // Five repeats must not have added references to the body.
  EXPECT_EQ(counter(Keyspace::blob(first.blob_id.bytes())), 1);
}

TEST_F(RetriedCommit, NDeliveriesGiveExactlyNMessages) {
  store.with_inline_max(100);
  constexpr int kN = 40;
  uint64_t bytes = 0;
  std::map<BlobId, int64_t> refs;
  std::vector<uint64_t> uids;
  for (int i = 0; i < kN; ++i) {
    // Every third body is the same text, so 14 of the 40 messages share one blob. The others grow
    // by five bytes a step and pass the limit of 100 at i = 19, with 6 + 95 = 101 bytes, so both
    // placements go through retries.
    std::string body = i % 3 ? "msg " + std::to_string(i) + std::string(i * 5, 'q') : std::string("repeat");
    Delivered d = store.deliver_flagged("t", "a", "INBOX", body, {"\\Recent"}, std::nullopt);
    uids.push_back(d.uid);
    bytes += d.size;
    ++refs[d.blob_id];
    // Each message before this one has used up a change number as well as a uid, so the change
    // number cannot be behind.
    EXPECT_GE(d.change, d.uid);
  }
  std::vector<uint64_t> want(kN);
  std::iota(want.begin(), want.end(), 1);
  // Compared in call order: a retry must neither skip a uid nor return that of another message.
  EXPECT_EQ(uids, want);
  EXPECT_EQ(store.list_uids("t", "a", "INBOX"), want);
  EXPECT_EQ(store.quota_used("t", "a"), bytes);
  EXPECT_EQ(counter(Keyspace::message_count("t", "a", "INBOX")), kN);
  for (const auto& [id, count] : refs) EXPECT_EQ(counter(Keyspace::blob(id.bytes())), count);
  EXPECT_EQ(store.email_state("t", "a"), static_cast<uint64_t>(kN));
}

TEST_F(RetriedCommit, AppendsWithoutTokenAreNotStoredTwice) {
  constexpr int kN = 30;
  // All bodies differ and no token is given, so neither content nor token can hide a second copy.
  for (int i = 0; i < kN; ++i) store.append_message("t", "a", "Box", "b" + std::to_string(i), {});
  EXPECT_EQ(store.list_uids("t", "a", "Box").size(), static_cast<size_t>(kN));
  EXPECT_EQ(store.email_changes_since("t", "a", 0, 1000).size(), static_cast<size_t>(kN));
}

TEST_F(Append, UploadedBodyOfAFailedAppendIsQueuedForCollection) {
  // Three bytes cannot be a uid counter. The append therefore fails inside its transaction, at a
  // point where the body has already been uploaded.
  put_raw(Keyspace::uid_counter("t", "a", "INBOX"), "abc");
  std::string body = blobtest::noise(2000, 3), text;
  EXPECT_EQ(thrown_kind([&] { store.append_message("t", "a", "INBOX", body, {}); }, &text),
            StoreError::Kind::Corruption);
  EXPECT_EQ(text, "corruption detected: uid counter of \"INBOX\" is 3 bytes");
  const BlobId id = BlobId::for_bytes(body);
  const std::string gc = Keyspace::blob_gc_prefix();
  auto keys = fdb::read(db, [&](fdb::Transaction& tx) { return range_keys(tx, gc, Keyspace::prefix_end(gc), false); });
  ASSERT_EQ(keys.size(), 1u);
  auto parsed = Keyspace::parse_blob_gc(keys[0]);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->sha, id.bytes());
  // The marker is due about a day after it was written. The five seconds allow for time passing
  // between that write and this check.
  EXPECT_GE(parsed->due, now_secs() + 86400 - 5);
  // The object exists but no message refers to it; the marker is what lets the collection find it.
  EXPECT_EQ(refcount(id), 0);
}

TEST_F(Append, PreparedBodiesAppendLikeWholeAppendsAndDiscardedOnesAreCollected) {
  store.with_inline_max(1000);
  std::string big = blobtest::noise(3000, 7), small = blobtest::noise(500, 8), unused = blobtest::noise(4000, 9);
  // Preparing does the upload, and append_prepared then writes the message rows. The prepared
  // value links the two and can be used again, as the repeated token below does.
  PreparedBody pb = store.prepare_body("t", "a", "INBOX", big);
  EXPECT_FALSE(pb.inline_body);
  // The object is in the store before the transaction.
  EXPECT_EQ(backing->read_behind(BlobId::for_bytes(big).object_key()), big);
  AppendRequest req;
  req.flags = {"\\Seen"};
  req.token = "tok-1";
  Appended a = appended(store.append_prepared("t", "a", "INBOX", pb, req));
  EXPECT_EQ(store.fetch("t", "a", "INBOX", a.uid), big);
  EXPECT_EQ(refcount(a.blob_id), 1);
  EXPECT_EQ(*store.get_flags("t", "a", "INBOX", a.uid), std::vector<std::string>{"\\Seen"});
  // The same token again is a duplicate, as with append_message.
  EXPECT_TRUE(std::holds_alternative<Duplicate>(store.append_prepared("t", "a", "INBOX", pb, req)));

  PreparedBody ps = store.prepare_body("t", "a", "INBOX", small);
  EXPECT_TRUE(ps.inline_body);
  Appended b = appended(store.append_prepared("t", "a", "INBOX", ps, {}));
  EXPECT_EQ(store.fetch("t", "a", "INBOX", b.uid), small);
  // 3000 + 500: the duplicate attempt in between added nothing.
  EXPECT_EQ(counter(Keyspace::quota("t", "a")), 3500);

  // A prepared body that is never appended, or whose append is refused,
  // gets a collection marker and no reference.
  const std::string gc = Keyspace::blob_gc_prefix();
  auto markers = [&] {
    return fdb::read(db, [&](fdb::Transaction& tx) { return range_keys(tx, gc, Keyspace::prefix_end(gc), false); });
  };
  // The appended object has lost its marker, the duplicate attempt left none behind, and the
  // inline body had none.
  EXPECT_TRUE(markers().empty());
  PreparedBody pu = store.prepare_body("t", "a", "INBOX", unused);
  // Discarding leaves the object to the collection: one marker remains for it.
  store.discard_prepared(pu);
  EXPECT_EQ(markers().size(), 1u);
  AppendRequest bad;
  // A space makes the flag invalid, so the append is refused after its object was uploaded, and
  // that object's marker brings the total to two.
  bad.flags = {"a b"};
  PreparedBody pr = store.prepare_body("t", "a", "INBOX", blobtest::noise(5000, 10));
  EXPECT_EQ(thrown_kind([&] { store.append_prepared("t", "a", "INBOX", pr, bad); }), StoreError::Kind::Invalid);
  EXPECT_EQ(markers().size(), 2u);
  EXPECT_EQ(refcount(pu.blob_id), 0);
  EXPECT_EQ(refcount(pr.blob_id), 0);
  // Inline bodies leave nothing behind.
  store.discard_prepared(store.prepare_body("t", "a", "INBOX", "tiny"));
  EXPECT_EQ(markers().size(), 2u);
}

// Before an object is put, a marker that finds it again is committed; the
// append's commit clears it. A writer that dies in between leaves the
// object marked, and the sweep deletes it once the marker is due, unless
// the body has been referenced since.
TEST_F(Append, AnObjectIsMarkedBeforeItsPutAndItsAppendClearsTheMark) {
  store.with_inline_max(1000);
  const std::string gc = Keyspace::blob_gc_prefix();
  auto markers = [&] {
    return fdb::read(db, [&](fdb::Transaction& tx) { return range_keys(tx, gc, Keyspace::prefix_end(gc), false); });
  };
  const uint64_t before = now_secs();
  const std::string kept = blobtest::noise(3000, 21), dropped = blobtest::noise(3000, 22);
  PreparedBody pk = store.prepare_body("t", "a", "INBOX", kept);
  PreparedBody pd = store.prepare_body("t", "a", "INBOX", dropped);
  // The due time is the moment of marking plus a fixed delay, so it must lie between the two clock
  // readings with that delay added.
  ASSERT_GE(pk.gc_due, before + Store::kPutMarkerSecs);
  EXPECT_LE(pk.gc_due, now_secs() + Store::kPutMarkerSecs);
  // The range comes back in key order. Which of the two keys is smaller depends on the due times
  // and, when those are equal, on the hashes, so min and max put the expected pair in order.
  EXPECT_EQ(markers(), (std::vector<std::string>{
                           std::min(Keyspace::blob_gc(pk.gc_due, pk.blob_id.bytes()),
                                    Keyspace::blob_gc(pd.gc_due, pd.blob_id.bytes())),
                           std::max(Keyspace::blob_gc(pk.gc_due, pk.blob_id.bytes()),
                                    Keyspace::blob_gc(pd.gc_due, pd.blob_id.bytes())),
                       }));
  appended(store.append_prepared("t", "a", "INBOX", pk, {}));
  // Just the appended body's marker is gone. Its key can be rebuilt from the due time and blob id
  // that the prepared body carries.
  EXPECT_EQ(markers(), std::vector<std::string>{Keyspace::blob_gc(pd.gc_due, pd.blob_id.bytes())});
  // An inline body has no object and no marker.
  EXPECT_EQ(store.prepare_body("t", "a", "INBOX", "small").gc_due, 0u);

  // The dropped body's writer died: nothing before its marker is due.
  EXPECT_EQ(store.sweep_blob_gc(pd.gc_due - 1, 10), BlobGcReport{});
  // The sweep takes the current time as an argument, so no waiting is needed, and a marker is due
  // at its exact second: one second earlier nothing happened. The first figure is the marker
  // handled, the second the object deleted.
  EXPECT_EQ(store.sweep_blob_gc(pd.gc_due, 10), (BlobGcReport{1, 1, 0, 0, 0}));
  EXPECT_FALSE(backing->read_behind(pd.blob_id.object_key()).has_value());
  EXPECT_EQ(backing->read_behind(pk.blob_id.object_key()), kept);
  EXPECT_TRUE(markers().empty());

  // Put twice, appended once: the marker left by the other put finds a
  // referenced body and goes without touching it.
  PreparedBody again = store.prepare_body("t", "a", "INBOX", kept);
  // Here the third figure is set instead of the second: the marker was handled, but the body has a
  // reference, so the object stays.
  EXPECT_EQ(store.sweep_blob_gc(again.gc_due, 10), (BlobGcReport{1, 0, 1, 0, 0}));
  EXPECT_EQ(store.fetch("t", "a", "INBOX", 1), kept);

  // A body stored by reference goes the same way.
  const BlobId held = store.put_blob_referenced(blobtest::noise(2000, 23));
  EXPECT_TRUE(markers().empty());
  EXPECT_EQ(refcount(held), 1);
}

// Marks written from many threads at once all land, each under the due
// time its call returned, however the calls shared their commits.
TEST_F(Append, MarksFromManyThreadsAtOnceAllLand) {
  constexpr int kThreads = 12, kCalls = 20;
  // Sized before the threads start, and each thread appends to its own element, so no lock is
  // needed.
  std::vector<std::vector<std::pair<uint64_t, BlobId>>> got(kThreads);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int c = 0; c < kCalls; ++c) {
          // Thread and call number are both in the text, so the 12 x 20 = 240 ids are all
          // different.
          const BlobId id = BlobId::for_bytes("body " + std::to_string(t) + "/" + std::to_string(c));
          got[t].emplace_back(store.mark_puts({id}), id);
        }
      });
    for (auto& th : threads) th.join();
  }
  std::set<std::string> want;
  // The expected keys are built from the due times the calls returned. A mark written under
  // another time than its caller was told would make the sets differ.
  for (const auto& calls : got)
    for (const auto& [due, id] : calls) want.insert(Keyspace::blob_gc(due, id.bytes()));
  ASSERT_EQ(want.size(), static_cast<size_t>(kThreads * kCalls));
  const std::string gc = Keyspace::blob_gc_prefix();
  auto keys = fdb::read(db, [&](fdb::Transaction& tx) { return range_keys(tx, gc, Keyspace::prefix_end(gc), false); });
  // Equality checks both directions: no mark is lost and no extra one is written.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), want);
}

TEST_F(Append, OldMarkersAreClearedByLaterAppends) {
  // Markers are filed by day number, and this one is three days old. The append that follows
  // carries no token, so an ordinary append is enough to clear it.
  const std::string old = Keyspace::append_marker("t", "a", now_secs() / 86400 - 3, Hash16{});
  put_raw(old, encode_append_token_value("INBOX", 9));
  store.append_message("t", "a", "INBOX", "x", {});
  EXPECT_FALSE(get_raw(old).has_value());
}

}  // namespace
}  // namespace tolvin::store
