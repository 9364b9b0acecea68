// The DAV store operations of Store: object write, reads, and collection
// creation and removal.
#include "bytes.hpp"
#include "store/marker.hpp"
#include "store/paging.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/batch.hpp"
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

// Marker value of a put that stored its body: the outcome and its change
// number. A batch of several also marks each refused put, with the etag it
// found: a retry of a batch that landed must not judge a refused put's
// condition again against what the later puts of the batch wrote.
constexpr char kMarkCreated = 1;
constexpr char kMarkReplaced = 2;
constexpr char kMarkRefused = 3;

// Every key of one put, built (and its texts checked) before anything is stored.
struct PlannedPut {
  const DavPut* put;
  size_t index;  // in the call
  std::string collection, object, chunk_prefix, chunk_end, synctoken, count, etag;
  std::vector<std::string> chunks;  // keys, for a body past one chunk
  std::string digest;
  detail::CallMarker marker;
};

PlannedPut plan_put(std::string_view tenant, std::string_view account, sv word, const DavPut& put, size_t index) {
  if (put.body.size() > dav::MAX_OBJECT_SIZE) throw StoreError::too_large(put.body.size(), dav::MAX_OBJECT_SIZE);
  check_name("collection name", put.collection);
  check_name("object name", put.uid);
  PlannedPut p{&put,
               index,
               Keyspace::dav_collection(tenant, account, word, put.collection),
               Keyspace::dav_object(tenant, account, word, put.collection, put.uid),
               Keyspace::dav_object_chunk_prefix(tenant, account, word, put.collection, put.uid),
               {},
               Keyspace::dav_synctoken(tenant, account, word, put.collection),
               Keyspace::dav_count(tenant, account, word, put.collection),
               {},
               {},
               digest_of(put.body),
               detail::CallMarker(tenant, account)};
  p.chunk_end = dav::prefix_end(p.chunk_prefix);
  // The longest key the write can make: the last chunk's.
  (void)Keyspace::dav_object_chunk(tenant, account, word, put.collection, put.uid, 0);
  (void)Keyspace::dav_change(tenant, account, word, put.collection, 0);
  if (put.body.size() > dav::CHUNK_SIZE) {
    const uint64_t chunks = (put.body.size() + dav::CHUNK_SIZE - 1) / dav::CHUNK_SIZE;
    for (uint64_t i = 0; i < chunks; ++i)
      p.chunks.push_back(
          Keyspace::dav_object_chunk(tenant, account, word, put.collection, put.uid, static_cast<uint32_t>(i)));
  }
  p.etag = dav::hex(p.digest);
  return p;
}

// The outcome a marker records; nullopt for no marker (or none of ours).
std::optional<PutOutcome> marked_outcome(const std::optional<std::string>& mark, const std::string& etag) {
  if (!mark || mark->empty()) return std::nullopt;
  PutOutcome out;
  if ((*mark)[0] == kMarkRefused) {
    if (mark->size() > 1) out.current_etag = mark->substr(1);
    return out;
  }
  if (mark->size() != 9) return std::nullopt;
  out.kind = (*mark)[0] == kMarkReplaced ? PutOutcome::Kind::Replaced : PutOutcome::Kind::Created;
  out.change_seq = detail::get_be(*mark, 1, 8);
  out.etag = etag;
  return out;
}

}  // namespace

PutOutcome Store::dav_put_object(std::string_view tenant, std::string_view account, DavKind kind,
                                 std::string_view collection, std::string_view uid, std::string_view body,
                                 const PutCondition& condition) const {
  const std::vector<DavPut> one{DavPut{collection, uid, body, condition}};
  DavPutResult result = std::move(dav_put_batch(tenant, account, kind, one).front());
  if (auto* e = std::get_if<StoreError>(&result)) throw std::move(*e);
  return std::get<PutOutcome>(std::move(result));
}

namespace {
// What a body adds to a batch's bytes: nothing past the object limit, as it
// is refused without being written.
uint64_t batch_bytes(uint64_t size) { return size > dav::MAX_OBJECT_SIZE ? 0 : size; }
}  // namespace

bool dav_put_batch_fits(size_t count, uint64_t bytes, uint64_t next_size) {
  return count == 0 ||
         (count < Store::kDavPutBatchObjects && bytes + batch_bytes(next_size) <= Store::kDavPutBatchBytes);
}

std::vector<Store::DavPutResult> Store::dav_put_batch(std::string_view tenant, std::string_view account,
                                                      DavKind kind, const std::vector<DavPut>& puts) const {
  fence_check(tenant);
  uint64_t bytes = 0;
  for (const DavPut& put : puts) bytes += batch_bytes(put.body.size());
  if (puts.size() > kDavPutBatchObjects || (puts.size() > 1 && bytes > kDavPutBatchBytes))
    throw StoreError::invalid("a DAV put batch of " + std::to_string(puts.size()) + " objects and " +
                              std::to_string(bytes) + " bytes is over its limits (" +
                              std::to_string(kDavPutBatchObjects) + " objects, " +
                              std::to_string(kDavPutBatchBytes) + " bytes)");
  const sv word = dav::key_word(kind);
  const std::string state_key = Keyspace::state(tenant, account, dav::state_name(kind));
  std::vector<std::optional<DavPutResult>> results(puts.size());
  std::vector<PlannedPut> plan;
  plan.reserve(puts.size());
  for (size_t i = 0; i < puts.size(); ++i) {
    try {
      plan.push_back(plan_put(tenant, account, word, puts[i], i));
    } catch (const StoreError& e) {
      results[i] = e;
    }
  }
  const bool mark_refusals = plan.size() > 1;

  // Put after put, as separate puts would be: a later one reads what the
  // earlier ones wrote (the object row, the sync token). Puts lo..hi of the plan.
  std::vector<PutOutcome> outcomes(plan.size());
  auto attempt = [&](fdb::Transaction& tx, bool maybe_landed, size_t lo, size_t hi) {
    std::vector<bool> landed(hi - lo, false);
    if (maybe_landed) {
      for (size_t i = lo; i < hi; ++i) {
        if (auto first = marked_outcome(tx.get(plan[i].marker.key()).get(), plan[i].etag)) {
          outcomes[i] = std::move(*first);
          landed[i - lo] = true;
        }
      }
    }
    bool cleared_expired = false;
    auto mark = [&](const PlannedPut& p, std::string_view value) {
      // The expired markers are the account's: one clear serves the batch.
      if (cleared_expired) p.marker.set(tx, value);
      else p.marker.write(tx, value);
      cleared_expired = true;
    };
    for (size_t i = lo; i < hi; ++i) {
      if (landed[i - lo]) continue;
      const PlannedPut& p = plan[i];
      const DavPut& put = *p.put;
      PutOutcome& out = outcomes[i];
      out = PutOutcome{};
      auto refuse = [&] {
        if (!mark_refusals) return;
        std::string value(1, kMarkRefused);
        if (out.current_etag) value.append(*out.current_etag);
        mark(p, value);
      };
      if (!tx.get(p.collection).get()) {
        refuse();
        continue;
      }
      const auto current = tx.get(p.object).get();
      std::optional<std::string> current_etag;
      if (current && current->size() >= dav::DIGEST_SIZE) current_etag = dav::hex(current->substr(0, dav::DIGEST_SIZE));
      const bool passes = put.condition.kind == PutCondition::Kind::Always ||
                          (put.condition.kind == PutCondition::Kind::IfAbsent && !current) ||
                          (put.condition.kind == PutCondition::Kind::IfMatch && current_etag &&
                           *current_etag == put.condition.etag);
      if (!passes) {
        out.current_etag = current_etag;
        refuse();
        continue;
      }
      const bool replaced = current.has_value();
      tx.clear_range(p.chunk_prefix, p.chunk_end);
      if (p.chunks.empty()) {
        std::string value = p.digest;
        value.append(put.body);
        tx.set(p.object, value);
      } else {
        tx.set(p.object, p.digest);
        for (size_t c = 0; c < p.chunks.size(); ++c)
          tx.set(p.chunks[c], put.body.substr(c * dav::CHUNK_SIZE, dav::CHUNK_SIZE));
      }
      tx.atomic_add(p.synctoken, 1);
      const auto token = tx.get(p.synctoken).get();
      const uint64_t seq = !token ? 1 : counter_value(token);
      std::string change(1, '\x01');
      change.append(put.uid);
      tx.set(Keyspace::dav_change(tenant, account, word, put.collection, seq), change);
      if (!replaced) tx.atomic_add(p.count, 1);
      tx.atomic_add(state_key, 1);
      std::string value(1, replaced ? kMarkReplaced : kMarkCreated);
      detail::put_be64(value, seq);
      mark(p, value);
      out.kind = replaced ? PutOutcome::Kind::Replaced : PutOutcome::Kind::Created;
      out.change_seq = seq;
      out.etag = p.etag;
    }
  };
  // A put whose error the client does not retry fails alone: the batch is
  // cut down to it.
  std::vector<std::optional<StoreError>> failed(plan.size());
  fdb::run_batch(db_, plan.size(), dav_window_, {.split_on_error = true}, attempt,
                 [&](size_t lo, size_t, const fdb::Error& e) { failed[lo] = StoreError::from(e); });

  bool stored = false;
  for (size_t i = 0; i < plan.size(); ++i) {
    if (failed[i]) {
      results[plan[i].index] = std::move(*failed[i]);
      continue;
    }
    stored = stored || outcomes[i].kind != PutOutcome::Kind::Refused;
    results[plan[i].index] = std::move(outcomes[i]);
  }
  if (stored) notify_push(tenant, account);
  std::vector<DavPutResult> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back(std::move(*r));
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
