// The messages of a destination mailbox that no mark of a folder's current
// UIDVALIDITY names, found again by content.
#include <set>

#include "engine/common.hpp"
#include "tolvin/core/text.hpp"

namespace tolvin::migrate::detail {

namespace {

void read_present(const store::Store& st, const Coords& where, const std::string& mailbox, const std::string& prefix,
                  Migrator::Present& present) {
  present.read = true;
  if (destination([&] { return st.message_count(where.tenant, where.account, mailbox); }) == 0) return;
  std::set<uint64_t> named;
  for (const store::TokenEntry& m : destination([&] { return st.list_append_tokens(where.tenant, where.account, prefix); }))
    if (m.mailbox == mailbox) named.insert(m.uid);
  const std::vector<uint64_t> uids = destination([&] { return st.list_uids(where.tenant, where.account, mailbox); });
  constexpr size_t kChunk = 1000;
  for (size_t at = 0; at < uids.size(); at += kChunk) {
    std::vector<uint64_t> chunk;
    for (size_t i = at; i < std::min(uids.size(), at + kChunk); ++i)
      if (named.count(uids[i]) == 0) chunk.push_back(uids[i]);
    if (chunk.empty()) continue;
    auto records =
        destination([&] { return st.message_records_batch(where.tenant, where.account, mailbox, chunk); });
    for (size_t i = 0; i < chunk.size() && i < records.size(); ++i) {
      if (!records[i]) continue;
      const auto& id = records[i]->blob_id;
      present.by_digest[core::hex(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()))].push_back(
          chunk[i]);
      if (records[i]->internal_date) present.by_date[*records[i]->internal_date].push_back(chunk[i]);
    }
  }
}

}  // namespace

std::optional<uint64_t> take_present(const store::Store& st, const Coords& where, const std::string& mailbox,
                                     const std::string& prefix, const std::string& token, const FetchItem& item,
                                     Migrator::Present& present) {
  std::lock_guard lock(present.mu);
  if (!present.read) read_present(st, where, mailbox, prefix, present);
  if (present.by_digest.empty()) return std::nullopt;
  const std::string sha = verify::sha_hex(*item.body);
  // Binds the token to a candidate; false when the candidate is gone.
  auto take = [&](uint64_t uid) {
    present.taken.insert(uid);
    return destination([&] { return st.bind_append_token(where.tenant, where.account, token, mailbox, uid); }) !=
           store::Store::TokenBind::NoMessage;
  };
  // A body kept as it came has the digest of its bytes as its id, whatever
  // its internal date: a folder refilled without its dates still matches.
  if (auto it = present.by_digest.find(sha); it != present.by_digest.end())
    for (uint64_t uid : it->second)
      if (present.taken.count(uid) == 0 && take(uid)) return uid;
  // A sealed body's id is not its digest: candidates of the same date are
  // read and compared.
  if (!item.internal_date) return std::nullopt;
  auto it = present.by_date.find(*item.internal_date);
  if (it == present.by_date.end()) return std::nullopt;
  for (uint64_t uid : it->second) {
    if (present.taken.count(uid) != 0) continue;
    auto stored = destination([&] { return st.fetch(where.tenant, where.account, mailbox, uid); });
    if (!stored || verify::sha_hex(*stored) != sha) continue;
    if (take(uid)) return uid;
  }
  return std::nullopt;
}

}  // namespace tolvin::migrate::detail
