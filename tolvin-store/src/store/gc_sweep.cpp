#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "gc_settle.hpp"
#include "paging.hpp"
#include "tolvin/core/metrics.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::store {

namespace {
constexpr std::string_view kDeleteFailed = "blob GC delete failed; tombstone kept for the next pass";

void count(BlobGcReport& report, detail::Settled settled) {
  switch (settled) {
    case detail::Settled::Cancelled:
      ++report.cancelled;
      break;
    case detail::Settled::Failed:
      ++report.errors;
      break;
    case detail::Settled::Resurrected:
      ++report.resurrected;
      metrics::add(metrics::BLOB_GC_RESURRECTED);
      [[fallthrough]];
    case detail::Settled::Deleted:
      ++report.deleted;
      metrics::add(metrics::BLOB_GC_DELETED);
      break;
  }
}
}  // namespace

BlobGcReport Store::sweep_blob_gc(uint64_t now, uint64_t limit) const {
  if (limit == 0) limit = 1;
  const std::string begin = Keyspace::blob_gc_prefix();
  const std::string end = Keyspace::blob_gc_due_end(now);

  // One iterator-mode request: the batch it returns is the pass.
  std::vector<std::string> keys = fdb_call([&] {
    return fdb::run(db_, [&](fdb::Transaction& tx) {
      fdb::RangeOptions opts;
      opts.limit = static_cast<int>(std::min<uint64_t>(limit, INT_MAX));
      opts.mode = fdb::StreamingMode::Iterator;
      opts.iteration = 1;
      opts.snapshot = true;
      fdb::RangeResult page = tx.get_range(begin, end, opts).get();
      std::vector<std::string> out;
      out.reserve(page.kvs.size());
      for (fdb::KeyValue& kv : page.kvs) out.push_back(std::move(kv.key));
      return out;
    });
  });

  BlobGcReport report;
  report.due = keys.size();
  for (const std::string& key : keys) {
    auto marker = Keyspace::parse_blob_gc(key);
    if (!marker) {
      fdb_call([&] { fdb::run(db_, [&](fdb::Transaction& tx) { tx.clear(key); }); });
      continue;
    }
    const BlobId sha(marker->sha);
    count(report, detail::settle_marker(db_, blob(), key, sha, {kDeleteFailed, true}));
  }
  return report;
}

BlobGcReport Store::collect_orphans(const std::vector<BlobId>& ids, uint64_t now) const {
  BlobGcReport report;
  std::vector<bool> marked(ids.size(), false);
  fdb_call([&] {
    fdb::run(db_, [&](fdb::Transaction& tx) {
      std::vector<fdb::Future<std::optional<std::string>>> counts;
      counts.reserve(ids.size());
      for (const BlobId& id : ids) counts.push_back(tx.get(Keyspace::blob(id.bytes())));
      for (std::size_t i = 0; i < ids.size(); ++i) {
        marked[i] = !counts[i].get().has_value();
        if (marked[i]) tx.set(Keyspace::blob_gc(now, ids[i].bytes()), "");
      }
    });
  });
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!marked[i]) {
      ++report.cancelled;
      continue;
    }
    ++report.due;
    count(report, detail::settle_marker(db_, blob(), Keyspace::blob_gc(now, ids[i].bytes()), ids[i],
                                        {kDeleteFailed, true}));
  }
  return report;
}

uint64_t Store::blob_gc_pending(std::optional<uint64_t> t) const {
  const std::string begin = Keyspace::blob_gc_prefix();
  const std::string end = t ? Keyspace::blob_gc_due_end(*t) : Keyspace::prefix_end(begin);
  uint64_t n = 0;
  // Paged over transactions of their own, so that any number of markers is counted.
  fdb_call([&] { detail::for_each_row(db_, begin, end, [&](const fdb::KeyValue&) { ++n; }); });
  return n;
}

}  // namespace tolvin::store
