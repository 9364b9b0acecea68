// The upload sweep's pass over the due index: bounded pages of keys, each due
// entry handed to reclaim_one, the outcomes counted.
#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "tolvin/core/log.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"
#include "tolvin/store/upload.hpp"

namespace tolvin::store::upload {

std::vector<std::string> read_page(const Store& store, std::string_view cursor, std::string_view end, int64_t page) {
  fdb::RangeOptions o;
  o.limit = static_cast<int>(std::clamp<int64_t>(page, 1, 1'000'000));
  o.mode = fdb::StreamingMode::WantAll;
  o.snapshot = true;
  return fdb_call([&] {
    return fdb::read(store.db(), [&](fdb::Transaction& tx) {
      std::vector<std::string> keys;
      std::string from(cursor);
      // One reply may stop short of the limit with more left: read on.
      for (;;) {
        fdb::RangeOptions left = o;
        left.limit = o.limit - static_cast<int>(keys.size());
        fdb::RangeResult r = tx.get_range(from, end, left).get();
        for (auto& kv : r.kvs) keys.push_back(std::move(kv.key));
        if (!r.more || r.kvs.empty() || static_cast<int>(keys.size()) >= o.limit) return keys;
        from = keys.back() + '\0';
      }
    });
  });
}

SweepReport sweep_uploads(const Store& store, const PassOptions& options, int64_t now_ms) {
  const int64_t limit = std::max<int64_t>(options.limit, 1);
  const int64_t horizon = add_ms(now_ms, -secs_to_ms(options.sweep.unreferenced_secs));
  const std::string end = Keyspace::upload_due_end(horizon);
  std::string cursor = options.resume ? *options.resume : Keyspace::upload_due_prefix();
  SweepReport report;
  auto stopped = [&](const std::string& key) {
    report.cursor = key + '\0';
    return report;
  };
  for (;;) {
    if (cursor >= end) break;
    const std::vector<std::string> keys = read_page(store, cursor, end, options.page);
    if (keys.empty()) break;
    for (const std::string& key : keys) {
      ++report.scanned;
      auto due = Keyspace::parse_upload_due(key);
      if (!due) {
        ++report.undecodable;
        continue;
      }
      try {
        ReclaimOutcome o =
            reclaim_one(store, due->tenant, due->account, due->upload_id, key, options.sweep, now_ms);
        if (auto* r = std::get_if<Reclaimed>(&o)) {
          ++report.reclaimed;
          report.bytes_reclaimed += r->bytes;
          ++(r->release.freed ? report.blobs_freed : report.blobs_shared);
        } else if (auto* w = std::get_if<WouldReclaim>(&o)) {
          ++report.reclaimed;
          report.bytes_reclaimed += w->bytes;
          ++(w->drops_last ? report.blobs_freed : report.blobs_shared);
        } else if (std::holds_alternative<AlreadyReclaimed>(o)) {
          ++report.already_reclaimed;
        } else if (std::holds_alternative<Retired>(o)) {
          ++report.retired;
        } else if (std::holds_alternative<Gone>(o)) {
          ++report.vanished;
        } else {
          ++report.not_due;
        }
      } catch (const StoreError& e) {
        ++report.errors;
        log::warn("tolvin_store::upload", "could not reclaim a staged upload", {log::field("error", e.what())});
      }
      if (static_cast<int64_t>(report.scanned) >= limit) return stopped(key);
    }
    cursor = keys.back() + '\0';
    if (static_cast<int64_t>(report.scanned) >= limit) return stopped(keys.back());
  }
  report.complete = true;
  return report;
}

}  // namespace tolvin::store::upload
