// Batch appends: several messages of one account in one transaction, each
// stored as its own append would store it, each once under retried commits.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "store/store_cell.hpp"
#include "test_util.hpp"
#include "tolvin/store/codec.hpp"
#include "tolvin/store/range.hpp"

namespace tolvin::store {
namespace {

using testing::appended;
using testing::StoreCell;
using testing::rows_but_markers;
using testing::thrown_kind;

struct Message {
  std::string mailbox;
  std::string body;
  AppendRequest request;
};

// Inline and object bodies, two mailboxes, flags, a token used twice (the
// second use is a duplicate of the first) and messages without a token.
std::vector<Message> mixed_messages() {
  std::vector<Message> out;
  for (int i = 0; i < 12; ++i) {
    Message m;
    m.mailbox = i % 4 == 3 ? "Archive" : "INBOX";
    m.body = blobtest::noise(i % 3 == 0 ? 2500 : 40 + i, 100 + i);
    m.request.internal_date = 1700000000 + i;
    if (i % 2 == 0) m.request.flags = {"\\Seen", "$L" + std::to_string(i)};
    if (i != 5) m.request.token = "m1:job:" + std::to_string(i == 9 ? 4 : i);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<BatchAppend> prepared(const Store& st, const std::vector<Message>& messages) {
  std::vector<BatchAppend> items;
  for (const auto& m : messages)
    items.push_back(BatchAppend{m.mailbox, st.prepare_body("t", "a@x.co", m.mailbox, m.body), m.request});
  return items;
}

class Batch : public StoreCell {};

TEST_F(Batch, StoresWhatTheSameAppendsOneByOneStore) {
  store.with_inline_max(1000);
  const auto messages = mixed_messages();
  std::vector<AppendOutcome> batch = store.append_batch("t", "a@x.co", prepared(store, messages));

  testing::TempDir other_dir;
  fdb::Database other_db = fdb::Database::open_embedded(other_dir.path() + "/cell");
  auto other_backing = blobtest::make_backing(blobtest::Kind::File);
  Store other(other_db, other_backing->store());
  other.with_inline_max(1000);
  std::vector<AppendOutcome> single;
  for (auto& item : prepared(other, messages))
    single.push_back(other.append_prepared("t", "a@x.co", item.mailbox, item.prepared, item.request));

  EXPECT_EQ(batch, single);
  ASSERT_EQ(batch.size(), messages.size());
  EXPECT_EQ(std::get<Duplicate>(batch[9]), (Duplicate{"INBOX", appended(batch[4]).uid}));
  EXPECT_EQ(store.list_uids("t", "a@x.co", "INBOX").size(), 8u);
  EXPECT_EQ(store.list_uids("t", "a@x.co", "Archive").size(), 3u);
  EXPECT_EQ(store.email_state("t", "a@x.co"), 11u);
  EXPECT_EQ(rows_but_markers(db, "t", "a@x.co"), rows_but_markers(other_db, "t", "a@x.co"));
  for (size_t i = 0; i < messages.size(); ++i) {
    if (const auto* a = std::get_if<Appended>(&batch[i])) {
      EXPECT_EQ(store.fetch("t", "a@x.co", messages[i].mailbox, a->uid), messages[i].body) << i;
    }
  }
  // Every stored message has its own marker, naming it.
  const std::string mp = Keyspace::append_marker_prefix("t", "a@x.co");
  auto marks = fdb::read(db, [&](fdb::Transaction& tx) { return range_kv(tx, mp, Keyspace::prefix_end(mp), kNoLimit, false); });
  std::set<std::pair<std::string, uint64_t>> named;
  for (const auto& [key, value] : marks) {
    auto target = decode_append_token_value(value);
    ASSERT_TRUE(target.has_value());
    named.emplace(target->mailbox, target->uid);
  }
  EXPECT_EQ(named.size(), 11u);
}

TEST_F(Batch, OneRefusedMessageFailsTheBatchWithNothingWritten) {
  store.with_inline_max(1000);
  auto messages = mixed_messages();
  messages[7].request.flags = {"two words"};
  auto items = prepared(store, messages);
  std::string text;
  EXPECT_EQ(thrown_kind([&] { store.append_batch("t", "a@x.co", items); }, &text), StoreError::Kind::Invalid);
  EXPECT_EQ(text, "invalid argument: bad flag: \"two words\"");
  EXPECT_TRUE(store.list_mailboxes("t", "a@x.co").empty());
  EXPECT_EQ(store.email_state("t", "a@x.co"), 0u);
  // The bodies already in the object store are left to the body collection.
  const std::string gc = Keyspace::blob_gc_prefix();
  auto markers = fdb::read(db, [&](fdb::Transaction& tx) { return range_keys(tx, gc, Keyspace::prefix_end(gc), false); });
  EXPECT_EQ(markers.size(), 4u);  // the four object bodies
}

TEST_F(Batch, PastItsLimitsIsRefused) {
  store.with_inline_max(90000);
  struct Case {
    size_t count;
    size_t size;
    bool fits;
  };
  for (const Case& c : {Case{Store::kAppendBatchMessages, 10, true}, Case{Store::kAppendBatchMessages + 1, 10, false},
                        Case{44, 90000, true}, Case{45, 90000, false}}) {
    SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.size));
    std::vector<BatchAppend> items;
    uint64_t inline_bytes = 0;
    bool fits = true;
    for (size_t i = 0; i < c.count; ++i) {
      const std::string box = "Box" + std::to_string(c.count) + "-" + std::to_string(c.size);
      PreparedBody p = store.prepare_body("t", "a@x.co", box, std::string(c.size, static_cast<char>('a' + i % 26)));
      fits = fits && append_batch_fits(items.size(), inline_bytes, p);
      inline_bytes += p.size;
      items.push_back(BatchAppend{box, std::move(p), {}});
    }
    EXPECT_EQ(fits, c.fits);
    const uint64_t before = store.email_state("t", "a@x.co");
    if (c.fits) {
      EXPECT_EQ(store.append_batch("t", "a@x.co", items).size(), c.count);
      EXPECT_EQ(store.email_state("t", "a@x.co"), before + c.count);
    } else {
      EXPECT_EQ(thrown_kind([&] { store.append_batch("t", "a@x.co", items); }), StoreError::Kind::Invalid);
      EXPECT_EQ(store.email_state("t", "a@x.co"), before);
    }
  }
}

// Commits that land and report 1021, and commits lost with the same code:
// every message of every batch is stored exactly once, a first copy is
// reported as stored (not as a duplicate of itself), and running the same
// batches again stores nothing.
TEST(BatchRetried, EachMessageIsStoredOnceUnderUnknownResults) {
  testing::TempDir dir;
  auto backing = blobtest::make_backing(blobtest::Kind::File);
  fdb::Database db =
      testing::open_with_faults(dir.path() + "/cell", "commit_unknown_result:0.4,commit_unknown_lost:0.3");
  Store store(db, backing->store());
  store.with_inline_max(1000);
  // One message of the second round was stored beforehand.
  AppendRequest early;
  early.token = "m1:r:1:3";
  const Appended first = appended(store.append_message("t", "a@x.co", "INBOX", "early", early));

  std::vector<std::vector<Message>> rounds;
  for (int r = 0; r < 6; ++r) {
    std::vector<Message> round;
    for (int i = 0; i < 9; ++i) {
      Message m;
      m.mailbox = "INBOX";
      m.body = blobtest::noise(i == 4 ? 1500 : 100, r * 10 + i);
      m.request.token = "m1:r:" + std::to_string(r) + ":" + std::to_string(i);
      round.push_back(std::move(m));
    }
    rounds.push_back(std::move(round));
  }
  std::set<uint64_t> uids{first.uid};
  for (const auto& round : rounds) {
    auto out = store.append_batch("t", "a@x.co", prepared(store, round));
    for (size_t i = 0; i < out.size(); ++i) {
      if (round[i].request.token == early.token) {
        EXPECT_EQ(std::get<Duplicate>(out[i]), (Duplicate{"INBOX", first.uid}));
        continue;
      }
      const Appended a = appended(out[i]);
      EXPECT_TRUE(uids.insert(a.uid).second) << "uid " << a.uid << " given twice";
      EXPECT_EQ(store.fetch("t", "a@x.co", "INBOX", a.uid), round[i].body);
    }
  }
  EXPECT_EQ(uids.size(), 1u + 6 * 9 - 1);
  std::vector<uint64_t> listed = store.list_uids("t", "a@x.co", "INBOX");
  EXPECT_EQ(std::set<uint64_t>(listed.begin(), listed.end()), uids);
  EXPECT_EQ(store.message_count("t", "a@x.co", "INBOX"), uids.size());
  EXPECT_EQ(store.email_state("t", "a@x.co"), uids.size());
  EXPECT_EQ(store.email_changes_since("t", "a@x.co", 0, 1000).size(), uids.size());

  for (const auto& round : rounds)
    for (const auto& o : store.append_batch("t", "a@x.co", prepared(store, round)))
      EXPECT_TRUE(std::holds_alternative<Duplicate>(o));
  EXPECT_EQ(store.list_uids("t", "a@x.co", "INBOX").size(), uids.size());
}

}  // namespace
}  // namespace tolvin::store

namespace tolvin::store {
namespace {

// A full batch under reads that come too late and commits of unknown
// result: a transaction of that many reads hardly ever gets through whole,
// so the batch goes on in smaller pieces, and each message is still stored
// once, in the order given.
TEST(BatchRetried, AFullBatchThatKeepsFailingIsStoredInPiecesEachOnce) {
  testing::TempDir dir;
  auto backing = blobtest::make_backing(blobtest::Kind::File);
  fdb::Database db = testing::open_with_faults(dir.path() + "/cell", "too_old:0.05,commit_unknown_result:0.2");
  Store store(db, backing->store());
  store.with_inline_max(1000);
  std::vector<Message> batch;
  for (size_t i = 0; i < Store::kAppendBatchMessages; ++i) {
    Message m;
    m.mailbox = "INBOX";
    m.body = blobtest::noise(i % 10 == 0 ? 1500 : 200, static_cast<int>(i));
    m.request.token = "m1:p:" + std::to_string(i);
    batch.push_back(std::move(m));
  }
  const auto out = store.append_batch("t", "a@x.co", prepared(store, batch));
  ASSERT_EQ(out.size(), batch.size());
  uint64_t last = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const Appended a = appended(out[i]);
    EXPECT_GT(a.uid, last) << "message " << i;
    last = a.uid;
    EXPECT_EQ(store.fetch("t", "a@x.co", "INBOX", a.uid), batch[i].body);
  }
  EXPECT_EQ(store.list_uids("t", "a@x.co", "INBOX").size(), batch.size());
  EXPECT_EQ(store.message_count("t", "a@x.co", "INBOX"), batch.size());
  EXPECT_EQ(store.email_state("t", "a@x.co"), batch.size());
}

// Token bindings of one call: each as its own call would bind it.
TEST_F(Batch, TokenBindingsOfOneCallEachAsAlone) {
  const Appended a = appended(store.append_message("t", "a@x.co", "INBOX", "one", {}));
  const Appended b = appended(store.append_message("t", "a@x.co", "INBOX", "two", {}));
  AppendRequest held;
  held.token = "m1:held";
  const Appended c = appended(store.append_message("t", "a@x.co", "INBOX", "three", held));
  using TB = Store::TokenBind;
  const std::vector<Store::TokenBinding> bindings = {
      {"m1:new", "INBOX", a.uid},           // bound
      {"m1:held", "INBOX", b.uid},          // taken, left as it is
      {"m1:gone", "INBOX", c.uid + 10},     // no such message
      {"m1:new", "INBOX", b.uid},           // taken by the first of this call
  };
  EXPECT_EQ(store.bind_append_tokens("t", "a@x.co", bindings),
            (std::vector<TB>{TB::Bound, TB::Taken, TB::NoMessage, TB::Taken}));
  EXPECT_EQ(store.append_token_target("t", "a@x.co", "m1:new")->uid, a.uid);
  EXPECT_EQ(store.append_token_target("t", "a@x.co", "m1:held")->uid, c.uid);
  EXPECT_FALSE(store.append_token_target("t", "a@x.co", "m1:gone").has_value());
  // Replacing moves a taken token to the message named.
  EXPECT_EQ(store.bind_append_tokens("t", "a@x.co", {{"m1:held", "INBOX", b.uid}}, true),
            (std::vector<TB>{TB::Taken}));
  EXPECT_EQ(store.append_token_target("t", "a@x.co", "m1:held")->uid, b.uid);
  std::vector<Store::TokenBinding> over(Store::kBindBatch + 1, Store::TokenBinding{"m1:x", "INBOX", a.uid});
  EXPECT_EQ(thrown_kind([&] { store.bind_append_tokens("t", "a@x.co", over); }), StoreError::Kind::Invalid);
}

}  // namespace
}  // namespace tolvin::store
