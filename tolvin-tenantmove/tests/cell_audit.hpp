#pragma once
// An audit of one cell computed from its rows alone: every body's reference
// counter equals the rows that hold it (message records, recovery records,
// unreclaimed staged uploads), every held body reads back intact, every
// inline row is held, and each account's quota and each mailbox's count equal
// what its rows add up to. Objects are re-hashed against their names.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "s3_server.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/store.hpp"
#include "tolvin/store/undelete.hpp"
#include "tolvin/store/upload.hpp"

namespace tolvin::tenantmove::movetest {

inline uint64_t be_at(std::string_view s, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

inline uint64_t le_of(std::string_view s) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8 && i < s.size(); ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(s[i])) << (8 * i);
  return v;
}

using Rows = std::map<std::string, std::string>;

// The rows of [begin, end), read one reply per transaction.
inline Rows dump(fdb::Database& db, std::string begin = std::string(1, '\0'), std::string end = "\xFF") {
  Rows rows;
  for (;;) {
    auto page = fdb::read(db, [&](fdb::Transaction& tx) {
      fdb::RangeOptions o;
      o.mode = fdb::StreamingMode::WantAll;
      return tx.get_range(begin, end, o).get();
    });
    for (auto& kv : page.kvs) rows.emplace(kv.key, kv.value);
    if (page.kvs.empty() || !page.more) return rows;
    begin = page.kvs.back().key + '\0';
  }
}

// The object files of a bucket on the server, by object key.
inline std::map<std::string, std::string> bucket_files(const store::blobtest::S3Server& s3, const std::string& bucket) {
  namespace fs = std::filesystem;
  const std::string suffix = "._S3rver_object";
  std::map<std::string, std::string> out;
  const fs::path root = fs::path(s3.data_dir()) / bucket;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.is_regular_file() && rel.ends_with(suffix)) out[rel.substr(0, rel.size() - suffix.size())] = e.path();
  }
  return out;
}

// Objects whose bytes do not hash to the name they are stored under, by the
// system's sha256sum (not the code under test).
inline std::vector<std::string> misnamed_objects(const store::blobtest::S3Server& s3, const std::string& bucket) {
  const auto files = bucket_files(s3, bucket);
  std::vector<std::string> bad;
  if (files.empty()) return bad;
  std::vector<std::string> argv{"sha256sum"};
  for (const auto& [key, path] : files) argv.push_back(path);
  auto r = store::blobtest::run_program(argv);
  std::map<std::string, std::string> digest_of;  // path -> digest
  size_t at = 0;
  while (at < r.out.size()) {
    size_t nl = r.out.find('\n', at);
    std::string line = r.out.substr(at, nl - at);
    at = nl == std::string::npos ? r.out.size() : nl + 1;
    if (line.size() > 66) digest_of[line.substr(66)] = line.substr(0, 64);
  }
  for (const auto& [key, path] : files)
    if (digest_of[path] != key.substr(key.rfind('/') + 1)) bad.push_back(key);
  return bad;
}

struct AccountKey {
  std::string tenant, account, rest;  // rest: the bytes after the account segment and its 00
};

// "t" 00 tenant 00 "acct" 00 account 00 rest.
inline std::optional<AccountKey> account_key(std::string_view key) {
  if (!key.starts_with(std::string_view("t\0", 2))) return std::nullopt;
  key.remove_prefix(2);
  const size_t t = key.find('\0');
  if (t == std::string_view::npos) return std::nullopt;
  AccountKey k{std::string(key.substr(0, t)), {}, {}};
  key.remove_prefix(t + 1);
  if (!key.starts_with(std::string_view("acct\0", 5))) return std::nullopt;
  key.remove_prefix(5);
  const size_t a = key.find('\0');
  if (a == std::string_view::npos) return std::nullopt;
  k.account = std::string(key.substr(0, a));
  k.rest = std::string(key.substr(a + 1));
  return k;
}

// The problems found; empty when the cell adds up. Objects of the bucket
// whose bytes do not hash to their names are problems too.
inline std::vector<std::string> audit(fdb::Database& db, const store::Store& store,
                                      const store::blobtest::S3Server& s3, const std::string& bucket) {
  const Rows rows = dump(db);
  std::map<std::string, uint64_t> holders, counters;  // by raw digest
  std::set<std::string> inline_rows;
  std::map<std::pair<std::string, std::string>, uint64_t> quota_want, quota_have;
  std::map<std::string, std::pair<uint64_t, std::optional<uint64_t>>> mailbox_counts;  // count key -> (messages, row)
  const std::string blob_p("blob\0", 5), data_p("blobdata\0", 9);

  for (const auto& [key, value] : rows) {
    if (key.starts_with(blob_p) && key.size() == 37) {
      counters[key.substr(5)] = le_of(value);
    } else if (key.starts_with(data_p) && key.size() == 41) {
      inline_rows.insert(key.substr(9));
    } else if (auto ak = account_key(key)) {
      const auto acct = std::make_pair(ak->tenant, ak->account);
      if (ak->rest == "quota") {
        quota_have[acct] = le_of(value);
      } else if (auto mb = store::Keyspace::parse_mailbox_key(key)) {
        const std::string uid_prefix = store::Keyspace::message_uid_prefix(mb->tenant, mb->account, mb->mailbox);
        const std::string count_key = store::Keyspace::message_count(mb->tenant, mb->account, mb->mailbox);
        if (key == count_key) mailbox_counts[count_key].second = le_of(value);
        if (key.size() == uid_prefix.size() + 8 && key.starts_with(uid_prefix) && value.size() >= 40) {
          ++holders[value.substr(0, 32)];
          quota_want[acct] += be_at(value, 32);
          ++mailbox_counts[count_key].first;
        }
      } else if (ak->rest.starts_with(std::string_view("undel\0", 6)) && ak->rest.size() == 22) {
        if (auto d = store::undelete::decode(be_at(ak->rest, 6), be_at(ak->rest, 14), value); d && d->meta.size() >= 32)
          ++holders[d->meta.substr(0, 32)];
      } else if (ak->rest.starts_with(std::string_view("upl\0", 4))) {
        if (auto u = store::UploadRecord::decode(value); u && !u->reclaimed_ms) {
          if (auto sha = u->sha()) ++holders[sha->raw()];
          quota_want[acct] += u->size;
        }
      }
    }
  }

  std::vector<std::string> problems;
  std::set<std::string> digests;
  for (const auto& [d, n] : holders) digests.insert(d);
  for (const auto& [d, n] : counters) digests.insert(d);
  for (const std::string& d : digests) {
    const uint64_t want = holders.count(d) ? holders.at(d) : 0;
    const uint64_t have = counters.count(d) ? counters.at(d) : 0;
    if (want != have)
      problems.push_back("body " + core::hex(d) + ": counter " + std::to_string(have) + ", holders " +
                         std::to_string(want));
  }
  for (const auto& [d, n] : holders) {
    auto id = store::BlobId::from_hex(core::hex(d));
    try {
      (void)store.read_blob(*id);
    } catch (const std::exception& e) {
      problems.push_back("body " + core::hex(d) + " is held but unreadable: " + e.what());
    }
  }
  for (const auto& key : misnamed_objects(s3, bucket)) problems.push_back("object " + key + " does not hash to its name");
  for (const std::string& d : inline_rows)
    if (!holders.count(d)) problems.push_back("inline body " + core::hex(d) + " is not held");
  std::set<std::pair<std::string, std::string>> accounts;
  for (const auto& [a, v] : quota_want) accounts.insert(a);
  for (const auto& [a, v] : quota_have) accounts.insert(a);
  for (const auto& a : accounts) {
    const uint64_t want = quota_want.count(a) ? quota_want.at(a) : 0;
    const uint64_t have = quota_have.count(a) ? quota_have.at(a) : 0;
    if (want != have)
      problems.push_back("quota of " + a.first + "/" + a.second + ": " + std::to_string(have) +
                         ", rows add up to " + std::to_string(want));
  }
  for (const auto& [key, c] : mailbox_counts)
    if (c.second.value_or(0) != c.first)
      problems.push_back("mailbox count " + core::quoted(key) + ": " + std::to_string(c.second.value_or(0)) +
                         ", messages " + std::to_string(c.first));
  return problems;
}

}  // namespace tolvin::tenantmove::movetest
