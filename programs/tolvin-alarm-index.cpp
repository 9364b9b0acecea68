// tolvin-alarm-index: arms the alarm schedule of every calendar object, or of
// one tenant's, from the object's next e-mail alarm. A tenant's objects are
// scheduled many to a transaction, each replacing its own rows, so a re-run
// converges and a stopped run leaves each object with its old rows or its new.
#include <optional>
#include <string>

#include "tolvin/admin/alarm_index.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/args.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/lines.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/store.hpp"

namespace {

using namespace tolvin;
using admin::provision::ProvisionRegistry;
using tolvin::core::lines::err;

// Arms calendar reminders by handing a store, an account registry and the two options to
// admin::alarms::index, whose result becomes the exit status. main settles the options first, then
// starts the FoundationDB network and the runtime, and runs body on that runtime. body opens one
// database handle for the store and another for the registry, and gives up with status 1 at the
// first open that fails.
constexpr const char* kUsage =
    "tolvin-alarm-index \xE2\x80\x94 arm calendar reminders for events stored before the\n"
    "                     alarm scheduler existed.\n"
    "\n"
    "  tolvin-alarm-index                 index every calendar in every tenant\n"
    "  tolvin-alarm-index --dry-run       count what would be armed, change nothing\n"
    "  tolvin-alarm-index --tenant <id>   one tenant only\n"
    "\n"
    "Idempotent and online-safe: each object is scheduled in its own transaction,\n"
    "and scheduling REPLACES an object's row rather than adding one, so a re-run\n"
    "converges instead of accumulating.\n"
    "\n"
    "It reads every calendar object, so run it in a quiet period.\n"
    "\n"
    "Exits non-zero if anything could not be read or armed \xE2\x80\x94 a backfill that\n"
    "half-ran and reported success is worse than one that failed loudly.\n"
    "\n";

// An empty tenant stands for all tenants. The identifier is passed on as typed, without a check
// here that such a tenant exists.
int body(const std::optional<std::string>& tenant, bool dry_run) {
  store::BlobStore blob = store::BlobStore::connect(store::BlobConfig::from_env());
  // Declared empty so that each open can have its own try block while the handles outlive it: st
  // and registry are built from them after those blocks end.
  std::optional<fdb::Database> db, registry_db;
  try {
    db = fdb::Database::open();
  } catch (const tolvin::Error& e) {
    err(std::string("fdb: ") + tolvin::core::escape_controls(e.what()));
    return 1;
  }
  const store::Store st(*db, std::move(blob));
  try {
    registry_db = fdb::Database::open();
  } catch (const tolvin::Error& e) {
    err(std::string("fdb: ") + tolvin::core::escape_controls(e.what()));
    return 1;
  }
  const ProvisionRegistry registry(*registry_db);
  return admin::alarms::index(st, registry, tenant, dry_run);
}

}  // namespace

int main(int argc, char** argv) {
  return core::program_main([&] {
    log::install_standard(log::Stream::Stdout);
    core::CommandLine line(kUsage);
    line.flag("--dry-run");
    line.text("--tenant");
    const core::Options args = line.parse(argc, argv);
    const std::optional<std::string> tenant = args.text("--tenant");
    const bool dry_run = args.flag("--dry-run");
    // The network comes before the runtime and before body opens a database, as the FoundationDB
    // client needs its network set up first. Locals are destroyed in reverse order, so the runtime
    // goes before the network.
    fdb::Network network;
    core::Runtime runtime;
    return runtime.block_on([&] { return body(tenant, dry_run); });
  });
}
