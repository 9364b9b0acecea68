/*
 * Looks up IP addresses and domains in DNS blocklists, prints one line per subject to stdout and
 * returns the same verdicts as entries. check builds a single Rbl client from the plan, takes the
 * addresses first and then the domains, one after another, and hands each outcome to a verdict
 * function that both prints and builds the entry. exit_status later reduces the entries to a
 * process status by comparing their outcome strings, so the words "listed" and "error" must stay
 * the same on both sides.
 */
#include "tolvin/dns/rbl_watch.hpp"

#include <chrono>
#include <cstdio>
#include <string_view>
#include <variant>

#include "tolvin/core/text.hpp"

namespace tolvin::dns::rbl::watch {
namespace {

namespace core = tolvin::core;

constexpr const char* kDash = "\xE2\x80\x94";

std::string joined(const std::vector<std::string>& zones) {
  std::string s;
  for (const auto& z : zones) s += (s.empty() ? "" : ", ") + z;
  return s;
}

// Flushes after each line, so a verdict is visible at once even when stdout is a pipe and the next
// lookup is still waiting for its timeout.
void out(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The printed line carries the escaped address, the entry the raw text. Clean, Listed and Unknown
// are tested in turn; an outcome that is none of them falls through to the two "not looked up"
// messages at the end, where ip.v6 picks the wording.
Entry ip_verdict(const IpAddress& ip, const RblOutcome& o, const Plan& cfg) {
  const std::string subject = ip.text();
  const std::string shown = core::escape_controls(subject);
  if (std::holds_alternative<Clean>(o)) {
    out("CLEAN   " + shown + "  (" + joined(cfg.zones) + ")\n");
    return {"ip", subject, "clean", joined(cfg.zones)};
  }
  if (const auto* l = std::get_if<Listed>(&o)) {
    out("LISTED  " + shown + "  by " + l->zone + " (code " + l->code_text() + ") " + kDash +
        " act NOW: delist before the reputation is spent\n");
    return {"ip", subject, "listed", l->zone + " code " + l->code_text()};
  }
  if (std::holds_alternative<Unknown>(o)) {
    out("ERROR   " + shown + "  could not be checked " + kDash + " an unmonitored IP is the silent failure\n");
    return {"ip", subject, "error", "could not be checked"};
  }
  // The client never looks up an IPv6 address; saying it is not public
  // would send the operator after the wrong fault.
  if (ip.v6) {
    out("ERROR   " + shown + "  is not checked: IPv6 addresses are not looked up; watch the IPv4 addresses\n");
    return {"ip", subject, "error", "IPv6 is not checked"};
  }
  out("ERROR   " + shown + "  is not a public address; check the unit's --ip arguments\n");
  return {"ip", subject, "error", "not a public address"};
}

Entry domain_verdict(const std::string& domain, const RblOutcome& o, const Plan& cfg) {
  const std::string shown = core::escape_controls(domain);
  const std::string dbl = core::escape_controls(cfg.dbl_zone);
  if (const auto* l = std::get_if<Listed>(&o)) {
    out("LISTED  " + shown + "  by " + core::escape_controls(l->zone) + " (code " + l->code_text() + ") " + kDash +
        " the DOMAIN is blocklisted; act NOW\n");
    return {"domain", domain, "listed", l->zone + " code " + l->code_text()};
  }
  if (std::holds_alternative<Clean>(o)) {
    out("CLEAN   " + shown + "  (" + dbl + ")\n");
    return {"domain", domain, "clean", cfg.dbl_zone};
  }
  out("ERROR   " + shown + "  could not be checked against " + dbl + "\n");
  return {"domain", domain, "error", "could not be checked against " + cfg.dbl_zone};
}

}  // namespace

std::vector<Entry> check(const Plan& cfg) {
  RblConfig rc;
  rc.zones = cfg.zones;
  rc.timeout = std::chrono::seconds(2);
  rc.resolver = cfg.resolver;
  rc.allow_loopback = false;
  Rbl rbl(rc);
  std::vector<Entry> entries;
  for (const IpAddress& ip : cfg.ips) entries.push_back(ip_verdict(ip, rbl.check(ip), cfg));
  for (const std::string& domain : cfg.domains) {
    // Trailing dots go first because the zone is appended after a dot of its own: "example.com."
    // with zone "dbl.test" gives "example.com.dbl.test.", where keeping the dot would leave an
    // empty label in the middle.
    std::string_view bare = domain;
    while (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
    const std::string name = std::string(bare) + "." + cfg.dbl_zone + ".";
    entries.push_back(domain_verdict(domain, rbl.query(name, cfg.dbl_zone), cfg));
  }
  return entries;
}

// A listing outranks an error: one listed and one error entry give 1, errors alone give 3, and an
// empty list gives 0 like an all-clean one.
int exit_status(const std::vector<Entry>& entries) {
  bool listed = false, error = false;
  for (const Entry& e : entries) {
    listed = listed || e.outcome == "listed";
    error = error || e.outcome == "error";
  }
  return listed ? 1 : error ? 3 : 0;
}

}  // namespace tolvin::dns::rbl::watch
