#pragma once
// The command line of the TLS-RPT and DMARC ingest programs: --address and
// --domain (both required), --mailbox, --dry-run and --report; and the
// ingest's settings as read from it (a missing --address or --domain is
// refused with its reason).
#include "tolvin/core/args.hpp"
#include "tolvin/reports/ingest.hpp"

namespace tolvin::programs::rua_main {

void declare_options(tolvin::core::CommandLine& line);
tolvin::reports::ingest::Options read_options(const tolvin::core::Options& args);

}  // namespace tolvin::programs::rua_main
