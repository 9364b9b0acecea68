#include <set>

#include "bytes.hpp"
#include "paging.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/metrics.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::store {
namespace {

constexpr std::string_view kTarget = "tolvin_store::store";
// A recount must see the mailbox at one moment; past this many
// transaction_too_old failures in a row it cannot, and says so.
constexpr int kRecountTooOldLimit = 5;

// A message key: at least 8 bytes after the uid prefix, the uid being the
// last 8; a shorter key names no message and is passed over.
bool is_uid_key(std::string_view key, std::string_view prefix) { return key.size() >= prefix.size() + 8; }

std::string end_of(std::string_view prefix) { return Keyspace::prefix_end(prefix); }

fdb::RangeOptions want_all_snapshot() {
  fdb::RangeOptions o;
  o.mode = fdb::StreamingMode::WantAll;
  o.snapshot = true;
  return o;
}

}  // namespace

std::vector<std::string> Store::list_mailboxes(std::string_view tenant, std::string_view account) const {
  const std::string prefix = Keyspace::account_mbox_prefix(tenant, account);
  const std::string end = end_of(prefix);
  std::set<std::string> names;
  std::string from = prefix;
  // One short transaction per reply, jumping past each mailbox met: an
  // account of any size is listed without outliving a transaction.
  fdb_call([&] {
    while (from < end) {
      fdb::RangeOptions o = want_all_snapshot();
      fdb::RangeResult page = fdb::read(db_, [&](fdb::Transaction& tx) { return tx.get_range(from, end, o).get(); });
      if (page.kvs.empty()) return;
      for (const auto& kv : page.kvs) {
        if (kv.key.size() < prefix.size()) continue;
        std::string_view rest = std::string_view(kv.key).substr(prefix.size());
        std::string_view name = rest.substr(0, rest.find('\0'));
        if (!name.empty() && detail::valid_utf8(name)) names.emplace(name);
      }
      const std::string& last = page.kvs.back().key;
      std::string next = last + '\0';
      if (last.size() >= prefix.size()) {
        std::string_view rest = std::string_view(last).substr(prefix.size());
        std::string skip = prefix + std::string(rest.substr(0, rest.find('\0'))) + std::string("\0\xFF", 2);
        if (skip > next) next = std::move(skip);
      }
      if (!page.more) return;
      from = std::move(next);
    }
  });
  return {names.begin(), names.end()};
}

std::vector<std::string> Store::mailbox_names(std::string_view tenant, std::string_view account,
                                              uint64_t limit) const {
  std::vector<std::string> out;
  if (limit == 0) return out;
  const std::string prefix = Keyspace::account_mbox_prefix(tenant, account);
  const std::string end = end_of(prefix);
  std::string cursor = prefix;
  fdb_call([&] {
    while (out.size() < limit) {
      fdb::RangeOptions o;
      o.limit = 1;
      o.mode = fdb::StreamingMode::Iterator;
      o.iteration = 1;
      o.snapshot = true;
      auto page = fdb::read(db_, [&](fdb::Transaction& tx) { return tx.get_range(cursor, end, o).get(); });
      if (page.kvs.empty()) return;
      const std::string& key = page.kvs.front().key;
      auto parsed = Keyspace::parse_mailbox_key(key);
      if (!parsed) {
        cursor = key + '\0';
        continue;
      }
      cursor = Keyspace::mailbox_scan_skip(tenant, account, parsed->mailbox);
      out.push_back(std::move(parsed->mailbox));
    }
  });
  return out;
}

std::vector<uint64_t> Store::list_uids(std::string_view tenant, std::string_view account,
                                       std::string_view mailbox) const {
  const std::string prefix = Keyspace::message_uid_prefix(tenant, account, mailbox);
  std::vector<uint64_t> out;
  // Reply by reply in separate transactions: a mailbox too large for one
  // transaction's 5 seconds is still listed.
  fdb_call([&] {
    detail::for_each_row(db_, prefix, end_of(prefix), [&](const fdb::KeyValue& kv) {
      if (is_uid_key(kv.key, prefix)) out.push_back(detail::get_be(kv.key, kv.key.size() - 8, 8));
    });
  });
  return out;
}

std::vector<uint64_t> Store::thread_row_uids(std::string_view tenant, std::string_view account,
                                             std::string_view mailbox) const {
  const std::string prefix = Keyspace::message_thread_prefix(tenant, account, mailbox);
  std::vector<uint64_t> out;
  fdb_call([&] {
    detail::for_each_row(db_, prefix, end_of(prefix), [&](const fdb::KeyValue& kv) {
      // The uid is the key's last 8 bytes.
      if (kv.key.size() >= prefix.size() + 8) out.push_back(detail::get_be(kv.key, kv.key.size() - 8, 8));
    });
  });
  return out;
}

uint64_t Store::message_count(std::string_view tenant, std::string_view account, std::string_view mailbox) const {
  if (use_count_keys) {
    const std::string key = Keyspace::message_count(tenant, account, mailbox);
    auto v = fdb_call([&] { return fdb::read(db_, [&](fdb::Transaction& tx) { return tx.get(key).get(); }); });
    if (v) {
      int64_t n = v->size() < 8 ? 0 : static_cast<int64_t>(detail::get_le64(*v, 0));
      if (n >= 0) return static_cast<uint64_t>(n);
      log::debug(kTarget, "negative mailbox count: drift, falling back to the uid scan",
                 {log::field("count", n), log::field("tenant", tenant), log::field("account", account),
                  log::field("mailbox", mailbox)});
    }
    metrics::add(metrics::MBOX_COUNT_FALLBACKS);
  }
  return list_uids(tenant, account, mailbox).size();
}

uint64_t Store::recount(std::string_view tenant, std::string_view account, std::string_view mailbox) const {
  const std::string prefix = Keyspace::message_uid_prefix(tenant, account, mailbox);
  const std::string end = end_of(prefix);
  const std::string key = Keyspace::message_count(tenant, account, mailbox);
  fdb::Transaction tx = db_.create_transaction();
  int too_old = 0;
  for (;;) {
    try {
      uint64_t n = 0;
      for (const auto& k : range_keys(tx, prefix, end, false))
        if (is_uid_key(k, prefix)) ++n;  // as list_uids counts them
      tx.set(key, fdb::le64(static_cast<int64_t>(n)));
      tx.commit();
      return n;
    } catch (const fdb::Error& e) {
      too_old = e.code() == fdb::code::transaction_too_old ? too_old + 1 : 0;
      if (too_old >= kRecountTooOldLimit)
        throw StoreError::fdb("mailbox " + core::quoted(mailbox) +
                              " holds too many messages to recount within one transaction");
      try {
        tx.on_error(e);
      } catch (const fdb::Error& final_error) {
        throw StoreError::from(final_error);
      }
    }
  }
}

std::optional<std::vector<std::string>> Store::get_flags(std::string_view tenant, std::string_view account,
                                                         std::string_view mailbox, uint64_t uid) const {
  const std::string key = Keyspace::message_flags(tenant, account, mailbox, uid);
  auto v = fdb_call([&] { return fdb::read(db_, [&](fdb::Transaction& tx) { return tx.get(key).get(); }); });
  if (!v) return std::nullopt;
  return decode_flags_value(*v);
}

uint64_t Store::quota_used(std::string_view tenant, std::string_view account) const {
  const std::string key = Keyspace::quota(tenant, account);
  auto v = fdb_call([&] { return fdb::read(db_, [&](fdb::Transaction& tx) { return tx.get(key).get(); }); });
  // Always written as 8 bytes; a shorter value reads zero-extended.
  return v ? static_cast<uint64_t>(fdb::from_le64(std::string_view(*v).substr(0, 8))) : 0;
}

}  // namespace tolvin::store
