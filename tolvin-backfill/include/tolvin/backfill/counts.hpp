#pragma once
// tolvin-backfill-counts: sets every mailbox's message counter to the number
// of message records it holds.
#include <atomic>
#include <cstdint>
#include <string_view>

#include "tolvin/backfill/walk.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::backfill::counts {

inline constexpr std::string_view kTarget = "tolvin_backfill_counts";

struct Options : walk::Options {
  Options() : walk::Options{64} {}
};

struct Stats {
  std::atomic<uint64_t> mailboxes{0};
  std::atomic<uint64_t> counted{0};
  std::atomic<uint64_t> messages{0};
  std::atomic<uint64_t> errors{0};
};

// Recounts the mailbox in one transaction and overwrites its counter; a
// failure is counted and logged ("recount failed").
void recount_mailbox(const tolvin::store::Store& store, std::string_view tenant, std::string_view account,
                     std::string_view mailbox, Stats& stats);

// The run after the store handle is built: returns the exit status.
int run(const tolvin::store::Store& store, const Options& options, Stats& stats, const walk::Output& output = {});

// The program after its command line: start-up, run() and the exit.
int program(const Options& o);

}  // namespace tolvin::backfill::counts
