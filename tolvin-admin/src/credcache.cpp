#include "tolvin/admin/credcache.hpp"


#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "tolvin/core/args.hpp"
#include "tolvin/core/text.hpp"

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

std::optional<uint64_t> setting_u64(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return core::parse_u64(core::trim_unicode_ws(*text));
}

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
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
  return setting_u64(secs).value_or(default_lifetime_secs);
}

uint64_t CredCache::limit_bytes_from(std::optional<std::string_view> mb) {
  uint64_t v = setting_u64(mb).value_or(0);
  if (v == 0) return default_limit_bytes;
  if (v >= (uint64_t{1} << 44)) return std::numeric_limits<uint64_t>::max();
  return v * 1048576;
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
  uint64_t lifetime = lifetime_from(secs);
  if (lifetime == 0) return nullptr;
  uint64_t capacity = capacity_for(limit_bytes_from(mb));
  return std::shared_ptr<CredCache>(new CredCache(capacity, lifetime));
}

std::shared_ptr<CredCache> CredCache::from_env() {
  return from_settings(env("TOLVIN_CRED_CACHE_SECS"), env("TOLVIN_CRED_CACHE_MB"));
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
