#pragma once
// tolvin-backfill-fts: writes the full-text rows of every message of every
// mailbox of a cell, so that each message's rows are exactly its current terms.
#include <atomic>
#include <cstdint>
#include <string_view>

#include "tolvin/backfill/walk.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::backfill::fts {

inline constexpr std::string_view kTarget = "tolvin_backfill_fts";

struct Options : walk::Options {
  Options() : walk::Options{32} {}
};

struct Stats {
  std::atomic<uint64_t> mailboxes{0};
  std::atomic<uint64_t> skipped_encrypted{0};
  std::atomic<uint64_t> indexed{0};
  std::atomic<uint64_t> errors{0};
};

// Indexes every message of the mailbox, in uid order, many messages to a
// transaction (each with all its rows in one). Failures of the listing, of a
// body read and of an index write are counted and logged here; the mailbox
// goes on after the last two. A message that yields no terms is indexed with
// none (its old postings go); a message gone since its body was read gets no
// rows.
void index_mailbox(const tolvin::store::Store& store, std::string_view tenant, std::string_view account,
                   std::string_view mailbox, Stats& stats);

// The run after the store handle is built: returns the exit status.
int run(const tolvin::store::Store& store, const Options& options, Stats& stats, const walk::Output& output = {});

// The program after its command line: start-up, run() and the exit.
int program(const Options& o);

}  // namespace tolvin::backfill::fts
