// Message reads, paged range reads, listings, counts and flags.
#include <gtest/gtest.h>

#include <cstdio>

#include "store/store_cell.hpp"
#include "test_util.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/metrics.hpp"
#include "tolvin/store/codec.hpp"
#include "tolvin/store/range.hpp"
#include "runs.hpp"

// Listings, scans and retried commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Reads.* Listing.* TooOld.*");
// Off the cluster: it injects the engine's faults, opens a cell of its own or starts helper processes on one.
TOLVIN_NOT_ON_CLUSTER("*/Flags.SplitAtWhiteSpace/* TooOld.ListingsFinishOnAMailboxTooLargeForOneTransaction");

namespace tolvin::store {
namespace {

using namespace std::string_literals;
using testing::appended;
using testing::hx;
using testing::StoreCell;
using testing::thrown_kind;

class Reads : public StoreCell {};

TEST_F(Reads, FetchOfAnUnknownUidIsAbsent) { EXPECT_FALSE(store.fetch("t", "a", "INBOX", 9).has_value()); }

TEST_F(Reads, AlteredInlineBodyFailsFetch) {
  store.with_inline_max(100);
  auto a = appended(store.append_message("t", "a", "INBOX", "inline body", {}));
  put_raw(Keyspace::blob_data(a.blob_id.bytes()), "inline bodz");
  std::string text;
  EXPECT_EQ(thrown_kind([&] { store.fetch("t", "a", "INBOX", a.uid); }, &text), StoreError::Kind::Corruption);
  EXPECT_EQ(text, "corruption detected: inline blob sha256 " + a.blob_id.hex());
  EXPECT_EQ(thrown_kind([&] { store.read_blob(a.blob_id); }, &text), StoreError::Kind::Corruption);
  EXPECT_EQ(text, "corruption detected: blob sha256 " + a.blob_id.hex());
}

TEST_F(Reads, ShortRecordIsReportedDifferentlyByFetchAndRecord) {
  put_raw(Keyspace::message("t", "a", "INBOX", 3), std::string(10, 'r'));
  std::string text;
  EXPECT_EQ(thrown_kind([&] { store.fetch("t", "a", "INBOX", 3); }, &text), StoreError::Kind::Fdb);
  EXPECT_EQ(text, "fdb: corrupt message meta");
  EXPECT_EQ(thrown_kind([&] { store.message_record("t", "a", "INBOX", 3); }, &text), StoreError::Kind::Corruption);
  EXPECT_EQ(text, "corruption detected: message meta for INBOX:3 is 10 bytes");
}

TEST_F(Reads, FortyByteRecordHasNoInternalDate) {
  put_raw(Keyspace::message("t", "a", "INBOX", 4), encode_message_meta(testing::h32(), 77, std::nullopt));
  auto rec = store.message_record("t", "a", "INBOX", 4);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->size, 77u);
  EXPECT_FALSE(rec->internal_date.has_value());
}

TEST_F(Reads, ReadBlobPrefersTheInlineCopyElseTheObjectStore) {
  store.with_inline_max(10);
  auto small = appended(store.append_message("t", "a", "INBOX", "tiny", {}));
  auto big = appended(store.append_message("t", "a", "INBOX", "a much larger body", {}));
  EXPECT_EQ(store.read_blob(small.blob_id), "tiny");
  EXPECT_EQ(store.read_blob(big.blob_id), "a much larger body");
}

TEST_F(Reads, CountersAbsentReadZero) {
  EXPECT_EQ(store.get_modseq("t", "a", "INBOX", 1), 0u);
  EXPECT_EQ(store.email_state("t", "a"), 0u);
  EXPECT_EQ(store.quota_used("t", "a"), 0u);
}

TEST_F(Reads, ChangesSinceStartAtTheNextChangeAndLimitZeroGivesOne) {
  for (int i = 0; i < 4; ++i) store.append_message("t", "a", "INBOX", "m" + std::to_string(i), {});
  EXPECT_EQ(store.email_changes_since("t", "a", 0, 0).size(), 1u);
  auto from2 = store.email_changes_since("t", "a", 2, 10);
  ASSERT_EQ(from2.size(), 2u);
  EXPECT_EQ(from2[0], (EmailChange{3, 1, "INBOX", 3}));
  EXPECT_EQ(from2[1], (EmailChange{4, 1, "INBOX", 4}));
  EXPECT_TRUE(store.email_changes_since("t", "a", UINT64_MAX, 10).empty());
}

TEST_F(Reads, ChangesSincePagesPastOneReply) {
  const std::string box(5000, 'b');
  constexpr uint64_t kN = 120;
  fdb::run(db, [&](fdb::Transaction& tx) {
    for (uint64_t s = 1; s <= kN; ++s) tx.set(Keyspace::email_change("t", "a", s, 0), encode_email_change(1, box, s));
  });
  const std::string prefix = Keyspace::email_change_prefix("t", "a");
  ASSERT_FALSE(one_reply_holds(prefix, Keyspace::prefix_end(prefix)));
  auto all = store.email_changes_since("t", "a", 0, 1000);
  ASSERT_EQ(all.size(), kN);
  for (uint64_t i = 0; i < kN; ++i) EXPECT_EQ(all[i].seq, i + 1);
  EXPECT_EQ(store.email_changes_since("t", "a", 10, 50).size(), 50u);
}

// What fetch, get_flags and message_record give one copy, in the shape the
// bulk read gives it.
StoredCopy read_singly(const Store& store, const TokenTarget& c) {
  StoredCopy out;
  try {
    auto body = store.fetch("t", "a", c.mailbox, c.uid);
    out.present = body.has_value();
    if (body) {
      out.body_sha = BlobId::for_bytes(*body).hex();
      out.body_size = body->size();
    }
  } catch (const std::exception& e) {
    out.present = true;
    out.body_error = e.what();
  }
  if (!out.present) return out;
  out.flags = store.get_flags("t", "a", c.mailbox, c.uid).value_or(std::vector<std::string>{});
  try {
    out.record = store.message_record("t", "a", c.mailbox, c.uid);
  } catch (const std::exception&) {
  }
  return out;
}

// Copies read back together are what the single reads give each of them:
// a run of uids whose records and flags take several replies, uids spread
// too far apart for a range, a second mailbox, a body two messages share,
// bodies inline and in the object store, and what a verification must
// catch: no record, a short record, an altered inline body, a lost object.
TEST_F(Reads, CopiesReadTogetherAreWhatTheSingleReadsGive) {
  store.with_inline_max(200);
  std::vector<TokenTarget> asked;
  std::vector<Appended> inbox;
  for (int i = 0; i < 120; ++i) {
    AppendRequest r;
    r.flags = {"\\Seen", "$k" + std::to_string(i)};
    r.internal_date = 1600000000 + i;
    const std::string body = "body " + std::to_string(i) + (i % 10 == 3 ? std::string(300, 'x') : "");
    inbox.push_back(appended(store.append_message("t", "a", "INBOX", body, r)));
    asked.push_back({"INBOX", inbox.back().uid});
  }
  // Long flags rows: the range of the flags takes more than one reply.
  const std::string long_flags = [] {
    std::string f;
    for (int i = 0; i < 64; ++i) f += "$" + std::string(60, static_cast<char>('a' + i % 26)) + " ";
    return f;
  }();
  for (int i = 0; i < 120; i += 2) put_raw(Keyspace::message_flags("t", "a", "INBOX", inbox[i].uid), long_flags);
  ASSERT_FALSE(one_reply_holds(Keyspace::message_flags("t", "a", "INBOX", inbox.front().uid),
                               Keyspace::message_flags("t", "a", "INBOX", inbox.back().uid)));
  auto shared1 = appended(store.append_message("t", "a", "Archive", "the same body", {}));
  auto shared2 = appended(store.append_message("t", "a", "Archive", "the same body", {}));
  ASSERT_EQ(shared1.blob_id, shared2.blob_id);
  asked.push_back({"Archive", shared1.uid});
  asked.push_back({"Archive", shared2.uid});
  asked.push_back({"Archive", 5000});  // none, and far from the others
  asked.push_back({"Nowhere", 1});
  // An altered inline body, a short record, a lost object.
  put_raw(Keyspace::blob_data(inbox[5].blob_id.bytes()), "body 5 altered");
  put_raw(Keyspace::message("t", "a", "INBOX", inbox[7].uid), std::string(10, 'r'));
  ASSERT_GT(inbox[13].size, 200u);
  backing->store().remove(inbox[13].blob_id);
  // A message asked twice, and out of order.
  asked.push_back({"INBOX", inbox[40].uid});
  std::swap(asked[0], asked[50]);

  const std::vector<StoredCopy> got = store.read_copies("t", "a", asked);
  ASSERT_EQ(got.size(), asked.size());
  for (size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(asked[i].mailbox + ":" + std::to_string(asked[i].uid));
    const StoredCopy want = read_singly(store, asked[i]);
    EXPECT_EQ(got[i].present, want.present);
    EXPECT_EQ(got[i].record, want.record);
    EXPECT_EQ(got[i].body_sha, want.body_sha);
    EXPECT_EQ(got[i].body_size, want.body_size);
    EXPECT_EQ(got[i].body_error, want.body_error);
    EXPECT_EQ(got[i].flags, want.flags);
  }
  auto of = [&](const std::string& box, uint64_t uid) {
    for (size_t i = 0; i < asked.size(); ++i)
      if (asked[i].mailbox == box && asked[i].uid == uid) return got[i];
    ADD_FAILURE() << "not asked: " << box << ":" << uid;
    return StoredCopy{};
  };
  EXPECT_EQ(of("INBOX", inbox[5].uid).body_error, "corruption detected: inline blob sha256 " + inbox[5].blob_id.hex());
  EXPECT_EQ(of("INBOX", inbox[7].uid).body_error, "fdb: corrupt message meta");
  EXPECT_FALSE(of("INBOX", inbox[7].uid).record.has_value());
  EXPECT_NE(of("INBOX", inbox[13].uid).body_error.find("object missing"), std::string::npos);
  EXPECT_EQ(of("INBOX", inbox[23].uid).body_sha, inbox[23].blob_id.hex());  // from the object store
  EXPECT_EQ(of("INBOX", inbox[23].uid).body_size, inbox[23].size);
  EXPECT_EQ(of("INBOX", inbox[2].uid).flags.size(), 64u);
  EXPECT_EQ(of("INBOX", inbox[3].uid).flags, (std::vector<std::string>{"\\Seen", "$k3"}));
  EXPECT_EQ(of("INBOX", inbox[3].uid).record->internal_date, 1600000003);
  EXPECT_EQ(of("Archive", shared2.uid).body_sha, shared1.blob_id.hex());
  EXPECT_FALSE(of("Archive", 5000).present);
  EXPECT_FALSE(of("Nowhere", 1).present);
  EXPECT_TRUE(store.read_copies("t", "a", {}).empty());
}

TEST_F(Reads, TokenTargetsReadTogether) {
  put_raw(Keyspace::append_token_prefix("t", "a", "m:1"), encode_append_token_value("INBOX", 7));
  put_raw(Keyspace::append_token_prefix("t", "a", "m:2"), "bad");
  put_raw(Keyspace::append_token_prefix("t", "a", "m:3"), encode_append_token_value("Sent", 9));
  const auto got = store.append_token_targets("t", "a", {"m:3", "m:2", "m:none", "m:1"});
  EXPECT_EQ(got, (std::vector<std::optional<TokenTarget>>{TokenTarget{"Sent", 9}, std::nullopt, std::nullopt,
                                                          TokenTarget{"INBOX", 7}}));
}

TEST_F(Reads, AppendTokensByPrefix) {
  put_raw(Keyspace::append_token_prefix("t", "a", "m1:x"), encode_append_token_value("INBOX", 1));
  put_raw(Keyspace::append_token_prefix("t", "a", "m2:x"), encode_append_token_value("INBOX", 2));
  put_raw(Keyspace::append_token_prefix("t", "a", "m1:") + "\xFF\xFE", encode_append_token_value("INBOX", 3));
  put_raw(Keyspace::append_token_prefix("t", "a", "m1:z"), "bad");
  EXPECT_EQ(store.list_append_tokens("t", "a", "m1:"), (std::vector<TokenEntry>{{"m1:x", "INBOX", 1}}));
  EXPECT_EQ(store.list_append_tokens("t", "a", "").size(), 2u);
  EXPECT_FALSE(store.append_token_target("t", "a", "m1:z").has_value());
  store.clear_append_token("t", "a", "m1:x");
  EXPECT_FALSE(store.append_token_target("t", "a", "m1:x").has_value());
  EXPECT_NO_THROW(store.clear_append_token("t", "a", "never"));
}

TEST_F(Reads, AppendTokensBetweenTwoSuffixes) {
  // Tokens whose last field is a zero-padded hex number: one window of them
  // is one key range.
  auto suffix = [](uint64_t n) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n));
    return std::string(buf);
  };
  for (uint64_t n = 1; n <= 30; ++n)
    put_raw(Keyspace::append_token_prefix("t", "a", "m1:f:" + suffix(n)), encode_append_token_value("INBOX", n));
  put_raw(Keyspace::append_token_prefix("t", "a", "m1:g:" + suffix(5)), encode_append_token_value("INBOX", 99));
  auto uids = [&](std::string_view from, std::string_view to) {
    std::vector<uint64_t> out;
    for (const auto& e : store.list_append_tokens_between("t", "a", "m1:f:", from, to)) out.push_back(e.uid);
    return out;
  };
  auto range = [](uint64_t a, uint64_t b) {
    std::vector<uint64_t> v;
    for (uint64_t n = a; n <= b; ++n) v.push_back(n);
    return v;
  };
  EXPECT_EQ(uids(suffix(10), suffix(20)), range(10, 19));
  EXPECT_EQ(uids("", suffix(5)), range(1, 4));
  EXPECT_EQ(uids(suffix(25), ""), range(25, 30));
  EXPECT_EQ(uids("", ""), range(1, 30));
  EXPECT_TRUE(uids(suffix(20), suffix(10)).empty());
  EXPECT_TRUE(uids(suffix(7), suffix(7)).empty());
  EXPECT_EQ(store.list_append_tokens_between("t", "a", "m1:f:", suffix(3), suffix(4))[0].token, "m1:f:" + suffix(3));
}

// ---- paged range reads

class Ranges : public StoreCell {
 protected:
  std::vector<std::string> keys(std::string_view b, std::string_view e) {
    return fdb::read(db, [&](fdb::Transaction& tx) { return range_keys(tx, b, e, false); });
  }
  std::vector<std::pair<std::string, std::string>> rows(std::string_view b, std::string_view e, size_t limit) {
    return fdb::read(db, [&](fdb::Transaction& tx) { return range_kv(tx, b, e, limit, true); });
  }
};

TEST_F(Ranges, EmptyAndInvertedRangesAreEmpty) {
  put_raw("k1", "v");
  EXPECT_TRUE(keys("a", "b").empty());
  EXPECT_TRUE(keys("k1", "k1").empty());
  EXPECT_TRUE(keys("z", "a").empty());
  EXPECT_TRUE(rows("z", "a", 5).empty());
  EXPECT_TRUE(rows("a", "b", 0).empty());
}

TEST_F(Ranges, BeginIsIncludedEndIsNotAndAnyBytesComeBack) {
  const std::vector<std::string> ks = {"r\x00"s, "r\x00\x00"s, "r\x01", "r\xFF", "r\xFF\xFF"};
  for (const auto& k : ks) put_raw(k, "v");
  put_raw("s", "v");
  EXPECT_EQ(keys("r\x00"s, "s"), ks);
  EXPECT_EQ(keys("r\x01", "r\xFF\xFF"), (std::vector<std::string>{"r\x01", "r\xFF"}));
}

TEST_F(Ranges, ManyRepliesComeBackWholeInOrderAndLimitsHold) {
  constexpr int kN = 60;
  fdb::run(db, [&](fdb::Transaction& tx) {
    for (int i = 0; i < kN; ++i) tx.set("p" + std::string(1, static_cast<char>(i)), std::string(9000, 'v'));
  });
  ASSERT_FALSE(one_reply_holds("p", "q"));
  auto all = keys("p", "q");
  ASSERT_EQ(all.size(), static_cast<size_t>(kN));
  for (int i = 0; i < kN; ++i) EXPECT_EQ(all[i], "p" + std::string(1, static_cast<char>(i)));
  const std::vector<std::pair<size_t, size_t>> limits = {{0, 1}, {1, 1}, {25, 25}, {kN, kN}, {kN + 5, kN},
                                                          {kNoLimit, kN}};
  for (auto [limit, want] : limits) {
    auto got = rows("p", "q", limit);
    ASSERT_EQ(got.size(), want) << limit;
    EXPECT_EQ(got.back().first, all[want - 1]);
  }
}

TEST_F(Ranges, SnapshotReadDoesNotConflictOrdinaryReadDoes) {
  put_raw("c1", "v");
  for (bool snapshot : {true, false}) {
    int attempts = 0;
    fdb::run(db, [&](fdb::Transaction& tx) {
      ++attempts;
      auto got = snapshot ? range_kv(tx, "c", "d", kNoLimit, true) : range_kv(tx, "c", "d", kNoLimit, false);
      if (attempts == 1) put_raw("c2", "w");  // a concurrent writer into the range
      tx.set("out", std::to_string(got.size()));
    });
    EXPECT_EQ(attempts, snapshot ? 1 : 2) << snapshot;
    fdb::run(db, [&](fdb::Transaction& tx) { tx.clear("c2"); });
  }
}

// ---- listings, counts and flags

class Listing : public StoreCell {};

TEST_F(Listing, EmptyAccount) {
  EXPECT_TRUE(store.list_mailboxes("t", "a").empty());
  EXPECT_TRUE(store.mailbox_names("t", "a", 10).empty());
}

TEST_F(Listing, MailboxesInByteOrderOnce) {
  for (const char* box : {"INBOX", "Archive", "archive"})
    for (int i = 0; i < 3; ++i) store.append_message("t", "a", box, std::string(box) + std::to_string(i), {});
  store.append_message("t", "other", "Zed", "x", {});
  EXPECT_EQ(store.list_mailboxes("t", "a"), (std::vector<std::string>{"Archive", "INBOX", "archive"}));
  EXPECT_EQ(store.mailbox_names("t", "a", 10), (std::vector<std::string>{"Archive", "INBOX", "archive"}));
  EXPECT_EQ(store.mailbox_names("t", "a", 1), (std::vector<std::string>{"Archive"}));
  EXPECT_TRUE(store.mailbox_names("t", "a", 0).empty());
}

TEST_F(Listing, MailboxesSpanningManyRepliesAreListedOnce) {
  fdb::run(db, [&](fdb::Transaction& tx) {
    for (const char* box : {"A", "B", "C"})
      for (int i = 1; i <= (std::string(box) == "B" ? 1 : 25); ++i)
        tx.set(Keyspace::message("t", "a", box, i), std::string(9000, 'v'));
  });
  const std::string p = Keyspace::account_mbox_prefix("t", "a");
  ASSERT_FALSE(one_reply_holds(p, Keyspace::prefix_end(p)));
  EXPECT_EQ(store.list_mailboxes("t", "a"), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(store.list_uids("t", "a", "C").size(), 25u);
}

TEST_F(Listing, UidsInNumericOrder) {
  for (uint64_t uid : {10, 2, 1}) put_raw(Keyspace::message("t", "a", "INBOX", uid), std::string(48, 'm'));
  put_raw(Keyspace::message_uid_prefix("t", "a", "INBOX") + "\x01", "short key");
  EXPECT_EQ(store.list_uids("t", "a", "INBOX"), (std::vector<uint64_t>{1, 2, 10}));
  EXPECT_EQ(store.recount("t", "a", "INBOX"), 3u);  // the short key is no message
  // A longer key still names a message: its uid is its last 8 bytes.
  put_raw(Keyspace::message_uid_prefix("t", "a", "INBOX") + "xx" + Keyspace::message("t", "a", "INBOX", 7).substr(
                                                                      Keyspace::message_uid_prefix("t", "a", "INBOX").size()),
          "long key");
  EXPECT_EQ(store.list_uids("t", "a", "INBOX"), (std::vector<uint64_t>{1, 2, 10, 7}));
  EXPECT_EQ(store.recount("t", "a", "INBOX"), 4u);
}

struct CountCase {
  const char* name;
  bool use_keys;
  std::optional<std::string> counter;
  uint64_t want;
  bool fallback;
  bool event;
};

class MessageCount : public StoreCell, public ::testing::WithParamInterface<CountCase> {};

TEST_P(MessageCount, ReadsTheCounterOrFallsBack) {
  const CountCase c = GetParam();
  for (int i = 0; i < 3; ++i) put_raw(Keyspace::message("t", "a", "INBOX", i + 1), std::string(48, 'm'));
  if (c.counter) put_raw(Keyspace::message_count("t", "a", "INBOX"), *c.counter);
  store.use_count_keys = c.use_keys;
  log::Capture cap;
  uint64_t before = metrics::MBOX_COUNT_FALLBACKS.load();
  EXPECT_EQ(store.message_count("t", "a", "INBOX"), c.want);
  EXPECT_EQ(metrics::MBOX_COUNT_FALLBACKS.load() - before, c.fallback ? 1u : 0u);
  auto events = cap.with_message("negative mailbox count: drift, falling back to the uid scan");
  ASSERT_EQ(events.size(), c.event ? 1u : 0u);
  if (c.event) {
    EXPECT_EQ(events[0].target, "tolvin_store::store");
    EXPECT_EQ(*events[0].value_of("count"), "-2");
    EXPECT_EQ(*events[0].value_of("mailbox"), "INBOX");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageCount,
    ::testing::Values(CountCase{"Counter", true, hx("0500000000000000"), 5, false, false},
                      CountCase{"Absent", true, std::nullopt, 3, true, false},
                      CountCase{"Negative", true, hx("feffffffffffffff"), 3, true, true},
                      CountCase{"Short", true, hx("05"), 0, false, false},
                      CountCase{"SwitchOff", false, hx("0500000000000000"), 3, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Listing, RecountWritesTheTrueCount) {
  for (int i = 0; i < 3; ++i) store.append_message("t", "a", "INBOX", "m" + std::to_string(i), {});
  put_raw(Keyspace::message_count("t", "a", "INBOX"), hx("0700000000000000"));
  EXPECT_EQ(store.recount("t", "a", "INBOX"), 3u);
  EXPECT_EQ(get_raw(Keyspace::message_count("t", "a", "INBOX")), hx("0300000000000000"));
  EXPECT_EQ(store.recount("t", "a", "Empty"), 0u);
  EXPECT_EQ(get_raw(Keyspace::message_count("t", "a", "Empty")), hx("0000000000000000"));
}

struct FlagsCase {
  std::optional<std::string> stored;
  std::optional<std::vector<std::string>> want;
};

class Flags : public StoreCell, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(Flags, SplitAtWhiteSpace) {
  const FlagsCase c = GetParam();
  if (c.stored) put_raw(Keyspace::message_flags("t", "a", "INBOX", 1), *c.stored);
  EXPECT_EQ(store.get_flags("t", "a", "INBOX", 1), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Values, Flags,
    ::testing::Values(FlagsCase{"\\Seen  \\Flagged", std::vector<std::string>{"\\Seen", "\\Flagged"}},
                      FlagsCase{"a\tb\nc", std::vector<std::string>{"a", "b", "c"}},
                      FlagsCase{"x\u2003y", std::vector<std::string>{"x", "y"}},
                      FlagsCase{"", std::vector<std::string>{}},
                      FlagsCase{"\xFF", std::vector<std::string>{"\uFFFD"}},
                      FlagsCase{std::nullopt, std::nullopt}));

// A mailbox whose keys take many replies, read while a fault makes every
// read fail with transaction_too_old half the time: a reader that needs all
// replies inside one transaction practically never finishes.
class TooOld : public ::testing::Test {
 protected:
  static constexpr int kRows = 300;
  testing::TempDir dir;
  void SetUp() override {
    fdb::Database clean = fdb::Database::open_embedded(dir.path() + "/cell");
    for (int batch = 0; batch < kRows; batch += 50)
      fdb::run(clean, [&](fdb::Transaction& tx) {
        for (int i = batch; i < batch + 50; ++i) {
          tx.set(Keyspace::message("t", "a", "INBOX", i + 1), std::string(8000, 'm'));
          tx.set(Keyspace::message("t", "a", "Box" + std::to_string(i), 1), std::string(8000, 'm'));
        }
      });
  }
};

TEST_F(TooOld, ListingsFinishOnAMailboxTooLargeForOneTransaction) {
  fdb::Database db = testing::open_with_faults(dir.path() + "/cell", "too_old:0.5");
  Store store(db);
  EXPECT_EQ(store.list_uids("t", "a", "INBOX").size(), static_cast<size_t>(kRows));
  EXPECT_EQ(store.list_mailboxes("t", "a").size(), static_cast<size_t>(kRows + 1));
  EXPECT_EQ(store.message_count("t", "a", "INBOX"), static_cast<uint64_t>(kRows));
  std::string text;
  EXPECT_EQ(thrown_kind([&] { store.recount("t", "a", "INBOX"); }, &text), StoreError::Kind::Fdb);
  EXPECT_EQ(text, "fdb: mailbox \"INBOX\" holds too many messages to recount within one transaction");
}

}  // namespace
}  // namespace tolvin::store
