#pragma once
// Calls whose transaction must not apply twice. A commit can land and still
// report failure (1021); the retried body then sees the call's own marker,
// written in the same transaction, and returns the first outcome instead of
// applying again. Markers live under the account (A 00 "apmark" 00 BE64 day,
// 16 random bytes), or for bodies stored by reference under "blobmark" 00
// BE64 day, 16 random bytes, and are cleared blindly once they are two days old.
#include <cstdint>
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

}  // namespace tolvin::store::detail
