#include "tolvin/migrate/throttle.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tolvin/migrate/stop.hpp"

namespace tolvin::migrate {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

ThrottleConfig ThrottleConfig::sanitized() const {
  ThrottleConfig c = *this;
  if (!std::isfinite(c.rate) || c.rate < 0) c.rate = 20;
  auto within = [](uint64_t v, Bounds b) { return std::clamp(v, b.min, b.max); };
  c.account_concurrency = static_cast<size_t>(within(c.account_concurrency, kAccountConcurrencyBounds));
  c.body_batch = static_cast<size_t>(within(c.body_batch, kBodyBatchBounds));
  c.batch_bytes = within(c.batch_bytes, kBatchBytesBounds);
  c.uid_window = within(c.uid_window, kUidWindowBounds);
  c.max_retries = static_cast<uint32_t>(within(c.max_retries, kMaxRetriesBounds));
  return c;
}

// The account slots: a counting semaphore that hands out permits in arrival order.
struct Throttle::Permit::Slots {
  std::mutex mu;
  std::condition_variable cv;
  size_t available = 0;
  uint64_t next_ticket = 0;
  uint64_t serving = 0;
};

struct Throttle::Pacer {
  std::mutex mu;
  Clock::time_point next;
};

Throttle::Permit::~Permit() {
  if (!owner_) return;
  {
    std::lock_guard lock(owner_->mu);
    ++owner_->available;
  }
  owner_->cv.notify_all();
}

Throttle::Throttle(const ThrottleConfig& config)
    : config_(config.sanitized()), pacer_(std::make_shared<Pacer>()), slots_(std::make_shared<Permit::Slots>()) {
  pacer_->next = Clock::now();
  slots_->available = config_.account_concurrency;
}

Throttle::Permit Throttle::account_permit() const {
  std::unique_lock lock(slots_->mu);
  const uint64_t ticket = slots_->next_ticket++;
  slots_->cv.wait(lock, [&] { return slots_->serving == ticket && slots_->available > 0; });
  --slots_->available;
  ++slots_->serving;
  lock.unlock();
  slots_->cv.notify_all();
  return Permit(slots_);
}

void Throttle::acquire_messages(uint64_t n) const {
  if (n == 0 || !(config_.rate > 0)) return;
  // n / rate seconds, saturating far beyond any real run.
  const double ns = static_cast<double>(n) / config_.rate * 1e9;
  constexpr double kMaxNs = 1e18;  // about 31 years
  const auto interval = std::chrono::nanoseconds(static_cast<int64_t>(std::min(ns, kMaxNs)));
  Clock::time_point start;
  {
    std::lock_guard lock(pacer_->mu);
    const Clock::time_point now = Clock::now();
    start = std::max(now, pacer_->next);
    pacer_->next = start + std::chrono::duration_cast<Clock::duration>(interval);
  }
  // A stop asked for ends the wait: the caller stops at its next step.
  stop::sleep_for(start - Clock::now());
}

std::chrono::nanoseconds Throttle::backoff(uint32_t attempt) {
  const uint32_t shift = std::min<uint32_t>(attempt, 6) == 0 ? 0 : std::min<uint32_t>(attempt, 6) - 1;
  const uint64_t base = std::min<uint64_t>(uint64_t{2} << shift, 60);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  uint64_t nanos = 0;
  if (since_epoch.count() > 0)
    nanos = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() %
                                  1'000'000'000);
  uint64_t x = static_cast<uint64_t>(attempt) * 0x9E3779B97F4A7C15ULL;
  x ^= nanos;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  x *= 0x2545F4914F6CDD1DULL;
  const double r = static_cast<double>(x >> 40) / static_cast<double>(1u << 24);
  const double secs = static_cast<double>(base) * (0.5 + 0.5 * r);
  return std::chrono::nanoseconds(static_cast<int64_t>(secs * 1e9));
}

namespace throttle {

std::vector<std::vector<uint64_t>> plan_batches(const std::vector<std::pair<uint64_t, uint64_t>>& items,
                                                size_t max_count, uint64_t max_bytes) {
  std::vector<std::vector<uint64_t>> out;
  std::vector<uint64_t> current;
  uint64_t bytes = 0;
  for (const auto& [uid, size] : items) {
    const uint64_t with = size > UINT64_MAX - bytes ? UINT64_MAX : bytes + size;
    if (!current.empty() && (current.size() >= max_count || with > max_bytes)) {
      out.push_back(std::move(current));
      current.clear();
      bytes = 0;
    }
    current.push_back(uid);
    bytes = size > UINT64_MAX - bytes ? UINT64_MAX : bytes + size;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::string duration_text(std::chrono::nanoseconds d) {
  const int64_t total = d.count() < 0 ? 0 : d.count();
  const int64_t secs = total / 1'000'000'000;
  int64_t frac = total % 1'000'000'000;
  if (frac == 0) return fmt::format("{}s", secs);
  std::string digits = fmt::format("{:09}", frac);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return fmt::format("{}.{}s", secs, digits);
}

}  // namespace throttle

}  // namespace tolvin::migrate
