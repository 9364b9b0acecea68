/*
 * Brings the destination cell level with the source for one tenant, in rounds that can be
 * repeated. Before the first round the sync phase checks both registries and claims the
 * destination with a marker row. A round then copies the tenant's ranges, the account ranges, the
 * single keys and the bodies, in that order. Ledgers at the destination record what the move
 * wrote, so that rows the source has since dropped can be found and cleared. Once the marker says
 * the destination has served the tenant, a round that would clear rows refuses before it writes.
 */
#include "tolvin/tenantmove/sync.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>

#include "tolvin/core/jsonrec.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/batch.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/tenantmove/blobs.hpp"
#include "tolvin/tenantmove/error.hpp"
#include "tolvin/tenantmove/keys.hpp"
#include "tolvin/tenantmove/phases.hpp"

namespace tolvin::tenantmove {

using store::Keyspace;

namespace {

// The record of a move at the destination, beside its ledgers.
struct MoveMarker {
  std::string src_cell;
  std::string dst_cell;
  // Unix milliseconds at which the marker was first written.
  uint64_t started_ms = 0;
  // Set by mark_cut_over and kept from then on. While it is present, check_move_allowed turns the
  // move away.
  std::optional<uint64_t> cut_over_ms;
  // Since when the destination may have served the tenant: written with its
  // first binding there.
  std::optional<uint64_t> served_ms;
  static constexpr auto json_record() {
    using namespace tolvin::json;
    using R = MoveMarker;
    // The two later times are defaulted, so a marker written without them still parses.
    return record("MoveMarker", required("src_cell", &R::src_cell), required("dst_cell", &R::dst_cell),
                  required("started_ms", &R::started_ms), defaulted("cut_over_ms", &R::cut_over_ms),
                  defaulted("served_ms", &R::served_ms));
  }
};

// A missing marker and one that does not parse both give nullopt. Where the difference matters, as
// in check_same_move, the raw row is read instead.
std::optional<MoveMarker> read_marker(fdb::Database& dst, std::string_view tenant) {
  auto raw = read_keys(dst, {move_marker_key(tenant)});
  if (raw.empty()) return std::nullopt;
  return json::try_read<MoveMarker>(raw.front().value);
}

// The account id key with an empty id is the common start of those keys. Each account has one such
// key, so counting them counts accounts, which the address and alias keys would not do.
const std::string kAccountIdHead = Keyspace::prov_account_id("");

// Every row under a ledger prefix, the ledger prefix cut off the keys.
std::map<std::string, std::string> ledger_rows(fdb::Database& db, const std::string& prefix) {
  std::map<std::string, std::string> out;
  for_each_row(db, prefix, Keyspace::prefix_end(prefix), kRefsPage,
               [&](const fdb::KeyValue& kv) { out.emplace(kv.key.substr(prefix.size()), kv.value); });
  return out;
}

// Rethrows the error of a failed batch, so the run stops there and does not go on with the rows
// behind it.
void fail(std::size_t, std::size_t, const fdb::Error& e) { throw e; }

// Point keys set at the destination with their ledger rows, 4 MiB a
// transaction. An account brought in for the first time raises the
// destination's account counter once: the ledger row, read in the same
// transaction, tells a retried commit that it already did.
void write_point_keys(fdb::Database& dst, const std::string& ledger, const std::vector<fdb::KeyValue>& sets) {
  const std::string counter = Keyspace::prov_stats_accounts();
  fdb::BatchWindow window(kCopyPage);
  move_call([&] {
    fdb::run_batch(
        dst, sets.size(), window, {},
        [&](fdb::Transaction& tx, bool, std::size_t lo, std::size_t hi) {
          // The batch grows until the next row would pass the byte limit. The first row is taken
          // whatever its size, so a batch never comes out empty. With a limit of 4 and rows of 3
          // and 2, the first batch holds one row and the second row opens the next.
          std::size_t end = lo, bytes = 0;
          while (end < hi) {
            const fdb::KeyValue& kv = sets[end];
            // The key counts twice, once for the row itself and once inside the key of its ledger
            // row.
            const std::size_t n = 2 * kv.key.size() + ledger.size() + kv.value.size();
            if (end > lo && bytes + n > kSetBatchBytes) break;
            bytes += n;
            const std::string row = ledger + kv.key;
            // The ledger row must be read before it is set below: a transaction sees its own
            // writes, so a later read would find the row and the counter would never rise.
            if (kv.key.starts_with(kAccountIdHead) && !tx.get(row).get()) tx.atomic_add(counter, 1);
            tx.set(kv.key, kv.value);
            // The value stays empty because the presence of the row is the whole record.
            tx.set(row, "");
            ++end;
          }
          // The index just past the last row taken; with a byte limit in force it can fall short
          // of hi.
          return end;
        },
        fail);
  });
}

// Point keys the move wrote that the source no longer has, cleared with their
// ledger rows, 1,000 a transaction; an account that goes lowers the counter.
void clear_point_keys(fdb::Database& dst, const std::string& ledger, const std::vector<std::string>& keys) {
  const std::string counter = Keyspace::prov_stats_accounts();
  fdb::BatchWindow window(kClearBatchKeys);
  move_call([&] {
    fdb::run_batch(
        dst, keys.size(), window, {},
        [&](fdb::Transaction& tx, bool, std::size_t lo, std::size_t hi) {
          for (std::size_t i = lo; i < hi; ++i) {
            const std::string row = ledger + keys[i];
            if (!tx.get(row).get()) continue;  // a retry after a landed commit
            if (keys[i].starts_with(kAccountIdHead)) tx.atomic_add(counter, -1);
            // The key and its ledger row go in one transaction, so an interrupted run leaves both
            // or neither, and the next round can find what is left.
            tx.clear(keys[i]);
            tx.clear(row);
          }
        },
        fail);
  });
}

// Compares the single keys on both sides, writes those that differ or are not yet in the ledger,
// and then clears the recorded ones that the source no longer has.
CopyStats sync_point_keys(const Endpoints& ep, const admin::ProvisionRegistry& prov, std::string_view tenant) {
  CopyStats stats;
  const std::vector<std::string> keys = plan::enumerate_global_keys(*ep.src_db, prov, tenant);
  const auto src = read_keys(*ep.src_db, keys);
  std::map<std::string, std::string> dst;
  for (auto& kv : read_keys(*ep.dst_db, keys)) dst.emplace(std::move(kv.key), std::move(kv.value));
  const std::string ledger = point_ledger_prefix(tenant);
  const auto recorded = ledger_rows(*ep.dst_db, ledger);

  std::vector<fdb::KeyValue> sets;
  std::set<std::string> present;
  for (const auto& kv : src) {
    present.insert(kv.key);
    auto it = dst.find(kv.key);
    // A row is skipped when it is equal on both sides and already in the ledger. Equality alone is
    // not enough, since an unrecorded row could not be found again once the source drops it.
    if (it != dst.end() && it->second == kv.value && recorded.contains(kv.key)) {
      ++stats.unchanged;
      continue;
    }
    // An equal but unrecorded row is written again for the sake of its ledger entry. It counts as
    // unchanged, so it does not keep phase_sync from seeing convergence.
    if (it == dst.end() || it->second != kv.value) {
      ++stats.copied;
      stats.bytes += kv.key.size() + kv.value.size();
    } else {
      ++stats.unchanged;  // equal, but not yet recorded as the move's
    }
    sets.push_back(kv);
  }
  write_point_keys(*ep.dst_db, ledger, sets);

  // A deleted account, a removed alias or domain, a row the source dropped.
  std::vector<std::string> gone;
  // The test is against rows actually found at the source, not against the enumerated keys. A key
  // that is still enumerated but has lost its row, such as a removed credential, is therefore
  // cleared too.
  for (const auto& [key, value] : recorded)
    if (!present.contains(key)) gone.push_back(key);
  clear_point_keys(*ep.dst_db, ledger, gone);
  stats.cleared += gone.size();
  return stats;
}

// Levels the ranges of the accounts listed now, then empties the ranges that the ledger holds for
// accounts no longer listed.
CopyStats sync_account_ranges(const Endpoints& ep, const admin::ProvisionRegistry& prov, std::string_view tenant) {
  CopyStats stats;
  const std::vector<KeyRange> ranges = plan::enumerate_account_ranges(prov, tenant);
  const std::string ledger = range_ledger_prefix(tenant);
  const auto recorded = ledger_rows(*ep.dst_db, ledger);
  std::set<std::string> listed;
  std::vector<fdb::KeyValue> record;
  for (const auto& r : ranges) {
    stats += copy::sync_range(*ep.src_db, *ep.dst_db, r.begin, r.end);
    listed.insert(r.begin);
    // The ledger row carries the start of the range in its key and the end in its value, so the
    // range can be rebuilt after the account has vanished from the source.
    if (!recorded.contains(r.begin)) record.push_back({ledger + r.begin, r.end});
  }
  write_keys(*ep.dst_db, record, {});
  // The ranges of accounts no longer listed: their rows go with their record.
  for (const auto& [begin, end] : recorded) {
    if (listed.contains(begin)) continue;
    // Every pass reads from the start of the range again, because the rows of the previous page
    // are gone by then. The first empty page ends the loop.
    for (;;) {
      Page p = read_page(*ep.dst_db, begin, end, kCopyPage);
      if (p.rows.empty()) break;
      std::vector<std::string> keys;
      for (const auto& kv : p.rows) keys.push_back(kv.key);
      write_keys(*ep.dst_db, {}, keys);
      stats.cleared += keys.size();
    }
    // The ledger row goes last. If the clearing is interrupted, the range is still recorded and
    // the next round takes it up again.
    commit_writes(*ep.dst_db, {}, {ledger + begin});
  }
  return stats;
}

void refuse(const std::string& text) { throw MoveError::refused(text); }

// Once the destination has served the tenant, a row there that the source
// lacks may be mail delivered there: a round clears none of them. Every row
// the round would clear is looked for first, and the round stops naming them
// when there is any, before it writes anything.
void refuse_clearing_served_rows(const Endpoints& ep, const admin::ProvisionRegistry& prov, std::string_view tenant,
                                 uint64_t served_ms) {
  // Limits how many keys the message quotes, while the total goes on counting: 13 rows found are
  // shown as ten keys "and 3 more".
  constexpr std::size_t kNamed = 10;
  std::vector<std::string> named;
  uint64_t found = 0;
  auto note = [&](const std::string& key) {
    if (named.size() < kNamed) named.push_back(key);
    ++found;
  };
  // The searches from here on follow the clearing steps of sync_once: tenant ranges, account
  // ranges, single keys. A change to what a round clears has to be made here as well, or rows
  // could be cleared that this check did not announce.
  for (const auto& r : tenant_ranges(tenant)) copy::would_clear(*ep.src_db, *ep.dst_db, r.begin, r.end, note);
  const auto ranges = plan::enumerate_account_ranges(prov, tenant);
  std::set<std::string> listed;
  for (const auto& r : ranges) {
    copy::would_clear(*ep.src_db, *ep.dst_db, r.begin, r.end, note);
    listed.insert(r.begin);
  }
  // sync_account_ranges empties an unlisted range completely, so every row in it is noted without
  // a look at the source.
  for (const auto& [begin, end] : ledger_rows(*ep.dst_db, range_ledger_prefix(tenant)))
    if (!listed.contains(begin)) for_each_row(*ep.dst_db, begin, end, kCopyPage, [&](const fdb::KeyValue& kv) { note(kv.key); });
  std::set<std::string> present;
  // The same rule as in sync_point_keys: a recorded key whose row is missing at the source would
  // be cleared.
  for (const auto& kv : read_keys(*ep.src_db, plan::enumerate_global_keys(*ep.src_db, prov, tenant)))
    present.insert(kv.key);
  for (const auto& [key, value] : ledger_rows(*ep.dst_db, point_ledger_prefix(tenant)))
    if (!present.contains(key)) note(key);
  if (found == 0) return;
  std::string list;
  for (const auto& k : named) list += (list.empty() ? "" : ", ") + core::quoted(k);
  if (found > named.size()) list += " and " + std::to_string(found - named.size()) + " more";
  refuse("the destination has served tenant " + core::escape_controls(tenant) + " since " + std::to_string(served_ms) +
         " (Unix ms), and this round would clear " + std::to_string(found) +
         " row(s) there that the source does not have: " + list +
         " \xE2\x80\x94 they may be mail delivered there since, so nothing was cleared; reconcile them at the "
         "destination before syncing again");
}

}  // namespace

// The time from which rows at the destination may be its own, or nullopt when no such time is
// recorded. The cutover time stands in for a marker that has no serving time.
std::optional<uint64_t> served_since(fdb::Database& dst, std::string_view tenant) {
  auto m = read_marker(dst, tenant);
  if (!m) return std::nullopt;
  if (m->served_ms) return m->served_ms;
  return m->cut_over_ms;
}

// Works inside the caller's transaction, so the mark commits together with whatever else that
// transaction writes, and neither can exist without the other.
void note_served(fdb::Transaction& tx, const Endpoints& ep, std::string_view tenant) {
  const std::string key = move_marker_key(tenant);
  const uint64_t now = now_ms();
  auto raw = tx.get(key).get();
  // This fresh record is used when there is no marker or it does not parse; otherwise the stored
  // one replaces it and keeps its cells and start time.
  MoveMarker m{ep.src_cell, ep.dst_cell, now, std::nullopt, std::nullopt};
  if (raw)
    if (auto old = json::try_read<MoveMarker>(*raw)) m = *old;
  // The first serving time stands. Moving it forward would make the refusal in a later round
  // report too late a time.
  if (m.served_ms) return;
  m.served_ms = now;
  tx.set(key, json::write(m));
}

// The same mark in a transaction of its own, for a caller that has nothing else to commit with it.
void mark_served(const Endpoints& ep, std::string_view tenant) {
  move_call([&] { fdb::run(*ep.dst_db, [&](fdb::Transaction& tx) { note_served(tx, ep, tenant); }); });
}

void refuse_cut_over(const Endpoints& ep, std::string_view tenant) {
  throw MoveError::refused("tenant " + core::escape_controls(tenant) + " was cut over to " + core::escape_controls(ep.dst_cell) +
         " already and is served there; copying the source over it would overwrite its live data");
}

// A missing or unparsable marker counts as not cut over.
bool marked_cut_over(const Endpoints& ep, std::string_view tenant) {
  auto m = read_marker(*ep.dst_db, tenant);
  return m && m->cut_over_ms;
}

// Passes when there is no marker or when it names the same two cells in the same direction. A
// marker that does not parse is refused as well, since it cannot be shown to belong to this move.
void check_same_move(const Endpoints& ep, std::string_view tenant) {
  auto raw = read_keys(*ep.dst_db, {move_marker_key(tenant)});
  if (raw.empty()) return;
  const auto safe = [](std::string_view s) { return core::escape_controls(s); };
  auto m = json::try_read<MoveMarker>(raw.front().value);
  if (!m || m->src_cell != ep.src_cell || m->dst_cell != ep.dst_cell)
    refuse("the destination records another move of tenant " + safe(tenant) +
           (m ? " (from " + safe(m->src_cell) + " to " + safe(m->dst_cell) + ")" : std::string()) +
           "; refusing to mix two moves");
}

// One full round, which can be run again after a failure because each step compares the two sides
// afresh. The printed lines concern bodies; the returned totals cover rows and are what phase_sync
// judges convergence by.
CopyStats sync_once(const Endpoints& ep, const admin::ProvisionRegistry& src_prov, std::string_view tenant) {
  // This has to come first: the steps below clear as well as copy, and a refusal after any of them
  // would leave the destination partly changed.
  if (auto since = served_since(*ep.dst_db, tenant)) refuse_clearing_served_rows(ep, src_prov, tenant, *since);
  CopyStats stats;
  for (const auto& r : tenant_ranges(tenant)) stats += copy::sync_range(*ep.src_db, *ep.dst_db, r.begin, r.end);
  stats += sync_account_ranges(ep, src_prov, tenant);
  stats += sync_point_keys(ep, src_prov, tenant);
  // The bodies follow once the rows of this round have been copied.
  const BlobPass pass = sync_blobs(ep, tenant);
  std::string lines;
  if (pass.materialised != 0 || pass.adjusted != 0)
    lines += "  bodies: " + std::to_string(pass.materialised) + " materialised, " + std::to_string(pass.adjusted) +
             " reference count(s) adjusted\n";
  // What the source let go of while the round ran is the next round's.
  for (const auto& [account, n] : pass.released) {
    // The account is looked up again now because its state may have changed since the round began.
    // It decides whether the released bodies are explained by a deleted account or by messages
    // removed from one that still exists.
    const auto rec = move_call([&] { return src_prov.account_by_address(account); });
    const std::string who = "  account " + core::escape_controls(account);
    if (!rec || rec->status == admin::provision::AccountStatus::Deleted)
      lines += who + " was deleted at the source during this round: skipped; the next round removes what was "
                     "copied of it\n";
    else
      lines += who + ": " + std::to_string(n) +
               " body(ies) released at the source during this round: skipped; the next round sees what became "
               "of them\n";
  }
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  std::fflush(stdout);
  return stats;
}

// Decides whether this move may write to the destination, and claims it with the marker if no move
// has. Cell records come first, then domain bindings, then an existing marker, then the test that
// the destination is empty. The marker is written last, so a refusal leaves nothing behind. With
// rerun set, a domain that the source registry already binds to the destination is accepted.
void check_move_allowed(const Endpoints& ep, Registries& reg, const plan::Plan& plan, bool rerun) {
  const auto safe = [](std::string_view s) { return core::escape_controls(s); };
  // Both registries must know both cells, which makes four lookups.
  for (const auto& [cells, side] : {std::pair{&reg.src_cells, "source"}, std::pair{&reg.dst_cells, "destination"}})
    for (const std::string& id : {ep.src_cell, ep.dst_cell})
      if (!move_call([&] { return cells->get_cell(id); }))
        refuse("cell " + safe(id) + " has no cell record in the " + side +
               " cell's registry; a domain bound to it would have nowhere to go");
  for (const auto& d : plan.domains)
    for (const auto& [cells, side] :
         {std::pair{&reg.src_cells, "source"}, std::pair{&reg.dst_cells, "destination"}}) {
      auto b = move_call([&] { return cells->domain_binding(d); });
      // A cutover of this move that stopped after its source binds.
      if (rerun && cells == &reg.src_cells && b && b->cell == ep.dst_cell) continue;
      // A domain with no binding, or with a deleted one, passes. A live binding must name the
      // source cell.
      if (b && !b->deleted && b->cell != ep.src_cell)
        refuse("domain " + safe(d) + " is bound to " + safe(b->cell) + " in the " + side +
               " cell's registry, not to " + safe(ep.src_cell) +
               "; the tenant is not served from the source, so copying over it would overwrite live data");
    }

  const std::string marker_key = move_marker_key(plan.tenant);
  auto raw = read_keys(*ep.dst_db, {marker_key});
  if (!raw.empty()) {
    check_same_move(ep, plan.tenant);
    // check_same_move throws on a marker that does not parse, so the record is used without
    // another test.
    auto m = json::try_read<MoveMarker>(raw.front().value);
    if (m->cut_over_ms) refuse_cut_over(ep, plan.tenant);
    // The rows at the destination are this move's own by now, so the emptiness checks below would
    // refuse a legitimate later run.
    return;
  }
  // No move wrote here yet: the destination must hold nothing of the tenant.
  for (const auto& r : tenant_ranges(plan.tenant))
    if (!read_page(*ep.dst_db, r.begin, r.end, 1).rows.empty())
      refuse("the destination already holds data of tenant " + safe(plan.tenant) +
             " that this move did not write; refusing to overwrite it");
  for (const auto& r : plan::enumerate_account_ranges(reg.src_prov, plan.tenant))
    if (!read_page(*ep.dst_db, r.begin, r.end, 1).rows.empty())
      refuse("the destination already holds account rows of tenant " + safe(plan.tenant) +
             " that this move did not write; refusing to overwrite them");
  // These keys lie in shared areas, where finding the area empty cannot be expected. The exact
  // keys the source would send are looked up instead, and one hit is enough to refuse.
  auto found = read_keys(*ep.dst_db, plan::enumerate_global_keys(*ep.src_db, reg.src_prov, plan.tenant));
  if (!found.empty())
    refuse("the destination already holds the row " + core::quoted(found.front().key) + " of tenant " +
           safe(plan.tenant) + " that this move did not write; refusing to overwrite it");
  const MoveMarker m{ep.src_cell, ep.dst_cell, now_ms(), std::nullopt, std::nullopt};
  const std::string value = json::write(m);
  move_call([&] {
    fdb::run(*ep.dst_db, [&](fdb::Transaction& tx) {
      // The marker is read again inside the transaction, so one written since the earlier read is
      // kept, along with its start time.
      if (!tx.get(marker_key).get()) tx.set(marker_key, value);
    });
  });
}

// Records the cutover, after which check_move_allowed refuses this tenant. A repeated call keeps
// the first time, so it can be retried without shifting the record.
void mark_cut_over(const Endpoints& ep, std::string_view tenant) {
  const std::string key = move_marker_key(tenant);
  const uint64_t now = now_ms();
  move_call([&] {
    fdb::run(*ep.dst_db, [&](fdb::Transaction& tx) {
      auto raw = tx.get(key).get();
      MoveMarker m{ep.src_cell, ep.dst_cell, now, std::nullopt, std::nullopt};
      if (raw)
        if (auto old = json::try_read<MoveMarker>(*raw)) m = *old;
      if (!m.cut_over_ms) m.cut_over_ms = now;
      tx.set(key, json::write(m));
    });
  });
}

// Surveys, checks and then runs up to the requested number of rounds. A blocker or a refusal ends
// the phase before any row is copied. Running out of rounds without converging still returns 0;
// the closing text tells the operator whether another sync is advisable.
int phase_sync(const Endpoints& ep, Registries& reg, const Options& o) {
  const plan::Plan plan = plan::survey(*ep.src_db, reg.src_prov, o.tenant);
  if (!plan.blockers.empty()) {
    for (const auto& b : plan.blockers) {
      std::string line = "refused: " + b + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return 1;
  }
  check_move_allowed(ep, reg, plan);
  double last = 0;
  for (uint64_t round = 1; round <= o.rounds; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    const CopyStats s = sync_once(ep, reg.src_prov, o.tenant);
    last = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::string line = fmt::format("round {}: copied {} cleared {} unchanged {} ({:.1f} MiB) in {:.1f}s\n", round,
                                   s.copied, s.cleared, s.unchanged, static_cast<double>(s.bytes) / 1048576.0, last);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    // At least two rounds are run when two are allowed, even if the first changes nothing. Cleared
    // rows count as change just as copied ones do; unchanged rows do not matter.
    if (round >= 2 && s.copied == 0 && s.cleared == 0) {
      std::fputs("converged: nothing changed this round\n", stdout);
      break;
    }
  }
  // Both sides are whole seconds, rounded down. With a budget of 30, a last round of 14.9s counts
  // as 14 and passes below 15, while 15.0s does not.
  const bool comfortable = static_cast<uint64_t>(last) < o.budget_secs / 2;
  std::string text = fmt::format("\nLast round took {:.1f}s against a {}s pause budget. {}\n", last, o.budget_secs,
                                 comfortable ? "Cutover should fit comfortably."
                                             : "Run sync again before cutting over \xE2\x80\x94 a round this long "
                                               "leaves little room inside the pause.");
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace tolvin::tenantmove
