#pragma once
// The two cells of a move, opened once per run and lent to every phase.
#include <memory>
#include <string>

#include "tolvin/admin/cells.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::tenantmove {

struct Endpoints {
  std::shared_ptr<fdb::Database> src_db;      // raw key reads and writes, registries
  std::shared_ptr<const store::Store> src;    // its own handle and the source object store
  std::shared_ptr<fdb::Database> dst_db;
  std::shared_ptr<const store::Store> dst;
  std::string src_cell;
  std::string dst_cell;
};

// The registries a run builds once over the two cells.
struct Registries {
  admin::ProvisionRegistry src_prov;
  admin::ProvisionRegistry dst_prov;
  admin::cells::CellRegistry src_cells;  // local cell: the source
  admin::cells::CellRegistry dst_cells;  // local cell: the destination

  explicit Registries(const Endpoints& ep)
      : src_prov(*ep.src_db),
        dst_prov(*ep.dst_db),
        src_cells(*ep.src_db, ep.src_cell),
        dst_cells(*ep.dst_db, ep.dst_cell) {}
};

}  // namespace tolvin::tenantmove
