// tolvin-blocklist-watch: checks the cell's own sending addresses and domains
// against DNS blocklists, prints a verdict per subject, records the result
// for the admin console and exits 0 (clean), 1 (listed) or 3 (not checked).
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolvin/core/args.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/dns/rbl.hpp"
#include "tolvin/dns/rbl_watch.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/keyspace.hpp"

namespace {

using namespace tolvin;
using dns::rbl::IpAddress;

constexpr const char* kDefaultZone = "zen.spamhaus.org";
constexpr const char* kDefaultDbl = "dbl.spamhaus.org";
constexpr const char* kDash = "\xE2\x80\x94";

// A std::string and not a plain literal, because the dash and the two default zones are pointers
// that adjacent-literal joining cannot splice in. Sharing the constants with the presets keeps the
// printed defaults true when one changes.
const std::string kUsage =
    std::string("usage: tolvin-blocklist-watch --resolver <ip:port> [--ip <addr>]... [--domain <name>]...\n"
                "       [--zones <z1,z2>] [--dbl-zone <zone>] [--no-store]\n"
                "\n"
                "Checks OUR OWN addresses and domains against DNS blocklists.\n"
                "  --resolver   REQUIRED. A LOCAL recursive resolver (e.g. 127.0.0.1:5335) ") +
    kDash +
    "\n"
    "               Spamhaus refuses public resolvers, and a self-check through\n"
    "               one would silently check nothing.\n"
    "  --ip         a sending IP to check (repeatable)\n"
    "  --domain     a domain to check against the DBL (repeatable)\n"
    "  --zones      IP blocklist zones (default " +
    kDefaultZone +
    ")\n"
    "  --dbl-zone   domain blocklist zone (default " +
    kDefaultDbl +
    ")\n"
    "  --no-store   do not record the result in FoundationDB (the admin console's\n"
    "               deliverability page reads the recorded result)\n"
    "\n"
    "Exit 0 = all clean. Exit 1 = LISTED. Exit 3 = could not check.\n";

using Cfg = dns::rbl::watch::Plan;
using dns::rbl::watch::Entry;

// Changes only the bytes A to Z, so the result does not depend on the locale and the bytes of a
// UTF-8 name pass through untouched.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Splits on commas, trims white space, drops trailing dots and lower-cases the rest. Pieces that
// end up empty are skipped, so "A.example., ,b.example" gives a.example and b.example, and ","
// gives an empty list, which parse_args refuses. Order and duplicates are kept.
std::vector<std::string> normalised_zones(std::string_view text) {
  std::vector<std::string> zones;
  for (;;) {
    const size_t comma = text.find(',');
    std::string_view piece = core::trim_unicode_ws(text.substr(0, comma));
    while (!piece.empty() && piece.back() == '.') piece.remove_suffix(1);
    if (!piece.empty()) zones.push_back(ascii_lower(std::string(piece)));
    // Without a comma the whole remainder was the last piece, since substr accepts npos as a
    // length. The loop must end here: npos + 1 wraps to 0, so the next line would remove nothing
    // and the piece would repeat forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return zones;
}

core::CommandLine command_line() {
  core::CommandLine line(kUsage);
  line.unknown_option = "unknown argument";
  line.text("--resolver");
  line.text("--ip").repeatable();
  line.text("--domain").repeatable();
  // The last one wins.
  line.text("--zones").repeatable().preset(kDefaultZone);
  line.text("--dbl-zone").repeatable().preset(kDefaultDbl);
  line.flag("--no-store");
  return line;
}

// Turns the options into a plan or refuses them. Each args.refuse has to leave the function,
// because the values it guards are dereferenced right after it.
Cfg parse_args(const core::Options& args) {
  Cfg cfg;
  cfg.store = !args.flag("--no-store");
  auto resolver_text = args.text("--resolver");
  if (!resolver_text) args.refuse("--resolver is required");
  auto resolver = dns::rbl::SocketAddress::parse(*resolver_text);
  if (!resolver) args.refuse("--resolver " + core::escape_controls(*resolver_text) + ": invalid socket address syntax");
  cfg.resolver = *resolver;
  for (const std::string& v : args.texts("--ip")) {
    auto ip = IpAddress::parse(v);
    if (!ip) args.refuse("--ip " + core::escape_controls(v) + ": invalid IP address syntax");
    cfg.ips.push_back(*ip);
  }
  for (const std::string& v : args.texts("--domain")) cfg.domains.push_back(ascii_lower(v));
  cfg.dbl_zone = args.text_or_default("--dbl-zone");
  if (cfg.ips.empty() && cfg.domains.empty()) args.refuse("nothing to check: give at least one --ip or --domain");
  cfg.zones = normalised_zones(args.text_or_default("--zones"));
  // An empty zone list would check nothing and still call every address
  // clean.
  if (cfg.zones.empty()) args.refuse("--zones names no zone: give at least one blocklist zone");
  return cfg;
}

void out(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Writes one JSON document under a single key, so each run replaces the result of the run before.
// A std::exception from encoding, opening or storing becomes a warning on stderr; the exit status
// still comes from the entries alone.
void store_status(const std::vector<Entry>& entries) {
  try {
    nlohmann::json results = nlohmann::json::array();
    for (const Entry& e : entries)
      results.push_back({{"detail", e.detail}, {"kind", e.kind}, {"outcome", e.outcome}, {"subject", e.subject}});
    // nlohmann::json keeps object members in byte order of their names.
    const nlohmann::json doc = {{"checkedAt", core::now_secs()}, {"results", results}};
    // The bytes are built before the transaction, so running its lambda again would write the same
    // value and time. dump throws on a string that is not valid UTF-8, which ends in the warning
    // below.
    const std::string bytes = doc.dump();
    fdb::Database db = fdb::Database::open();
    fdb::run(db, [&](fdb::Transaction& tx) { tx.set(store::Keyspace::ops_blocklist_status(), bytes); });
    out("status recorded for the admin console\n");
  } catch (const std::exception& e) {
    std::fflush(stdout);
    const std::string line =
        std::string("warning: could not record status (") + tolvin::core::escape_controls(e.what()) +
        "); the console shows a stale check\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

// The recorded document and the exit status come from the same entries, so the console and the
// caller see one result of one check.
int run(const Cfg& cfg) {
  const std::vector<Entry> entries = dns::rbl::watch::check(cfg);
  if (cfg.store) store_status(entries);
  return dns::rbl::watch::exit_status(entries);
}

}  // namespace

// Options are parsed first, so a refused command line never starts the database client. The
// network object is declared before the runtime and so outlives it, as locals are destroyed in
// reverse order.
int main(int argc, char** argv) {
  return core::program_main([&] {
    const Cfg cfg = parse_args(command_line().parse(argc, argv));
    fdb::Network network;
    auto runtime = core::Runtime::single_threaded();
    return runtime->block_on([&] { return run(cfg); });
  });
}
