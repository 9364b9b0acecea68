#pragma once
// Bodies of a moved tenant: every body its copied rows hold is made readable
// at the destination, and the destination's reference counter of each body
// includes the tenant's holdings exactly once, however often the pass runs.
// A ledger row per body at the destination records what the counter holds
// of this tenant; it changes in the same transaction as the counter.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/fdb/fdb.hpp"
#include "tolvin/tenantmove/endpoints.hpp"

namespace tolvin::tenantmove {

// Rows of the tenant range read per transaction while counting.
inline constexpr int kRefsPage = 5000;
// Bodies whose holdings one transaction records; their inline bytes stay
// within kSetBatchBytes.
inline constexpr std::size_t kRecordBatch = 256;

struct BlobRefs {
  struct Held {
    // The rows of the tenant that hold one reference to the body.
    uint64_t n = 0;
    // The largest size its holders give (the stored body's length).
    uint64_t size = 0;
    // Its first holder's account, an index into `accounts`.
    uint32_t account = 0;
    bool operator==(const Held&) const = default;
  };
  // Per body (32 raw digest bytes). Every holder the copy carries counts:
  // message records, recovery records that decode, and staged uploads not
  // yet reclaimed.
  std::map<std::string, Held> refs;
  // The accounts of the holders (their keyspace segment), each once.
  std::vector<std::string> accounts;
  // Message records among them.
  uint64_t messages = 0;
};

BlobRefs count_blob_refs(fdb::Database& db, std::string_view tenant);

// Adds n (modulo 2^64: a decrease is its two's complement) to the body's
// reference counter, in one transaction.
void add_blob_refs(fdb::Database& db, std::string_view sha, uint64_t n);

struct BlobPass {
  uint64_t materialised = 0;  // bodies written at the destination
  uint64_t adjusted = 0;      // bodies whose recorded holdings changed otherwise
  // Bodies the source let go of between the count and their read (their
  // holders went meanwhile: an account deleted, a message expunged), by the
  // account of their first holder: left for the next pass.
  std::map<std::string, uint64_t> released;
  bool operator==(const BlobPass&) const = default;
};

// One body pass. Bodies the source no longer holds give their recorded
// references back through the store's release, and their rows drop to 0.
// Before a body's object is put at the destination, the destination records
// that it is about to be (Store::mark_puts, many bodies to a transaction);
// the transaction that records the body's holdings clears that mark, so an
// object whose pass was killed in between is collected there.
BlobPass sync_blobs(const Endpoints& ep, std::string_view tenant);

// The ledger value: n as 8 bytes little-endian; anything not 8 bytes reads as 0.
std::string ledger_value(uint64_t n);
uint64_t ledger_count(std::string_view value);

}  // namespace tolvin::tenantmove
