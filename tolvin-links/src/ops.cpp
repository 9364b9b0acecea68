// Finding, listing, auditing and revoking links.
#include <algorithm>

#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/links/ops.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"

namespace tolvin::links {

using store::Keyspace;

namespace {

// The range option takes an int, so a larger count such as 5'000'000'000 is capped at one billion
// instead of being narrowed to some other number. The loop in read_page asks again for whatever
// remains.
int clamp_limit(uint64_t n) {
  constexpr uint64_t kMax = 1'000'000'000;
  return static_cast<int>(std::min(n, kMax));
}

}  // namespace

// Returns true when this call is the one that revoked the link. An absent record, an undecodable
// one and one that was revoked before all give false and write nothing.
bool Links::revoke(const LinkId& id) const {
  // Read once, outside the transaction, so that each attempt writes the same stamp and a retry can
  // recognise its own earlier write.
  const int64_t now = now_ms();
  const std::string key = Keyspace::download_link(id);
  // Declared outside the transaction body because it must survive a rerun: the first attempt sees
  // false, later ones see true.
  bool retried = false;
  return store_call([&] {
    return fdb::run(store_.db(), [&](fdb::Transaction& tx) {
      const bool again = retried;
      retried = true;
      // A conflict-tracked read: a download counted before this commits forces a rerun on the new
      // record, so the count is not overwritten with an old one.
      auto value = tx.get(key).get();
      if (!value) return false;
      auto rec = LinkRecord::decode(*value);
      if (!rec) return false;
      // A retry after a commit whose result was unknown finds its own stamp.
      if (rec->revoked) return again && rec->revoked_ms == now;
      rec->revoked = true;
      rec->revoked_ms = now;
      tx.set(key, rec->encode());
      return true;
    });
  });
}

std::vector<AuditRow> Links::audit(std::string_view tenant, std::string_view owner, const LinkId& id) const {
  return store_call([&] {
    const std::string begin = Keyspace::download_audit_prefix(tenant, owner, id);
    // Covers the keys whose suffix after the prefix starts with a byte below 0xff.
    const std::string end = begin + '\xff';
    auto rows = fdb::read(store_.db(), [&](fdb::Transaction& tx) {
      return store::range_kv(tx, begin, end, ops::kAuditLimit, false);
    });
    std::vector<AuditRow> out;
    for (const auto& [k, v] : rows) {
      // Counts decoded rows, so undecodable ones are dropped without an error and the result stays
      // within the limit.
      if (out.size() >= ops::kAuditLimit) break;
      if (auto row = AuditRow::decode(v)) out.push_back(std::move(*row));
    }
    return out;
  });
}

namespace ops {

// An absent record and one that does not decode both come back as nullopt; callers cannot tell
// them apart.
std::optional<LinkRecord> read_record(const store::Store& store, const LinkId& id) {
  const std::string key = Keyspace::download_link(id);
  auto value = store::fdb_call([&] {
    return fdb::read(store.db(), [&](fdb::Transaction& tx) { return tx.get(key).get(); });
  });
  if (!value) return std::nullopt;
  return LinkRecord::decode(*value);
}

// Collects rows over as many replies as it takes, until the limit or the end of the range. Each
// reply comes from its own read transaction, so the rows are not one consistent view of the
// database. A limit of 0 returns nothing without a read.
Rows read_page(const store::Store& store, std::string_view begin, std::string_view end, uint64_t limit) {
  Rows out;
  std::string from(begin);
  while (out.size() < limit) {
    fdb::RangeOptions o;
    o.limit = clamp_limit(limit - out.size());
    o.mode = fdb::StreamingMode::WantAll;
    o.snapshot = true;
    fdb::RangeResult reply = store::fdb_call([&] {
      return fdb::read(store.db(), [&](fdb::Transaction& tx) { return tx.get_range(from, end, o).get(); });
    });
    for (auto& kv : reply.kvs) {
      if (out.size() >= limit) break;
      out.emplace_back(std::move(kv.key), std::move(kv.value));
    }
    // The empty test also guards the next line, which needs at least one collected row.
    if (!reply.more || reply.kvs.empty()) break;
    // Ranges include their begin key, and key + 00 is the smallest key after the last one read:
    // "ab" gives "ab\0", so no row is repeated or skipped.
    from = out.back().first + '\0';
  }
  return out;
}

// The limit counts index rows read, including those that do not parse, and 0 is treated as 1. Ids
// keep the key order of the index.
std::vector<LinkId> index_hashes(const store::Store& store, std::string_view tenant, std::string_view account,
                                 uint64_t limit) {
  // Only A 00 "dl" 00 ...: the audit rows under A 00 "dlaud" never pass for index rows.
  const std::string begin = Keyspace::account_links_prefix(tenant, account) + '\0';
  const std::string end = Keyspace::account_links_prefix(tenant, account) + '\x01';
  std::vector<LinkId> out;
  for (const auto& [key, value] : read_page(store, begin, end, std::max<uint64_t>(limit, 1)))
    if (auto id = Keyspace::parse_account_link(key)) out.push_back(*id);
  return out;
}

std::optional<LinkView> find_by_hash(const store::Store& store, const LinkId& id) {
  auto rec = store_call([&] { return read_record(store, id); });
  if (!rec) return std::nullopt;
  return view(id, std::move(*rec));
}

// The prefix is raw bytes, as hex_prefix returns them. The limit bounds the rows read, not the
// views returned, so skipped rows can leave fewer results than the limit even where more links
// match.
std::vector<LinkView> find_by_hash_prefix(const store::Store& store, std::string_view prefix, uint64_t limit) {
  const std::string begin = Keyspace::download_links_prefix() + std::string(prefix);
  const std::string end = Keyspace::prefix_end(begin);
  Rows rows = store_call([&] { return read_page(store, begin, end, limit); });
  std::vector<LinkView> out;
  for (auto& [key, value] : rows) {
    auto id = Keyspace::parse_download_link(key);
    if (!id) continue;
    auto rec = LinkRecord::decode(value);
    if (!rec) continue;
    out.push_back(view(*id, std::move(*rec)));
  }
  return out;
}

// Walks the records of every tenant and filters, so the cost follows the total number of links.
// Matches are taken in key order, which is hash order, and sorted only at the end: a listing that
// was cut short is a subset by hash, not the newest links.
TenantListing list_for_tenant(const store::Store& store, std::string_view tenant, uint64_t bound) {
  TenantListing out;
  std::string cursor = Keyspace::download_links_prefix();
  const std::string end = Keyspace::download_links_end();
  while (!out.cut_short) {
    Rows page = store_call([&] { return read_page(store, cursor, end, kTenantPage); });
    if (page.empty()) break;
    for (auto& [key, value] : page) {
      auto id = Keyspace::parse_download_link(key);
      if (!id) continue;
      auto rec = LinkRecord::decode(value);
      if (!rec || rec->tenant != tenant) continue;
      out.views.push_back(view(*id, std::move(*rec)));
      // Reaching the bound sets cut_short even when no further match exists; three matches with a
      // bound of 3 report it.
      if (out.views.size() >= bound) {
        out.cut_short = true;
        break;
      }
    }
    // Only values were moved out of the page, so its last key is still intact here.
    cursor = page.back().first + '\0';
  }
  out.views = sorted(std::move(out.views));
  return out;
}

// The bound applies to the index in its ascending order, before the reversal. With links created
// at 10, 20 and 30 and a bound of 1, the one from 10 is returned.
std::vector<LinkView> list_for_account(const store::Store& store, std::string_view tenant, std::string_view account,
                                       uint64_t bound) {
  std::vector<LinkId> ids = store_call([&] { return index_hashes(store, tenant, account, bound); });
  std::vector<LinkView> out;
  for (const LinkId& id : ids) {
    auto rec = store_call([&] { return read_record(store, id); });
    // An index row can outlive its record; such ids are skipped.
    if (rec) out.push_back(view(id, std::move(*rec)));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Each id adds to examined and to exactly one of missing, finished or revoked. With apply false,
// revoked counts the links that would be revoked.
RevokeTally revoke_all_for_account(const Links& links, std::string_view tenant, std::string_view account,
                                   uint64_t bound, bool apply) {
  const int64_t now = now_ms();
  std::vector<LinkId> ids = store_call([&] { return index_hashes(links.store(), tenant, account, bound); });
  RevokeTally t;
  for (const LinkId& id : ids) {
    ++t.examined;
    auto rec = store_call([&] { return read_record(links.store(), id); });
    if (!rec) {
      ++t.missing;
    } else if (state_at(*rec, now) != LinkState::Live) {
      ++t.finished;
    } else if (!apply) {
      ++t.revoked;
    } else if (links.revoke(id)) {
      // revoke reads the record again, so it can return false when the link changed after the
      // check above; that link counts as finished.
      ++t.revoked;
    } else {
      ++t.finished;
    }
  }
  return t;
}

LinkView view(const LinkId& id, LinkRecord record) {
  LinkView v;
  v.id = id;
  // Must come before the move below, which empties the record.
  v.state = state_at(record, now_ms());
  v.record = std::move(record);
  return v;
}

// Newest first; links with equal creation times keep their incoming order.
std::vector<LinkView> sorted(std::vector<LinkView> views) {
  std::stable_sort(views.begin(), views.end(),
                   [](const LinkView& a, const LinkView& b) { return a.record.created_ms > b.record.created_ms; });
  return views;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Turns typed hex into key bytes: "ab12" becomes AB 12. An odd length is refused because half a
// byte cannot be a key prefix, and 64 digits are a full id.
std::optional<std::string> hex_prefix(std::string_view text) {
  const std::string_view t = core::trim_unicode_ws(text);
  if (t.size() < 2 || t.size() > 64 || t.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < t.size(); i += 2) {
    const int hi = hex_digit(t[i]);
    const int lo = hex_digit(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Accepts a bare token or a whole URL: the last non-empty piece between slashes is taken, so a
// trailing slash does no harm, and then anything from '?' or '#' on is cut.
std::optional<LinkId> hash_of_token(std::string_view text) {
  const std::string_view trimmed = core::trim_unicode_ws(text);
  std::string_view piece = trimmed;
  bool found = false;
  size_t start = 0;
  // start may equal the size after a trailing slash; find then returns npos and the loop ends
  // without a new piece.
  while (start <= trimmed.size()) {
    const size_t slash = trimmed.find('/', start);
    const size_t stop = slash == std::string_view::npos ? trimmed.size() : slash;
    if (stop > start) {
      piece = trimmed.substr(start, stop - start);
      found = true;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!found) piece = trimmed;
  piece = piece.substr(0, piece.find_first_of("?#"));
  std::string kept;
  // Brings the piece to one form before hashing: lower case, letters and digits only, at most 64
  // characters. "AB-12" and "ab12" yield the same text, while fewer than 16 kept characters are
  // refused.
  for (char c : piece) {
    if (kept.size() == 64) break;
    if (c >= 'A' && c <= 'Z') kept += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) kept += c;
  }
  if (kept.size() < 16) return std::nullopt;
  return Token(std::move(kept)).hash();
}

}  // namespace ops

}  // namespace tolvin::links
