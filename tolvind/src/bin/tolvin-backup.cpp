// tolvin-backup: point-in-time restores into an isolated scratch cluster,
// the nightly restore verification, the side-by-side copy of a restored
// account and the blob garbage sweep.
#include <cstdio>
#include <string>
#include <vector>

#include "tolvin/core/error.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvind/backup.hpp"

namespace {

using namespace tolvind::backup;

int body(const Cli& cli) {
  const std::string cell = cell_cluster_file(cli);
  const std::string scratch = scratch_cluster_file(cli);
  const std::string sub = cli.subcommand();
  if (sub == "verify") {
    auto live = open_cell_store(cell);
    return cmd_verify(cli, scratch, cell, *live);
  }
  if (sub == "restore") return cmd_restore(cli, scratch, cell);
  if (sub == "side-by-side") {
    auto live = open_cell_store(cell);
    return cmd_side_by_side(cli, scratch, cell, *live);
  }
  if (sub == "gc-sweep") {
    auto live = open_cell_store(cell);
    return cmd_gc_sweep(cli, *live);
  }
  if (sub == "ranges") return cmd_ranges(cli, cell);
  throw tolvin::Error("unknown subcommand " + tolvin::core::quoted(sub) + "\n\n" + kUsage);
}

}  // namespace

int main(int argc, char** argv) {
  return tolvin::core::program_main([&] {
    tolvin::log::install_standard(tolvin::log::Stream::Stdout);
    Cli cli(std::vector<std::string>(argv, argv + argc));
    bool help = cli.subcommand().empty();
    for (int i = 1; i < argc && !help; ++i) help = std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h";
    if (help) {
      std::string text = std::string(kUsage) + "\n";
      std::fwrite(text.data(), 1, text.size(), stdout);
      return 0;
    }
    tolvin::fdb::Network network;
    tolvin::core::Runtime runtime;
    const int status = runtime.block_on([&] { return body(cli); });
    // A finished body ends the process at once, without the orderly stop.
    tolvin::core::exit_now(status);
  });
}
