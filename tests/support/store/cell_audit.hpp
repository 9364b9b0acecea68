#pragma once
// An audit of a whole cell and its bucket, computed from the rows alone: every
// body's reference counter equals the holders found (message rows, recovery
// records, unreclaimed staged uploads), every held body is readable, every
// object and inline row is held or waits under a GC marker, every object
// hashes to its name, and each account's quota and each mailbox's count equal
// what its rows add up to.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/s3_server.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/store.hpp"
#include "tolvin/store/undelete.hpp"
#include "tolvin/store/upload.hpp"

namespace tolvin::store::audit {

inline uint64_t be_at(std::string_view s, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

inline uint64_t le_at(std::string_view s) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8 && i < s.size(); ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(s[i])) << (8 * i);
  return v;
}

// Every row of the cell, in key order.
inline std::map<std::string, std::string> dump(fdb::Database& db) {
  std::map<std::string, std::string> rows;
  scan_rows(db, std::string(1, '\0'), std::string(1, '\xFF'),
            [&](const fdb::KeyValue& kv) { rows.emplace(kv.key, kv.value); });
  return rows;
}

// The object keys the server holds in the bucket.
inline std::set<std::string> bucket_keys(const blobtest::S3Server& s3, const std::string& bucket) {
  namespace fs = std::filesystem;
  const std::string suffix = "._S3rver_object";
  std::set<std::string> out;
  const fs::path root = fs::path(s3.data_dir()) / bucket;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.is_regular_file() && rel.ends_with(suffix)) out.insert(rel.substr(0, rel.size() - suffix.size()));
  }
  return out;
}

// Objects of the bucket whose bytes do not hash to the name they are stored
// under, by the system's sha256sum (not the code under test).
inline std::vector<std::string> misnamed_objects(const blobtest::S3Server& s3, const std::string& bucket) {
  const std::string suffix = "._S3rver_object";
  const std::filesystem::path root = std::filesystem::path(s3.data_dir()) / bucket;
  std::vector<std::string> keys = {}, argv{"sha256sum"};
  for (const std::string& key : bucket_keys(s3, bucket)) {
    keys.push_back(key);
    argv.push_back((root / (key + suffix)).string());
  }
  std::vector<std::string> bad;
  if (keys.empty()) return bad;
  const auto r = blobtest::run_program(argv);
  // One line per file in argument order: 64 hex digits, two blanks, the path.
  size_t at = 0;
  for (const std::string& key : keys) {
    const size_t nl = r.out.find('\n', at);
    const std::string line = r.out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? r.out.size() : nl + 1;
    if (line.substr(0, 64) != key.substr(key.rfind('/') + 1)) bad.push_back(key);
  }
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

// The problems found; empty when the cell adds up.
inline std::vector<std::string> check(fdb::Database& db, const Store& store, const blobtest::S3Server& s3,
                                      const std::string& bucket) {
  const auto rows = dump(db);
  std::map<std::string, uint64_t> holders, counters;  // by raw digest
  std::set<std::string> inline_rows, marked;
  std::map<std::pair<std::string, std::string>, uint64_t> quota_want, quota_have;
  std::map<std::string, std::pair<uint64_t, std::optional<uint64_t>>> mailbox_counts;  // count key -> (messages, row)
  const std::string blob_p("blob\0", 5), data_p("blobdata\0", 9), gc_p("blobgc\0", 7);

  for (const auto& [key, value] : rows) {
    if (key.starts_with(blob_p) && key.size() == 37) {
      counters[key.substr(5)] = le_at(value);
    } else if (key.starts_with(data_p) && key.size() == 41) {
      inline_rows.insert(key.substr(9));
    } else if (key.starts_with(gc_p)) {
      if (auto m = Keyspace::parse_blob_gc(key)) marked.insert(std::string(m->sha.begin(), m->sha.end()));
    } else if (auto ak = account_key(key)) {
      const auto acct = std::make_pair(ak->tenant, ak->account);
      if (ak->rest == "quota") {
        quota_have[acct] = le_at(value);
      } else if (auto mb = Keyspace::parse_mailbox_key(key)) {
        const std::string uid_prefix = Keyspace::message_uid_prefix(mb->tenant, mb->account, mb->mailbox);
        const std::string count_key = Keyspace::message_count(mb->tenant, mb->account, mb->mailbox);
        if (key == count_key) mailbox_counts[count_key].second = le_at(value);
        if (key.size() == uid_prefix.size() + 8 && key.starts_with(uid_prefix) && value.size() >= 40) {
          ++holders[value.substr(0, 32)];
          quota_want[acct] += be_at(value, 32);
          ++mailbox_counts[count_key].first;
        }
      } else if (ak->rest.starts_with(std::string_view("undel\0", 6)) && ak->rest.size() == 22) {
        if (auto d = undelete::decode(be_at(ak->rest, 6), be_at(ak->rest, 14), value); d && d->meta.size() >= 32)
          ++holders[d->meta.substr(0, 32)];
      } else if (ak->rest.starts_with(std::string_view("upl\0", 4))) {
        if (auto u = UploadRecord::decode(value); u && !u->reclaimed_ms) {
          if (auto sha = u->sha()) ++holders[sha->raw()];
          quota_want[acct] += u->size;
        }
      }
    }
  }

  std::vector<std::string> problems;
  auto hex = [](const std::string& raw) { return core::hex(raw); };
  std::set<std::string> digests;
  for (const auto& [d, n] : holders) digests.insert(d);
  for (const auto& [d, n] : counters) digests.insert(d);
  for (const std::string& d : digests) {
    const uint64_t want = holders.count(d) ? holders.at(d) : 0;
    const uint64_t have = counters.count(d) ? counters.at(d) : 0;
    if (want != have)
      problems.push_back("body " + hex(d) + ": counter " + std::to_string(have) + ", holders " + std::to_string(want));
  }
  for (const auto& [d, n] : holders) {
    BlobId::Bytes b{};
    std::copy(d.begin(), d.end(), reinterpret_cast<char*>(b.data()));
    try {
      (void)store.read_blob(BlobId(b));
    } catch (const std::exception& e) {
      problems.push_back("body " + hex(d) + " is held but unreadable: " + e.what());
    }
  }
  for (const std::string& key : bucket_keys(s3, bucket)) {
    const std::string h = key.substr(key.rfind('/') + 1);
    auto raw = core::unhex(h);
    if (!raw || (!holders.count(*raw) && !marked.count(*raw)))
      problems.push_back("object " + key + " is neither held nor waiting under a GC marker");
  }
  for (const std::string& key : misnamed_objects(s3, bucket))
    problems.push_back("object " + key + " does not hash to its name");
  for (const std::string& d : inline_rows)
    if (!holders.count(d)) problems.push_back("inline body " + hex(d) + " is not held");
  std::set<std::pair<std::string, std::string>> accounts;
  for (const auto& [a, v] : quota_want) accounts.insert(a);
  for (const auto& [a, v] : quota_have) accounts.insert(a);
  for (const auto& a : accounts) {
    const uint64_t want = quota_want.count(a) ? quota_want.at(a) : 0;
    const uint64_t have = quota_have.count(a) ? quota_have.at(a) : 0;
    if (want != have)
      problems.push_back("quota of " + a.first + "/" + a.second + ": " + std::to_string(have) + ", rows add up to " +
                         std::to_string(want));
  }
  for (const auto& [key, c] : mailbox_counts)
    if (c.second.value_or(0) != c.first)
      problems.push_back("mailbox count " + core::quoted(key) + ": " + std::to_string(c.second.value_or(0)) +
                         ", messages " + std::to_string(c.first));
  return problems;
}

}  // namespace tolvin::store::audit
