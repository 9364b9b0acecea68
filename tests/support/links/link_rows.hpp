#pragma once
// Download-link rows written the way the platform's service writes them: the
// record as JSON text built by hand (not by the library's writer), the
// sender's index row and audit rows; and the link id worked out by the
// sha256sum program.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "child.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::links::testing {

using Id = store::Hash32;

// The link id of a token by the sha256sum program, as 64 hex digits.
inline std::string oracle_id_hex(const std::string& token) {
  auto r = test_support::run_to_end({"sh", "-c", "printf 'tolvin-link-v1%s' \"$1\" | sha256sum", "sh", token});
  if (r.status != 0 || r.out.size() < 64) throw std::runtime_error("sha256sum failed: " + r.err);
  return r.out.substr(0, 64);
}

inline Id id_from_hex(const std::string& hex) {
  Id id{};
  for (size_t i = 0; i < 32; ++i) id[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return id;
}

inline std::string hex_of(const Id& id) {
  std::string out;
  for (uint8_t b : id) out += fmt::format("{:02x}", b);
  return out;
}

// A JSON string literal of plain text (the tests' texts need only these escapes).
inline std::string js(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c < 0x20) out += fmt::format("\\u{:04x}", c);
    else out += static_cast<char>(c);
  }
  return out + "\"";
}

// A time as the C library formats it, milliseconds dropped.
inline std::string iso(int64_t ms) {
  const time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
  struct tm t {};
  gmtime_r(&secs, &t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &t);
  return buf;
}

inline std::string opt(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "null"; }
inline std::string optu(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : "null"; }

// What the service knows of one link.
struct ServiceLink {
  std::string tenant = "t1";
  std::string owner = "a@x.example";
  std::string blob_sha_hex = std::string(64, 'a');
  std::string filename = "report.pdf";
  std::string content_type = "application/pdf";
  uint64_t size = 1000;
  int64_t created_ms = 1'700'000'000'000;
  int64_t expires_ms = 1'700'000'000'000 + 86'400'000;
  bool revoked = false;
  std::optional<int64_t> revoked_ms;
  std::optional<int64_t> reclaimed_ms;
  bool expiry_notified = false;
  uint64_t downloads = 0;
  std::optional<uint64_t> max_downloads;
  std::optional<std::string> av_json;  // the whole "av" value, or null
  std::optional<std::string> password_phc;
  std::string extra;  // members appended after the known ones (",\"x\":1")

  // The record in the service's own member order (not the library's).
  std::string json() const {
    return "{\"owner\":" + js(owner) + ",\"tenant\":" + js(tenant) + ",\"filename\":" + js(filename) +
           ",\"blob_sha_hex\":" + js(blob_sha_hex) + ",\"content_type\":" + js(content_type) +
           ",\"size\":" + std::to_string(size) + ",\"created_ms\":" + std::to_string(created_ms) +
           ",\"expires_ms\":" + std::to_string(expires_ms) + ",\"revoked\":" + (revoked ? "true" : "false") +
           ",\"revoked_ms\":" + opt(revoked_ms) + ",\"reclaimed_ms\":" + opt(reclaimed_ms) +
           ",\"expiry_notified\":" + (expiry_notified ? "true" : "false") +
           ",\"downloads\":" + std::to_string(downloads) + ",\"max_downloads\":" + optu(max_downloads) +
           ",\"av\":" + av_json.value_or("null") +
           ",\"password_phc\":" + (password_phc ? js(*password_phc) : std::string("null")) + extra + "}";
  }
};

inline std::string record_key(const Id& id) { return store::Keyspace::download_link(id); }
inline std::string index_key(const ServiceLink& l, const Id& id) {
  return store::Keyspace::account_link(l.tenant, l.owner, static_cast<uint64_t>(l.created_ms), id);
}
inline std::string audit_prefix(const ServiceLink& l, const Id& id) {
  return store::Keyspace::download_audit_prefix(l.tenant, l.owner, id);
}
// The service's audit key: the link's prefix, 00, the attempt time and a sequence number.
inline std::string audit_key(const ServiceLink& l, const Id& id, int64_t at_ms, uint32_t seq) {
  std::string k = audit_prefix(l, id) + '\0';
  for (int i = 7; i >= 0; --i) k += static_cast<char>((static_cast<uint64_t>(at_ms) >> (8 * i)) & 0xff);
  for (int i = 3; i >= 0; --i) k += static_cast<char>((seq >> (8 * i)) & 0xff);
  return k;
}
inline std::string audit_json(int64_t at_ms, const std::string& peer, const std::string& agent,
                              const std::string& outcome, uint64_t bytes) {
  return "{\"at_ms\":" + std::to_string(at_ms) + ",\"peer\":" + js(peer) + ",\"user_agent\":" + js(agent) +
         ",\"outcome\":" + js(outcome) + ",\"bytes\":" + std::to_string(bytes) + "}";
}

// The record and the index row, in one transaction, as the service creates a link.
inline void create_link(fdb::Database& db, const Id& id, const ServiceLink& l) {
  fdb::run(db, [&](fdb::Transaction& tx) {
    tx.set(record_key(id), l.json());
    tx.set(index_key(l, id), "");
  });
}

// A fresh token: 43 letters and digits, as the service hands them out.
inline std::string token_for(int n) { return fmt::format("tok{:040d}", n); }

inline std::optional<std::string> get(fdb::Database& db, const std::string& key) {
  return fdb::read(db, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
}

inline std::vector<std::string> keys_between(fdb::Database& db, const std::string& begin, const std::string& end) {
  std::vector<std::string> out;
  std::string from = begin;
  for (;;) {
    auto r = fdb::read(db, [&](fdb::Transaction& tx) {
      fdb::RangeOptions o;
      o.mode = fdb::StreamingMode::WantAll;
      return tx.get_range(from, end, o).get();
    });
    for (auto& kv : r.kvs) out.push_back(kv.key);
    if (!r.more || r.kvs.empty()) return out;
    from = out.back() + '\0';
  }
}

}  // namespace tolvin::links::testing
