#pragma once
// The client's retry loop, with the body told whether an earlier attempt may
// have committed, so that it can recognise its own write.
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/error.hpp"

namespace tolvin::queue::detail {

template <class F>
auto run_knowing(fdb::Database& db, F&& body) {
  fdb::Transaction tx = db.create_transaction();
  bool maybe_landed = false;
  for (;;) {
    try {
      auto result = body(tx, maybe_landed);
      tx.commit();
      return result;
    } catch (const fdb::Error& e) {
      if (e.maybe_committed()) maybe_landed = true;
      try {
        tx.on_error(e);
      } catch (const fdb::Error& fatal) {
        throw store::StoreError::from(fatal);
      }
    }
  }
}

}  // namespace tolvin::queue::detail
