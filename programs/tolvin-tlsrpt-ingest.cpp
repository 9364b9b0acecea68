// tolvin-tlsrpt-ingest: stores the TLS-RPT reports of a report mailbox under
// their policy domains, then prints the domain's trend.
#include "tolvin/core/args.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/programs/rua_main.hpp"
#include "tolvin/reports/rua_ingest.hpp"

namespace {

constexpr const char* kUsage =
    "usage: tolvin-tlsrpt-ingest --address <rua mailbox> --domain <domain>\n"
    "                            [--mailbox INBOX] [--dry-run] [--report]\n"
    "\n"
    "Reads the TLS-RPT reports (RFC 8460) out of the report mailbox and stores\n"
    "each once under every policy domain it covers, then prints the per-day\n"
    "trend of --domain. Messages are left in place.\n"
    "\n"
    "--report prints the trend alone. --dry-run parses each report and prints\n"
    "a line for it, storing nothing.\n";

// The options are declared in rua_main, next to the read_options that main calls, so a new option
// belongs there. The usage text above is separate and has to be updated by hand.
tolvin::core::CommandLine command_line() {
  tolvin::core::CommandLine line(kUsage);
  tolvin::programs::rua_main::declare_options(line);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  return tolvin::core::program_main([&] {
    // The Warn level keeps routine log lines out of standard output.
    tolvin::log::install_standard(tolvin::log::Stream::Stdout, tolvin::log::Level::Warn);
    const tolvin::core::Options args = command_line().parse(argc, argv);
    const tolvin::reports::ingest::Options o = tolvin::programs::rua_main::read_options(args);
    // Supplies the TLS-RPT side of the general ingest driver. It is a local of this lambda, so it
    // outlives the call to start. No network or runtime is created here, unlike in the tools that
    // open the database themselves.
    const tolvin::reports::tlsrpt_ingest::Program program;
    return tolvin::reports::ingest::start(program, o);
  });
}
