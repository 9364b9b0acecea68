#pragma once
// tolvin-backfill-threads: gives every stored message without a thread row
// its place in a conversation, mailbox by mailbox over the whole cell.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "tolvin/backfill/walk.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::backfill::threads {

inline constexpr std::string_view kTarget = "tolvin_backfill_threads";
inline constexpr uint64_t kMaxBatch = 256;

struct Options : walk::Options {
  Options() : walk::Options{16} {}
  uint64_t batch = 32;
};

struct Stats {
  std::atomic<uint64_t> mailboxes{0};
  std::atomic<uint64_t> messages{0};    // uids listed
  std::atomic<uint64_t> linked{0};      // given a thread by this run
  std::atomic<uint64_t> already{0};     // threaded before the run looked
  std::atomic<uint64_t> unreadable{0};  // body not readable: left unlinked
  std::atomic<uint64_t> errors{0};
};

// Links the mailbox's unthreaded messages, `batch` (1 to kMaxBatch) to a
// transaction. A message whose body cannot be read is counted as unreadable
// and left without a thread row, for a later run. Throws StoreError when a
// listing, batch read or link transaction fails; batches committed stay.
// The store must have thread linking on.
void link_mailbox(const tolvin::store::Store& store, std::string_view tenant, std::string_view account,
                  std::string_view mailbox, uint64_t batch, Stats& stats);

// The run after the store handle is built: returns the exit status.
int run(const tolvin::store::Store& store, const Options& options, Stats& stats, const walk::Output& output = {});

// The program after its command line: start-up, run() and the exit.
int program(const Options& o);

}  // namespace tolvin::backfill::threads
