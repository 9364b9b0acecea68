// tolvin-dns-keys: shows a zone's DNSSEC keys with the DS its parent must
// hold, moves the ZSK roll by at most one step, runs the KSK double-DS roll
// in operator-driven halves, and checks which DS the parent serves.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/admin/dnskeys.hpp"
#include "tolvin/admin/domain.hpp"
#include "tolvin/admin/masterkey.hpp"
#include "tolvin/admin/provision/error.hpp"
#include "tolvin/admin/verify.hpp"
#include "tolvin/core/args.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/core/lines.hpp"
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

struct Options {
  std::string subcommand;
  std::string domain;
  std::optional<admin::MasterKey> master;
  dk::RollPolicy policy;
  bool unverified = false;
  bool mark = false;
};

using tolvin::core::lines::err;
using tolvin::core::lines::out;
using tolvin::core::lines::safe;

core::CommandLine command_line() {
  core::CommandLine line(kUsage, {"show", "tick", "roll-ksk-start", "roll-ksk-switch", "ds-check"});
  line.text("--domain").says_when_missing("--domain is required");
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

Options parse(const core::Options& args) {
  Options o;
  o.subcommand = args.command();
  auto domain = args.text("--domain");
  if (!domain) args.refuse("--domain is required");
  o.domain = core::ascii_lower(*domain);
  o.policy.lifetime = dk::kDefaultLifetimeSecs;
  o.policy.hold = dk::kDefaultHoldSecs;
  if (o.subcommand == "tick") {
    o.policy.lifetime = args.number_or("--lifetime-secs", dk::kDefaultLifetimeSecs);
    o.policy.hold = args.number_or("--hold-secs", dk::kDefaultHoldSecs);
  }
  o.unverified = o.subcommand == "roll-ksk-switch" && args.flag("--unverified");
  o.mark = o.subcommand == "ds-check" && args.flag("--mark");
  if (o.subcommand == "tick" || o.subcommand == "roll-ksk-start") {
    auto path = args.text("--master-key-file");
    if (!path) args.refuse(o.subcommand + " needs --master-key-file (it mints or may mint a key)");
    try {
      o.master.emplace(admin::MasterKey::from_file(*path));
    } catch (const admin::KeyError& e) {
      throw core::Usage{core::escape_controls(e.what()) + "\n"};
    }
  }
  return o;
}

// Left-aligned in a column of `width` characters; a longer text stays whole.
std::string left(std::string text, size_t width) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++chars) {
    char32_t cp;
    const size_t len = core::utf8_next(text, i, &cp);
    i += len == 0 ? 1 : len;
  }
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

std::string right(const std::string& text, size_t width) {
  return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

// The first n characters (whole UTF-8 sequences) of a text.
std::string first_chars(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) {
    char32_t cp;
    const size_t len = core::utf8_next(text, i, &cp);
    i += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, i));
}

uint64_t now() { return core::now_secs(); }

int show(fdb::Database& db, const std::string& tenant, const std::string& domain) {
  std::optional<std::vector<dk::KeyStatus>> rows;
  try {
    rows = dk::key_status(db, tenant, domain);
  } catch (const admin::KeyError& e) {
    err(safe(e.what()));
    return 1;
  }
  if (!rows) {
    out("no key record \xE2\x80\x94 keys are created on first signed serve");
    return 0;
  }
  out("role  state      tag     created     public");
  for (const auto& row : *rows) {
    out(left(safe(row.role), 5) + " " + left(safe(row.state), 10) + " " + right(std::to_string(row.tag), 6) + "  " +
        left(std::to_string(row.created), 11) + " " + first_chars(safe(row.public_key), 24) + "\xE2\x80\xA6");
    if (row.role != "ksk") continue;
    try {
      out("      DS for the parent/registrar: " + safe(domain) + ". IN DS " + dk::ds_of(domain, row).presentation);
    } catch (const tolvin::Error& e) {
      err("      ds: " + safe(e.what()));
    }
  }
  return 0;
}

int tick(fdb::Database& db, const Options& o, const std::string& tenant) {
  try {
    const dk::RollStep step = dk::advance_zsk_rollover(db, *o.master, tenant, o.domain, o.policy, now());
    if (step.kind == dk::RollStep::Kind::Nothing)
      out("nothing to do: " + step.reason);
    else
      out("advanced: " + step.name());
    return 0;
  } catch (const admin::KeyError& e) {
    err(safe(e.what()));
    return 1;
  }
}

int roll_start(fdb::Database& db, const Options& o, const std::string& tenant) {
  try {
    const uint16_t tag = dk::start_ksk_roll(db, *o.master, tenant, o.domain, now());
    out("staged incoming KSK, tag " + std::to_string(tag));
    out("publish its DS at the parent (see `show`), verify with ds-check,");
    out("wait out the parent's DS TTL, THEN roll-ksk-switch");
    return 0;
  } catch (const admin::KeyError& e) {
    err(safe(e.what()));
    return 1;
  }
}

int roll_switch(fdb::Database& db, const Options& o, const std::string& tenant) {
  try {
    const uint16_t tag = dk::switch_ksk(db, tenant, o.domain, now(), o.unverified);
    out("switched: KSK tag " + std::to_string(tag) + " is now active; the OLD key is gone");
    out("the OLD DS can come off the parent once caches expire; ds-check shows it");
    return 0;
  } catch (const admin::KeyError& e) {
    err(safe(e.what()));
    return 1;
  }
}

// The DS of a KSK counts as present only when the parent serves that very
// record (tag, algorithm, digest type and digest), not just its tag.
bool served(const std::vector<std::string>& answers, const dk::DsRecord& ds) {
  std::string wire;
  wire += static_cast<char>(ds.key_tag >> 8);
  wire += static_cast<char>(ds.key_tag & 0xFF);
  wire += static_cast<char>(ds.algorithm);
  wire += static_cast<char>(ds.digest_type);
  wire += ds.digest;
  for (const auto& a : answers)
    if (a == wire) return true;
  return false;
}

int ds_check(fdb::Database& db, const Options& o, const std::string& tenant) {
  auto verifier = admin::verify::DnsVerifier::from_system();
  if (!verifier.ready()) {
    err("resolver: " + safe(admin::AdminError::dns(verifier.error()).what()));
    return 1;
  }
  std::vector<std::string> answers;
  std::vector<uint16_t> tags;
  try {
    answers = verifier.probe_ds(o.domain);
    tags = admin::verify::DnsVerifier::ds_tags(answers);
  } catch (const admin::AdminError& e) {
    err("DS lookup failed (" + safe(e.what()) + "); saying nothing rather than guessing");
    return 1;
  }
  std::string list = "[";
  for (size_t i = 0; i < tags.size(); ++i) list += (i ? ", " : "") + std::to_string(tags[i]);
  out("DS tags at the parent right now: " + list + "]");

  std::optional<std::vector<dk::KeyStatus>> rows;
  try {
    rows = dk::key_status(db, tenant, o.domain);
  } catch (const admin::KeyError& e) {
    // A record that cannot be read is a failure, never "nothing to compare".
    err(safe(e.what()));
    return 1;
  }
  if (!rows) {
    out("(no key record here to compare against)");
    return 0;
  }
  for (const auto& row : *rows) {
    if (row.role != "ksk") continue;
    bool present = false;
    try {
      present = served(answers, dk::ds_of(o.domain, row));
    } catch (const tolvin::Error&) {
      present = false;  // a KSK without a DS form has no DS at the parent
    }
    // A DS of the same tag that is not this key's must not read as none at
    // all: the tag list printed above shows it.
    const bool tag_served = std::find(tags.begin(), tags.end(), row.tag) != tags.end();
    out("our " + safe(row.state) + " KSK tag " + std::to_string(row.tag) + ": " +
        (present      ? "DS PRESENT at parent"
         : tag_served ? "a DS with this tag is at the parent, but its algorithm or digest does not match this key"
                      : "no DS at parent"));
    if (!o.mark) continue;
    try {
      dk::mark_ds(db, tenant, o.domain, row.tag, present);
    } catch (const admin::KeyError& e) {
      err("mark: " + safe(e.what()));
      return 1;
    }
  }
  if (o.mark) out("recorded \xE2\x80\x94 the daemon's failure posture follows what ds-check found");
  return 0;
}

int body(const Options& o) {
  auto db = std::make_shared<fdb::Database>(fdb::Database::open());
  admin::domains::DomainRegistry domains(db);
  std::optional<admin::domains::DomainRecord> record;
  try {
    record = domains.get_by_name(o.domain);
  } catch (const admin::AdminError& e) {
    err("registry: " + safe(e.what()));
    return 1;
  }
  if (!record) {
    err(safe(o.domain) + " is not a registered domain");
    return 1;
  }
  if (record->tenant.empty()) {
    err(safe(o.domain) + " has no tenant; nothing tenant-scoped exists for it");
    return 1;
  }
  const std::string& tenant = record->tenant;
  if (o.subcommand == "show") return show(*db, tenant, o.domain);
  if (o.subcommand == "tick") return tick(*db, o, tenant);
  if (o.subcommand == "roll-ksk-start") return roll_start(*db, o, tenant);
  if (o.subcommand == "roll-ksk-switch") return roll_switch(*db, o, tenant);
  return ds_check(*db, o, tenant);
}

}  // namespace

int main(int argc, char** argv) {
  return core::program_main([&] {
    const Options o = parse(command_line().parse(argc, argv));
    fdb::Network network;
    core::Runtime runtime;
    return runtime.block_on([&] { return body(o); });
  });
}
