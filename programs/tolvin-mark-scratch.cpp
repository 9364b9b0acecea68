// tolvin-mark-scratch: sets, shows or removes the marker that declares a
// cluster a scratch cluster on which integration tests may run.
#include <cstdio>
#include <string>

#include "tolvin/core/args.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/scratch.hpp"

namespace {

using namespace tolvin;

constexpr const char* kUsage =
    "usage: tolvin-mark-scratch [--set|--status|--unset]\n"
    "\n"
    "  (no args) / --set   mark this cluster as scratch (integration tests may run)\n"
    "  --status            print the current cluster-role marker\n"
    "  --unset             remove the marker\n"
    "\n"
    "Run this ONLY on a dev or CI cluster. NEVER on the edge or the production cell.\n";

enum class Mode { Set, Status, Unset };

void print(std::FILE* stream, const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// One plain transaction, one commit, no retry: the operator sees the first
// failure. It waits no longer than the status read does, so a locked or
// unreachable cluster ends the run with the timed-out error.
fdb::Transaction marker_transaction(fdb::Database& db) {
  fdb::Transaction tx = db.create_transaction();
  tx.set_timeout_ms(store::scratch::kStatusTimeoutMs);
  return tx;
}

void commit_once(fdb::Transaction& tx) {
  try {
    tx.commit();
  } catch (const fdb::Error& e) {
    throw tolvin::Error(e.what());
  }
}

int body(Mode mode) {
  fdb::Database db = fdb::Database::open();
  switch (mode) {
    case Mode::Set: {
      fdb::Transaction tx = marker_transaction(db);
      tx.set(store::scratch::kMarkerKey, store::scratch::kScratch);
      commit_once(tx);
      print(stderr, "marked this cluster as " + core::quoted(store::scratch::kScratch) +
                        " \xE2\x80\x94 integration tests may now run against it");
      print(stderr, "WARNING: never do this on the edge or the production cell");
      return 0;
    }
    case Mode::Unset: {
      fdb::Transaction tx = marker_transaction(db);
      tx.clear(store::scratch::kMarkerKey);
      commit_once(tx);
      print(stderr, "cleared the scratch marker");
      return 0;
    }
    case Mode::Status: {
      auto role = store::scratch::cluster_role(db);
      print(stdout, "cluster-role = " + (role ? core::quoted(*role) : std::string("<unset>")));
      return 0;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return core::program_main([&] {
    core::CommandLine line(kUsage);
    line.flag("--set");
    line.flag("--status");
    line.flag("--unset");
    const core::Options args = line.parse(argc, argv);
    const int modes = args.flag("--set") + args.flag("--status") + args.flag("--unset");
    if (modes > 1) args.refuse("give one of --set, --status and --unset");
    const Mode mode = args.flag("--status") ? Mode::Status : args.flag("--unset") ? Mode::Unset : Mode::Set;
    fdb::Network network;
    core::Runtime runtime;
    return runtime.block_on([&] { return body(mode); });
  });
}
