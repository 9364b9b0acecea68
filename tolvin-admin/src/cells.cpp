#include "tolvin/admin/cells.hpp"

#include <chrono>
#include <utility>

#include "provision/common.hpp"
#include "tolvin/core/metrics.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::admin::cells {

using provision::internal::guarded;
using store::Keyspace;

namespace {

// Unicode white space stripped, then ASCII letters only lower-cased.
std::string normalize_domain(std::string_view domain) {
  std::string out(core::trim_unicode_ws(domain));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view strip(std::string_view text) { return core::trim_unicode_ws(text); }

// Reads [begin, end) up to `cap` rows, following `more` across replies: one
// reply stops near 80,000 bytes, far short of the range.
std::vector<fdb::KeyValue> read_all(fdb::Transaction& tx, const std::string& begin, const std::string& end,
                                    int cap) {
  std::vector<fdb::KeyValue> out;
  fdb::KeySelector from = fdb::KeySelector::first_greater_or_equal(begin);
  for (int it = 1;; ++it) {
    fdb::RangeOptions o;
    o.mode = fdb::StreamingMode::WantAll;
    o.iteration = it;
    o.limit = cap - static_cast<int>(out.size());
    auto r = tx.get_range(from, fdb::KeySelector::first_greater_or_equal(end), o).get();
    for (auto& kv : r.kvs) out.push_back(std::move(kv));
    if (!r.more || r.kvs.empty() || static_cast<int>(out.size()) >= cap) return out;
    from = fdb::KeySelector::first_greater_than(out.back().key);
  }
}

}  // namespace

std::string_view display_name(CellStatus s) {
  switch (s) {
    case CellStatus::Active:
      return "Active";
    case CellStatus::Draining:
      return "Draining";
    case CellStatus::Down:
      return "Down";
  }
  return "Active";
}

uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<uint64_t>(secs.count()) * 1000 + static_cast<uint64_t>(nanos.count()) / 1'000'000;
}

void validate_cell_id(std::string_view id) {
  if (strip(id).empty()) throw AdminError::invalid("cell id must not be empty");
  if (id.find('\0') != std::string_view::npos || id.find('/') != std::string_view::npos)
    throw AdminError::invalid("cell id must not contain NUL or '/'");
}

void FenceState::update(uint64_t peer_count, bool sync_known, uint64_t sync_ms) {
  peers.store(peer_count);
  last_sync_ms.store(sync_known ? sync_ms : 0);
  known.store(true);
}

CellRegistry::CellRegistry(fdb::Database database, std::string cell)
    : cell_id(std::move(cell)),
      db(std::make_shared<fdb::Database>(std::move(database))),
      fence(std::make_shared<FenceState>()) {}

std::vector<CellRecord> CellRegistry::list_cells() const {
  return guarded([&] {
    std::string begin = Keyspace::cell_record_prefix();
    std::string end = begin + '\xFF';
    return fdb::run(*db, [&](fdb::Transaction& tx) {
      std::vector<CellRecord> out;
      for (const auto& kv : read_all(tx, begin, end, kListLimit))
        if (auto rec = json::try_read<CellRecord>(kv.value)) out.push_back(std::move(*rec));
      return out;
    });
  });
}

std::optional<CellRecord> CellRegistry::get_cell(std::string_view id) const {
  return guarded([&] {
    std::string key = Keyspace::cell_record(id);
    auto raw = fdb::run(*db, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
    if (!raw) return std::optional<CellRecord>{};
    return json::try_read<CellRecord>(*raw);
  });
}

CellRecord CellRegistry::put_cell(CellRecord record) const {
  validate_cell_id(record.id);
  return merge_cell_record(std::move(record));
}

CellRecord CellRegistry::merge_cell_record(CellRecord record) const {
  validate_cell_id(record.id);
  record.updated_ms = clock();
  std::string value = json::write(record);
  return guarded([&] {
    std::string key = Keyspace::cell_record(record.id);
    fdb::run(*db, [&](fdb::Transaction& tx) { tx.set(key, value); });
    return record;
  });
}

CellRecord CellRegistry::update_cell(std::string_view id, const std::function<void(CellRecord&)>& overlay) const {
  validate_cell_id(id);
  return guarded([&] {
    const std::string key = Keyspace::cell_record(id);
    return fdb::run(*db, [&](fdb::Transaction& tx) {
      CellRecord rec;
      auto raw = tx.get(key).get();
      auto stored = raw ? json::try_read<CellRecord>(*raw) : std::nullopt;
      if (stored) rec = std::move(*stored);
      rec.id = std::string(id);
      overlay(rec);
      rec.updated_ms = clock();
      tx.set(key, json::write(rec));
      return rec;
    });
  });
}

std::optional<std::string> CellRegistry::domain_binding_raw(std::string_view domain) const {
  return guarded([&] {
    std::string key = Keyspace::cell_domain(normalize_domain(domain));
    return fdb::run(*db, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
  });
}

std::optional<Binding> CellRegistry::domain_binding(std::string_view domain) const {
  auto raw = domain_binding_raw(domain);
  if (!raw) return std::nullopt;
  auto b = json::try_read<Binding>(*raw);
  if (!b || b->deleted) return std::nullopt;
  return b;
}

Binding CellRegistry::bind_domain(std::string_view domain, std::string_view cell) const {
  return bind_domain(domain, cell, [](fdb::Transaction&) {});
}

Binding CellRegistry::bind_domain(std::string_view domain, std::string_view cell,
                                  const std::function<void(fdb::Transaction&)>& also) const {
  std::string name = normalize_domain(domain);
  if (name.empty() || strip(cell).empty()) throw AdminError::invalid("domain and cell must not be empty");
  return guarded([&] {
    std::string key = Keyspace::cell_domain(name);
    return fdb::run(*db, [&](fdb::Transaction& tx) {
      auto prev = tx.get(key).get();
      std::optional<Binding> old = prev ? json::try_read<Binding>(*prev) : std::nullopt;
      // The cell id as given, as a cell record is stored and the local cell
      // compared: a trimmed copy could name a cell that is not registered.
      Binding b{name, std::string(cell), old ? old->epoch + 1 : 1, clock(), false, {}};
      if (old) b.unknown = std::move(old->unknown);
      tx.set(key, json::write(b));
      also(tx);
      return b;
    });
  });
}

Binding CellRegistry::unbind_domain(std::string_view domain) const {
  std::string name = normalize_domain(domain);
  if (name.empty()) throw AdminError::invalid("domain must not be empty");
  return guarded([&] {
    std::string key = Keyspace::cell_domain(name);
    return fdb::run(*db, [&](fdb::Transaction& tx) {
      auto prev = tx.get(key).get();
      std::optional<Binding> old = prev ? json::try_read<Binding>(*prev) : std::nullopt;
      // A tombstone, so that an older copy with a lower epoch cannot win.
      Binding b{name, old ? old->cell : std::string(), old ? old->epoch + 1 : 1, clock(), true, {}};
      if (old) b.unknown = std::move(old->unknown);
      tx.set(key, json::write(b));
      return b;
    });
  });
}

PauseRecord CellRegistry::pause_domain(std::string_view domain, uint64_t until_ms, std::string_view reason) const {
  std::string name = normalize_domain(domain);
  if (name.empty()) throw AdminError::invalid("domain must not be empty");
  uint64_t now = clock();
  if (until_ms <= now) throw AdminError::invalid("the pause would already have expired; nothing was written");
  uint64_t window = until_ms - now;
  if (window > kMaxPauseMs)
    throw AdminError::invalid("a write-pause may not exceed " + std::to_string(kMaxPauseMs / 1000) + "s (asked for " +
                              std::to_string(window / 1000) + "s)");
  std::string_view why = strip(reason);
  if (why.empty())
    throw AdminError::invalid("a pause must carry a reason; it will be the only explanation anyone finds in a log");
  PauseRecord p{name, until_ms, now, std::string(why)};
  std::string value;
  try {
    value = json::write(p);
  } catch (const std::exception& e) {
    throw AdminError::invalid(std::string("encode pause: ") + e.what());
  }
  return guarded([&] {
    std::string key = Keyspace::domain_pause(name);
    fdb::run(*db, [&](fdb::Transaction& tx) { tx.set(key, value); });
    return p;
  });
}

void CellRegistry::resume_domain(std::string_view domain) const {
  guarded([&] {
    std::string key = Keyspace::domain_pause(normalize_domain(domain));
    fdb::run(*db, [&](fdb::Transaction& tx) { tx.clear(key); });
  });
}

bool CellRegistry::resume_domain_if(std::string_view domain, std::string_view reason) const {
  const std::string want(strip(reason));
  return guarded([&] {
    std::string key = Keyspace::domain_pause(normalize_domain(domain));
    return fdb::run(*db, [&](fdb::Transaction& tx) {
      auto raw = tx.get(key).get();
      if (!raw) return true;
      auto p = json::try_read<PauseRecord>(*raw);
      if (p && p->reason == want) {
        tx.clear(key);
        return true;
      }
      // Someone else's pause, or one that cannot be read: not ours to lift.
      return p ? p->until_ms <= clock() : false;
    });
  });
}

std::optional<PauseRecord> CellRegistry::domain_pause(std::string_view domain) const {
  auto raw = guarded([&] {
    std::string key = Keyspace::domain_pause(normalize_domain(domain));
    return fdb::run(*db, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
  });
  if (!raw) return std::nullopt;
  auto p = json::try_read<PauseRecord>(*raw);
  // An expired pause is treated as absent and left in place.
  if (!p || p->until_ms <= clock()) return std::nullopt;
  return p;
}

std::vector<PauseRecord> CellRegistry::list_pauses() const {
  uint64_t now = clock();
  return guarded([&] {
    std::string begin = Keyspace::domain_pause_prefix();
    std::string end = begin;
    end.back() = static_cast<char>(end.back() + 1);
    return fdb::run(*db, [&](fdb::Transaction& tx) {
      std::vector<PauseRecord> out;
      for (const auto& kv : read_all(tx, begin, end, kListLimit)) {
        auto p = json::try_read<PauseRecord>(kv.value);
        if (p && p->until_ms > now) out.push_back(std::move(*p));
      }
      return out;
    });
  });
}

std::optional<uint64_t> CellRegistry::map_age_ms() const {
  auto raw = guarded([&] {
    std::string key = Keyspace::cell_map_sync();
    return fdb::run(*db, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
  });
  if (!raw || raw->size() < 8) return std::nullopt;
  uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = (t << 8) | static_cast<unsigned char>((*raw)[i]);
  uint64_t now = clock();
  return now > t ? now - t : 0;
}

FenceReport CellRegistry::audit_local_ownership(const std::vector<std::string>& domains) const {
  FenceReport rep;
  for (const auto& c : list_cells())
    if (c.id != cell_id) ++rep.peers;
  rep.map_age_ms = map_age_ms();
  for (const auto& d : domains) {
    std::string name = normalize_domain(d);
    if (name.empty()) continue;
    auto b = domain_binding(name);
    if (b && b->cell != cell_id) rep.fenced.push_back({name, b->cell, b->epoch});
  }
  rep.checked = domains.size();
  rep.never_synced = rep.peers > 0 && !rep.map_age_ms;
  uint64_t now = clock();
  uint64_t age = rep.map_age_ms.value_or(0);
  fence->update(rep.peers, rep.map_age_ms.has_value(), now > age ? now - age : 0);
  return rep;
}

DomainRoute CellRegistry::route_for_domain(std::string_view domain) const {
  auto b = domain_binding(domain);
  if (!b) {
    // One cell alone serves every domain.
    for (const auto& c : list_cells())
      if (c.id != cell_id) return route::Unknown{};
    return route::Local{};
  }
  if (b->cell != cell_id) {
    auto rec = get_cell(b->cell);
    if (!rec) return route::Unknown{};
    if (rec->status == CellStatus::Down) return route::RemoteDown{std::move(*rec)};
    return route::Remote{std::move(*rec)};
  }
  if (auto p = domain_pause(domain)) return route::Paused{p->until_ms};
  if (auto refusal = guard_local())
    return std::visit([](auto r) -> DomainRoute { return r; }, *refusal);
  return route::Local{};
}

std::optional<StaleFence> CellRegistry::guard_local() const {
  uint64_t limit = serving_staleness_ms;
  if (limit == 0) return std::nullopt;
  if (!fence->known.load() || fence->peers.load() == 0) return std::nullopt;
  uint64_t last = fence->last_sync_ms.load();
  if (last == 0) {
    metrics::add(metrics::CELL_ROUTE_STALE);
    return route::NeverSynced{limit};
  }
  uint64_t now = clock();
  if (now == 0) return std::nullopt;  // the clock reads before 1970
  uint64_t age = now > last ? now - last : 0;
  if (age <= limit) return std::nullopt;
  metrics::add(metrics::CELL_ROUTE_STALE);
  return route::Stale{age, limit};
}

}  // namespace tolvin::admin::cells
