#include <string>
#include <utility>
#include <vector>

#include "paging.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/metrics.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"
#include "tolvin/store/undelete.hpp"

namespace tolvin::store {

namespace {
constexpr std::string_view kTarget = "tolvin_store::store";
constexpr std::string_view kUndecodable =
    "recovery records that will not decode were LEFT IN PLACE: each still holds a blob reference and this record "
    "is the only thing that knows which, so clearing it would leak the bytes";

struct Selected {
  std::string key;
  std::optional<BlobId> sha;
};
}  // namespace

uint64_t Store::sweep_deleted(std::string_view tenant, std::string_view account, uint64_t cutoff,
                              uint64_t cap) const {
  const std::string prefix = Keyspace::undelete_prefix(tenant, account);
  const std::string end = Keyspace::prefix_end(prefix);
  // The sweep visits accounts no bulk job will come back to.
  clear_expired_append_markers(tenant, account);

  // Paged over transactions of their own: an account may hold any number of records.
  std::vector<std::pair<std::string, std::string>> rows;
  fdb_call([&] {
    detail::for_each_row(db_, prefix, end, [&](const fdb::KeyValue& kv) { rows.emplace_back(kv.key, kv.value); });
  });

  const uint64_t n = rows.size();
  uint64_t undecodable = 0;
  std::vector<Selected> selected;
  for (uint64_t i = 0; i < n; ++i) {
    const auto& [key, value] = rows[i];
    std::optional<undelete::Deleted> record;
    if (key.size() >= prefix.size()) {
      if (auto numbers = undelete::split_suffix(std::string_view(key).substr(prefix.size())))
        record = undelete::decode(numbers->first, numbers->second, value);
    }
    if (!record) {
      ++undecodable;
      continue;
    }
    // n - i rows from this one to the newest, undecodable ones included.
    if (record->deleted_at < cutoff || cap < n - i) selected.push_back({key, record->sha()});
  }
  if (undecodable != 0)
    log::warn(kTarget, kUndecodable, {log::field("account", account), log::field("undecodable", undecodable)});

  const uint64_t grace = blob_gc_grace_secs;
  const uint64_t due = blob_gc_eligible_at();
  uint64_t handled = 0;
  for (const Selected& s : selected) {
    if (!s.sha) continue;  // meta too short to name its body: left as it is
    ReleaseAttempts attempts;
    BlobRelease release = fdb_call([&] {
      return fdb::run(db_, [&](fdb::Transaction& tx) {
        if (!tx.get(s.key).get()) {
          BlobRelease none;
          none.sha = *s.sha;
          return none;
        }
        tx.clear(s.key);
        return attempts.note(release_blob_in_txn(tx, *s.sha, grace, due));
      });
    });
    attempts.settle(*this, release);
    ++handled;
  }
  if (handled != 0) metrics::add(metrics::UNDELETE_SWEPT, handled);
  return handled;
}

}  // namespace tolvin::store
