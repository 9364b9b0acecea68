#include "tolvin/admin/credcache.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "tolvin/core/settings.hpp"

#include "random_bytes.hpp"

namespace tolvin::admin {
namespace {

void random_bytes(unsigned char* out, std::size_t n) { detail::random_bytes(out, n, "the credential cache"); }

uint64_t random_u64() {
  unsigned char b[8];
  random_bytes(b, sizeof b);
  uint64_t v;
  std::memcpy(&v, b, sizeof v);
  return v;
}

namespace settings = core::settings;

std::optional<uint64_t> setting(const settings::Number& s, std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return settings::parse(s, *text);
}

uint64_t limit_bytes(uint64_t mb) {
  if (mb >= (uint64_t{1} << 44)) return std::numeric_limits<uint64_t>::max();
  return mb * 1048576;
}

}  // namespace

std::size_t CredCache::SeededHash::operator()(const Digest& d) const noexcept {
  // The digest is already keyed and uniform; the seed keeps the two tables' layouts apart.
  uint64_t v;
  std::memcpy(&v, d.data(), sizeof v);
  v ^= seed;
  v ^= v >> 33;
  v *= 0xff51afd7ed558ccdull;
  v ^= v >> 33;
  return static_cast<std::size_t>(v);
}

uint64_t CredCache::lifetime_from(std::optional<std::string_view> secs) {
  return setting(settings::kCredCacheSecs, secs).value_or(settings::kCredCacheSecs.fallback);
}

uint64_t CredCache::limit_bytes_from(std::optional<std::string_view> mb) {
  return limit_bytes(setting(settings::kCredCacheMb, mb).value_or(settings::kCredCacheMb.fallback));
}

uint64_t CredCache::capacity_for(uint64_t limit_bytes) {
  uint64_t n = limit_bytes / entry_budget_bytes;
  return n > min_capacity ? n : min_capacity;
}

CredCache::CredCache(uint64_t capacity, uint64_t lifetime_secs)
    : capacity_(capacity), tables_{Table(random_u64()), Table(random_u64())}, lifetime_secs_(lifetime_secs) {
  random_bytes(key_.data(), key_.size());
}

std::shared_ptr<CredCache> CredCache::from_settings(std::optional<std::string_view> secs,
                                                    std::optional<std::string_view> mb) {
  return built(lifetime_from(secs), limit_bytes_from(mb));
}

std::shared_ptr<CredCache> CredCache::from_env() {
  return built(settings::number(settings::kCredCacheSecs), limit_bytes(settings::number(settings::kCredCacheMb)));
}

std::shared_ptr<CredCache> CredCache::built(uint64_t lifetime, uint64_t limit_bytes) {
  if (lifetime == 0) return nullptr;
  return std::shared_ptr<CredCache>(new CredCache(capacity_for(limit_bytes), lifetime));
}

std::array<std::size_t, 2> CredCache::sizes() const {
  std::lock_guard lock(mu_);
  return {tables_[0].entries.size(), tables_[1].entries.size()};
}

std::array<uint64_t, 2> CredCache::seeds() const {
  std::lock_guard lock(mu_);
  return {tables_[0].seed, tables_[1].seed};
}

}  // namespace tolvin::admin
