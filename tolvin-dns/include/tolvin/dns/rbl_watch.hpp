#pragma once
// The blocklist watch over the cell's own sending addresses and domains:
// each checked against the blocklist zones, a verdict line written for
// each, and the verdicts kept for the record the admin console reads.
#include <string>
#include <vector>

#include "tolvin/dns/rbl.hpp"

namespace tolvin::dns::rbl::watch {

struct Plan {
  std::vector<IpAddress> ips;
  std::vector<std::string> domains;  // lower-cased
  std::vector<std::string> zones;    // IP blocklist zones, at least one
  std::string dbl_zone;              // the domain blocklist zone
  SocketAddress resolver;            // a local recursive resolver
  bool store = true;                 // record the verdicts
};

// One subject's verdict: kind "ip" or "domain", outcome "clean", "listed"
// or "error".
struct Entry {
  std::string kind, subject, outcome, detail;
};

// Checks every address, then every domain, writing each verdict's line.
std::vector<Entry> check(const Plan& plan);

// 1 when a subject is listed, else 3 when one could not be checked, else 0.
int exit_status(const std::vector<Entry>& entries);

}  // namespace tolvin::dns::rbl::watch
