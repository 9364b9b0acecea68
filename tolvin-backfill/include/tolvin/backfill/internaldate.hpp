#pragma once
// tolvin-backfill-internaldate: gives every message record without an
// internal date the date of the message's own Date header field.
#include <atomic>
#include <cstdint>
#include <string_view>

#include "tolvin/backfill/walk.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::backfill::internaldate {

inline constexpr std::string_view kTarget = "tolvin_backfill_internaldate";

struct Options : walk::Options {
  Options() : walk::Options{32} {}
};

struct Stats {
  std::atomic<uint64_t> mailboxes{0};
  std::atomic<uint64_t> encrypted{0};
  std::atomic<uint64_t> stamped{0};
  std::atomic<uint64_t> already_dated{0};
  std::atomic<uint64_t> no_date_header{0};
  std::atomic<uint64_t> errors{0};
};

// Stamps the mailbox's undated records one after the other (in a dry run
// only counts what it would stamp). Failures are counted and logged here and
// the mailbox goes on; a record is stamped only while it is still undated.
void stamp_mailbox(const tolvin::store::Store& store, std::string_view tenant, std::string_view account,
                   std::string_view mailbox, bool dry_run, Stats& stats);

// The run after the store handle is built: returns the exit status.
int run(const tolvin::store::Store& store, const Options& options, Stats& stats, const walk::Output& output = {});

// The program after its command line: start-up, run() and the exit.
int program(const Options& o);

}  // namespace tolvin::backfill::internaldate
