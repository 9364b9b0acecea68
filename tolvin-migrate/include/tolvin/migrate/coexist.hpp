#pragma once
// Coexistence with the legacy mail system: the phase of an account (phase)
// and the replay of the mail received since the cutover to the legacy
// mailbox when a migration is rolled back (rollback).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/migrate/queue_sink.hpp"
#include "tolvin/migrate/settings.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::migrate::coexist {

using admin::provision::MigrationPhase;
using admin::provision::MigrationRecord;

// "pending", "migrating", "dual", "cutover", and "rolled_back",
// "rolledback" or "rollback" for rolled_back, in any ASCII case.
std::optional<MigrationPhase> parse_phase(std::string_view text);

// Records the phase, with the account's "Email" counter as the new
// watermark for dual and cutover. Errors carry their text (tolvin::Error).
MigrationRecord set_phase(const store::Store& store, const admin::ProvisionRegistry& registry,
                          std::string_view address, MigrationPhase phase, std::string_view note);

// Whether a replay of the record would select every stored message: it never
// took a watermark (no dual or cutover phase) and no replay has progressed.
bool replays_whole_mailbox(const MigrationRecord& record);

struct ReplayCounters {
  uint64_t scanned = 0;
  uint64_t relayed = 0;
  uint64_t failed = 0;
  uint64_t through = 0;
};

// Hands every message above the record's threshold, oldest modification
// first, to the sink for the legacy relay target. Progress is recorded as
// the replay goes and never passes a failed message, so a rerun retries the
// failures and a kill re-sends at most the message in flight.
ReplayCounters replay_since_cutover(const admin::ProvisionRegistry& registry, const store::Store& store,
                                    std::string_view address, SubmitSink& sink, bool dry_run);

int cmd_phase(const PhaseSettings& settings);
int cmd_rollback(const RollbackSettings& settings);

}  // namespace tolvin::migrate::coexist
