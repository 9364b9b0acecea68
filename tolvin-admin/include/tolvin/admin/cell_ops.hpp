#pragma once
// The cell operations program's subcommands on the cell it runs on: the cell
// records, the domain-to-cell bindings, routes, the serving-fence audit and
// the write pauses. Each writes its lines and gives the exit status.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tolvin/admin/cells.hpp"

namespace tolvin::admin::cells::ops {

struct Plan {
  // list, show, put, bind, unbind, route, audit, pauses, pause or resume
  std::string sub;
  std::optional<std::string> cell, domain;
  std::string local;  // the cell it runs on
  // put: the fields to overlay on the record
  std::optional<CellStatus> status;
  std::optional<uint64_t> capacity;
  std::optional<std::string> smtp, https, imap, pop3, sieve, download;
  // audit: the names to check
  std::vector<std::string> domains;
  // pause: how long, and why
  uint64_t secs = 60;
  std::string reason;
};

int run(const CellRegistry& registry, const Plan& plan);

}  // namespace tolvin::admin::cells::ops
