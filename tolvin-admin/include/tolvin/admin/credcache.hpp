#pragma once
// The cache of verified credentials, built from the environment and held by
// the registry handle for the service that verifies credentials; nothing in
// the programs looks it up.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace tolvin::admin {

class CredCache {
 public:
  using Digest = std::array<unsigned char, 32>;
  // Fixed size, nothing owned on the heap: a keyed digest and a time.
  struct Entry {
    Digest digest{};
    uint64_t stored_secs = 0;
    uint64_t reserved = 0;
  };
  static_assert(sizeof(Entry) == 48);

  static constexpr uint64_t default_lifetime_secs = 300;
  static constexpr uint64_t default_limit_bytes = 4ull * 1048576;
  static constexpr uint64_t entry_budget_bytes = 128;
  static constexpr uint64_t min_capacity = 1024;

  // From TOLVIN_CRED_CACHE_SECS and TOLVIN_CRED_CACHE_MB through the settings
  // reader (a value it cannot use is warned about and gives the default);
  // nullptr when the lifetime is 0 (cache off). Never fails.
  static std::shared_ptr<CredCache> from_env();
  // The same from the settings' values (nullopt: unset).
  static std::shared_ptr<CredCache> from_settings(std::optional<std::string_view> secs,
                                                  std::optional<std::string_view> mb);

  // Lifetime in seconds for a TOLVIN_CRED_CACHE_SECS value; 0 means off.
  static uint64_t lifetime_from(std::optional<std::string_view> secs);
  // Size limit in bytes for a TOLVIN_CRED_CACHE_MB value.
  static uint64_t limit_bytes_from(std::optional<std::string_view> mb);
  // Entries for a size limit: limit / 128, at least 1,024.
  static uint64_t capacity_for(uint64_t limit_bytes);

  const Digest& key() const { return key_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t lifetime_secs() const { return lifetime_secs_; }
  // Entries held in each table.
  std::array<std::size_t, 2> sizes() const;
  std::array<uint64_t, 2> seeds() const;

 private:
  struct SeededHash {
    uint64_t seed = 0;
    std::size_t operator()(const Digest& d) const noexcept;
  };
  struct Table {
    uint64_t seed = 0;
    std::unordered_map<Digest, Entry, SeededHash> entries;
    explicit Table(uint64_t s) : seed(s), entries(0, SeededHash{s}) {}
  };

  CredCache(uint64_t capacity, uint64_t lifetime_secs);
  static std::shared_ptr<CredCache> built(uint64_t lifetime_secs, uint64_t limit_bytes);

  Digest key_{};
  uint64_t capacity_;
  mutable std::mutex mu_;  // guards both tables
  std::array<Table, 2> tables_;
  uint64_t lifetime_secs_;
};

}  // namespace tolvin::admin
