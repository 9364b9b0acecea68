// tolvin-spam-ops: reports on, prunes, rebuilds and forgets one tenant's
// spam corpus. Changes are made only with --apply.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "tolvin/admin/spam_ops.hpp"
#include "tolvin/admin/unicode.hpp"
#include "tolvin/core/args.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/store.hpp"

namespace {

using namespace tolvin;

constexpr const char* kUsage =
    "usage:\n"
    "  tolvin-spam-ops stats   --tenant <id> [--min-corpus 50]\n"
    "  tolvin-spam-ops prune   --tenant <id> [--min-total 2] [--apply]\n"
    "  tolvin-spam-ops rebuild --tenant <id> [--apply]\n"
    "  tolvin-spam-ops forget  --tenant <id> --account <addr> [--older-than-days 730] [--apply]\n"
    "\n"
    "rebuild reconstructs the corpus from the per-message training marks \xE2\x80\x94\n"
    "the evidence users actually gave us \xE2\x80\x94 and replaces the token counts\n"
    "with it. Dry run by default; read the GONE count before applying.\n"
    "\n"
    "forget drops correspondents (the reply-tracking set) last written to\n"
    "before the cutoff. Safe: the only consequence is that a message which\n"
    "would have escaped spam filing may now be scored on its merits.\n";

using Options = admin::spam::ops::Plan;
using admin::spam::ops::Command;

// Ties options to the subcommands they belong to. The defaults are not set here but in parse,
// where they are applied per command.
core::CommandLine command_line() {
  core::CommandLine line(kUsage, {"stats", "prune", "rebuild", "forget"});
  // A value that is not a whole number is wrong usage: quietly taking the
  // default would prune or forget with a threshold nobody asked for.
  auto whole = [](std::string name) {
    // Captures the name by value because this callback is called during parsing, after whole has
    // returned and its parameter is gone.
    return [name](std::string_view v) { return name + " needs a whole number, not " + core::quoted(v); };
  };
  line.text("--tenant").required().says_when_missing("--tenant is required");
  line.number("--min-corpus").only({"stats"}).says(whole("--min-corpus"));
  line.number("--min-total").only({"prune"}).says(whole("--min-total"));
  line.text("--account").only({"forget"});
  line.number("--older-than-days").only({"forget"}).says(whole("--older-than-days"));
  line.flag("--apply").only({"prune", "rebuild", "forget"});
  return line;
}

// Fills in just the fields the chosen command uses; the others keep the defaults of Plan.
Options parse(const core::Options& args) {
  Options o;
  const std::string& sub = args.command();
  // Forget is the fall-through case, so a subcommand added to command_line without a branch here
  // would run as forget.
  o.command = sub == "stats"     ? Command::Stats
              : sub == "prune"   ? Command::Prune
              : sub == "rebuild" ? Command::Rebuild
                                 : Command::Forget;
  o.tenant = *args.text("--tenant");
  // For stats the flag is not even looked up, because command_line does not declare --apply for
  // that command.
  o.apply = o.command != Command::Stats && args.flag("--apply");
  // A threshold of 0 is raised to 1: "--min-corpus 0" gives 1, and leaving the option out gives
  // 50.
  if (o.command == Command::Stats) o.min_corpus = std::max<uint64_t>(args.number_or("--min-corpus", 50), 1);
  // The same floor applies here: leaving the option out gives 2, and "--min-total 0" gives 1. The
  // age in days below has no such floor, so 0 stays 0 there.
  if (o.command == Command::Prune) o.min_total = std::max<uint64_t>(args.number_or("--min-total", 2), 1);
  if (o.command == Command::Forget) {
    o.older_than_days = args.number_or("--older-than-days", 730);
    auto account = args.text("--account");
    // Checked here because command_line ties --account to forget without making it required.
    if (!account) args.refuse("--account is required for forget");
    // Account keys hold the canonical (lower-case) address.
    o.account = admin::unicode::lower(*account);
  }
  return o;
}

// The cell and the object store. Every line of this program is written with
// its control characters escaped, this one too.
int body(const Options& o) {
  // Sits outside the try block, so a failure here leaves body as an exception instead of being
  // printed as an "fdb:" line.
  store::BlobStore blob = store::BlobStore::connect(store::BlobConfig::from_env());
  std::optional<fdb::Database> db;
  try {
    db = fdb::Database::open();
  } catch (const tolvin::Error& e) {
    // Flushes standard output first so that buffered lines appear ahead of the error when both
    // streams go to the same place.
    std::fflush(stdout);
    const std::string line = core::escape_controls(std::string("fdb: ") + core::escape_controls(e.what())) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  const store::Store st(*db, std::move(blob));
  return admin::spam::ops::run(st, o);
}

}  // namespace

// Options are parsed before logging, network and runtime are set up, so wrong usage ends the run
// early. The runtime is declared last and so is destroyed before the network it depends on.
int main(int argc, char** argv) {
  return core::program_main([&] {
    const Options o = parse(command_line().parse(argc, argv));
    log::install_standard(log::Stream::Stdout);
    fdb::Network network;
    core::Runtime runtime;
    return runtime.block_on([&] { return body(o); });
  });
}
