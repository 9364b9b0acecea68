// tolvin-dns-keys: shows a zone's DNSSEC keys with the DS its parent must
// hold, moves the ZSK roll by at most one step, runs the KSK double-DS roll
// in operator-driven halves, and checks which DS the parent serves.
#include <memory>
#include <string>
#include <string_view>

#include "tolvin/admin/dnskeys.hpp"
#include "tolvin/admin/dnskeys_ops.hpp"
#include "tolvin/admin/masterkey.hpp"
#include "tolvin/core/args.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace {

using namespace tolvin;
namespace dk = admin::dnskeys;

constexpr const char* kUsage =
    "usage:\n"
    "  tolvin-dns-keys show --domain <name>\n"
    "  tolvin-dns-keys tick --domain <name> --master-key-file <path>\n"
    "      [--lifetime-secs <n>] [--hold-secs <n>]\n"
    "  tolvin-dns-keys roll-ksk-start  --domain <name> --master-key-file <path>\n"
    "  tolvin-dns-keys roll-ksk-switch --domain <name> [--unverified]\n"
    "  tolvin-dns-keys ds-check --domain <name> [--mark]\n"
    "\n"
    "show prints every key's role/state/tag plus the DS record for each KSK.\n"
    "tick advances the ZSK rollover by at most ONE step under the given policy\n"
    "(defaults: 90-day lifetime, 7200s hold). The hold windows exist because\n"
    "caches must see a key before it signs and after it stops; shrinking them\n"
    "outside a drill is how a zone goes dark.\n"
    "\n"
    "The KSK rolls by DOUBLE-DS, and the DS lives at the PARENT \xE2\x80\x94 somewhere this\n"
    "service cannot write. roll-ksk-start mints the incoming key and prints the\n"
    "DS to hand to the registrar; ds-check asks live DNS whether it appeared\n"
    "(--mark records what it finds); roll-ksk-switch swaps the keys and REFUSES\n"
    "until the new DS is verified, unless --unverified is spelled out for a zone\n"
    "whose parent holds no DS at all.\n"
    "\n"
    "ds-check asks the resolver TOLVIN_DNS_PROBE_RESOLVER names (IP addresses,\n"
    "port 53), else the system's, and trusts its answer.\n";

using Options = dk::ops::Plan;

core::CommandLine command_line() {
  core::CommandLine line(kUsage, {"show", "tick", "roll-ksk-start", "roll-ksk-switch", "ds-check"});
  line.text("--domain").says_when_missing("--domain is required");
  // The handler is given the subcommand's name, so one message serves both commands that take a
  // key file.
  line.path("--master-key-file").only({"tick", "roll-ksk-start"}).says_when_missing([](std::string_view command) {
    return std::string(command) + " needs --master-key-file (it mints or may mint a key)";
  });
  for (const char* name : {"--lifetime-secs", "--hold-secs"})
    line.number(name).only({"tick"}).says([name = std::string(name)](std::string_view v) {
      return name + " must be a number of seconds, got " + core::quoted(v);
    });
  line.flag("--unverified").only({"roll-ksk-switch"});
  line.flag("--mark").only({"ds-check"});
  return line;
}

// Builds the plan that dk::ops::run carries out. Only tick and roll-ksk-start load a master key;
// for show, roll-ksk-switch and ds-check the field stays as Plan leaves it, so code on those paths
// must not count on a key. The file is read before the database client starts.
Options parse(const core::Options& args) {
  Options o;
  o.subcommand = args.command();
  auto domain = args.text("--domain");
  if (!domain) args.refuse("--domain is required");
  // Lets Example.COM and example.com name the same zone.
  o.domain = core::ascii_lower(*domain);
  // Set for every subcommand, so the policy holds the default periods even where tick does not
  // replace them. tick treats each period separately: giving only --hold-secs keeps the default
  // lifetime.
  o.policy.lifetime = dk::kDefaultLifetimeSecs;
  o.policy.hold = dk::kDefaultHoldSecs;
  if (o.subcommand == "tick") {
    o.policy.lifetime = args.number_or("--lifetime-secs", dk::kDefaultLifetimeSecs);
    o.policy.hold = args.number_or("--hold-secs", dk::kDefaultHoldSecs);
  }
  // Both flags are tied to their own subcommand here as well as in command_line, so the plan
  // cannot carry --unverified into anything but the switch.
  o.unverified = o.subcommand == "roll-ksk-switch" && args.flag("--unverified");
  o.mark = o.subcommand == "ds-check" && args.flag("--mark");
  if (o.subcommand == "tick" || o.subcommand == "roll-ksk-start") {
    auto path = args.text("--master-key-file");
    // Guards the dereference below for both key-loading commands, in the same words command_line
    // uses.
    if (!path) args.refuse(o.subcommand + " needs --master-key-file (it mints or may mint a key)");
    try {
      o.master.emplace(admin::MasterKey::from_file(*path));
    } catch (const admin::KeyError& e) {
      // At this stage a KeyError is a problem with an argument, so it leaves as core::Usage, with
      // control characters in its text escaped.
      throw core::Usage{core::escape_controls(e.what()) + "\n"};
    }
  }
  return o;
}

}  // namespace

// The database is opened inside block_on, after the network object exists, and is handed to run as
// a shared pointer. The value run returns becomes the result of the lambda that program_main
// executes.
int main(int argc, char** argv) {
  return core::program_main([&] {
    const Options o = parse(command_line().parse(argc, argv));
    fdb::Network network;
    core::Runtime runtime;
    return runtime.block_on(
        [&] { return dk::ops::run(std::make_shared<fdb::Database>(fdb::Database::open()), o); });
  });
}
