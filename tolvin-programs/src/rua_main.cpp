/*
 * Declares the options for importing reports from a mailbox and reads them back into one settings
 * object, with declare_options running before the parse and read_options after it.
 */
#include "tolvin/programs/rua_main.hpp"

namespace tolvin::programs::rua_main {

using tolvin::reports::ingest::Options;

void declare_options(tolvin::core::CommandLine& line) {
  line.text("--address").says_when_missing("--address is required (the rua mailbox)");
  line.text("--domain").says_when_missing("--domain is required (the reported-on domain)");
  line.text("--mailbox");
  line.flag("--dry-run");
  line.flag("--report");
}

Options read_options(const tolvin::core::Options& args) {
  Options o;
  auto address = args.text("--address");
  // Repeats the wording declared above, so both routes report a missing address alike; keep them
  // the same.
  if (!address) args.refuse("--address is required (the rua mailbox)");
  o.address = *address;
  o.domain = args.text("--domain");
  if (!o.domain) args.refuse("--domain is required (the reported-on domain)");
  o.mailbox = args.text("--mailbox").value_or("INBOX");
  o.dry_run = args.flag("--dry-run");
  o.report = args.flag("--report");
  return o;
}

}  // namespace tolvin::programs::rua_main
