#pragma once
// Transactions that carry a batch of items, taken in order, each item in
// exactly one transaction that commits. A piece whose attempts keep failing
// (each of its many reads may come too late, its many keys conflict) is cut
// in half, down to single items, which fare as lone calls do; pieces that
// commit at their first attempt grow back again. The size the pieces had at
// the end of a call is kept in a window the caller owns, so that the next
// batch starts where the last one ended instead of failing its way down again.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "tolvin/fdb/fdb.hpp"

namespace tolvin::fdb {

// Failed attempts of one piece before it is cut in half, and first-attempt
// commits in a row before the pieces double.
inline constexpr int kBatchSplitAfter = 2;
inline constexpr int kBatchGrowAfter = 4;

// The most items one transaction of a kind of batch takes now: at most
// `max`, at least 1. Safe to share between threads.
class BatchWindow {
 public:
  explicit BatchWindow(std::size_t max) : max_(std::max<std::size_t>(max, 1)), size_(max_) {}
  BatchWindow(const BatchWindow&) = delete;
  BatchWindow& operator=(const BatchWindow&) = delete;
  std::size_t max() const { return max_; }
  std::size_t size() const { return std::clamp<std::size_t>(size_.load(std::memory_order_relaxed), 1, max_); }
  void set(std::size_t n) { size_.store(std::clamp<std::size_t>(n, 1, max_), std::memory_order_relaxed); }

 private:
  std::size_t max_;
  std::atomic<std::size_t> size_;
};

struct BatchRun {
  // An error the client does not retry cuts a piece of several in half too,
  // so that only a single item's error reaches give_up.
  bool split_on_error = false;
  // The attempts only read: nothing is committed.
  bool read_only = false;
  // The run ends after the first piece that commits.
  bool one_piece = false;
};

// Runs items [0, count) through transactions of at most window.size()
// items. attempt(tx, maybe_landed, lo, hi) handles items [lo, hi) in tx and
// returns nothing (it took them all) or the end of what it took (lo < end
// <= hi; the rest goes to the next transaction). maybe_landed is true once an
// attempt that held one of these items ended in an error after which its
// commit may have landed: the attempt then looks for its items' markers
// first. An error the client does not retry goes to give_up(lo, hi, error)
// and the run goes on after those items, unless give_up throws. Errors other
// than fdb::Error escape at once. Returns where the run stopped: count, or
// with one_piece the end of the first piece.
template <class Attempt, class GiveUp>
std::size_t run_batch(Database& db, std::size_t count, BatchWindow& window, const BatchRun& how, Attempt&& attempt,
               GiveUp&& give_up) {
  using Took = std::invoke_result_t<Attempt&, Transaction&, bool, std::size_t, std::size_t>;
  std::size_t lo = 0, landed_until = 0;
  std::size_t cap = window.size();
  // The size to go back to once the single item an error was cut down to is given up.
  std::size_t before_error = 0;
  int clean = 0;
  while (lo < count) {
    const std::size_t hi = lo + std::min(cap, count - lo);
    Transaction tx = db.create_transaction();
    for (int failed = 0;;) {
      try {
        std::size_t end = hi;
        if constexpr (std::is_void_v<Took>) {
          attempt(tx, lo < landed_until, lo, hi);
        } else {
          end = std::clamp<std::size_t>(attempt(tx, lo < landed_until, lo, hi), lo + 1, hi);
        }
        if (!how.read_only) tx.commit();
        lo = end;
        if (failed == 0 && ++clean >= kBatchGrowAfter) {
          cap = std::min(window.max(), cap * 2);
          clean = 0;
        }
        if (how.one_piece) {
          window.set(cap);
          return lo;
        }
        break;
      } catch (const Error& e) {
        clean = 0;
        if (e.maybe_committed()) landed_until = std::max(landed_until, hi);
        try {
          tx.on_error(e);
        } catch (const Error& final) {
          if (final.maybe_committed()) landed_until = std::max(landed_until, hi);
          if (how.split_on_error && hi - lo > 1) {
            before_error = std::max(before_error, cap);
            cap = (hi - lo) / 2;
            break;
          }
          give_up(lo, hi, final);
          lo = hi;
          if (before_error != 0) cap = std::exchange(before_error, 0);
          break;
        }
        if (hi - lo > 1 && ++failed >= kBatchSplitAfter) {
          cap = (hi - lo) / 2;
          break;
        }
      }
    }
  }
  window.set(before_error != 0 ? before_error : cap);
  return lo;
}

// run_batch for attempts that only read.
template <class Attempt>
void read_batch(Database& db, std::size_t count, BatchWindow& window, Attempt&& attempt) {
  (void)run_batch(db, count, window, BatchRun{false, true}, std::forward<Attempt>(attempt),
            [](std::size_t, std::size_t, const Error& e) { throw e; });
}

}  // namespace tolvin::fdb
