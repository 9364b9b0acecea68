// The DAV store operations of Store: object write, reads, and collection
// creation and removal.
#include "bytes.hpp"
#include "store/marker.hpp"
#include "store/paging.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/dav.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::store {

namespace {

using sv = std::string_view;

// A counter row: absent or shorter than 8 bytes reads 0.
uint64_t counter_value(const std::optional<std::string>& v) {
  return v && v->size() >= 8 ? detail::get_le64(*v, 0) : 0;
}

std::string digest_of(sv body) { return BlobId::for_bytes(body).raw().substr(0, dav::DIGEST_SIZE); }

// Collection names and uids come from imported files and become key
// segments; the builders refuse a 00 byte and an over-long key.
void check_name(sv what, sv text) {
  if (text.empty()) throw StoreError::invalid("empty DAV " + std::string(what));
  if (!core::valid_utf8(text)) throw StoreError::invalid("DAV " + std::string(what) + " is not UTF-8: " + core::quoted(text));
}

// Marker value of a put that stored its body: the outcome and its change number.
constexpr char kMarkCreated = 1;
constexpr char kMarkReplaced = 2;

struct Keys {
  std::string collection, object, chunk_prefix, chunk_end, synctoken, count, state;
};

}  // namespace

PutOutcome Store::dav_put_object(std::string_view tenant, std::string_view account, DavKind kind,
                                 std::string_view collection, std::string_view uid, std::string_view body,
                                 const PutCondition& condition) const {
  fence_check(tenant);
  if (body.size() > dav::MAX_OBJECT_SIZE) throw StoreError::too_large(body.size(), dav::MAX_OBJECT_SIZE);
  check_name("collection name", collection);
  check_name("object name", uid);
  const sv word = dav::key_word(kind);
  Keys k;
  k.collection = Keyspace::dav_collection(tenant, account, word, collection);
  k.object = Keyspace::dav_object(tenant, account, word, collection, uid);
  k.chunk_prefix = Keyspace::dav_object_chunk_prefix(tenant, account, word, collection, uid);
  k.chunk_end = dav::prefix_end(k.chunk_prefix);
  // The longest key the write can make: the last chunk's.
  (void)Keyspace::dav_object_chunk(tenant, account, word, collection, uid, 0);
  const uint64_t chunks = (body.size() + dav::CHUNK_SIZE - 1) / dav::CHUNK_SIZE;
  k.synctoken = Keyspace::dav_synctoken(tenant, account, word, collection);
  k.count = Keyspace::dav_count(tenant, account, word, collection);
  k.state = Keyspace::state(tenant, account, dav::state_name(kind));
  (void)Keyspace::dav_change(tenant, account, word, collection, 0);
  const std::string digest = digest_of(body);
  const std::string etag = dav::hex(digest);
  const detail::CallMarker marker(tenant, account);

  auto attempt = [&](fdb::Transaction& tx, bool maybe_landed) -> PutOutcome {
    if (maybe_landed) {
      auto first = tx.get(marker.key()).get();
      if (first && first->size() == 9) {
        PutOutcome out;
        out.kind = (*first)[0] == kMarkReplaced ? PutOutcome::Kind::Replaced : PutOutcome::Kind::Created;
        out.change_seq = detail::get_be(*first, 1, 8);
        out.etag = etag;
        return out;
      }
    }
    PutOutcome refused;
    if (!tx.get(k.collection).get()) return refused;
    const auto current = tx.get(k.object).get();
    std::optional<std::string> current_etag;
    if (current && current->size() >= dav::DIGEST_SIZE) current_etag = dav::hex(current->substr(0, dav::DIGEST_SIZE));
    switch (condition.kind) {
      case PutCondition::Kind::Always:
        break;
      case PutCondition::Kind::IfAbsent:
        if (current) {
          refused.current_etag = current_etag;
          return refused;
        }
        break;
      case PutCondition::Kind::IfMatch:
        if (!current_etag || *current_etag != condition.etag) {
          refused.current_etag = current_etag;
          return refused;
        }
        break;
    }
    const bool replaced = current.has_value();
    tx.clear_range(k.chunk_prefix, k.chunk_end);
    if (body.size() <= dav::CHUNK_SIZE) {
      std::string value = digest;
      value.append(body);
      tx.set(k.object, value);
    } else {
      tx.set(k.object, digest);
      for (uint64_t i = 0; i < chunks; ++i)
        tx.set(Keyspace::dav_object_chunk(tenant, account, word, collection, uid, static_cast<uint32_t>(i)),
               body.substr(i * dav::CHUNK_SIZE, dav::CHUNK_SIZE));
    }
    tx.atomic_add(k.synctoken, 1);
    const auto token = tx.get(k.synctoken).get();
    const uint64_t seq = !token ? 1 : counter_value(token);
    std::string change(1, '\x01');
    change.append(uid);
    tx.set(Keyspace::dav_change(tenant, account, word, collection, seq), change);
    if (!replaced) tx.atomic_add(k.count, 1);
    tx.atomic_add(k.state, 1);
    std::string mark(1, replaced ? kMarkReplaced : kMarkCreated);
    detail::put_be64(mark, seq);
    marker.write(tx, mark);
    PutOutcome out;
    out.kind = replaced ? PutOutcome::Kind::Replaced : PutOutcome::Kind::Created;
    out.change_seq = seq;
    out.etag = etag;
    return out;
  };

  PutOutcome out = fdb_call([&] { return detail::run_guarded(db_, attempt); });
  if (out.kind != PutOutcome::Kind::Refused) notify_push(tenant, account);
  return out;
}

uint64_t Store::dav_sync_token(std::string_view tenant, std::string_view account, DavKind kind,
                               std::string_view collection) const {
  const std::string key = Keyspace::dav_synctoken(tenant, account, dav::key_word(kind), collection);
  return fdb_call([&] { return fdb::read(db_, [&](fdb::Transaction& tx) { return counter_value(tx.get(key).get()); }); });
}

std::vector<DavCollection> Store::dav_list_collections(std::string_view tenant, std::string_view account,
                                                       DavKind kind) const {
  const sv word = dav::key_word(kind);
  const std::string prefix = Keyspace::dav_collection_prefix(tenant, account, word);
  const std::string end = dav::prefix_end(prefix);
  std::vector<DavCollection> out;
  // One short transaction per collection name: find the next row, and when
  // it is a collection row read its counters; then jump past every row below
  // that name, so no object or chunk row is ever read.
  std::string cursor = prefix;
  while (cursor < end) {
    struct Probe {
      std::optional<fdb::KeyValue> row;
      uint64_t sync_token = 0, count = 0;
    };
    Probe probe = fdb_call([&] {
      return fdb::read(db_, [&](fdb::Transaction& tx) {
        Probe p;
        fdb::RangeOptions o;
        o.limit = 1;
        o.mode = fdb::StreamingMode::Exact;
        fdb::RangeResult r = tx.get_range(cursor, end, o).get();
        if (r.kvs.empty()) return p;
        p.row = std::move(r.kvs.front());
        sv rest = sv(p.row->key).substr(prefix.size());
        if (rest.find('\0') == sv::npos && core::valid_utf8(rest)) {
          auto token = tx.get(Keyspace::dav_synctoken(tenant, account, word, rest)).get();
          auto count = tx.get(Keyspace::dav_count(tenant, account, word, rest)).get();
          p.sync_token = counter_value(token);
          p.count = counter_value(count);
        }
        return p;
      });
    });
    if (!probe.row) break;
    const sv rest = sv(probe.row->key).substr(prefix.size());
    const size_t zero = rest.find('\0');
    const sv name = rest.substr(0, zero);
    if (zero == sv::npos && core::valid_utf8(name)) {
      dav::CollectionMeta meta = dav::decode_collection_meta(probe.row->value);
      out.push_back(DavCollection{std::string(name), kind, std::move(meta.display_name), std::move(meta.components),
                                  std::move(meta.props), probe.sync_token, probe.count});
    }
    cursor = prefix;
    cursor.append(name);
    cursor += '\x01';
  }
  return out;
}

std::vector<DavObjectRef> Store::dav_list_objects(std::string_view tenant, std::string_view account, DavKind kind,
                                                  std::string_view collection) const {
  const sv word = dav::key_word(kind);
  const std::string prefix = Keyspace::dav_object_prefix(tenant, account, word, collection);
  const std::string data_prefix = Keyspace::dav_object_data_prefix(tenant, account, word, collection);
  std::vector<DavObjectRef> out;
  // Object rows are read one reply per transaction; the chunk rows of each
  // chunked object in a transaction of their own (at most 4 MiB), so no
  // transaction ever holds a whole collection.
  fdb_call([&] {
    detail::for_each_row(db_, prefix, dav::prefix_end(prefix), [&](const fdb::KeyValue& kv) {
      auto uid = dav::tail_segment(kv.key);
      if (!uid || kv.value.size() < dav::DIGEST_SIZE) return;
      DavObjectRef ref{*uid, dav::hex(sv(kv.value).substr(0, dav::DIGEST_SIZE)), kv.value.size() - dav::DIGEST_SIZE};
      if (kv.value.size() == dav::DIGEST_SIZE) {
        const std::string chunk_prefix = Keyspace::dav_object_chunk_prefix(tenant, account, word, collection, *uid);
        ref.size = fdb::read(db_, [&](fdb::Transaction& tx) {
          uint64_t total = 0;
          for (const auto& [key, value] : dav::range_kv(tx, chunk_prefix, dav::prefix_end(chunk_prefix), false))
            if (dav::chunk_key_uid(data_prefix, key) == *uid) total += value.size();
          return total;
        });
      }
      out.push_back(std::move(ref));
    });
  });
  return out;
}

std::optional<DavObject> Store::dav_get_object(std::string_view tenant, std::string_view account, DavKind kind,
                                               std::string_view collection, std::string_view uid) const {
  const sv word = dav::key_word(kind);
  const std::string key = Keyspace::dav_object(tenant, account, word, collection, uid);
  const std::string chunk_prefix = Keyspace::dav_object_chunk_prefix(tenant, account, word, collection, uid);
  struct Read {
    std::string digest, body;
    bool chunked = false;
  };
  auto read = fdb_call([&] {
    return fdb::read(db_, [&](fdb::Transaction& tx) -> std::optional<Read> {
      auto value = tx.get(key).get();
      if (!value || value->size() < dav::DIGEST_SIZE) return std::nullopt;
      Read r;
      r.digest = value->substr(0, dav::DIGEST_SIZE);
      if (value->size() > dav::DIGEST_SIZE) {
        r.body = value->substr(dav::DIGEST_SIZE);
        return r;
      }
      r.chunked = true;
      for (auto& [k, v] : dav::range_kv(tx, chunk_prefix, dav::prefix_end(chunk_prefix), false)) r.body.append(v);
      return r;
    });
  });
  if (!read) return std::nullopt;
  std::string etag = dav::hex(read->digest);
  if (read->chunked && digest_of(read->body) != read->digest)
    throw StoreError::corruption("dav object " + std::string(uid) + ": " + std::to_string(read->body.size()) +
                                 " reassembled bytes do not match etag " + etag);
  return DavObject{std::string(uid), std::move(read->body), std::move(etag)};
}

bool Store::dav_collection_exists(std::string_view tenant, std::string_view account, DavKind kind,
                                  std::string_view collection) const {
  const std::string key = Keyspace::dav_collection(tenant, account, dav::key_word(kind), collection);
  return fdb_call([&] { return fdb::read(db_, [&](fdb::Transaction& tx) { return tx.get(key).get().has_value(); }); });
}

void Store::dav_create_collection(std::string_view tenant, std::string_view account, DavKind kind,
                                  std::string_view collection) const {
  fence_check(tenant);
  check_name("collection name", collection);
  const std::string key = Keyspace::dav_collection(tenant, account, dav::key_word(kind), collection);
  const std::string meta = dav::encode_collection_meta(collection, dav::default_components(), {});
  fdb_call([&] { fdb::run(db_, [&](fdb::Transaction& tx) { tx.set(key, meta); }); });
}

bool Store::dav_delete_collection(std::string_view tenant, std::string_view account, DavKind kind,
                                  std::string_view collection) const {
  fence_check(tenant);
  const std::string key = Keyspace::dav_collection(tenant, account, dav::key_word(kind), collection);
  const std::string below = key + '\0';
  const std::string below_end = dav::prefix_end(below);
  // An attempt that found the row and may have committed counts as existed.
  bool found_earlier = false;
  bool existed = fdb_call([&] {
    return detail::run_guarded(db_, [&](fdb::Transaction& tx, bool maybe_landed) {
      if (!maybe_landed) found_earlier = false;
      if (!tx.get(key).get()) return maybe_landed && found_earlier;
      found_earlier = true;
      tx.clear_range(below, below_end);
      tx.clear(key);
      return true;
    });
  });
  if (existed) notify_push(tenant, account);
  return existed;
}

}  // namespace tolvin::store
