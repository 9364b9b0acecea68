#pragma once
// The DNSSEC key program's subcommands on one zone: show its keys with the
// DS its parent must hold, move the ZSK roll by at most one step, start and
// switch the KSK's double-DS roll, and check which DS the parent serves.
// Each writes its lines and gives the exit status.
#include <memory>
#include <optional>
#include <string>

#include "tolvin/admin/dnskeys.hpp"
#include "tolvin/admin/masterkey.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::admin::dnskeys::ops {

struct Plan {
  // show, tick, roll-ksk-start, roll-ksk-switch or ds-check
  std::string subcommand;
  std::string domain;                 // lower-cased
  std::optional<MasterKey> master;    // tick and roll-ksk-start
  RollPolicy policy;                  // tick
  bool unverified = false;            // roll-ksk-switch
  bool mark = false;                  // ds-check
};

// Finds the zone's tenant in the domain registry, then runs the subcommand.
int run(const std::shared_ptr<tolvin::fdb::Database>& db, const Plan& plan);

}  // namespace tolvin::admin::dnskeys::ops
