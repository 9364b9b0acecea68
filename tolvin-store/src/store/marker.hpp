#pragma once
// Calls whose transaction must not apply twice. A commit can land and still
// report failure (1021); the retried body then sees the call's own marker,
// written in the same transaction, and returns the first outcome instead of
// applying again. Markers live under the account (A 00 "apmark" 00 BE64 day,
// 16 random bytes), or for bodies stored by reference under "blobmark" 00
// BE64 day, 16 random bytes, and are cleared blindly once they are two days old.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "tolvin/fdb/fdb.hpp"

namespace tolvin::store::detail {

class CallMarker {
 public:
  CallMarker(std::string_view tenant, std::string_view account);
  // The marker of one store of a body by reference (no account).
  static CallMarker blob_reference();
  const std::string& key() const { return key_; }
  // Sets the marker and clears the account's markers older than yesterday.
  void write(fdb::Transaction& tx, std::string_view value) const;
  // Sets the marker alone (another marker of the transaction cleared them).
  void set(fdb::Transaction& tx, std::string_view value) const { tx.set(key_, value); }

 private:
  CallMarker() = default;
  std::string key_;
  std::string prefix_;
  std::string expired_end_;  // empty on the epoch's first day
};

// The client's retry loop around attempt(tx, maybe_landed): maybe_landed is
// true once an earlier attempt ended in an error after which its commit may
// have landed, so the attempt must look for its marker first.
template <class F>
auto run_guarded(fdb::Database& db, F&& attempt) -> std::invoke_result_t<F&, fdb::Transaction&, bool> {
  fdb::Transaction tx = db.create_transaction();
  bool maybe_landed = false;
  for (;;) {
    try {
      auto result = attempt(tx, maybe_landed);
      tx.commit();
      return result;
    } catch (const fdb::Error& e) {
      if (e.maybe_committed()) maybe_landed = true;
      tx.on_error(e);
    }
  }
}

// The client's retry loop over items lo..hi of a batch, each attempt
// attempt(tx, maybe_landed, lo, hi) in one transaction. A batch whose
// attempts keep failing (each of its many reads may come too late, its many
// keys conflict) is cut in two halves, each retried the same way, down to
// single items, which fare as lone calls do. Whether an attempt may have
// landed carries over to the halves, which then look for their markers
// first. An error the client does not retry goes to give_up(lo, hi, e);
// with halve_on_error a batch of several is cut in halves first, so only a
// single item's error reaches it.
inline constexpr int kSplitAfter = 3;

template <class Attempt, class GiveUp>
void run_halving(fdb::Database& db, std::size_t count, bool halve_on_error, Attempt&& attempt, GiveUp&& give_up) {
  std::function<void(std::size_t, std::size_t, bool)> commit = [&](std::size_t lo, std::size_t hi,
                                                                   bool maybe_landed) {
    fdb::Transaction tx = db.create_transaction();
    for (int failed = 0;;) {
      try {
        attempt(tx, maybe_landed, lo, hi);
        tx.commit();
        return;
      } catch (const fdb::Error& e) {
        if (e.maybe_committed()) maybe_landed = true;
        try {
          tx.on_error(e);
        } catch (const fdb::Error& final) {
          if (!halve_on_error || hi - lo == 1) {
            give_up(lo, hi, final);
            return;
          }
          if (final.maybe_committed()) maybe_landed = true;
          failed = kSplitAfter;
        }
      }
      if (hi - lo > 1 && ++failed >= kSplitAfter) {
        const std::size_t mid = lo + (hi - lo) / 2;
        commit(lo, mid, maybe_landed);
        commit(mid, hi, maybe_landed);
        return;
      }
    }
  };
  if (count > 0) commit(0, count, false);
}

}  // namespace tolvin::store::detail
