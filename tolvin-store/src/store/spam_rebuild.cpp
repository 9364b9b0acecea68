// Recounting a tenant's spam corpus from the training marks and the bodies.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "paging.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/spam.hpp"
#include "tolvin/store/spam_model.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::store {

namespace {

using TokenTally = std::unordered_map<std::string, Counts>;

struct PersonalTally {
  TokenTally tokens;
  Counts messages;
};

// The body is really not there (or no longer hashes to its id).
struct Gone {};
// The body could not be read for another reason: an outage, not an absence.
struct Failed {
  std::string error;
};
using BodyRead = std::variant<std::string, Gone, Failed>;

// A 00 sits between "mark" and the digest.
std::string mark_prefix(std::string_view tenant, std::string_view account) {
  std::string key = Keyspace::spam_mark(tenant, account, Hash32{});
  key.resize(key.size() - Hash32{}.size());
  return key;
}

// Sets the rows in batches, one transaction per batch; rows are built per
// batch so that a large tally is not copied whole.
void write_rows(fdb::Database& db, const TokenTally& tally, const std::function<std::string(const std::string&)>& key_of) {
  std::vector<std::pair<std::string, std::string>> batch;
  batch.reserve(spam::kRebuildBatch);
  auto flush = [&] {
    if (batch.empty()) return;
    fdb_call([&] {
      fdb::run(db, [&](fdb::Transaction& tx) {
        for (const auto& [k, v] : batch) tx.set(k, v);
      });
    });
    batch.clear();
  };
  for (const auto& [token, counts] : tally) {
    batch.emplace_back(key_of(token), counts.encode());
    if (batch.size() == spam::kRebuildBatch) flush();
  }
  flush();
}

}  // namespace

RebuildReport Store::spam_rebuild(std::string_view tenant, const std::vector<std::string>& accounts,
                                  bool apply) const {
  RebuildReport report;
  TokenTally tally;
  // In the order accounts first contributed.
  std::vector<std::pair<std::string, PersonalTally>> personal;

  // Inline row first (an ordinary read), then the object store's find, which
  // tells a missing object from a failing store.
  auto read_body = [&](const BlobId& id) -> BodyRead {
    const std::string key = Keyspace::blob_data(id.bytes());
    auto inline_body =
        fdb_call([&] { return fdb::read(db_, [&](fdb::Transaction& tx) { return tx.get(key).get(); }); });
    if (inline_body) {
      if (BlobId::for_bytes(*inline_body) != id) return Gone{};
      return std::move(*inline_body);
    }
    if (!blob_) return Failed{"blob: no object store configured"};
    try {
      auto found = blob_->find(id);
      if (!found || BlobId::for_bytes(*found) != id) return Gone{};
      return std::move(*found);
    } catch (const StoreError& e) {
      if (e.kind() == StoreError::Kind::Corruption) return Gone{};
      return Failed{e.what()};
    }
  };

  for (const std::string& account : accounts) {
    // Training never puts the words of encrypted mail into the shared rows;
    // neither does a recount.
    if (!body_searchable(tenant, account)) {
      ++report.sealed_accounts;
      continue;
    }
    const std::string prefix = mark_prefix(tenant, account);
    PersonalTally* mine = nullptr;
    // Marks are read reply by reply, each in a transaction of its own, and
    // the bodies between them: an account with more marks than one
    // transaction can read still finishes.
    fdb_call([&] {
      detail::for_each_row(db_, prefix, Keyspace::prefix_end(prefix), [&](const fdb::KeyValue& kv) {
        if (kv.value.empty()) {
          ++report.unreadable;
          return;
        }
        std::optional<SpamClass> verdict = spam::mark_verdict(std::string_view(kv.value));
        if (!verdict) {
          ++report.unreadable;
          return;
        }
        ++report.marks;
        if (kv.key.size() != prefix.size() + Hash32{}.size()) {
          ++report.unreadable;
          return;
        }
        BlobId::Bytes digest;
        std::copy(kv.key.begin() + static_cast<std::ptrdiff_t>(prefix.size()), kv.key.end(), digest.begin());
        const BlobId id(digest);
        BodyRead body = read_body(id);
        if (std::holds_alternative<Gone>(body)) {
          ++report.gone;
          return;
        }
        if (const Failed* failed = std::get_if<Failed>(&body)) {
          // Counting it as gone would let an apply erase what users taught.
          if (apply)
            throw StoreError::blob("the body " + id.hex() + " could not be read (" + failed->error +
                                   "); nothing was written");
          if (report.unavailable++ == 0) report.unavailable_error = failed->error;
          return;
        }
        if (!mine) mine = &personal.emplace_back(account, PersonalTally{}).second;
        for (const std::string& token : spam::features(std::get<std::string>(body))) {
          tally[token].add(*verdict);
          mine->tokens[token].add(*verdict);
        }
        mine->messages.add(*verdict);
        report.corpus.add(*verdict);
        ++report.rebuilt;
      });
    });
  }
  report.features = tally.size();
  report.overlay_accounts = personal.size();
  if (!apply) return report;

  fence_check(tenant);
  const std::string token_prefix = Keyspace::spam_token_prefix(tenant);
  const std::string token_end = token_prefix + '\xFF';
  if (personal.empty()) {
    // A wrong tenant id, or account records that fail to decode, must not
    // wipe a corpus that exists.
    fdb::RangeOptions one;
    one.limit = 1;
    one.snapshot = true;
    one.mode = fdb::StreamingMode::Exact;
    const bool has_tokens = fdb_call([&] {
      return !fdb::read(db_, [&](fdb::Transaction& tx) { return tx.get_range(token_prefix, token_end, one).get(); })
                  .kvs.empty();
    });
    if (has_tokens)
      throw StoreError::invalid(
          "no listed account has a readable training mark, but the tenant holds token rows; the corpus was left "
          "as it was");
  }

  fdb_call([&] { fdb::run(db_, [&](fdb::Transaction& tx) { tx.clear_range(token_prefix, token_end); }); });
  write_rows(db_, tally, [&](const std::string& token) { return Keyspace::spam_token(tenant, token); });
  for (const auto& [account, mine] : personal) {
    const std::string own_prefix = Keyspace::spam_account_token_prefix(tenant, account);
    const std::string own_end = Keyspace::prefix_end(own_prefix);
    fdb_call([&] { fdb::run(db_, [&](fdb::Transaction& tx) { tx.clear_range(own_prefix, own_end); }); });
    write_rows(db_, mine.tokens,
               [&](const std::string& token) { return Keyspace::spam_account_token(tenant, account, token); });
    const std::string marker = Keyspace::spam_overlay_account(tenant, account);
    const std::string value = mine.messages.encode();
    fdb_call([&] { fdb::run(db_, [&](fdb::Transaction& tx) { tx.set(marker, value); }); });
  }
  // Last, so that readers that reload on a generation change see a whole corpus.
  const std::string corpus_key = Keyspace::spam_corpus(tenant);
  const std::string corpus_value = report.corpus.encode();
  const std::string generation_key = Keyspace::spam_generation(tenant);
  fdb_call([&] {
    fdb::run(db_, [&](fdb::Transaction& tx) {
      tx.set(corpus_key, corpus_value);
      tx.atomic_add(generation_key, 1);
    });
  });
  report.applied = true;
  return report;
}

}  // namespace tolvin::store
