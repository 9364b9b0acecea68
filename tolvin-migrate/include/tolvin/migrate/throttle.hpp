#pragma once
// The run-wide limiter: how many source accounts work at once, a global
// message rate shared by every account, the batch sizes of the copy, and the
// pause before a folder is tried again after a source error.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tolvin::migrate {

// The bounds sanitized() brings each setting within.
struct Bounds {
  uint64_t min, max;
};
inline constexpr Bounds kAccountConcurrencyBounds{1, 64};
inline constexpr Bounds kBodyBatchBounds{1, 256};
inline constexpr Bounds kBatchBytesBounds{65536, 268435456};
inline constexpr Bounds kUidWindowBounds{1, 50000};
inline constexpr Bounds kMaxRetriesBounds{0, 20};

struct ThrottleConfig {
  double rate = 20;  // messages per second over the whole run; 0: no pacing
  size_t account_concurrency = 2;
  size_t body_batch = 8;
  uint64_t batch_bytes = 8388608;
  uint64_t uid_window = 1000;
  uint32_t max_retries = 5;

  // Every field clamped to its bounds.
  ThrottleConfig sanitized() const;
  bool operator==(const ThrottleConfig&) const = default;
};

class Throttle {
 public:
  explicit Throttle(const ThrottleConfig& config);

  // One account slot, given back when the permit is dropped.
  class Permit {
   public:
    Permit(Permit&& o) noexcept : owner_(std::move(o.owner_)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit();

   private:
    friend class Throttle;
    struct Slots;
    explicit Permit(std::shared_ptr<Slots> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<Slots> owner_;
  };

  // Waits, in arrival order, for one of account_concurrency permits.
  Permit account_permit() const;
  // Waits until the global rate admits n more messages. No saved-up credit:
  // each admission pushes the next one n/rate seconds later.
  void acquire_messages(uint64_t n) const;
  const ThrottleConfig& config() const { return config_; }

  // The pause after the attempt-th failed try of a folder: 2 s doubling up
  // to 60 s, times a random factor in [0.5, 1).
  static std::chrono::nanoseconds backoff(uint32_t attempt);

 private:
  struct Pacer;
  ThrottleConfig config_;
  std::shared_ptr<Pacer> pacer_;
  std::shared_ptr<Permit::Slots> slots_;
};

namespace throttle {

// Body-fetch batches over (uid, reported size) pairs, in order: a batch closes
// before it would pass max_count UIDs or max_bytes; an item larger than
// max_bytes goes alone. Nothing is dropped or reordered.
std::vector<std::vector<uint64_t>> plan_batches(const std::vector<std::pair<uint64_t, uint64_t>>& items,
                                                size_t max_count, uint64_t max_bytes);

// The debug form of a duration in seconds: "2.837152s", "60s".
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace throttle

}  // namespace tolvin::migrate
