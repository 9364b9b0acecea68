#pragma once
// The reclamation pass over every link record of a cell: releases the blob
// reference of links ended longer than the grace ago, stamping them
// reclaimed, and retires reclaimed records past the retention.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tolvin/links/record.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::links::sweep {

struct SweepConfig {
  std::optional<std::string> cursor;  // first key of the pass; absent: "dl" 00
  int64_t grace_secs = 0;
  int64_t retention_secs = 0;
  uint64_t limit = 1;  // records examined in the pass; 0 acts as 1
  uint64_t page = 1;   // records per page transaction; 0 acts as 1
  bool dry_run = true;
};

struct SweepReport {
  // Set only when the pass stopped at its limit: the key after the last row
  // it examined.
  std::optional<std::string> cursor;
  uint64_t scanned = 0;
  uint64_t live = 0;
  uint64_t in_grace = 0;
  uint64_t reclaimed = 0;
  uint64_t bytes_reclaimed = 0;
  uint64_t blobs_freed = 0;
  uint64_t blobs_shared = 0;
  uint64_t already_reclaimed = 0;
  uint64_t deleted = 0;
  uint64_t undecodable = 0;
  uint64_t vanished = 0;
  uint64_t errors = 0;
  bool complete = false;
  bool operator==(const SweepReport&) const = default;
};

enum class Freed { LastReference, ReferencesRemain, NothingReleased };

struct Released {
  uint64_t bytes = 0;
  Freed freed = Freed::NothingReleased;
  bool operator==(const Released&) const = default;
};
struct WouldRelease {
  uint64_t bytes = 0;
  Freed freed = Freed::NothingReleased;
  bool operator==(const WouldRelease&) const = default;
};
struct AlreadyReclaimed {
  bool operator==(const AlreadyReclaimed&) const = default;
};
struct Vanished {
  bool operator==(const Vanished&) const = default;
};
struct NotDue {
  bool operator==(const NotDue&) const = default;
};
using ReclaimOutcome = std::variant<Released, WouldRelease, AlreadyReclaimed, Vanished, NotDue>;

// One pass at the instant now_ms. Fails (LinkError) only when a page read
// fails; a record that cannot be settled counts in `errors`.
SweepReport sweep(const store::Store& store, const SweepConfig& config, int64_t now_ms);
// Releases (dry run: predicts the release of) one link's blob reference and
// stamps it reclaimed, in one transaction that reads the record again.
ReclaimOutcome reclaim_one(const store::Store& store, const LinkId& id, const SweepConfig& config, int64_t now_ms);
// Up to `page` rows of [begin, end) from one snapshot reply. LinkError.
std::vector<std::pair<std::string, std::string>> read_page(const store::Store& store, std::string_view begin,
                                                           std::string_view end, uint64_t page);
// Clears the record, its index row and its audit rows, the keys built from
// the record as the page read it; also when the record itself is already gone.
void delete_one(const store::Store& store, const LinkId& id, const LinkRecord& record);

}  // namespace tolvin::links::sweep
