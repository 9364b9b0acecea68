#include <algorithm>

#include "bytes.hpp"
#include "paging.hpp"
#include "spans.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::store {
namespace {

uint64_t le64_or_zero(const std::optional<std::string>& v) {
  // Never written shorter than 8 bytes; a short value reads zero-extended.
  return v ? static_cast<uint64_t>(fdb::from_le64(std::string_view(*v).substr(0, 8))) : 0;
}

Hash32 hash_of(std::string_view bytes) { return BlobId::for_bytes(bytes).bytes(); }

}  // namespace

std::optional<std::string> Store::fetch(std::string_view tenant, std::string_view account, std::string_view mailbox,
                                        uint64_t uid) const {
  const detail::MessageSpan span("store.fetch", tenant, account, mailbox, "uid", uid);
  const std::string key = Keyspace::message(tenant, account, mailbox, uid);
  using Read = std::optional<std::pair<std::string, std::optional<std::string>>>;
  Read got = fdb_call([&] {
    return fdb::read(db_, [&](fdb::Transaction& tx) -> Read {
      auto meta = tx.get(key).get();
      if (!meta) return std::nullopt;
      std::optional<std::string> body;
      if (meta->size() >= 32) {
        Hash32 sha{};
        std::copy_n(reinterpret_cast<const uint8_t*>(meta->data()), 32, sha.begin());
        body = tx.get(Keyspace::blob_data(sha)).get();
      }
      return std::make_pair(std::move(*meta), std::move(body));
    });
  });
  if (!got) return std::nullopt;
  auto rec = decode_message_meta(got->first);
  if (!rec) throw StoreError::fdb("corrupt message meta");
  BlobId id(rec->blob_id);
  if (got->second) {
    if (hash_of(*got->second) != rec->blob_id) throw StoreError::corruption("inline blob sha256 " + id.hex());
    return std::move(got->second);
  }
  return need_blob().get(id);
}

std::optional<MessageRecord> Store::message_record(std::string_view tenant, std::string_view account,
                                                   std::string_view mailbox, uint64_t uid) const {
  const std::string key = Keyspace::message(tenant, account, mailbox, uid);
  auto v = fdb_call([&] { return fdb::read(db_, [&](fdb::Transaction& tx) { return tx.get(key).get(); }); });
  if (!v) return std::nullopt;
  auto rec = decode_message_meta(*v);
  if (!rec)
    throw StoreError::corruption("message meta for " + std::string(mailbox) + ":" + std::to_string(uid) + " is " +
                                 std::to_string(v->size()) + " bytes");
  return rec;
}

std::string Store::read_blob(const BlobId& id) const {
  if (auto bytes = find_blob(id)) return std::move(*bytes);
  throw StoreError::blob("object missing: " + id.object_key());
}

std::optional<std::string> Store::find_blob(const BlobId& id) const {
  const std::string key = Keyspace::blob_data(id.bytes());
  auto v = fdb_call([&] { return fdb::read(db_, [&](fdb::Transaction& tx) { return tx.get(key).get(); }); });
  if (!v) return need_blob().find(id);
  if (hash_of(*v) != id.bytes()) throw StoreError::corruption("blob sha256 " + id.hex());
  return v;
}

uint64_t Store::get_modseq(std::string_view tenant, std::string_view account, std::string_view mailbox,
                           uint64_t uid) const {
  const std::string key = Keyspace::message_modseq(tenant, account, mailbox, uid);
  return le64_or_zero(fdb_call([&] { return fdb::read(db_, [&](fdb::Transaction& tx) { return tx.get(key).get(); }); }));
}

uint64_t Store::email_state(std::string_view tenant, std::string_view account) const {
  const std::string key = Keyspace::state(tenant, account, "Email");
  return le64_or_zero(fdb_call([&] { return fdb::read(db_, [&](fdb::Transaction& tx) { return tx.get(key).get(); }); }));
}

std::vector<EmailChange> Store::email_changes_since(std::string_view tenant, std::string_view account,
                                                    uint64_t since, uint64_t limit) const {
  const uint64_t first = since == UINT64_MAX ? since : since + 1;
  const std::string begin = Keyspace::email_change(tenant, account, first, 0);
  const std::string end = Keyspace::prefix_end(Keyspace::email_change_prefix(tenant, account));
  const size_t rows = static_cast<size_t>(std::max<uint64_t>(limit, 1));
  // Paged to the limit, one transaction per reply: a long log takes many
  // replies, and reading 200,000 changes must not outlive one transaction.
  // The log only grows at its end, so the pages join into one picture.
  std::vector<std::pair<std::string, std::string>> kvs;
  fdb_call([&] {
    std::string from = begin;
    while (kvs.size() < rows && from < end) {
      fdb::RangeOptions o;
      o.mode = fdb::StreamingMode::WantAll;
      o.limit = static_cast<int>(std::min<size_t>(rows - kvs.size(), 1u << 30));
      o.snapshot = true;
      fdb::RangeResult page = fdb::read(db_, [&](fdb::Transaction& tx) { return tx.get_range(from, end, o).get(); });
      if (page.kvs.empty()) return;
      from = page.kvs.back().key + '\0';
      for (auto& kv : page.kvs) kvs.emplace_back(std::move(kv.key), std::move(kv.value));
      if (!page.more) return;
    }
  });
  std::vector<EmailChange> out;
  for (const auto& [key, value] : kvs) {
    if (key.size() < 9) continue;
    auto change = decode_email_change(value);
    if (!change) continue;
    out.push_back(EmailChange{detail::get_be(key, key.size() - 9, 8), change->kind, std::move(change->mailbox),
                              change->uid});
  }
  return out;
}

std::optional<TokenTarget> Store::append_token_target(std::string_view tenant, std::string_view account,
                                                      std::string_view token) const {
  const std::string key = Keyspace::append_token_prefix(tenant, account, token);
  auto v = fdb_call([&] { return fdb::read(db_, [&](fdb::Transaction& tx) { return tx.get(key).get(); }); });
  if (!v) return std::nullopt;
  return decode_append_token_value(*v);
}

std::vector<TokenEntry> Store::list_append_tokens(std::string_view tenant, std::string_view account,
                                                  std::string_view prefix) const {
  return list_append_tokens_between(tenant, account, prefix, {}, {});
}

std::vector<TokenEntry> Store::list_append_tokens_between(std::string_view tenant, std::string_view account,
                                                          std::string_view prefix, std::string_view from,
                                                          std::string_view to) const {
  const std::string base = Keyspace::append_token_prefix(tenant, account, prefix);
  std::string range_end = base;
  range_end.back() = static_cast<char>(static_cast<unsigned char>(range_end.back()) + 1);
  if (static_cast<unsigned char>(base.back()) == 0xFF) range_end = Keyspace::prefix_end(base);
  const std::string begin = base + std::string(from);
  const std::string end = to.empty() ? range_end : base + std::string(to);
  std::vector<TokenEntry> out;
  if (begin >= end) return out;
  // Reply by reply in separate transactions, so that any number of tokens is listed.
  fdb_call([&] {
    detail::for_each_row(db_, begin, end, [&](const fdb::KeyValue& kv) {
      std::string_view suffix = std::string_view(kv.key).substr(base.size());
      if (!detail::valid_utf8(suffix)) return;
      auto target = decode_append_token_value(kv.value);
      if (!target) return;
      out.push_back(TokenEntry{std::string(prefix) + std::string(suffix), std::move(target->mailbox), target->uid});
    });
  });
  return out;
}

namespace {

// The range of the tokens that begin with prefix.
std::pair<std::string, std::string> token_range(std::string_view tenant, std::string_view account,
                                                std::string_view prefix) {
  const std::string base = Keyspace::append_token_prefix(tenant, account, prefix);
  std::string end = base;
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  if (static_cast<unsigned char>(base.back()) == 0xFF) end = Keyspace::prefix_end(base);
  return {base, end};
}

}  // namespace

std::optional<TokenEntry> Store::first_append_token(std::string_view tenant, std::string_view account,
                                                    std::string_view prefix) const {
  const auto [begin, end] = token_range(tenant, account, prefix);
  // The first row that reads as a token; rows that do not are passed over.
  std::string from = begin;
  while (true) {
    auto rows = fdb_call([&] {
      return fdb::read(db_, [&](fdb::Transaction& tx) { return range_kv(tx, from, end, 16, false); });
    });
    for (const auto& [key, value] : rows) {
      std::string_view suffix = std::string_view(key).substr(begin.size());
      auto target = decode_append_token_value(value);
      if (!detail::valid_utf8(suffix) || !target) continue;
      return TokenEntry{std::string(prefix) + std::string(suffix), std::move(target->mailbox), target->uid};
    }
    if (rows.size() < 16) return std::nullopt;
    from = rows.back().first + std::string(1, '\0');
  }
}

void Store::clear_append_tokens(std::string_view tenant, std::string_view account, std::string_view prefix) const {
  if (prefix.empty()) throw StoreError::invalid("clearing append tokens needs a prefix");
  fence_check(tenant);
  const auto [begin, end] = token_range(tenant, account, prefix);
  fdb_call([&] { fdb::run(db_, [&](fdb::Transaction& tx) { tx.clear_range(begin, end); }); });
}

void Store::clear_append_token(std::string_view tenant, std::string_view account, std::string_view token) const {
  const std::string key = Keyspace::append_token_prefix(tenant, account, token);
  fdb_call([&] { fdb::run(db_, [&](fdb::Transaction& tx) { tx.clear(key); }); });
}

}  // namespace tolvin::store
