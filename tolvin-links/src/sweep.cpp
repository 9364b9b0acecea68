// The link sweep: one pass in key order, a page per read transaction, a
// transaction per reclamation or retirement.
#include "tolvin/links/sweep.hpp"

#include <algorithm>

#include "tolvin/core/log.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/release.hpp"
#include "tolvin/store/upload.hpp"

namespace tolvin::links::sweep {

using store::Keyspace;
using store::upload::add_ms;
using store::upload::secs_to_ms;

namespace {

constexpr std::string_view kTarget = "tolvin_links::sweep";

// The grace runs from the end of service: a link that expired at 1000 with a grace of 500 is due
// from 1500 on. Using up the downloads does not end service, so an exhausted link waits for its
// expiry too.
bool due(const LinkRecord& r, int64_t grace_ms, int64_t now) {
  return !in_service(r, now) && now >= add_ms(end_of_service(r), grace_ms);
}

// Carries the decision of the committed attempt out of the transaction. The size, freed and
// release fields are filled only for Released.
struct TxnResult {
  enum class Kind { Vanished, AlreadyReclaimed, NotDue, Released } kind = Kind::Vanished;
  Freed freed = Freed::NothingReleased;
  store::BlobRelease release{};
  uint64_t size = 0;
};

// The dry-run counterpart of reclaim_one: it only reads. The record and the reference count come
// from separate reads, so the answer is an estimate. It does not test the grace period, which
// sweep has done before the call.
ReclaimOutcome predict(const store::Store& store, const LinkId& id) {
  const std::string key = Keyspace::download_link(id);
  auto value = store_call([&] { return fdb::read(store.db(), [&](fdb::Transaction& tx) { return tx.get(key).get(); }); });
  if (!value) return Vanished{};
  auto rec = LinkRecord::decode(*value);
  if (!rec) throw LinkError::malformed();
  if (rec->reclaimed_ms) return AlreadyReclaimed{};
  auto sha = hex32(rec->blob_sha_hex);
  if (!sha) return WouldRelease{rec->size, Freed::LastReference};
  const uint64_t count = store_call([&] { return store.blob_refcount(store::BlobId(*sha)); });
  // The link itself holds one reference, so a count of 1 means that releasing it would free the
  // blob; 5 would leave four others.
  return WouldRelease{rec->size, count < 2 ? Freed::LastReference : Freed::ReferencesRemain};
}

}  // namespace

// Makes a single request, whose reply may hold fewer rows than asked for. Callers must continue
// after the last key and take only an empty result as the end.
std::vector<std::pair<std::string, std::string>> read_page(const store::Store& store, std::string_view begin,
                                                           std::string_view end, uint64_t page) {
  fdb::RangeOptions o;
  // At least 1, because a limit of 0 means unlimited to FoundationDB; the upper cap keeps the
  // value within an int.
  o.limit = static_cast<int>(std::min<uint64_t>(std::max<uint64_t>(page, 1), 1'000'000'000));
  o.mode = fdb::StreamingMode::Iterator;
  o.iteration = 1;
  o.snapshot = true;
  fdb::RangeResult reply = store_call([&] {
    return fdb::read(store.db(), [&](fdb::Transaction& tx) { return tx.get_range(begin, end, o).get(); });
  });
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(reply.kvs.size());
  for (auto& kv : reply.kvs) out.emplace_back(std::move(kv.key), std::move(kv.value));
  return out;
}

// Decides again inside the transaction, since the record may have changed after the page was read.
// Releasing the blob reference and stamping the record commit together, so one link cannot give up
// its reference twice.
ReclaimOutcome reclaim_one(const store::Store& store, const LinkId& id, const SweepConfig& config, int64_t now) {
  if (config.dry_run) return predict(store, id);
  const int64_t grace_ms = secs_to_ms(config.grace_secs);
  // Once per call, so that every attempt writes the same marker.
  const uint64_t gc_grace = store.blob_gc_grace_secs;
  const uint64_t gc_due = store.blob_gc_eligible_at();
  const std::string key = Keyspace::download_link(id);

  // Lives outside the transaction body, so what earlier attempts noted is still there after a
  // retry.
  store::ReleaseAttempts attempts;
  const TxnResult result = store_call([&] {
    return fdb::run(store.db(), [&](fdb::Transaction& tx) -> TxnResult {
      // Conflict-tracked: a download counted meanwhile, or another sweep's
      // stamp, makes this attempt run again on the new record.
      auto value = tx.get(key).get();
      if (!value) return {TxnResult::Kind::Vanished};
      auto rec = LinkRecord::decode(*value);
      // An undecodable record is left untouched and reported like an absent one.
      if (!rec) return {TxnResult::Kind::Vanished};
      if (rec->reclaimed_ms) return {TxnResult::Kind::AlreadyReclaimed};
      if (!due(*rec, grace_ms, now)) return {TxnResult::Kind::NotDue};
      TxnResult r{TxnResult::Kind::Released};
      r.size = rec->size;
      // Without a usable hash there is no reference to release; the record is still stamped and
      // freed stays NothingReleased.
      if (auto sha = hex32(rec->blob_sha_hex)) {
        r.release = attempts.note(store::release_blob_in_txn(tx, store::BlobId(*sha), gc_grace, gc_due));
        r.freed = r.release.freed ? Freed::LastReference : Freed::ReferencesRemain;
      }
      // This stamp is what makes a repeated call return AlreadyReclaimed. The retention period is
      // counted from it as well.
      rec->reclaimed_ms = now;
      tx.set(key, rec->encode());
      return r;
    });
  });

  // Only after the attempt that committed, or one before it that landed; at
  // grace 0 the store checks the count row again before it deletes the object.
  attempts.settle(store, result.freed == Freed::LastReference ? result.release : store::BlobRelease{});
  switch (result.kind) {
    case TxnResult::Kind::Vanished:
      return Vanished{};
    case TxnResult::Kind::AlreadyReclaimed:
      return AlreadyReclaimed{};
    case TxnResult::Kind::NotDue:
      return NotDue{};
    case TxnResult::Kind::Released:
      break;
  }
  return Released{result.size, result.freed};
}

// The index and audit keys are rebuilt from the record's tenant, owner and creation time, so the
// caller must pass the record as stored; other values would clear other keys. All clears share one
// transaction, and repeating them on a retry changes nothing.
void delete_one(const store::Store& store, const LinkId& id, const LinkRecord& record) {
  store_call([&] {
    const std::string record_key = Keyspace::download_link(id);
    const std::string index_key =
        Keyspace::account_link(record.tenant, record.owner, static_cast<uint64_t>(record.created_ms), id);
    const std::string audit_begin = Keyspace::download_audit_prefix(record.tenant, record.owner, id);
    const std::string audit_end = audit_begin + '\xff';
    // Every clear also when the record is already gone: nothing else would
    // ever remove the index row and the audit rows.
    fdb::run(store.db(), [&](fdb::Transaction& tx) {
      tx.clear(record_key);
      tx.clear(index_key);
      tx.clear_range(audit_begin, audit_end);
    });
  });
}

// Sends each decoded record down one branch: already reclaimed, in service, within grace, or due.
// A LinkError from a single deletion or reclamation is counted and the pass goes on, but one from
// reading a page ends the whole call.
SweepReport sweep(const store::Store& store, const SweepConfig& config, int64_t now) {
  SweepReport rep;
  const int64_t grace_ms = secs_to_ms(config.grace_secs);
  const int64_t retention_ms = secs_to_ms(config.retention_secs);
  const uint64_t page_size = std::max<uint64_t>(config.page, 1);
  const uint64_t limit = std::max<uint64_t>(config.limit, 1);
  const std::string end = Keyspace::download_links_end();
  std::string start = config.cursor ? *config.cursor : Keyspace::download_links_prefix();

  for (;;) {
    const auto page = read_page(store, start, end, page_size);
    // Only an empty page completes the pass. If the limit is reached on the very last record, the
    // report carries a cursor instead, and the next pass finds nothing left.
    if (page.empty()) {
      rep.complete = true;
      return rep;
    }
    // Points into the page, which outlives the loop below. As the page is not empty, it is set
    // before it is dereferenced.
    const std::string* last = nullptr;
    for (const auto& [key, value] : page) {
      last = &key;
      ++rep.scanned;
      auto id = Keyspace::parse_download_link(key);
      if (!id) {
        ++rep.undecodable;
        continue;
      }
      auto rec = LinkRecord::decode(value);
      if (!rec) {
        ++rep.undecodable;
        log::warn(kTarget, "a link record under /dl/ did not decode; left in place");
        continue;
      }
      // Tested first, so a stamped record never reaches reclaim_one from here. A link reclaimed in
      // this pass keeps its record at least until a later pass, even with a retention of 0,
      // because the scan does not return to it.
      if (rec->reclaimed_ms) {
        if (now < add_ms(*rec->reclaimed_ms, retention_ms)) {
          ++rep.already_reclaimed;
        } else if (config.dry_run) {
          ++rep.deleted;
        } else {
          try {
            delete_one(store, *id, *rec);
            ++rep.deleted;
          } catch (const LinkError& e) {
            ++rep.errors;
            log::warn(kTarget, "could not delete an expired link record", {log::field("error", e.what())});
          }
        }
      } else if (in_service(*rec, now)) {
        ++rep.live;
      } else if (now < add_ms(end_of_service(*rec), grace_ms)) {
        ++rep.in_grace;
      } else {
        try {
          const ReclaimOutcome outcome = reclaim_one(store, *id, config, now);
          // Shared by real and predicted releases, so a dry run fills the same counters.
          auto count_release = [&](uint64_t bytes, Freed freed) {
            ++rep.reclaimed;
            rep.bytes_reclaimed += bytes;
            if (freed == Freed::LastReference) ++rep.blobs_freed;
            else ++rep.blobs_shared;
          };
          if (const auto* r = std::get_if<Released>(&outcome)) count_release(r->bytes, r->freed);
          else if (const auto* w = std::get_if<WouldRelease>(&outcome)) count_release(w->bytes, w->freed);
          else if (std::holds_alternative<AlreadyReclaimed>(outcome)) ++rep.already_reclaimed;
          else if (std::holds_alternative<Vanished>(outcome)) ++rep.vanished;
          else ++rep.in_grace;
        } catch (const LinkError& e) {
          ++rep.errors;
          log::warn(kTarget, "could not reclaim a link's storage", {log::field("error", e.what())});
        }
      }
      // Undecodable rows count towards the limit too, and the check also stops the pass in the
      // middle of a page.
      if (rep.scanned >= limit) break;
    }
    // The key after the last row examined: a pass resumed there skips nothing.
    const std::string next = *last + '\0';
    if (rep.scanned >= limit) {
      rep.cursor = next;
      return rep;
    }
    start = next;
  }
}

}  // namespace tolvin::links::sweep
