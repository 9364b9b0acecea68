// tolvin-dkim-rotate: lists a domain's DKIM keys, and advances their rotation
// by at most one step per run. Writes only the domain's DKIM key record.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tolvin/admin/dkimkeys.hpp"
#include "tolvin/admin/domain.hpp"
#include "tolvin/admin/masterkey.hpp"
#include "tolvin/admin/provision/error.hpp"
#include "tolvin/core/args.hpp"
#include "tolvin/core/lines.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace {

using namespace tolvin;
namespace dk = admin::dkimkeys;

constexpr const char* kUsage =
    "usage:\n"
    "  tolvin-dkim-rotate show --domain <name>\n"
    "  tolvin-dkim-rotate tick --domain <name> --master-key-file <path>\n"
    "      [--lifetime-secs <n>] [--hold-secs <n>]\n"
    "\n"
    "show   prints every selector the domain publishes and which one signs.\n"
    "tick   advances the rotation by at most ONE step (defaults: 90-day\n"
    "       lifetime, 7200s holds).\n"
    "\n"
    "The three phases exist because a receiver must be able to resolve a\n"
    "selector BEFORE it signs and AFTER it stops. Rotation therefore publishes\n"
    "the incoming key, waits a hold, switches signing, waits another hold, and\n"
    "only then drops the outgoing key.\n";

struct Options {
  bool tick = false;
  std::string domain;
  // Set by parse exactly when tick is true. body relies on that and dereferences it on the tick
  // path without a check.
  std::optional<admin::MasterKey> master;
  uint64_t lifetime = dk::kDefaultLifetimeSecs;
  uint64_t hold = dk::kDefaultHoldSecs;
};

using tolvin::core::lines::err;
using tolvin::core::lines::out;

core::CommandLine command_line() {
  core::CommandLine line(kUsage, {"show", "tick"});
  line.text("--domain").says_when_missing("--domain is required");
  line.path("--master-key-file").only({"tick"}).says_when_missing("tick needs --master-key-file (it may mint a key)");
  // Each handler owns a std::string copy of its option name, so it does not refer to the loop
  // variable, which is gone when a bad value is reported.
  for (const char* name : {"--lifetime-secs", "--hold-secs"})
    line.number(name).only({"tick"}).says([name = std::string(name)](std::string_view v) {
      return name + " must be a number of seconds, got " + core::quoted(v);
    });
  return line;
}

// The first prefix of at most n characters (UTF-8 aware).
std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    char32_t cp;
    size_t len = core::utf8_next(s, i, &cp);
    // A length of 0 counts as one character of one byte; without that the loop would stand still
    // on such input.
    i += len == 0 ? 1 : len;
    ++count;
  }
  return std::string(s.substr(0, i));
}

// Steps exactly as first_chars does, so both agree on what one character is. It counts characters
// and not bytes: "clé" in UTF-8 is 4 bytes but 3 characters.
size_t char_count(std::string_view s) {
  size_t i = 0, count = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t len = core::utf8_next(s, i, &cp);
    i += len == 0 ? 1 : len;
    ++count;
  }
  return count;
}

// Loads the master key here, before main starts the network, so an unusable key file ends the run
// with no database contact. show leaves master empty and keeps the default periods.
Options parse(const core::Options& args) {
  Options o;
  o.tick = args.command() == "tick";
  auto domain = args.text("--domain");
  if (!domain) args.refuse("--domain is required");
  o.domain = core::ascii_lower(*domain);
  if (o.tick) {
    o.lifetime = args.number_or("--lifetime-secs", dk::kDefaultLifetimeSecs);
    o.hold = args.number_or("--hold-secs", dk::kDefaultHoldSecs);
    auto path = args.text("--master-key-file");
    if (!path) args.refuse("tick needs --master-key-file (it may mint a key)");
    try {
      o.master.emplace(admin::MasterKey::from_file(*path));
    } catch (const admin::KeyError& e) {
      throw core::Usage{core::escape_controls(e.what()) + "\n"};
    }
  }
  return o;
}

// Returns 1 only when the key record cannot be read. A domain without keys is a valid answer and
// returns 0.
int listing(fdb::Database& db, const std::string& tenant, const std::string& domain) {
  std::vector<dk::DkimPublic> keys;
  try {
    keys = dk::public_all(db, tenant, domain);
  } catch (const admin::KeyError& e) {
    err("could not read the key record: " + core::escape_controls(e.what()));
    return 1;
  }
  if (keys.empty()) {
    out(core::escape_controls(domain) + ": no DKIM key minted yet");
    return 0;
  }
  out(core::escape_controls(domain) + ": " + std::to_string(keys.size()) + " selector(s) published");
  for (const auto& k : keys) {
    std::string selector = core::escape_controls(k.selector);
    size_t width = char_count(selector);
    // Pads short selectors to 8 characters so the records line up: "s1" gets six spaces. The test
    // also keeps the unsigned subtraction from wrapping for longer names.
    if (width < 8) selector.append(8 - width, ' ');
    // Escaping comes before the cut, so the 48 characters are counted on the text as printed.
    out("  " + selector + " " + first_chars(core::escape_controls(k.txt), 48) + "\xE2\x80\xA6");
  }
  return 0;
}

// Resolves the domain to its tenant, takes at most one step for tick, then lists the keys. The
// listing reads the keys after the step, so it shows the outcome. A failed lookup, unknown domain,
// empty tenant or refused rotation returns 1 before the listing.
int body(Options& o) {
  auto db = std::make_shared<fdb::Database>(fdb::Database::open());
  admin::domains::DomainRegistry domains(db);
  std::optional<admin::domains::DomainRecord> record;
  try {
    record = domains.get_by_name(o.domain);
  } catch (const admin::provision::AdminError& e) {
    err(std::string("could not read the domain record: ") + tolvin::core::escape_controls(e.what()));
    return 1;
  }
  if (!record) {
    err(core::escape_controls(o.domain) + " is not a domain this platform knows");
    return 1;
  }
  if (record->tenant.empty()) {
    err(core::escape_controls(o.domain) + " has no tenant; nothing tenant-scoped exists for it");
    return 1;
  }
  if (o.tick) {
    try {
      dk::RotateStep step = dk::advance_rotation(*db, *o.master, record->tenant, o.domain, o.lifetime, o.hold);
      // Having nothing to do is not a failure: the reason is printed and the exit status is left
      // to the listing.
      if (step.kind == dk::RotateStep::Kind::Nothing)
        out("no step: " + core::escape_controls(step.reason));
      else
        out("stepped: " + step.name());
    } catch (const admin::KeyError& e) {
      err("rotation refused: " + core::escape_controls(e.what()));
      return 1;
    }
  }
  return listing(*db, record->tenant, o.domain);
}

}  // namespace

// The key file and options are settled before the network starts. The network is declared ahead of
// the runtime, so it is destroyed after it.
int main(int argc, char** argv) {
  return core::program_main([&] {
    Options o = parse(command_line().parse(argc, argv));
    fdb::Network network;
    core::Runtime runtime;
    return runtime.block_on([&] { return body(o); });
  });
}
