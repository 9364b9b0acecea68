#pragma once
// A temporary embedded cell with an object store behind a full Store handle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "store/cell_util.hpp"
#include "faults.hpp"
#include "store/blob_backings.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::store::testing {

// Opens the cell with the engine's fault injection on (e.g.
// "commit_unknown_result:0.3"), added to the fault run's; the variable is
// only read at open.
inline fdb::Database open_with_faults(const std::string& dir, const std::string& faults) {
  const auto run = test_support::run_faults();
  ::setenv("TOLVIN_FDB_FAULTS", test_support::with_run_faults(faults).c_str(), 1);
  fdb::Database db = fdb::Database::open_embedded(dir);
  if (run) ::setenv("TOLVIN_FDB_FAULTS", run->c_str(), 1);
  else ::unsetenv("TOLVIN_FDB_FAULTS");
  return db;
}

inline std::string raw(const BlobId& id) { return id.raw(); }

// Every row of the cell but the account's call markers, whose keys are random.
inline std::map<std::string, std::string> rows_but_markers(fdb::Database& db, const std::string& tenant,
                                                           const std::string& account) {
  const std::string markers = Keyspace::append_marker_prefix(tenant, account);
  // A collection marker is due a fixed time after its put, so two cells
  // written a second apart differ there: it is compared without its due time.
  const std::string gc = Keyspace::blob_gc_prefix();
  constexpr size_t kDueBytes = 9;  // BE64 due and its 00
  std::map<std::string, std::string> out;
  fdb::read(db, [&](fdb::Transaction& tx) {
    out.clear();
    for (auto& [key, value] : range_kv(tx, "", "\xff", kNoLimit, false)) {
      if (key.compare(0, markers.size(), markers) == 0) continue;
      if (key.compare(0, gc.size(), gc) == 0 && key.size() > gc.size() + kDueBytes) key.erase(gc.size(), kDueBytes);
      out.emplace(std::move(key), std::move(value));
    }
    return 0;
  });
  return out;
}

class StoreCell : public RawCell {
 protected:
  std::unique_ptr<blobtest::Backing> backing = blobtest::make_backing(blobtest::Kind::File);
  Store store{db, backing->store()};
};

}  // namespace tolvin::store::testing
