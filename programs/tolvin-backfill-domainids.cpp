// tolvin-backfill-domainids: gives every domain record without an identifier a new one.
#include "tolvin/backfill/domainids.hpp"
#include "tolvin/core/args.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"

namespace {

// Reads one flag and leaves the work to domainids::program, whose result becomes the exit status.
// Since the command line is parsed before that call, wrong usage ends the run before a domain
// record is looked at.
constexpr const char* kUsage =
    "usage:\n"
    "  tolvin-backfill-domainids [--dry-run]\n"
    "\n"
    "Gives every domain record without an identifier a new random one, under\n"
    "its index, tenant and identifier keys, changing nothing else. A domain\n"
    "moved to another tenant meanwhile is reported and left alone.\n"
    "\n"
    "  --dry-run   list the domains that would get an identifier, change nothing\n"
    "\n"
    "Lines go to standard error.\n"
    "Exit 0 = done. Exit 1 = a domain could not be given its identifier. Exit 2 = usage.\n";

tolvin::core::CommandLine command_line() {
  tolvin::core::CommandLine line(kUsage);
  line.flag("--dry-run");
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  return tolvin::core::program_main([&] {
    tolvin::log::install_standard(tolvin::log::Stream::Stdout, tolvin::log::Level::Warn);
    const tolvin::core::Options args = command_line().parse(argc, argv);
    // Without --dry-run this call assigns identifiers straight away; the listing that --dry-run
    // gives is the way to see beforehand which domains are concerned.
    return tolvin::backfill::domainids::program(args.flag("--dry-run"));
  });
}
