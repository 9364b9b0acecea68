// Purging single messages: the rows and counters of the purge transaction,
// recovery records, thread and search rows, and the body in a real S3 server.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/cell_util.hpp"
#include "forwarding_tx.hpp"
#include "store/store_cell.hpp"
#include "store/blob_backings.hpp"
#include "test_util.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/store/codec.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/release.hpp"
#include "tolvin/store/store.hpp"
#include "tolvin/store/undelete.hpp"
#include "runs.hpp"

// Listings, scans and retried commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Purge.*");
// Off the cluster: it injects the engine's faults, opens a cell of its own or starts helper processes on one.
TOLVIN_NOT_ON_CLUSTER("Purge.UnknownResultThatCommitted Purge.UnknownResultsAtRandom Purge.WorkedExample");

namespace tolvin::store::testing {
namespace {

// These constants are the tenant, account, mailbox and thread id shared by seed and the rows
// written by hand, so a row set in one place is found under the same key in another. FencedTenant
// compares against T, and BrokenForwardTx builds its key prefix from T and A, so changing one also
// changes what is fenced or broken.
const std::string T = "acme";
const std::string A = "ann@acme.test";
const std::string M = "INBOX";
const std::string kTid = "TINBOX:7";
// This must agree with the last eight bytes of kMeta48: the purge takes the thread order from the
// meta row, and seed puts the member row that should disappear under this value.
constexpr int64_t kDate = 1'700'000'000;  // 00 00 00 00 65 53 F1 00

using Rows = std::vector<std::pair<std::string, std::string>>;

// The highest byte comes first, as i counts down from 7: the value 7 gives seven zero bytes and
// then 07. The counters use fdb::le64, the opposite order, so the two helpers can't be swapped.
std::string be64(uint64_t v) {
  std::string out;
  for (int i = 7; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// The 32 bytes 00 01 .. 1F, the body id of the hand-made messages.
const std::string kSha = hx(kH32Hex);
// sha | size 1,000 | internal date 1,700,000,000.
const std::string kMeta48 = kSha + hx("00000000000003e8") + hx("000000006553f100");
// 32 bytes of sha and 8 of size make 40, the shortest meta row the purge accepts. Tests cut it to
// 39 bytes or append a 4-byte piece of a date to probe both sides of that limit.
const std::string kMeta40 = kSha + hx("00000000000003e8");

// It fences one tenant rather than all of them, so the same store can also show that a purge for
// another tenant still goes through.
class FencedTenant final : public WriteFence {
 public:
  bool is_fenced(std::string_view tenant) override { return tenant == T; }
};

// The tests call Store::purge and then read the rows straight from the database, so what they
// compare is the stored state and not the store's own view of it. The object store is checked
// separately through backing.
class Purge : public RawCell {
 protected:
  // It has to be declared before store, whose initializer calls backing.store(); members are built
  // in declaration order.
  blobtest::S3Backing backing;
  Store store{db, backing.store()};

  Rows rows(const std::string& begin, const std::string& end) {
    // The range is read without a limit in one transaction, so two calls can be compared as
    // complete lists, keys and values together.
    return fdb::read(db, [&](fdb::Transaction& tx) { return range_kv(tx, begin, end, kNoLimit, false); });
  }
  // FoundationDB's system keys begin at FF, so this range covers the ordinary keys. Comparing two
  // such snapshots shows a stray write under any prefix, including ones a test did not think of.
  Rows everything() { return rows(std::string(), "\xFF"); }
  Rows under(const std::string& prefix) { return rows(prefix, Keyspace::prefix_end(prefix)); }

  // The worked example's account: quota 5,000, change counter 17, count 3,
  // and message uid with the given meta, flags, modseq, thread rows and a
  // body referenced twice (so the purge only lowers the count).
  void seed(uint64_t uid, const std::string& meta, std::optional<std::string> flags, bool thread_rows) {
    // These are plain sets, not adds, so calling seed again puts the counters back to 5,000, 17
    // and 3, and a retried transaction changes nothing. No object is stored for this body; the
    // count of two means a single purge has no reason to look for one.
    fdb::run(db, [&](fdb::Transaction& tx) {
      tx.set(Keyspace::quota(T, A), fdb::le64(5000));
      tx.set(Keyspace::state(T, A, "Email"), fdb::le64(17));
      tx.set(Keyspace::message_count(T, A, M), fdb::le64(3));
      tx.set(Keyspace::message(T, A, M, uid), meta);
      if (flags) tx.set(Keyspace::message_flags(T, A, M, uid), *flags);
      tx.set(Keyspace::message_modseq(T, A, M, uid), fdb::le64(16));
      tx.set(Keyspace::blob(h32()), fdb::le64(2));
      // Two of these rows belong to the purged message: its thread row and its member row at
      // kDate. The rest are there to catch a purge that clears too much: the same uid at order 0,
      // the next uid at kDate, and the message id index.
      if (thread_rows) {
        tx.set(Keyspace::message_thread(T, A, M, uid), kTid);
        tx.set(Keyspace::thread_member(T, A, kTid, kDate, uid, M), "m1");
        tx.set(Keyspace::thread_member(T, A, kTid, 0, uid, M), "m0");
        tx.set(Keyspace::thread_member(T, A, kTid, kDate, uid + 1, M), "other");
        tx.set(Keyspace::thread_msgid(T, A, h16()), kTid);
      }
    });
  }
  bool has(const std::string& key) { return get_raw(key).has_value(); }
};

// Each combination of the two switches runs against the same seeded account. The counters, logs
// and message rows must come out the same in all four, while thread and search rows disappear only
// when their switch is on.
TEST_F(Purge, WorkedExample) {
  struct Case {
    const char* name;
    bool threads;
    bool search;
  };
  const Case cases[] = {
      {"threads and search off", false, false},
      {"threads on", true, false},
      {"search on", false, true},
      {"threads and search on", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cell_dir;
    // A new cell per case keeps rows and counters of the previous one out. The fixture's db is
    // replaced, not shadowed, because seed, rows and the other helpers read through it; the
    // fixture's own store still holds the earlier handle, so the test uses s.
    db = fdb::Database::open_embedded(cell_dir.path() + "/cell");
    Store s(db, backing.store());
    s.link_threads = c.threads;
    s.fts_enabled = c.search;
    const uint64_t uid = 7;
    seed(uid, kMeta48, "\\Seen", true);
    // The index rows are written in the cases with search off as well, because the checks below
    // expect them to survive there. The word \"hello\" is shared with the next uid, which shows
    // that removal goes by message and not by word.
    s.fts_index(T, A, M, uid, {"hello", "world"});
    s.fts_index(T, A, M, uid + 1, {"hello"});

    EXPECT_TRUE(s.purge(T, A, M, uid));

    EXPECT_EQ(counter(Keyspace::quota(T, A)), 4000);
    EXPECT_EQ(counter(Keyspace::message_count(T, A, M)), 2);
    EXPECT_EQ(counter(Keyspace::state(T, A, "Email")), 18);
    // The log key carries the counter value after the purge, 17 + 1 = 18, and the value is the
    // purged uid, highest byte first.
    EXPECT_BYTES(get_raw(Keyspace::expunge_log(T, A, M, 18)).value_or("<absent>"), hx("0000000000000007"));
    // The entry is a kind byte of 03, the mailbox name, a zero byte that ends the name, and the
    // uid in eight bytes: 1 + 5 + 1 + 8 = 15 bytes.
    EXPECT_BYTES(get_raw(Keyspace::email_change(T, A, 18, 0)).value_or("<absent>"),
                 hx("03") + "INBOX" + hx("00 0000000000000007"));
    EXPECT_FALSE(has(Keyspace::message(T, A, M, uid)));
    EXPECT_FALSE(has(Keyspace::message_flags(T, A, M, uid)));
    EXPECT_FALSE(has(Keyspace::message_modseq(T, A, M, uid)));
    EXPECT_EQ(counter(Keyspace::blob(h32())), 1);
    // No undelete_window is set on s, so the purge is expected to leave no recovery record.
    EXPECT_TRUE(under(Keyspace::undelete_prefix(T, A)).empty());

    // Thread rows: the message's own member row and its thread row go; the
    // other members and the id index stay.
    EXPECT_EQ(has(Keyspace::message_thread(T, A, M, uid)), !c.threads);
    // The member key contains the order, which comes from the date in kMeta48. That is why the row
    // at kDate goes while the row of the same uid at order 0 stays.
    EXPECT_EQ(has(Keyspace::thread_member(T, A, kTid, kDate, uid, M)), !c.threads);
    EXPECT_TRUE(has(Keyspace::thread_member(T, A, kTid, 0, uid, M)));
    EXPECT_TRUE(has(Keyspace::thread_member(T, A, kTid, kDate, uid + 1, M)));
    EXPECT_TRUE(has(Keyspace::thread_msgid(T, A, h16())));

    // Search rows of the message go after the commit; the neighbour keeps its own.
    EXPECT_EQ(has(Keyspace::fts_forward(T, A, M, uid)), !c.search);
    EXPECT_EQ(has(Keyspace::fts_posting(T, A, "hello", M, uid)), !c.search);
    EXPECT_EQ(has(Keyspace::fts_posting(T, A, "world", M, uid)), !c.search);
    EXPECT_TRUE(has(Keyspace::fts_posting(T, A, "hello", M, uid + 1)));
    EXPECT_TRUE(has(Keyspace::fts_forward(T, A, M, uid + 1)));

    // A second purge finds nothing and changes nothing.
    Rows before = everything();
    EXPECT_FALSE(s.purge(T, A, M, uid));
    EXPECT_EQ(everything(), before);
  }
}

// Thread, search and recovery handling are all switched on, so any of that work done before the
// meta row is found usable would show in the comparison of the full key range.
TEST_F(Purge, NoUsableMetaRowChangesNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> meta;
  };
  // 39 bytes is one short of sha plus size, so the size can't be read in full. Such a row is
  // treated like an absent one: purge returns false and does not throw.
  const Case cases[] = {
      {"no meta row", std::nullopt},
      {"an empty meta row", std::string()},
      {"a meta row of 39 bytes", kMeta40.substr(0, 39)},
  };
  store.link_threads = true;
  store.fts_enabled = true;
  store.undelete_window = 7;
  uint64_t uid = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++uid;
    // seed needs some meta value, so a filler is stored first and then replaced or cleared below.
    // Flags, modseq, thread and count rows remain, which gives a careless purge something to
    // remove.
    seed(uid, "placeholder", "\\Seen", true);
    fdb::run(db, [&](fdb::Transaction& tx) {
      if (c.meta) tx.set(Keyspace::message(T, A, M, uid), *c.meta);
      else tx.clear(Keyspace::message(T, A, M, uid));
    });
    store.fts_index(T, A, M, uid, {"kept"});
    Rows before = everything();
    EXPECT_FALSE(store.purge(T, A, M, uid));
    EXPECT_EQ(everything(), before);
  }
}

// Member rows are planted at both possible orders for the same uid, so the one that disappears
// tells which order the purge used. The date counts only when all eight bytes after the size are
// there; 44 bytes give order 0, not a number made from the fragment.
TEST_F(Purge, ThreadOrderFromTheMetaRow) {
  struct Case {
    const char* name;
    std::string meta;
    int64_t cleared_order;
    int64_t kept_order;
  };
  const Case cases[] = {
      {"48 bytes: the internal date", kMeta48, kDate, 0},
      {"exactly 40 bytes: order 0", kMeta40, 0, kDate},
      {"40 bytes and a 4-byte fragment: order 0", kMeta40 + hx("65535100"), 0, kDate},
  };
  store.link_threads = true;
  uint64_t uid = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The uids are 50, 60 and 70, so (uid - 40) / 10 is the number of purges so far. No quota row
    // is seeded, and the quota therefore runs to -1,000, -2,000 and -3,000.
    uid += 10;
    fdb::run(db, [&](fdb::Transaction& tx) {
      tx.set(Keyspace::message(T, A, M, uid), c.meta);
      // The count goes back to two for each case; otherwise the second purge would drop the last
      // reference and free the body.
      tx.set(Keyspace::blob(h32()), fdb::le64(2));
      tx.set(Keyspace::message_thread(T, A, M, uid), kTid);
      tx.set(Keyspace::thread_member(T, A, kTid, c.cleared_order, uid, M), "a");
      tx.set(Keyspace::thread_member(T, A, kTid, c.kept_order, uid, M), "b");
    });
    EXPECT_TRUE(store.purge(T, A, M, uid));
    EXPECT_FALSE(has(Keyspace::thread_member(T, A, kTid, c.cleared_order, uid, M)));
    EXPECT_TRUE(has(Keyspace::thread_member(T, A, kTid, c.kept_order, uid, M)));
    EXPECT_FALSE(has(Keyspace::message_thread(T, A, M, uid)));
    // The size is read from bytes 32 to 39 whatever the length.
    EXPECT_EQ(counter(Keyspace::quota(T, A)), -1000 * static_cast<int64_t>((uid - 40) / 10));
  }
}

// The byte FF never occurs in UTF-8, so the stored thread id can't be taken as text. The purge
// must still succeed and clear that row, but it must not build a member key from the bad id: the
// member row under the same raw bytes stays.
TEST_F(Purge, ThreadRowThatIsNotUtf8OnlyClearsItself) {
  store.link_threads = true;
  fdb::run(db, [&](fdb::Transaction& tx) {
    tx.set(Keyspace::message(T, A, M, 3), kMeta48);
    tx.set(Keyspace::blob(h32()), fdb::le64(2));
    tx.set(Keyspace::message_thread(T, A, M, 3), "T\xFF");
    tx.set(Keyspace::thread_member(T, A, "T\xFF", kDate, 3, M), "a");
  });
  EXPECT_TRUE(store.purge(T, A, M, 3));
  EXPECT_FALSE(has(Keyspace::message_thread(T, A, M, 3)));
  EXPECT_TRUE(has(Keyspace::thread_member(T, A, "T\xFF", kDate, 3, M)));
}

// With an undelete window the message's reference passes to the recovery record. The body's count
// therefore stays as it was, the object stays readable and no GC marker is written.
TEST_F(Purge, RecoveryRecordKeepsTheBody) {
  struct Case {
    const char* name;
    std::string meta;
    std::optional<std::string> flags;
  };
  const Case cases[] = {
      {"with flags", kMeta48, "\\Seen \\Flagged"},
      {"without a flags row", kMeta48, std::nullopt},
      {"a 40-byte meta row kept as read", kMeta40, "\\Answered"},
  };
  const std::string body = "Subject: keep me\r\n\r\nrecoverable body";
  const BlobId id = BlobId::for_bytes(body);
  store.undelete_window = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same body is appended in each case while the records of earlier cases still hold their
    // references, so the count read below goes 1, 2, 3. That is why it is compared with refs and
    // not with a fixed number.
    const uint64_t uid_appended = appended(store.append_message(T, A, M, body, {})).uid;
    // The hand-made meta row names the appended body.
    std::string meta = id.raw() + c.meta.substr(32);
    fdb::run(db, [&](fdb::Transaction& tx) {
      tx.set(Keyspace::message(T, A, M, uid_appended), meta);
      if (c.flags) tx.set(Keyspace::message_flags(T, A, M, uid_appended), *c.flags);
      else tx.clear(Keyspace::message_flags(T, A, M, uid_appended));
    });
    const int64_t refs = counter(Keyspace::blob(id.bytes()));
    const std::string prefix = Keyspace::undelete_prefix(T, A);
    const size_t records_before = under(prefix).size();
    // The purge reads the clock itself, so the test reads it on both sides and requires the
    // record's time to lie between the two.
    const uint64_t before = now_secs();
    EXPECT_TRUE(store.purge(T, A, M, uid_appended));
    const uint64_t after = now_secs();

    EXPECT_EQ(counter(Keyspace::blob(id.bytes())), refs);
    EXPECT_TRUE(backing.read_behind(id.object_key()).has_value());
    EXPECT_TRUE(under(Keyspace::blob_gc_prefix()).empty());
    Rows records = under(prefix);
    ASSERT_EQ(records.size(), records_before + 1);
    std::optional<undelete::Deleted> found;
    for (const auto& [key, value] : records) {
      // What follows the account's prefix in the key splits into the deletion time and the uid,
      // which the value does not have to repeat; decode gets both passed in.
      auto suffix = undelete::split_suffix(std::string_view(key).substr(prefix.size()));
      ASSERT_TRUE(suffix.has_value());
      // Records of earlier cases are still in the range, and the uid picks out the one this purge
      // wrote.
      if (suffix->second != uid_appended) continue;
      EXPECT_GE(suffix->first, before);
      EXPECT_LE(suffix->first, after);
      // A missing flags row is recorded as an empty string, and the meta row goes in byte for
      // byte, so a 40-byte row is not padded to 48.
      EXPECT_BYTES(value, undelete::encode(M, meta, c.flags.value_or("")));
      found = undelete::decode(suffix->first, suffix->second, value);
    }
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->mailbox, M);
    EXPECT_BYTES(found->meta, meta);
    EXPECT_EQ(found->flags, c.flags.value_or(""));
    EXPECT_FALSE(has(Keyspace::message(T, A, M, uid_appended)));
  }
}

TEST_F(Purge, BodyReleasedInTheObjectStore) {
  struct Case {
    const char* name;
    uint64_t inline_max;
    uint64_t grace;
    int appends;  // messages sharing the body
  };
  const Case cases[] = {
      {"one reference, grace 0: object deleted after the commit", 0, 0, 1},
      {"two references: the first purge keeps the object", 0, 0, 2},
      {"inline body: its row goes in the transaction", 1000, 0, 1},
      {"grace above 0: the object waits for the sweep", 0, 3600, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s(db, backing.store());
    // The bodies are 319 bytes long, so a limit of 0 sends them to the object store and a limit of
    // 1,000 keeps them in a database row.
    s.with_inline_max(c.inline_max);
    s.blob_gc_grace_secs = c.grace;
    // The number gives each case its own content and thus its own blob id; with a shared body,
    // counts and objects would carry over from case to case.
    const std::string body = "Subject: case " + std::to_string(++n) + "\r\n\r\n" + std::string(300, 'b');
    const BlobId id = BlobId::for_bytes(body);
    std::vector<uint64_t> uids;
    for (int i = 0; i < c.appends; ++i) uids.push_back(appended(s.append_message(T, A, M, body, {})).uid);
    const bool in_object_store = c.inline_max == 0;
    EXPECT_EQ(backing.read_behind(id.object_key()).has_value(), in_object_store);
    EXPECT_EQ(has(Keyspace::blob_data(id.bytes())), !in_object_store);

    for (size_t i = 0; i < uids.size(); ++i) {
      const bool last = i + 1 == uids.size();
      const uint64_t before = now_secs();
      EXPECT_TRUE(s.purge(T, A, M, uids[i]));
      const uint64_t after = now_secs();
      EXPECT_EQ(counter(Keyspace::blob(id.bytes())), static_cast<int64_t>(uids.size() - i - 1));
      // counter gives 0 for a missing row as well, so this line is needed to prove that the last
      // purge removes the count row and does not leave a stored zero.
      EXPECT_EQ(has(Keyspace::blob(id.bytes())), !last);
      EXPECT_FALSE(has(Keyspace::blob_data(id.bytes())));
      // With two references and no grace the object survives the first purge and goes with the
      // second. With a grace of 3,600 it outlives even the last one, and a marker is expected
      // instead.
      const bool object_left = in_object_store && (!last || c.grace > 0);
      EXPECT_EQ(backing.read_behind(id.object_key()).has_value(), object_left);
      Rows markers = under(Keyspace::blob_gc_prefix());
      if (last && in_object_store && c.grace > 0) {
        ASSERT_EQ(markers.size(), 1u);
        auto parsed = Keyspace::parse_blob_gc(markers[0].first);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_GE(parsed->due, before + c.grace);
        EXPECT_LE(parsed->due, after + c.grace);
        // The marker is removed by hand, so a case placed after this one would again start from an
        // empty marker range.
        fdb::run(db, [&](fdb::Transaction& tx) { tx.clear(markers[0].first); });
      } else {
        EXPECT_TRUE(markers.empty());
      }
    }
  }
}

TEST_F(Purge, FencedTenantChangesNothing) {
  seed(7, kMeta48, "\\Seen", true);
  store.fts_index(T, A, M, 7, {"hello"});
  // The fence goes in after the rows are written, so the purge is what gets refused and not the
  // set-up.
  ASSERT_TRUE(store.install_fence(std::make_shared<FencedTenant>()));
  Rows before = everything();
  StoreError e = blobtest::thrown([&] { store.purge(T, A, M, 7); });
  EXPECT_EQ(e.kind(), StoreError::Kind::Policy);
  // In SMTP a code starting with 4 is a transient failure, which agrees with permanent() being
  // false: the caller may try again later.
  EXPECT_EQ(e.text(), "451 4.3.2 mailbox temporarily unavailable, try later");
  EXPECT_FALSE(e.permanent());
  EXPECT_EQ(everything(), before);
  // Another tenant is not fenced.
  fdb::run(db, [&](fdb::Transaction& tx) {
    tx.set(Keyspace::message("other", A, M, 1), kMeta40);
    tx.set(Keyspace::blob(h32()), fdb::le64(3));
  });
  EXPECT_TRUE(store.purge("other", A, M, 1));
}

// Forwards to a real transaction; reads of the account's forward rows fail
// with an error the retry loop does not take.
class BrokenForwardTx final : public test_support::ForwardingTransaction {
 public:
  using ForwardingTransaction::ForwardingTransaction;
  // The error comes back as a failed future, so it surfaces where the caller waits for the value
  // and not in the call itself.
  fdb::Future<std::optional<std::string>> get(std::string_view key, bool snapshot) override {
    if (key.starts_with(forward_prefix()))
      return fdb::Future<std::optional<std::string>>::failed(std::make_exception_ptr(fdb::Error(fdb::code::io_error)));
    return inner_.get(key, snapshot);
  }

 private:
  // The explicit length 5 is needed because the literal starts with a zero byte. Without it the
  // string would be empty, the prefix would shrink to the account's own, and every read under the
  // account would fail, not just those of the forward rows.
  static std::string forward_prefix() { return Keyspace::account(T, A) + std::string("\0ftf\0", 5); }
};

// Each transaction it creates is wrapped, so the read fails again however many transactions the
// store opens for the search removal.
class BrokenForwardDb final : public fdb::DatabaseImpl {
 public:
  explicit BrokenForwardDb(fdb::Database inner) : inner_(std::move(inner)) {}
  std::unique_ptr<fdb::TransactionImpl> create_transaction() override {
    return std::make_unique<BrokenForwardTx>(inner_.create_transaction());
  }
  std::string describe() const override { return inner_.describe(); }

 private:
  mutable fdb::Database inner_;
};

// Search rows are removed after the purge has committed, so a failure there can't undo it. The
// purge returns true and the failure shows up only as one warning with the account, the uid and
// the error.
TEST_F(Purge, FailedSearchRemovalIsAWarning) {
  seed(7, kMeta48, std::nullopt, false);
  store.fts_index(T, A, M, 7, {"hello"});
  // This store works on the same data as the fixture through the failing wrapper, while seed,
  // fts_index and the checks use the plain handle and are not disturbed.
  Store broken(fdb::Database(std::make_shared<BrokenForwardDb>(db), fdb::Backend::Embedded), backing.store());
  broken.fts_enabled = true;
  log::Capture capture;
  EXPECT_TRUE(broken.purge(T, A, M, 7));
  EXPECT_FALSE(has(Keyspace::message(T, A, M, 7)));
  EXPECT_EQ(counter(Keyspace::state(T, A, "Email")), 18);
  auto events = capture.with_message("fts unindex on purge failed; stale postings left");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, "tolvin_store::store");
  ASSERT_NE(events[0].value_of("account"), nullptr);
  EXPECT_EQ(*events[0].value_of("account"), A);
  ASSERT_NE(events[0].value_of("uid"), nullptr);
  EXPECT_EQ(*events[0].value_of("uid"), "7");
  ASSERT_NE(events[0].value_of("error"), nullptr);
  EXPECT_EQ(*events[0].value_of("error"), "fdb: " + std::string(fdb::error_message(fdb::code::io_error)));
  // The postings are left for a later removal.
  EXPECT_TRUE(has(Keyspace::fts_posting(T, A, "hello", M, 7)));
}

// The first commit that writes lands and is then reported as unknown (1021);
// every other commit is left alone.
struct LandsUnknownOnce {
  // The flag lives outside the transaction and is shared by pointer. Kept inside, it would start
  // as false in each new transaction, and every writing commit would report an unknown result.
  bool done = false;
};
class LandsUnknownTx final : public test_support::ForwardingTransaction {
 public:
  LandsUnknownTx(fdb::Transaction inner, std::shared_ptr<LandsUnknownOnce> s)
      : ForwardingTransaction(std::move(inner)), s_(std::move(s)) {}
  // This class notes writes in set and clear. That is enough to recognise a purge, which clears
  // the message row, and it lets commits without such writes pass, so the single fault is not
  // spent on them.
  void set(std::string_view key, std::string_view value) override {
    wrote_ = true;
    inner_.set(key, value);
  }
  void clear(std::string_view key) override {
    wrote_ = true;
    inner_.clear(key);
  }
  void commit() override {
    // The real commit must come first: the rows are stored by the time the error is thrown. If it
    // fails itself, its own error passes through and the fault is still available for a later
    // commit.
    inner_.commit();
    if (wrote_ && !s_->done) {
      s_->done = true;
      throw fdb::Error(fdb::code::commit_unknown_result);
    }
  }
  void reset() override {
    wrote_ = false;
    inner_.reset();
  }
  // The retry reuses this object, so the note of earlier writes has to go. Otherwise an attempt
  // that finds the message gone and writes nothing would still count as a writing one.
  void on_error(const fdb::Error& e) override {
    wrote_ = false;
    inner_.on_error(e);
  }

 private:
  std::shared_ptr<LandsUnknownOnce> s_;
  bool wrote_ = false;
};

// The purge's commit lands and is then reported as unknown: the retried
// attempt finds the message gone. The purge still counts as done, the
// counters moved once, and without a grace the freed object goes at once,
// leaving no marker.
TEST_F(Purge, UnknownResultThatCommitted) {
  // Only s sees the fault. The message is appended through the plain store, since an append
  // through s would use up the one unknown result before the purge.
  Store s(test_support::wrapping<LandsUnknownTx>(db, std::make_shared<LandsUnknownOnce>()), backing.store());
  const std::string body = "Subject: once\r\n\r\n" + std::string(500, 'o');
  const BlobId id = BlobId::for_bytes(body);
  const uint64_t uid_appended = appended(store.append_message(T, A, M, body, {})).uid;
  const int64_t state = counter(Keyspace::state(T, A, "Email"));
  const uint64_t before = now_secs();
  EXPECT_TRUE(s.purge(T, A, M, uid_appended));

  EXPECT_FALSE(has(Keyspace::message(T, A, M, uid_appended)));
  EXPECT_EQ(counter(Keyspace::state(T, A, "Email")), state + 1);
  // The append added the body's size and the purge took it off again. Had the retry subtracted a
  // second time, the quota and the message count would be below zero.
  EXPECT_EQ(counter(Keyspace::quota(T, A)), 0);
  EXPECT_EQ(counter(Keyspace::message_count(T, A, M)), 0);
  EXPECT_BYTES(get_raw(Keyspace::expunge_log(T, A, M, state + 1)).value_or("<absent>"), be64(uid_appended));
  EXPECT_FALSE(has(Keyspace::blob(id.bytes())));
  EXPECT_TRUE(under(Keyspace::blob_gc_prefix()).empty());
  EXPECT_FALSE(backing.read_behind(id.object_key()).has_value());
  // And a purge of it again is a plain no.
  Store clean(db, backing.store());
  EXPECT_FALSE(clean.purge(T, A, M, uid_appended));

  // With a grace the landed attempt's marker is what the sweep finds.
  const std::string graced = "Subject: graced\r\n\r\n" + std::string(500, 'g');
  const BlobId graced_id = BlobId::for_bytes(graced);
  const uint64_t uid_graced = appended(store.append_message(T, A, M, graced, {})).uid;
  // It needs a LandsUnknownOnce of its own, because the flag given to s is already set and would
  // let this purge commit undisturbed.
  Store g(test_support::wrapping<LandsUnknownTx>(db, std::make_shared<LandsUnknownOnce>()), backing.store());
  g.blob_gc_grace_secs = 60;
  EXPECT_TRUE(g.purge(T, A, M, uid_graced));
  const uint64_t after = now_secs();
  Rows markers = under(Keyspace::blob_gc_prefix());
  ASSERT_EQ(markers.size(), 1u);
  auto parsed = Keyspace::parse_blob_gc(markers[0].first);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(BlobId(parsed->sha), graced_id);
  EXPECT_GE(parsed->due, before + 60);
  EXPECT_LE(parsed->due, after + 60);
  EXPECT_TRUE(backing.read_behind(graced_id.object_key()).has_value());
  // The marker is due at most 60 seconds after the clock reading in after, so passing after + 60
  // makes it due without waiting.
  store.sweep_blob_gc(after + 60, 100);
  EXPECT_FALSE(backing.read_behind(graced_id.object_key()).has_value());
  EXPECT_TRUE(under(Keyspace::blob_gc_prefix()).empty());
}

// Unknown results at random, search removal on: whichever attempt commits,
// every purge reports the message gone, counters move once per message, no
// search row survives, and no object or marker is left.
TEST_F(Purge, UnknownResultsAtRandom) {
  // This is a second handle on the fixture's cell with faults added. Appends, indexing and checks
  // go through the plain one, so the injected errors hit the purges alone.
  fdb::Database faulty = open_with_faults(dir.path() + "/cell", "commit_unknown_result:0.5");
  Store s(faulty, backing.store());
  s.fts_enabled = true;
  constexpr int kMessages = 40;
  std::vector<uint64_t> uids;
  for (int i = 0; i < kMessages; ++i) {
    std::string body = "Subject: m" + std::to_string(i) + "\r\n\r\nbody " + std::to_string(i) + std::string(200, 'x');
    uint64_t uid = appended(store.append_message(T, A, M, body, {})).uid;
    store.fts_index(T, A, M, uid, {"common", "w" + std::to_string(i)});
    uids.push_back(uid);
  }
  // The bodies all differ, so there is one object per message; this makes the count of zero at the
  // end meaningful.
  ASSERT_EQ(backing.object_count(), static_cast<size_t>(kMessages));
  for (uint64_t uid : uids) EXPECT_TRUE(s.purge(T, A, M, uid)) << uid;

  // One step for each append and one for each purge give 80. A retried purge that moved the
  // counter again would push it higher.
  EXPECT_EQ(counter(Keyspace::state(T, A, "Email")), 2 * kMessages);
  EXPECT_EQ(counter(Keyspace::quota(T, A)), 0);
  EXPECT_EQ(counter(Keyspace::message_count(T, A, M)), 0);
  // There is one expunge entry per purge, so a double one would show here. The literals here and
  // below contain zero bytes and need their lengths spelled out: a zero byte, four letters and a
  // zero byte are 6.
  EXPECT_EQ(under(Keyspace::mailbox(T, A, M) + std::string("\0gone\0", 6)).size(), static_cast<size_t>(kMessages));
  const std::string acct = Keyspace::account(T, A);
  EXPECT_TRUE(under(acct + std::string("\0fti\0", 5)).empty());
  EXPECT_TRUE(under(acct + std::string("\0ftf\0", 5)).empty());

  // Without a grace every object went with its purge, whichever attempt landed.
  EXPECT_TRUE(under(Keyspace::blob_gc_prefix()).empty());
  EXPECT_EQ(backing.object_count(), 0u);
}

}  // namespace
}  // namespace tolvin::store::testing
