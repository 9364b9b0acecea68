// tolvin-tenant-purge: removes test tenants from a cell, account by account,
// then their domains and registry rows; with --sweep-orphans, clears registry
// rows whose tenant is gone. Dry run unless --apply.
#include <memory>
#include <optional>
#include <string>

#include "tolvin/admin/domain.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/admin/tenant_purge.hpp"
#include "tolvin/core/args.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/lines.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/programs/lines.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/store.hpp"

namespace {

using namespace tolvin;
using tolvin::core::lines::err;

constexpr const char* kUsage =
    "usage: tolvin-tenant-purge [--apply] [--limit N] [--prefix NAME] [--name EXACT] [--sweep-orphans]\n"
    "                           [--confirm-id ID]\n"
    "  dry run by default; --apply is required to delete anything\n"
    "  --name picks one tenant; one whose name is not of a test shape also needs\n"
    "  --confirm-id with its id\n";

// tenant_pass gets purge whole, while the orphan sweep is handed nothing from it but apply.
// sweep_orphans decides which of the two runs.
struct Options {
  admin::tenant_purge::Settings purge;
  bool sweep_orphans = false;
};

core::CommandLine command_line() {
  core::CommandLine line(kUsage);
  line.flag("--apply");
  line.number("--limit");
  line.text("--prefix");
  line.text("--name");
  line.text("--confirm-id");
  line.flag("--sweep-orphans");
  return line;
}

// Checks how the options fit together. Whether a tenant's name is of a test shape, and so whether
// --confirm-id is needed, is not decided here.
Options read_options(const core::Options& args) {
  Options o;
  o.purge.apply = args.flag("--apply");
  // Without --limit the value that Settings starts with is kept, so the default lives in that
  // struct.
  o.purge.limit = args.number_or("--limit", o.purge.limit);
  o.purge.prefix = args.text("--prefix");
  o.purge.name = args.text("--name");
  o.purge.confirm_id = args.text("--confirm-id");
  // The confirmation belongs to the one tenant --name picks.
  if (o.purge.confirm_id && !o.purge.name)
    args.refuse("--confirm-id confirms the tenant --name picks; give --name too");
  o.sweep_orphans = args.flag("--sweep-orphans");
  return o;
}

// Runs either the orphan sweep or the tenant pass, never both. Both database handles and the
// object store connection are made first, so a failure to open one returns 1 before anything is
// deleted.
int pass(const Options& o, core::Runtime& runtime) {
  // The first handle serves the registries and the passes themselves, the second serves the store.
  std::optional<fdb::Database> db_a, db_b;
  try {
    db_a = fdb::Database::open();
  } catch (const tolvin::Error& e) {
    err(std::string("fdb: ") + tolvin::core::escape_controls(e.what()));
    return 1;
  }
  store::BlobStore blob = store::BlobStore::connect(store::BlobConfig::from_env());
  try {
    db_b = fdb::Database::open();
  } catch (const tolvin::Error& e) {
    err(std::string("fdb: ") + tolvin::core::escape_controls(e.what()));
    return 1;
  }
  // Grace 0: a body whose last reference goes is deleted at once, after the
  // store has checked again that nothing references it.
  store::Store st(*db_b, std::move(blob));
  admin::provision::ProvisionRegistry registry(*db_a);
  // DomainRegistry takes shared ownership of its handle, so it gets a Database object of its own,
  // copied from the first one.
  admin::domains::DomainRegistry domains(std::make_shared<fdb::Database>(*db_a));
  // Returns at once, so --limit, --prefix and --name have no effect together with --sweep-orphans.
  if (o.sweep_orphans) return admin::tenant_purge::sweep_orphans(*db_a, o.purge.apply, runtime);
  return admin::tenant_purge::tenant_pass(o.purge, *db_a, st, registry, domains, runtime);
}

}  // namespace

int main(int argc, char** argv) {
  return core::program_main([&] {
    const Options o = read_options(command_line().parse(argc, argv));
    const int status = tolvin::programs::lines::run_task([&](core::Runtime& runtime) { return pass(o, runtime); });
    // A failing status leaves through exit_now, after run_task has returned; the plain return
    // below is for status 0.
    if (status != 0) core::exit_now(status);
    return 0;
  });
}
