#pragma once
// The eight process-wide counters of a migration run: zero at start, only
// ever increased (atomic additions from any worker), never reset.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvin::migrate::metrics {

using Counter = std::atomic<uint64_t>;

inline Counter MESSAGES_IMPORTED{0};
inline Counter BYTES_IMPORTED{0};
inline Counter MESSAGES_SKIPPED{0};
inline Counter MESSAGES_VERIFIED{0};
inline Counter DISCREPANCIES{0};
inline Counter SOURCE_BODY_FETCHES{0};
inline Counter ACCOUNTS_DONE{0};
inline Counter ACCOUNTS_VERIFIED{0};

inline void add(Counter& counter, uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }

struct Exported {
  const Counter* counter;
  std::string_view name;
  std::string_view help;
};

// In the order they are served.
inline constexpr std::array<Exported, 8> EXPORTED{{
    {&MESSAGES_IMPORTED, "tolvin_migrate_messages_imported_total", "Messages written into Quenlark by a migration run"},
    {&BYTES_IMPORTED, "tolvin_migrate_bytes_imported_total", "Message bytes written into Quenlark by a migration run"},
    {&MESSAGES_SKIPPED, "tolvin_migrate_messages_skipped_total", "Messages already present, skipped by a resume mark"},
    {&MESSAGES_VERIFIED, "tolvin_migrate_messages_verified_total",
     "Messages re-read from both sides and found identical"},
    {&DISCREPANCIES, "tolvin_migrate_discrepancies_total",
     "Fidelity findings raised (any non-zero value is a failure)"},
    {&SOURCE_BODY_FETCHES, "tolvin_migrate_source_body_fetches_total", "Message bodies fetched from the SOURCE server"},
    {&ACCOUNTS_DONE, "tolvin_migrate_accounts_migrated_total", "Accounts whose migration finished"},
    {&ACCOUNTS_VERIFIED, "tolvin_migrate_accounts_verified_total", "Accounts whose verification finished"},
}};

// The Prometheus text of the eight counters: HELP, TYPE and value lines.
std::string render();

}  // namespace tolvin::migrate::metrics
