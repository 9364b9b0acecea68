// tolvin-sieve-scan: re-parses every stored Sieve script with this build's
// parser and reports the ones that no longer parse, before that parser is
// deployed.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tolvin/core/args.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/sieve/scan.hpp"

namespace tolvin::sieve_scan {
namespace {

constexpr std::string_view kUsage =
    "usage:\n"
    "  tolvin-sieve-scan [--verbose]\n"
    "\n"
    "Re-parses every stored Sieve script with this binary's parser.\n"
    "Exit 0 = all parse. Exit 1 = at least one does not. Exit 2 = usage.\n"
    "\n"
    "Run this BEFORE deploying a binary whose Sieve parser has changed: a\n"
    "script that stops parsing means the implicit keep, so that account's\n"
    "mail lands in INBOX instead of the folder its filter names.\n";

// The database sits in an optional so that it can be opened inside the try block and still be used
// after it.
int body(bool verbose) {
  std::optional<fdb::Database> db;
  try {
    db = fdb::Database::open();
  } catch (const tolvin::Error& e) {
    const std::string line = std::string("fdb: ") + tolvin::core::escape_controls(e.what()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    // The usage text gives this status to a script that does not parse as well; the "fdb:" line on
    // standard error tells the two cases apart.
    return 1;
  }
  return sieve::scan::run(*db, verbose);
}

}  // namespace
}  // namespace tolvin::sieve_scan

int main(int argc, char** argv) {
  using namespace tolvin;
  return core::program_main([&] {
    log::install_standard(log::Stream::Stdout);
    core::CommandLine line{std::string(sieve_scan::kUsage)};
    // Being repeatable, -v may be given more than once without becoming a usage error.
    line.flag("--verbose").also("-v").repeatable();
    const bool verbose = line.parse(argc, argv).flag("--verbose");
    fdb::Network network;
    // Built in place inside the try block, so a system error while starting the runtime becomes a
    // tolvin::Error, yet the runtime lives on for block_on. It is declared after the network and
    // is therefore destroyed before it.
    std::optional<core::Runtime> runtime;
    try {
      runtime.emplace();
    } catch (const std::system_error& e) {
      throw tolvin::Error(e.what());
    }
    return runtime->block_on([&] { return sieve_scan::body(verbose); });
  });
}
