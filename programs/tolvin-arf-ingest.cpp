// tolvin-arf-ingest: stores the feedback-loop complaints of the abuse mailbox,
// each attributed to the sending account, then prints the complaint trend.
#include "tolvin/core/args.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/reports/arf_ingest.hpp"

namespace {

// Copies the command line into an ingest::Options and starts the shared ingest with the ARF
// program object, which is what makes this run an ARF one. The status that start returns is the
// exit status. This code opens no database and creates no runtime before that call.
constexpr const char* kUsage =
    "usage: tolvin-arf-ingest --address <abuse mailbox> [--mailbox INBOX]\n"
    "                         [--domain <filter>] [--dry-run] [--report]\n"
    "\n"
    "Reads RFC 5965 feedback-loop complaints (Microsoft JMRP, Yahoo CFL) out\n"
    "of the abuse mailbox and attributes each to the account that sent the\n"
    "mail. Messages are left in place.\n"
    "\n"
    "--address takes an ADDRESS, not a tenant: tenants are uuids, and asking\n"
    "an operator for one is how the DMARC ingest's first live run came back\n"
    "reporting an empty mailbox.\n"
    "\n"
    "--domain narrows --report to one domain. Ingest never needs it: the\n"
    "domain comes from each report.\n";

tolvin::core::CommandLine command_line() {
  tolvin::core::CommandLine line(kUsage);
  line.text("--address").says_when_missing("--address is required (the abuse mailbox, e.g. abuse@example.com)");
  line.text("--mailbox");
  line.text("--domain");
  line.flag("--dry-run");
  line.flag("--report");
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  return tolvin::core::program_main([&] {
    tolvin::log::install_standard(tolvin::log::Stream::Stdout, tolvin::log::Level::Warn);
    const tolvin::core::Options args = command_line().parse(argc, argv);
    tolvin::reports::ingest::Options o;
    auto address = args.text("--address");
    // The option already carries this message for a missing value; the check here guards the
    // dereference below, which relies on refuse not returning.
    if (!address) args.refuse("--address is required (the abuse mailbox, e.g. abuse@example.com)");
    o.address = *address;
    o.mailbox = args.text("--mailbox").value_or("INBOX");
    // ASCII letters are lowered, so "Example.COM" becomes "example.com"; without --domain the
    // field keeps its default. The address above is passed on as typed.
    if (auto d = args.text("--domain")) o.domain = tolvin::core::ascii_lower(*d);
    o.dry_run = args.flag("--dry-run");
    o.report = args.flag("--report");
    const tolvin::reports::arf_ingest::Program program;
    return tolvin::reports::ingest::start(program, o);
  });
}
