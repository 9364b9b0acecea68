// The orphan scan: objects of the object store that no row of the cell names
// (no reference count, no holder, no collection marker), written long enough
// ago that no writer can still be on its way to recording them. Listed, and
// with --apply handed to the collection, which deletes them as the sweep
// deletes a released body.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lines.hpp"
#include "tolvin/backup/backup.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/fdb/batch.hpp"
#include "tolvin/links/record.hpp"
#include "tolvin/queue/records.hpp"
#include "tolvin/store/holders.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"

namespace tolvin::backup {

using detail::out;
using store::BlobId;
using store::Keyspace;

namespace {

struct Candidate {
  uint64_t size = 0;
  uint64_t modified = 0;
};
// By the body's 32 raw digest bytes.
using Candidates = std::map<std::string, Candidate>;

// The objects of the page written at or before `cutoff` that have no count row.
void take_unreferenced(fdb::Database& db, const std::vector<store::StoredObject>& objects, uint64_t cutoff,
                       Candidates& into, uint64_t& old) {
  std::vector<const store::StoredObject*> aged;
  for (const auto& o : objects)
    if (o.modified <= cutoff) aged.push_back(&o);
  old += aged.size();
  std::vector<bool> counted(aged.size(), false);
  fdb::BatchWindow window(500);
  try {
    fdb::read_batch(db, aged.size(), window, [&](fdb::Transaction& tx, bool, std::size_t lo, std::size_t hi) {
      std::vector<fdb::Future<std::optional<std::string>>> rows;
      for (std::size_t i = lo; i < hi; ++i) rows.push_back(tx.get(Keyspace::blob(aged[i]->id.bytes())));
      for (std::size_t i = lo; i < hi; ++i) counted[i] = rows[i - lo].get().has_value();
    });
  } catch (const fdb::Error& e) {
    throw store::StoreError::from(e);
  }
  for (std::size_t i = 0; i < aged.size(); ++i)
    if (!counted[i]) into.emplace(aged[i]->id.raw(), Candidate{aged[i]->size, aged[i]->modified});
}

// Every row of [begin, end), each giving the body it names, if any.
template <class Named>
void drop_named(fdb::Database& db, const std::string& begin, const std::string& end, Candidates& candidates,
                uint64_t& dropped, Named&& named) {
  if (candidates.empty()) return;
  try {
    store::scan_rows(db, begin, end, [&](const fdb::KeyValue& kv) {
      if (candidates.empty()) return;
      if (auto id = named(kv)) dropped += candidates.erase(id->raw());
    });
  } catch (const fdb::Error& e) {
    throw store::StoreError::from(e);
  }
}

std::optional<BlobId> queued_body(const fdb::KeyValue& kv) {
  auto e = queue::QueueEntry::decode(kv.value);
  if (!e) return std::nullopt;
  return e->blob;
}

}  // namespace

int cmd_orphan_scan(const Settings& run, const store::Store& live) {
  const uint64_t older_than = run.older_than.value_or(store::Store::kPutMarkerSecs);
  const bool apply = run.apply;
  const store::BlobStore* objects = live.blob();
  if (objects == nullptr) throw tolvin::Error("no object store configured");
  const uint64_t clock = core::now_secs();
  const uint64_t cutoff = clock > older_than ? clock - older_than : 0;
  fdb::Database& db = live.db();

  // What the store holds, page by page; what is old enough and uncounted
  // stays a candidate.
  Candidates candidates;
  uint64_t listed = 0, old = 0;
  std::string after;
  for (;;) {
    const store::ObjectPage page = objects->list(after, 1000);
    listed += page.objects.size();
    take_unreferenced(db, page.objects, cutoff, candidates, old);
    if (!page.more) break;
    after = page.last_key;
  }
  const uint64_t unreferenced = candidates.size();

  // Rows that hold a body without counting it there, or beside the count:
  // the mail of every account, download links, the outbound queue and its
  // notifications due. Then the collection's markers, read last, so that a
  // body a writer recorded meanwhile is found by its count or its marker.
  uint64_t held = 0, marked = 0;
  const std::string tenants = Keyspace::all_tenants_prefix();
  drop_named(db, tenants, Keyspace::prefix_end(tenants), candidates, held,
             [](const fdb::KeyValue& kv) -> std::optional<BlobId> {
               auto h = store::body_holder(kv.key, kv.value);
               if (!h) return std::nullopt;
               return h->sha;
             });
  drop_named(db, Keyspace::download_links_prefix(), Keyspace::download_links_end(), candidates, held,
             [](const fdb::KeyValue& kv) -> std::optional<BlobId> {
               auto link = links::LinkRecord::decode(kv.value);
               // A reclaimed link gave its reference back.
               if (!link || link->reclaimed_ms) return std::nullopt;
               return BlobId::from_hex(link->blob_sha_hex);
             });
  for (const std::string& queue : {Keyspace::queue_prefix(), Keyspace::queue_inflight_prefix()})
    drop_named(db, queue, Keyspace::prefix_end(queue), candidates, held, queued_body);
  const std::string dsn = Keyspace::dsn_due_prefix();
  drop_named(db, dsn, Keyspace::prefix_end(dsn), candidates, held,
             [](const fdb::KeyValue& kv) -> std::optional<BlobId> {
               auto d = queue::DsnDue::decode(kv.value);
               if (!d) return std::nullopt;
               return d->entry.blob;
             });
  const std::string gc = Keyspace::blob_gc_prefix();
  drop_named(db, gc, Keyspace::prefix_end(gc), candidates, marked,
             [](const fdb::KeyValue& kv) -> std::optional<BlobId> {
               auto m = Keyspace::parse_blob_gc(kv.key);
               if (!m) return std::nullopt;
               return BlobId(m->sha);
             });

  uint64_t bytes = 0;
  std::vector<BlobId> orphans;
  for (const auto& [raw, c] : candidates) {
    BlobId::Bytes b{};
    std::copy(raw.begin(), raw.end(), reinterpret_cast<char*>(b.data()));
    orphans.emplace_back(b);
    bytes += c.size;
    out(fmt::format("  orphan {} size={} written={}", orphans.back().object_key(), c.size,
                    core::rfc3339_utc(c.modified)));
  }
  out(fmt::format("orphan-scan: objects={} older={} unreferenced={} held={} marked={} orphans={} bytes={}", listed,
                  old, unreferenced, held, marked, orphans.size(), bytes));
  if (!apply) {
    out("DRY RUN \xE2\x80\x94 nothing was changed. Re-run with --apply.");
    return 0;
  }
  store::BlobGcReport r;
  constexpr std::size_t kChunk = 500;
  for (std::size_t at = 0; at < orphans.size(); at += kChunk) {
    const std::vector<BlobId> chunk(orphans.begin() + static_cast<std::ptrdiff_t>(at),
                                    orphans.begin() + static_cast<std::ptrdiff_t>(std::min(orphans.size(), at + kChunk)));
    const store::BlobGcReport part = live.collect_orphans(chunk, clock);
    r.due += part.due;
    r.deleted += part.deleted;
    r.cancelled += part.cancelled;
    r.resurrected += part.resurrected;
    r.errors += part.errors;
  }
  out(fmt::format("orphan-scan: deleted={} cancelled={} resurrected={} errors={}", r.deleted, r.cancelled,
                  r.resurrected, r.errors));
  // An object that could not be deleted keeps its marker for gc-sweep.
  return r.resurrected != 0 || r.errors != 0 ? 1 : 0;
}

}  // namespace tolvin::backup
