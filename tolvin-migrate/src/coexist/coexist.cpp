/*
 * Moves an account between migration phases and, on rollback, sends the mail that arrived since
 * the switch back to the legacy address. The account's migration record ties the steps together:
 * set_phase stores a watermark in it on entering dual or cutover, and replay_since_cutover relays
 * the messages above that mark and writes its progress back, so a repeated rollback carries on
 * where the last one stopped. Both commands change the phase through set_phase, and cmd_rollback
 * does so before it replays. Results go to standard output as JSON, while notes and warnings go to
 * standard error.
 */
#include "tolvin/migrate/coexist.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "output.hpp"
#include "tolvin/admin/unicode.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/logsafe.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/migrate/cell.hpp"
#include "tolvin/queue/queue.hpp"
#include "tolvin/store/error.hpp"

namespace tolvin::migrate::coexist {
namespace {

constexpr std::string_view kTarget = "tolvin_migrate::coexist";

using admin::AdminError;

// Registry and store failures end a coexistence command with their text:
// a refusal of the registry with its own words, anything else as displayed.
template <class F>
auto as_text(F&& f) -> decltype(f()) {
  // The value of f is handed through unchanged. Exceptions of other types pass as they are, so
  // code inside f may throw tolvin::Error with its own message, as set_phase does for an unknown
  // account.
  try {
    return f();
  } catch (const AdminError& e) {
    throw tolvin::Error(e.kind() == AdminError::Kind::Invalid ? e.text() : std::string(e.what()));
  } catch (const store::StoreError& e) {
    throw tolvin::Error(e.what());
  } catch (const fdb::Error& e) {
    throw tolvin::Error(e.what());
  }
}

std::string addr(std::string_view a) { return logsafe::Addr(a).to_string(); }

// Where a message is and when it last changed. Bodies are left out, so the list stays small even
// for a large mailbox.
struct Candidate {
  uint64_t modseq;
  std::string mailbox;
  uint64_t uid;
  // The modification sequence has to come first: the replay relies on equal values standing next
  // to each other and on the values rising. Mailbox and uid only make the order the same on every
  // run.
  bool operator<(const Candidate& o) const {
    return std::tie(modseq, mailbox, uid) < std::tie(o.modseq, o.mailbox, o.uid);
  }
};

// The phases for which cmd_phase warns about a missing legacy address.
bool relays(MigrationPhase p) { return p == MigrationPhase::Dual || p == MigrationPhase::RolledBack; }

}  // namespace

// Upper and lower case are treated alike, and the rolled back phase has three spellings. Any other
// text gives no value, and the caller has to refuse it.
std::optional<MigrationPhase> parse_phase(std::string_view text) {
  const std::string p = core::ascii_lower(text);
  if (p == "pending") return MigrationPhase::Pending;
  if (p == "migrating") return MigrationPhase::Migrating;
  if (p == "dual") return MigrationPhase::Dual;
  if (p == "cutover") return MigrationPhase::Cutover;
  if (p == "rolled_back" || p == "rolledback" || p == "rollback") return MigrationPhase::RolledBack;
  return std::nullopt;
}

// Tells a record that never took a watermark from one whose watermark happens to be 0. Two zeros
// alone do not prove the first, so the history is searched as well: a record with both values 0
// and a dual entry in its history gives false.
bool replays_whole_mailbox(const MigrationRecord& record) {
  if (record.watermark_modseq != 0 || record.replayed_through_modseq != 0) return false;
  return std::none_of(record.history.begin(), record.history.end(), [](const auto& e) {
    return e.phase == MigrationPhase::Dual || e.phase == MigrationPhase::Cutover;
  });
}

// Only dual and cutover take a watermark, because they mark the point after which mail counts as
// new. For the other phases the registry is handed no value. An account the registry does not know
// is refused here only for those two phases.
MigrationRecord set_phase(const store::Store& store, const admin::ProvisionRegistry& registry,
                          std::string_view address, MigrationPhase phase, std::string_view note) {
  return as_text([&] {
    std::optional<uint64_t> watermark;
    if (phase == MigrationPhase::Dual || phase == MigrationPhase::Cutover) {
      auto coords = registry.mailbox_coords(address);
      if (!coords) throw tolvin::Error("unknown account: " + addr(address));
      // Read before the phase transaction: mail appended in between lands
      // above the watermark and counts as later mail.
      watermark = store.email_state(coords->tenant_id, coords->account);
    }
    return registry.set_migration(address, phase, watermark, note);
  });
}

// Throws when there is nothing to work with: no record, no account, or a target that leads back to
// this platform. Trouble with a single message is logged and counted instead, and the replay goes
// on with the next one. A dry run neither reads bodies, submits nor records progress.
ReplayCounters replay_since_cutover(const admin::ProvisionRegistry& registry, const store::Store& store,
                                    std::string_view address, SubmitSink& sink, bool dry_run) {
  auto record = as_text([&] { return registry.get_migration(address); });
  if (!record) throw tolvin::Error("no migration record for " + addr(address));
  auto coords = as_text([&] { return registry.mailbox_coords(address); });
  if (!coords) throw tolvin::Error("unknown account: " + addr(address));
  // Without a relay address the account itself becomes the target, which the next check then
  // refuses. One check thus covers both a missing address and one that names the same mailbox.
  const std::string target = record->relay_to.empty() ? coords->account : record->relay_to;
  if (core::ascii_iequals(target, coords->account))
    throw tolvin::Error("rollback target for " + addr(address) +
                        " is the same mailbox; set a legacy relay address first");
  // An alias of the account or any other hosted address would bring every
  // copy straight back here.
  if (as_text([&] { return registry.hosts_address(target); }))
    throw tolvin::Error("rollback target " + addr(target) + " of " + addr(address) +
                        " is an address this platform hosts; set a legacy relay address first");
  const std::string relay_host(core::trim_unicode_ws(record->relay_host));
  // The higher mark wins. With a watermark of 100 and a replay recorded through 140, only messages
  // from 141 on are taken; if a later cutover sets the watermark to 200, the count starts at 201.
  const uint64_t threshold = std::max(record->watermark_modseq, record->replayed_through_modseq);

  ReplayCounters c;
  // With no candidates, or a failure in the first group, the summary reports the mark the replay
  // started from.
  c.through = threshold;
  std::vector<Candidate> candidates;
  as_text([&] {
    for (const std::string& mailbox : store.list_mailboxes(coords->tenant_id, coords->account))
      for (uint64_t uid : store.list_uids(coords->tenant_id, coords->account, mailbox)) {
        const uint64_t modseq = store.get_modseq(coords->tenant_id, coords->account, mailbox, uid);
        ++c.scanned;
        if (modseq > threshold) candidates.push_back({modseq, mailbox, uid});
      }
  });
  // The store is walked mailbox by mailbox, so the modification sequences come out mixed; the
  // progress logic below needs them ascending across all mailboxes.
  std::sort(candidates.begin(), candidates.end());

  // The progress recorded is the highest modification sequence below which
  // every candidate went out (or was gone): it stops below the first
  // failure, and moves once a whole group of one modification sequence is done.
  bool clean = true;
  // Take candidates at 101, 102, 102 and 103 where the second 102 fails. Progress is recorded at
  // 101 and stays there, yet 103 is still sent. The next run starts above 101 and submits both
  // messages at 102 and the one at 103 again, so the legacy side may get a message twice, but a
  // failed one is not skipped.
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& cand = candidates[i];
    // Counts what would be sent and ends with the highest candidate as the mark. A message
    // expunged since the scan is still counted, because no body is fetched.
    if (dry_run) {
      ++c.relayed;
      c.through = cand.modseq;
      continue;
    }
    // Becomes true when the message needs no further attempt: it was submitted, or it no longer
    // exists. A failed read or submission leaves it false.
    bool done = false;
    std::optional<std::string> body;
    try {
      body = store.fetch(coords->tenant_id, coords->account, cand.mailbox, cand.uid);
      done = !body;  // expunged since the scan
    } catch (const store::StoreError& e) {
      log::error(kTarget, "rollback replay could not read a message",
                 {log::field("error", std::string(e.what())), log::field("mailbox", cand.mailbox),
                  log::field("uid", cand.uid)});
      ++c.failed;
    }
    if (body) {
      try {
        if (relay_host.empty())
          sink.submit("", "", {target}, *body);
        else
          sink.submit_via(relay_host, "", "", {target}, *body);
        // Counts messages the sink took without an error, which says nothing yet about their
        // arrival at the legacy host.
        ++c.relayed;
        done = true;
      } catch (const tolvin::Error& e) {
        log::error(kTarget, "rollback replay enqueue failed",
                   {log::field("error", std::string(e.what())), log::field("mailbox", cand.mailbox),
                    log::field("uid", cand.uid)});
        ++c.failed;
      }
    }
    // Once false it stays false, so no later success can move the mark past a failed message.
    clean = clean && done;
    // The test for the last element comes first and keeps the look ahead inside the vector. The
    // mark may only move at the end of a group because the scan takes values strictly above it:
    // recording 102 with one of two messages at 102 unsent would drop that one for good.
    const bool group_ends = i + 1 == candidates.size() || candidates[i + 1].modseq != cand.modseq;
    if (clean && group_ends) {
      c.through = cand.modseq;
      // Written after each finished group and not once at the end, so a replay that is cut short
      // keeps what it has done.
      as_text([&] { return registry.set_replay_progress(address, c.through); });
    }
  }
  return c;
}

// Checks the relay settings, writes the phase, then the endpoints, and prints the resulting
// record. The warnings do not change the exit status, which is 0 unless an exception ends the
// command.
int cmd_phase(const PhaseSettings& settings) {
  const std::string& address = settings.address;
  const MigrationPhase phase = settings.phase;
  Cell cell = open_cell();
  const std::string& note = settings.note;
  const auto& relay_to = settings.relay_to;
  const auto& relay_host = settings.relay_host;
  const auto& source_user = settings.source_user;
  const auto& source_host = settings.source_host;
  const bool endpoints = relay_to || relay_host || source_user;

  // The relay settings are checked before the phase is written, so that a
  // refused target leaves the account exactly as it was.
  if (endpoints) {
    as_text([&] {
      const auto before = cell.registry.get_migration(address);
      // The address given now, else the one already on record, else empty. A call that changes
      // only the relay host therefore checks the stored address again.
      const std::string target = relay_to ? *relay_to : before ? before->relay_to : std::string();
      cell.registry.check_relay_target(admin::unicode::lower(admin::provision::clean_migration_text(target)));
    });
  }
  MigrationRecord rec = set_phase(*cell.store, cell.registry, address, phase, note);
  if (endpoints) {
    // The registry call takes all four endpoint values at once, so settings not given are filled
    // from the record; otherwise changing one would wipe the others.
    const std::string to = relay_to.value_or(rec.relay_to);
    const std::string host = relay_host.value_or(rec.relay_host);
    as_text([&] {
      return cell.registry.set_migration_endpoints(address, to, host, source_host.value_or(rec.source_host),
                                                   source_user.value_or(rec.source_user));
    });
    if (!host.empty())
      output::write_stderr("note: relayed copies for this account are handed to " + core::escape_controls(host) +
                  " directly; " + core::escape_controls(to) +
                  "'s MX is not resolved. That host must present a TLS certificate valid for its own name, or set "
                  "TOLVIN_SMARTHOST_TLS=opportunistic on the frontends \u2014 a hop that cannot be authenticated "
                  "DEFERS rather than sending in the clear.\n");
    else if (!to.empty())  // without a target there is no MX to name; the warning below says so
      output::write_stderr("note: no --relay-host, so relayed copies are routed by MX for " + core::escape_controls(to) +
                  ". During a cutover that MX normally points back at US; an explicit host is the safe "
                  "configuration.\n");
  }
  // Read again because rec dates from before the endpoints were written and would show the old
  // ones.
  const auto shown = as_text([&] { return cell.registry.get_migration(address); });
  output::write_stdout((shown ? shown->pretty() : std::string("null")) + "\n");
  if (relays(phase)) {
    if (!shown || shown->relay_to.empty() || core::ascii_iequals(shown->relay_to, address))
      output::write_stderr("WARNING: phase " + core::escape_controls(settings.typed_phase) +
                  " relays delivered mail to the legacy host, but no distinct --relay-to is set. The relay will "
                  "REFUSE to send rather than loop.\n");
    output::write_stderr("reminder: the relay only runs on a frontend started with TOLVIN_COEXISTENCE=on\n");
  }
  return 0;
}

// Guards against replaying a whole mailbox by accident, sets the phase, and then replays. Running
// it again is the way to retry messages that failed, since the replay starts above the recorded
// progress.
int cmd_rollback(const RollbackSettings& settings) {
  const std::string& address = settings.address;
  const bool dry_run = settings.dry_run;
  Cell cell = open_cell();
  const std::string& note = settings.note;

  // Without a watermark every stored message is above the threshold: the
  // whole mailbox, Sent and Trash included, would go to the legacy system.
  if (auto before = as_text([&] { return cell.registry.get_migration(address); }))
    if (!dry_run && replays_whole_mailbox(*before) && !settings.all_confirmed)
      throw tolvin::Error("the migration record of " + addr(address) +
                          " never took a watermark (no dual or cutover phase), so a rollback would replay every "
                          "message of the account, Sent and Trash included; pass --all --yes to do exactly that");

  if (dry_run) {
    // A dry run changes nothing: the phase stays, so the relay stays as it is.
    if (auto rec = as_text([&] { return cell.registry.get_migration(address); }))
      output::write_stderr("dry run: phase not changed (watermark modseq " + std::to_string(rec->watermark_modseq) +
                  ", replayed through " + std::to_string(rec->replayed_through_modseq) + ")\n");
  } else {
    MigrationRecord rec = set_phase(*cell.store, cell.registry, address, MigrationPhase::RolledBack, note);
    output::write_stderr("phase -> rolled_back (watermark modseq " + std::to_string(rec.watermark_modseq) +
                ", replayed through " + std::to_string(rec.replayed_through_modseq) + ")\n");
  }

  // Opened for a dry run as well, although the replay then never calls the sink.
  auto queue = std::make_shared<const queue::OutboundQueue>(as_text([] { return fdb::Database::open(); }));
  QueueSink sink(cell.store, queue);
  const ReplayCounters c = replay_since_cutover(cell.registry, *cell.store, address, sink, dry_run);
  nlohmann::ordered_json summary{{"address", address}, {"dryRun", dry_run},       {"failed", c.failed},
                                 {"relayed", c.relayed}, {"scanned", c.scanned}, {"throughModseq", c.through}};
  // Bytes that are not valid UTF-8 are replaced, where the library's default would throw and lose
  // the summary after the mail has already been queued.
  output::write_stdout(
      core::json_terminal_safe(summary.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) + "\n");
  // A status of 1 means at least one message could not be read or queued; throughModseq in the
  // summary shows how far the replay is complete.
  return c.failed > 0 ? 1 : 0;
}

}  // namespace tolvin::migrate::coexist
