// Dropping rare tenant tokens and stale correspondent rows.
#include <algorithm>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "paging.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/spam.hpp"
#include "tolvin/store/spam_model.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::store {

namespace {

// Clears the keys in groups, one transaction per group. A group that fails
// for good ends the call; the groups before it stay deleted.
void clear_in_groups(fdb::Database& db, const std::vector<std::string>& keys, size_t group) {
  for (size_t at = 0; at < keys.size(); at += group) {
    const size_t end = std::min(keys.size(), at + group);
    fdb_call([&] {
      fdb::run(db, [&](fdb::Transaction& tx) {
        for (size_t i = at; i < end; ++i) tx.clear(keys[i]);
      });
    });
  }
}

}  // namespace

uint64_t Store::spam_prune(std::string_view tenant, uint64_t min_total) const {
  const std::string begin = Keyspace::spam_token_prefix(tenant);
  const std::string end = begin + '\xFF';
  // The selection is read reply by reply, each in its own transaction, so a
  // vocabulary of any size is read within the database's time limit. The
  // reads are snapshot reads anyway: the selection was never one picture.
  std::vector<std::string> selected;
  fdb_call([&] {
    detail::for_each_row(db_, begin, end, [&](const fdb::KeyValue& kv) {
      if (Counts::decode(kv.value).total() < min_total) selected.push_back(kv.key);
    });
  });
  clear_in_groups(db_, selected, spam::kPruneBatch);
  return selected.size();
}

uint64_t Store::prune_correspondents(std::string_view tenant, std::string_view account, uint64_t cutoff) const {
  const std::string begin = Keyspace::correspondent_prefix(tenant, account);
  const std::string end = Keyspace::prefix_end(begin);
  std::vector<std::string> selected;
  fdb_call([&] {
    detail::for_each_row(db_, begin, end, [&](const fdb::KeyValue& kv) {
      if (kv.value.size() == 8 && detail::get_be(kv.value, 0, 8) < cutoff) selected.push_back(kv.key);
    });
  });
  clear_in_groups(db_, selected, spam::kCorrespondentBatch);
  return selected.size();
}

}  // namespace tolvin::store
