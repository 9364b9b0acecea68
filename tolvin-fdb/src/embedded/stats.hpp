#pragma once
// What the embedded engines of this process have done, for the engine's
// tests and benchmarks: counts that do not depend on the machine's load.
#include <atomic>
#include <cstdint>

namespace tolvin::fdb::embedded {

struct Stats {
  std::atomic<uint64_t> commits{0};      // transactions whose writes were applied
  std::atomic<uint64_t> batches{0};      // SQLite transactions that applied them
  std::atomic<uint64_t> syncs{0};        // fdatasync calls on the log
  std::atomic<uint64_t> checkpoints{0};  // checkpoints run by the engine
};

Stats& stats();

}  // namespace tolvin::fdb::embedded
