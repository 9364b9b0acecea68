/*
 * Turns the command line of the tenant move into the settings that its phases run with.
 * command_line declares the phase names and the options, and read_options copies a parsed result
 * into tenantmove::Options. The two must change together, because read_options dereferences the
 * five texts unchecked and relies on their being marked required.
 */
#include "tolvin/programs/tenant_move_main.hpp"

#include <cstdint>

namespace tolvin::programs::tenant_move_main {

const char* const kUsage =
    "usage: tolvin-tenant-move <survey|sync|cutover|verify|abort> \\\n"
    "    --tenant <id> --src <cluster-file> --dst <cluster-file> \\\n"
    "    --src-cell <id> --dst-cell <id> [--rounds N] [--budget-secs N] [--yes]\n"
    "\n"
    "Moves one tenant's data from one cell to another while it stays served.\n"
    "Run the phases in order and read what each one prints; `cutover` is the\n"
    "only one that pauses anything, and it will refuse unless the last sync\n"
    "round fits the budget.\n"
    "\n";

tolvin::core::CommandLine command_line() {
  tolvin::core::CommandLine line(kUsage, {"survey", "sync", "cutover", "verify", "abort"});
  for (const char* name : {"--tenant", "--src-cell", "--dst-cell"}) line.text(name).required();
  line.path("--src").required();
  line.path("--dst").required();
  // The upper bound lets read_options narrow the number to uint32_t without losing bits.
  line.number("--rounds", 0, UINT32_MAX);
  line.number("--budget-secs");
  line.flag("--yes");
  return line;
}

tolvin::tenantmove::Options read_options(const tolvin::core::Options& args) {
  tolvin::tenantmove::Options o;
  o.phase = args.command();
  o.tenant = *args.text("--tenant");
  o.src = *args.text("--src");
  o.dst = *args.text("--dst");
  o.src_cell = *args.text("--src-cell");
  o.dst_cell = *args.text("--dst-cell");
  // Leaving --budget-secs out gives the full kMaxBudgetSecs, not some smaller default.
  o.budget_secs = args.number_or("--budget-secs", tolvin::tenantmove::kMaxBudgetSecs);
  o.rounds = static_cast<uint32_t>(args.number_or("--rounds", tolvin::tenantmove::kDefaultRounds));
  o.yes = args.flag("--yes");
  return o;
}

}  // namespace tolvin::programs::tenant_move_main
