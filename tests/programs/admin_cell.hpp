#pragma once
// A cell for the administration programs: a temporary embedded cell with a
// tenant, the registry over it, the whole cell dumped for before-and-after
// comparisons, and the environment of a run that may not reach any database
// (its cluster file does not exist, so an opening would fail at once).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/cell_audit.hpp"
#include "harness.hpp"
#include "tolvin/admin/group.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/jsonrec.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::test {

class AdminCell : public ::testing::Test {
 protected:
  using Rows = std::map<std::string, std::string>;

  EmbeddedCell cell;
  fdb::Database db = cell.open();
  admin::ProvisionRegistry registry{db};
  TempDir scratch;

  EnvChanges env(const EnvChanges& extra = {}) const {
    EnvChanges e = cell.env();
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }
  // A run that would fail with status 1 the moment it opened a database.
  EnvChanges no_database() const {
    EnvChanges e = cell.env();
    e["FDB_CLUSTER_FILE"] = scratch / "missing.cluster";
    return e;
  }
  Rows dump() { return store::audit::dump(db); }
  void put(const std::string& k, const std::string& v) {
    fdb::run(db, [&](fdb::Transaction& tx) { tx.set(k, v); });
  }
  std::optional<std::string> get(const std::string& k) {
    return fdb::read(db, [&](fdb::Transaction& tx) { return tx.get(k).get(); });
  }
  // A group's address entry, which names no account.
  void put_group(const std::string& tenant_id, const std::string& address, const std::string& member) {
    admin::group::GroupRecord group;
    group.entity = "group";
    group.id = "g-" + address;
    group.tenant_id = tenant_id;
    group.address = address;
    group.domain = address.substr(address.find('@') + 1);
    group.members = {member};
    group.owner = member;
    put(store::Keyspace::prov_addr(address), json::write(group));
  }
  static Rows under(const Rows& rows, const std::string& prefix) {
    Rows out;
    for (auto it = rows.lower_bound(prefix); it != rows.end() && it->first.starts_with(prefix); ++it)
      out.insert(*it);
    return out;
  }
};

}  // namespace tolvin::test
