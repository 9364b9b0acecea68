// Loading a tenant's spam corpus into one bounded model.
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/metrics.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/spam_model.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::store {

namespace {

constexpr const char* kTarget = "tolvin_store::store";

// At most `limit` rows of [begin, end) in key order, with snapshot reads.
// Each reply is read in a transaction of its own and the next one continues
// after the last key: a budget of 400,001 rows is more than one transaction
// can read within the database's time limit. The load spans several
// transactions anyway, so this gives up no consistency it had.
std::vector<fdb::KeyValue> read_rows(fdb::Database& db, std::string_view begin, std::string_view end,
                                     uint64_t limit) {
  std::vector<fdb::KeyValue> rows;
  std::string from(begin);
  fdb::RangeOptions opts;
  opts.mode = fdb::StreamingMode::WantAll;
  opts.snapshot = true;
  fdb_call([&] {
    while (from < end && rows.size() < limit) {
      opts.limit = static_cast<int>(std::min<uint64_t>(limit - rows.size(), INT_MAX));
      fdb::RangeResult page =
          fdb::read(db, [&](fdb::Transaction& tx) { return tx.get_range(from, end, opts).get(); });
      if (page.kvs.empty()) return;
      from = page.kvs.back().key;
      from += '\0';
      for (fdb::KeyValue& kv : page.kvs) {
        if (rows.size() >= limit) break;
        rows.push_back(std::move(kv));
      }
      if (!page.more) return;
    }
  });
  return rows;
}

// Token rows into a model's shared map; suffixes that are not UTF-8 are skipped.
void insert_tokens(Model& model, const std::vector<fdb::KeyValue>& rows, size_t prefix_len) {
  model.shared.reserve(model.shared.size() + rows.size());
  for (const fdb::KeyValue& kv : rows) {
    std::string_view token = std::string_view(kv.key).substr(prefix_len);
    if (!detail::valid_utf8(token)) continue;
    model.insert(std::string(token), Counts::decode(kv.value));
  }
}

}  // namespace

uint64_t Store::spam_generation(std::string_view tenant) const {
  const std::string key = Keyspace::spam_generation(tenant);
  auto v = fdb_call([&] { return fdb::read(db_, [&](fdb::Transaction& tx) { return tx.get(key, true).get(); }); });
  if (!v) return 0;
  std::string bytes = v->substr(0, 8);
  bytes.resize(8, '\0');
  return detail::get_le64(bytes, 0);
}

SpamSnapshot Store::spam_snapshot(std::string_view tenant) const {
  const uint64_t generation = spam_generation(tenant);
  const std::string totals_key = Keyspace::spam_corpus(tenant);
  const Counts totals = Counts::decode(fdb_call([&] {
                                         return fdb::read(db_, [&](fdb::Transaction& tx) {
                                           return tx.get(totals_key, true).get();
                                         });
                                       }).value_or(std::string()));
  const std::string prefix = Keyspace::spam_token_prefix(tenant);
  std::vector<fdb::KeyValue> rows =
      read_rows(db_, prefix, Keyspace::prefix_end(prefix), spam::kMaxSharedTokens + 1);
  if (rows.size() > spam::kMaxSharedTokens) return SpamSnapshot{TooManyTokens{rows.size()}};

  Model model(totals, generation);
  insert_tokens(model, rows, prefix.size());
  rows = {};
  load_overlays(model, tenant);
  return SpamSnapshot{std::move(model)};
}

void Store::load_overlays(Model& model, std::string_view tenant) const {
  const std::string prefix = Keyspace::spam_overlay_accounts_prefix(tenant);
  std::vector<fdb::KeyValue> markers =
      read_rows(db_, prefix, Keyspace::prefix_end(prefix), spam::kMaxOverlayAccounts + 1);
  if (markers.size() > spam::kMaxOverlayAccounts) {
    metrics::add(metrics::SPAM_OVERLAYS_REFUSED);
    log::warn(kTarget, "too many accounts with personal spam corpora; serving the shared model only",
              {log::field("tenant", tenant), log::field("accounts", markers.size()),
               log::field("cap", spam::kMaxOverlayAccounts)});
    return;
  }

  uint64_t budget = spam::kMaxOverlayTokens;
  for (const fdb::KeyValue& marker : markers) {
    std::string_view account = std::string_view(marker.key).substr(prefix.size());
    // A 00 inside would make the account's key read as another record's.
    if (!detail::valid_utf8(account) || account.find('\0') != std::string_view::npos) continue;
    const std::string token_prefix = Keyspace::spam_account_token_prefix(tenant, account);
    std::vector<fdb::KeyValue> rows = read_rows(db_, token_prefix, Keyspace::prefix_end(token_prefix), budget + 1);
    if (rows.size() > budget) {
      metrics::add(metrics::SPAM_OVERLAYS_REFUSED);
      log::warn(kTarget, "personal spam corpora exceed the snapshot budget; serving the shared model only",
                {log::field("tenant", tenant)});
      model.overlays.clear();
      return;
    }
    budget -= rows.size();
    Model overlay(Counts::decode(marker.value), model.generation);
    insert_tokens(overlay, rows, token_prefix.size());
    model.insert_overlay(std::string(account), std::move(overlay));
  }
}

}  // namespace tolvin::store
