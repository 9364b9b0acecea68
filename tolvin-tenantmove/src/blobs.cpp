#include "tolvin/tenantmove/blobs.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "tolvin/core/stop_point.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/batch.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/holders.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/release.hpp"
#include "tolvin/tenantmove/copy.hpp"
#include "tolvin/tenantmove/error.hpp"
#include "tolvin/tenantmove/keys.hpp"

namespace tolvin::tenantmove {

using store::BlobId;
using store::Keyspace;
using namespace std::literals;

namespace {

BlobId id_of(std::string_view raw) {
  BlobId::Bytes b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(raw[i]);
  return BlobId(b);
}

uint64_t le64_of(std::string_view v) {
  uint64_t n = 0;
  for (std::size_t i = 0; i < 8; ++i) n |= static_cast<uint64_t>(static_cast<unsigned char>(v[i])) << (8 * i);
  return n;
}

std::string le64_bytes(uint64_t n) {
  std::string out(8, '\0');
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

// The tenant's recorded holdings of one body, read inside the transaction
// that changes them: a retry after a commit whose outcome was unknown sees
// what the landed attempt wrote and applies only what is still missing.
uint64_t recorded_in(fdb::Transaction& tx, const std::string& ledger_key) {
  auto v = tx.get(ledger_key).get();
  return v ? ledger_count(*v) : 0;
}

// One body's holdings to record: its counter raised or lowered to hold n of
// this tenant's references, and n written to its ledger row. A new inline
// body's row goes with it.
struct Record {
  const std::string* ledger_key;
  const std::string* sha;
  uint64_t n = 0;
  std::string inline_body;
  bool has_body = false;
  // The due time of the mark written before the body's object was put; 0: none.
  uint64_t put_due = 0;
};

// Records many bodies in one transaction, each as its own transaction would:
// its ledger row, read inside the transaction, tells a retry after a commit
// whose outcome was unknown what the landed attempt wrote, so only what is
// still missing is applied.
void record(fdb::Database& db, const std::vector<Record>& records, fdb::BatchWindow& window) {
  move_call([&] {
    fdb::run_batch(
        db, records.size(), window, {},
        [&](fdb::Transaction& tx, bool, std::size_t lo, std::size_t hi) {
          // The ledger rows are asked for together.
          std::vector<fdb::Future<std::optional<std::string>>> ledger;
          ledger.reserve(hi - lo);
          for (std::size_t i = lo; i < hi; ++i) ledger.push_back(tx.get(*records[i].ledger_key));
          for (std::size_t i = lo; i < hi; ++i) {
            const Record& rec = records[i];
            const BlobId id = id_of(*rec.sha);
            // Held from this commit on: the mark of the object's put goes.
            if (rec.put_due != 0) tx.clear(Keyspace::blob_gc(rec.put_due, id.bytes()));
            const auto v = ledger[i - lo].get();
            const uint64_t r = v ? ledger_count(*v) : 0;
            if (r == rec.n) continue;
            tx.atomic_add(Keyspace::blob(id.bytes()), static_cast<int64_t>(rec.n - r));
            if (rec.has_body) tx.set(Keyspace::blob_data(id.bytes()), rec.inline_body);
            tx.set(*rec.ledger_key, le64_bytes(rec.n));
          }
        },
        [](std::size_t, std::size_t, const fdb::Error& e) { throw e; });
  });
}

// Records that wait to be committed together; each body's bytes are in the
// destination's object store before its record is.
class Recorder {
 public:
  explicit Recorder(fdb::Database& db) : db_(db) {}
  void add(Record rec) {
    const std::size_t size = rec.inline_body.size();
    if (!pending_.empty() && (pending_.size() >= kRecordBatch || bytes_ + size > kSetBatchBytes)) flush();
    bytes_ += size;
    pending_.push_back(std::move(rec));
  }
  void flush() {
    record(db_, pending_, window_);
    pending_.clear();
    bytes_ = 0;
  }

 private:
  fdb::Database& db_;
  // Kept across the pass's transactions: a pass under failures goes on in
  // the pieces the last one ended with.
  fdb::BatchWindow window_{kRecordBatch};
  std::vector<Record> pending_;
  std::size_t bytes_ = 0;
};

// Gives back every reference the ledger records for a body the tenant no
// longer holds, through the store's release (a body left with none is freed
// like any other), and records 0. True when something was given back.
bool give_back(const store::Store& dst, const std::string& ledger_key, const std::string& sha) {
  const BlobId id = id_of(sha);
  const std::string count_key = Keyspace::blob(id.bytes());
  const uint64_t grace = dst.blob_gc_grace_secs;
  const uint64_t due = dst.blob_gc_eligible_at();
  struct Outcome {
    bool gave = false;
    store::BlobRelease release{};
  };
  store::ReleaseAttempts attempts;
  const Outcome out = move_call([&] {
    return fdb::run(dst.db(), [&](fdb::Transaction& tx) -> Outcome {
      const uint64_t r = recorded_in(tx, ledger_key);
      if (r == 0) return {};
      Outcome o{true, {}};
      auto count = tx.get(count_key).get();
      if (count && count->size() < 8)
        throw store::StoreError::corruption("blob reference count of " + id.hex() + " holds " +
                                            std::to_string(count->size()) + " bytes");
      const uint64_t c = count ? le64_of(*count) : 0;
      if (c > r) {
        tx.set(count_key, le64_bytes(c - r));
      } else {
        // The last references go: one release frees the body.
        tx.set(count_key, le64_bytes(1));
        o.release = attempts.note(store::release_blob_in_txn(tx, id, grace, due));
      }
      tx.set(ledger_key, le64_bytes(0));
      return o;
    });
  });
  // Only after the attempt that committed, or one before it that landed.
  attempts.settle(dst, out.release);
  return out.gave;
}

}  // namespace

std::string ledger_value(uint64_t n) { return le64_bytes(n); }

uint64_t ledger_count(std::string_view value) { return value.size() == 8 ? le64_of(value) : 0; }

BlobRefs count_blob_refs(fdb::Database& db, std::string_view tenant) {
  const std::string prefix = Keyspace::tenant_prefix(tenant);
  std::string to = prefix;
  to.back() = '\x01';
  BlobRefs out;
  std::string from = prefix;
  for (;;) {
    Page page = read_page(db, from, to, kRefsPage);
    if (page.rows.empty()) return out;
    for (const auto& kv : page.rows) {
      auto h = store::body_holder(kv.key, kv.value);
      if (!h) continue;
      auto [it, fresh] = out.refs.try_emplace(h->sha.raw());
      BlobRefs::Held& held = it->second;
      if (fresh) {
        if (out.accounts.empty() || out.accounts.back() != h->account) out.accounts.emplace_back(h->account);
        held.account = static_cast<uint32_t>(out.accounts.size() - 1);
      }
      ++held.n;
      held.size = std::max(held.size, h->size);
      if (h->kind == store::BodyHolder::Kind::Message) ++out.messages;
    }
    from = *page.last_key;
    from += '\0';
  }
}

void add_blob_refs(fdb::Database& db, std::string_view sha, uint64_t n) {
  const std::string key = Keyspace::blob(id_of(sha).bytes());
  move_call([&] { fdb::run(db, [&](fdb::Transaction& tx) { tx.atomic_add(key, static_cast<int64_t>(n)); }); });
}

BlobPass sync_blobs(const Endpoints& ep, std::string_view tenant) {
  const BlobRefs counted = count_blob_refs(*ep.src_db, tenant);
  core::stop_point("tenant-move.bodies-counted");
  BlobPass pass;

  // What the ledger records, read 500 rows a transaction.
  std::vector<std::string> keys;
  keys.reserve(counted.refs.size());
  for (const auto& [sha, held] : counted.refs) keys.push_back(blobref_ledger_key(tenant, sha));
  std::map<std::string, uint64_t> recorded;
  for (const auto& kv : read_keys(*ep.dst_db, keys)) recorded[kv.key] = ledger_count(kv.value);

  // Bodies the destination has none of this tenant's references to, a
  // batch at a time: the marks of the batch's puts first, in one
  // transaction, then each body's bytes, and its counter and ledger row
  // after them.
  struct Fresh {
    const std::string* ledger_key;
    const std::string* sha;
    const BlobRefs::Held* held;
  };
  std::vector<Fresh> fresh;
  const uint64_t inline_max = ep.dst->inline_max();
  // A failure ends the pass after what waits is recorded, so a rerun
  // resumes past every body already moved.
  Recorder recorder(*ep.dst_db);
  auto materialise = [&] {
    std::vector<BlobId> objects;
    for (const Fresh& f : fresh)
      if (f.held->size > inline_max) objects.push_back(id_of(*f.sha));
    uint64_t due = objects.empty() ? 0 : move_call([&] { return ep.dst->mark_puts(objects); });
    for (const Fresh& f : fresh) {
      const BlobId id = id_of(*f.sha);
      std::optional<std::string> body = move_call([&] { return ep.src->find_blob(id); });
      if (!body) {
        // Gone at the source since the count. Taken as released when nothing
        // of the source counts it any more; otherwise it is lost there.
        const std::string count_key = Keyspace::blob(id.bytes());
        if (!read_keys(*ep.src_db, {count_key}).empty())
          throw MoveError::store("blob: object missing: " + id.object_key());
        ++pass.released[counted.accounts[f.held->account]];
        continue;
      }
      if (BlobId::for_bytes(*body) != id)
        throw MoveError::refused("blob " + id.hex() + " changed identity in transit; refusing to continue");
      const bool inline_body = body->size() <= inline_max;
      uint64_t put_due = 0;
      if (!inline_body) {
        const store::BlobStore* store = ep.dst->blob();
        if (!store) throw MoveError::store("blob: the destination has no object store");
        // Marked with its batch unless its holders gave another size.
        put_due = f.held->size > inline_max ? due : move_call([&] { return ep.dst->mark_puts({id}); });
        move_call([&] { store->put(*body); });
        core::stop_point("tenant-move.body-put");
        body->clear();
      }
      recorder.add(Record{f.ledger_key, f.sha, f.held->n, std::move(*body), inline_body, put_due});
      ++pass.materialised;
    }
    fresh.clear();
  };
  try {
    std::size_t at = 0;
    for (const auto& [sha, held] : counted.refs) {
      const std::string& key = keys[at++];
      const auto it = recorded.find(key);
      const uint64_t rec = it == recorded.end() ? 0 : it->second;
      if (held.n == rec) continue;
      if (rec != 0) {
        recorder.add(Record{&key, &sha, held.n, {}, false, 0});
        ++pass.adjusted;
        continue;
      }
      fresh.push_back(Fresh{&key, &sha, &held});
      if (fresh.size() == kRecordBatch) materialise();
    }
    materialise();
  } catch (...) {
    // The pass's own error is the one to report; what could not be recorded
    // now is moved again by the next pass.
    try {
      recorder.flush();
    } catch (...) {
    }
    throw;
  }
  recorder.flush();

  // Bodies recorded earlier that the source no longer holds.
  const std::string prefix = blobref_ledger_prefix(tenant);
  std::string to = prefix;
  to.back() = static_cast<char>(to.back() + 1);
  std::string from = prefix;
  for (;;) {
    Page page = read_page(*ep.dst_db, from, to, kRefsPage);
    if (page.rows.empty()) break;
    for (const auto& kv : page.rows) {
      if (kv.key.size() != prefix.size() + 32 || ledger_count(kv.value) == 0) continue;
      const std::string sha = kv.key.substr(prefix.size());
      if (counted.refs.contains(sha)) continue;
      if (give_back(*ep.dst, kv.key, sha)) ++pass.adjusted;
    }
    from = *page.last_key;
    from += '\0';
  }
  return pass;
}

}  // namespace tolvin::tenantmove
