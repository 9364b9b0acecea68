/*
 * Takes one account from start to end. account_task either copies through Migrator::run_account or
 * just plans through plan_only, then verifies when asked and turns an early end into a finding.
 * Both paths hold an account permit, resolve the destination before they connect to the source,
 * then list and map its folders; the copy runs migrate_folder for each mapped folder inside
 * with_retries. The report and the findings are passed down by reference and filled on the way, so
 * what was gathered before an exception survives it. The helpers in detail serve the folder copy:
 * limits, retries, bodies read again, flags and closing tallies.
 */
#include <fmt/format.h>

#include "engine/common.hpp"
#include "engine/folders.hpp"
#include "engine/pool.hpp"
#include "tolvin/admin/provision/error.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/logsafe.hpp"
#include "tolvin/core/stop_point.hpp"
#include "tolvin/migrate/engine.hpp"
#include "tolvin/migrate/left_behind.hpp"
#include "tolvin/migrate/metrics.hpp"
#include "tolvin/migrate/resume.hpp"
#include "tolvin/migrate/stop.hpp"

namespace tolvin::migrate {

namespace detail {

// The floor of 1 matters to migrate_folder, which computes lo + window - 1: a window of 0 would
// wrap there and take the whole folder as one window. By the budget the header gives, a cap of 1
// MiB allows 3 MiB / 2048 = 1536 UIDs, so a uid_window of 5000 is cut to 1536 and one of 500
// stays.
uint64_t window_for(uint64_t uid_window, uint64_t max_message_bytes) {
  const uint64_t budget = imap::response_budget(max_message_bytes);
  return std::max<uint64_t>(1, std::min(uid_window, budget / 2048));
}

// A batch limit of 64 MiB with a message cap of 25 MiB gives 25 MiB. The floor of 1 keeps
// migrate_folder's test ahead_bytes < batch_bytes true while nothing is held ahead.
uint64_t batch_bytes_for(uint64_t batch_bytes, uint64_t max_message_bytes) {
  return std::max<uint64_t>(1, std::min(batch_bytes, max_message_bytes));
}

std::string joined_flags(const std::vector<std::string>& flags) {
  std::string out;
  for (const std::string& f : flags) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

// The folder report is taken by value because it is completed here and then moved into the
// account's list; the tallies have to be added before that move.
void close_folder(const store::Store& store, const Coords& where, const FolderMapping& mapping, FolderReport folder,
                  AccountReport& report) {
  // The count is only informative, so a store error must not lose the tallies below.
  // migrate_folder also calls this while it handles a stop, where an exception from here would
  // take the place of the Stopped it is about to rethrow.
  try {
    folder.dest_messages = store.message_count(where.tenant, where.account, mapping.dest);
  } catch (const std::exception&) {
    folder.dest_messages = 0;
  }
  report.source_messages += folder.source_messages;
  report.migrated += folder.migrated;
  report.skipped_existing += folder.skipped_existing;
  report.bytes += folder.bytes;
  report.discrepancies += folder.discrepancies;
  report.folders.push_back(std::move(folder));
}

// The source is the caller's own object and is replaced in place, so the folders that follow go on
// with the new connection. The attempt may run several times and has to undo or tolerate what an
// earlier run left, as the findings.resize in run_account_inner does.
void with_retries(const Migrator& migrator, const AccountJob& job, ImapSource& source, const std::string& folder,
                  std::string_view retry_message, const std::function<void(ImapSource&)>& attempt_fn) {
  const uint32_t max_retries = migrator.throttle().config().max_retries;
  uint32_t attempt = 1;
  // Empty at the start of each folder. A connection left unusable by the folder before thus fails
  // the first attempt with the general text, and is then replaced through the same back-off as any
  // other source error.
  std::optional<MigrateError> reconnect_failure;
  while (true) {
    try {
      // A connection whose last command failed mid-exchange is never used
      // again (its place in the protocol is unknown): the attempt fails
      // with the reason the reconnect failed.
      if (!source.usable())
        throw reconnect_failure ? *reconnect_failure : MigrateError::source("no usable connection to the source");
      attempt_fn(source);
      return;
    } catch (const MigrateError& e) {
      // With max_retries = 2, attempts 1 and 2 are followed by another and attempt 3 throws, so
      // the work runs at most three times. Destination and configuration errors leave at once.
      if (e.kind() != MigrateError::Kind::Source || attempt > max_retries) throw;
      const auto wait = Throttle::backoff(attempt);
      log::warn(kTarget, retry_message,
                {log::field("account", logsafe::Addr(job.dest)), log::field("folder", folder),
                 log::field("attempt", attempt), log::field("wait", throttle::duration_text(wait)),
                 log::field("error", e.what())});
      // A stop asked for meanwhile ends the wait: the folder failed with
      // this error, and the caller stops before the next one.
      if (!stop::sleep_for(wait)) throw;
      // The new connection is opened before the old one is given up, so a failed connect leaves
      // source as it was. The next attempt then uses it if it is still usable, or else throws the
      // kept failure, which passes the same kind and count test above.
      try {
        ImapSource fresh = ImapSource::connect(job.source);
        source.logout();
        source = std::move(fresh);
        reconnect_failure.reset();
      } catch (const MigrateError& failed) {
        reconnect_failure = failed;
      }
      // Counted also when the reconnect failed; otherwise a source that stays down would keep the
      // loop going without end.
      ++attempt;
    }
  }
}

void set_aside_misread(std::vector<FetchItem>& items, const std::unordered_map<uint64_t, uint64_t>& listed_sizes,
                       std::vector<std::pair<uint64_t, uint64_t>>& misread) {
  for (FetchItem& item : items) {
    if (!item.uid || !item.body) continue;
    // The size that came with the body wins over the listing's. When neither is known there is
    // nothing to compare with, and the body is kept as it came.
    std::optional<uint64_t> want = item.size;
    if (!want)
      if (auto it = listed_sizes.find(*item.uid); it != listed_sizes.end()) want = it->second;
    if (want && item.body->size() != *want) {
      misread.emplace_back(*item.uid, *want);
      // Without a body, begin_batch passes over the item, so nothing of the wrong length reaches
      // the store. A body of 1180 bytes announced as 1200 leaves (uid, 1200) in misread, which
      // migrate_folder hands to read_again after the window's batches.
      item.body.reset();
    }
  }
}

std::optional<FetchItem> read_again(const Migrator& migrator, const AccountJob& job, ImapSource& source,
                                    const std::string& folder, uint64_t uid, uint64_t announced,
                                    uint64_t& last_length) {
  // At least one further read is made, even when max_retries is 0.
  const uint32_t reads = std::max<uint32_t>(migrator.throttle().config().max_retries, 1);
  for (uint32_t attempt = 1; attempt <= reads; ++attempt) {
    if (!stop::sleep_for(Throttle::backoff(attempt))) stop::check();
    migrator.throttle().acquire_messages(1);
    for (FetchItem& item : source.fetch_bodies({uid})) {
      // An IMAP server may send FETCH data for other messages unasked, so the answer is matched by
      // UID.
      if (item.uid != uid || !item.body) continue;
      metrics::add(metrics::SOURCE_BODY_FETCHES, 1);
      // The size given with this very read takes precedence over the earlier one: if 1200 was
      // announced before and the source now says 1180 and sends 1180, the body is taken.
      if (item.body->size() == item.size.value_or(announced)) return std::move(item);
      last_length = item.body->size();
    }
  }
  // The reads reported include the first fetch in the batch: with max_retries = 3 there are three
  // here and the event says 4.
  log::warn(kTarget, "the source sent a body of another length than it announced, also when read again; not taken",
            {log::field("account", logsafe::Addr(job.dest)), log::field("folder", folder), log::field("uid", uid),
             log::field("announced", announced), log::field("sent", last_length),
             log::field("reads", reads + 1)});
  // The message gets no resume mark, so a later run of the same job lists it for copying again.
  return std::nullopt;
}

bool align_flags(const store::Store& store, const Coords& where, const std::string& mailbox, uint64_t uid,
                 const std::vector<std::string>& storable) {
  const auto stored = destination([&] { return store.get_flags(where.tenant, where.account, mailbox, uid); });
  // A missing result is compared as an empty flag list; if the source has no storable flags
  // either, the two agree and replace_flags is not called.
  if (flags_equal(storable, stored.value_or(std::vector<std::string>{}))) return false;
  return destination([&] { return store.replace_flags(where.tenant, where.account, mailbox, uid, storable); });
}

}  // namespace detail

// The pool's size is read from throttle_, not from the parameter, which has been moved from by
// then; throttle_ must therefore be declared before pool_ in the class, and must not be null. A
// concurrency of 4 gives 24 workers, and 0 counts as 1 and gives 6.
Migrator::Migrator(MigrateOptions options, std::shared_ptr<store::Store> store, admin::ProvisionRegistry registry,
                   std::shared_ptr<Throttle> throttle)
    : options_(std::move(options)), store_(std::move(store)), registry_(std::move(registry)),
      throttle_(std::move(throttle)),
      // Per account one batch fetched ahead, one batch committing, and the
      // bodies of a few batches made ready (an object-store put waits on its
      // own sync) or two batches checked side by side: six workers an
      // account keep all of it going.
      pool_(std::make_shared<WorkerPool>(6 * std::max<size_t>(throttle_->config().account_concurrency, 1))) {}

Coords Migrator::coords(std::string_view dest) const {
  auto found = detail::destination([&] {
    try {
      return registry_.mailbox_coords(dest);
    } catch (const admin::provision::AdminError& e) {
      // An account whose status refuses mail is the operator's to fix, like
      // one that does not exist.
      if (e.kind() == admin::provision::AdminError::Kind::Invalid) throw MigrateError::config(e.text());
      // Goes on to the enclosing destination() call, which turns it into a destination error; the
      // configuration error thrown above is already a MigrateError and passes through it
      // unchanged.
      throw;
    }
  });
  if (!found)
    throw MigrateError::config(fmt::format("destination account does not exist: {}", logsafe::Addr(dest)));
  if (options_.tenant && found->tenant_id != *options_.tenant)
    throw MigrateError::config(fmt::format("destination account {} belongs to another tenant than --tenant {}",
                                           logsafe::Addr(dest), *options_.tenant));
  return Coords{std::move(found->tenant_id), std::move(found->account)};
}

namespace {

AccountReport fresh_report(const AccountJob& job) {
  AccountReport r;
  r.source_user = job.source.user;
  r.dest_address = job.dest;
  return r;
}

// Setting report.error as well as the flag is what makes account_task skip the verification and
// add its account_failed finding.
void stopped(AccountReport& report, const stop::Stopped& s, std::string_view during) {
  report.stopped = true;
  report.error = fmt::format("stopped by {} during its {}; run again with the same --job to resume",
                             stop::signal_name(s.signal), during);
}

// What each planned folder holds, for the progress of the account (and for
// the summary of a folder whose copy fails); nothing is asked of the source
// when nobody watches.
std::vector<std::pair<std::string, std::optional<uint64_t>>> planned_counts(const AccountJob& job,
                                                                            ImapSource& source,
                                                                            const MappingPlan& plan) {
  std::vector<std::pair<std::string, std::optional<uint64_t>>> out;
  for (const FolderMapping& folder : plan.folders)
    out.emplace_back(folder.source,
                     job.progress ? count_folder(source, folder.source).messages : std::optional<uint64_t>());
  if (job.progress) job.progress->planned(out);
  return out;
}

}  // namespace

// The plan arrives only with a normal return, so an account that failed or was stopped has an
// empty one beside whatever report and findings it had gathered.
AccountOutcome Migrator::run_account(const AccountJob& job) const {
  AccountOutcome out;
  out.report = fresh_report(job);
  try {
    out.plan = run_account_inner(job, out.report, out.findings);
  } catch (const MigrateError& e) {
    out.report.error = e.what();
    out.plan = MappingPlan{};
  } catch (const stop::Stopped& s) {
    stopped(out.report, s, "copy");
    out.plan = MappingPlan{};
  }
  return out;
}

MappingPlan Migrator::run_account_inner(const AccountJob& job, AccountReport& report,
                                        std::vector<Finding>& findings) const {
  // Declared before the connection, so it is destroyed after it: the permit is not given back
  // while this account's source object still exists.
  Throttle::Permit permit = throttle_->account_permit();
  stop::check();
  const Coords where = coords(job.dest);
  report.tenant_id = where.tenant;
  ImapSource source = ImapSource::connect(job.source);
  // A failed listing drops the connection without LOGOUT (it is unusable).
  std::vector<ListItem> list = source.list();
  MappingPlan plan = plan_folders(list, options_.mapping);
  for (const auto& [name, reason] : plan.skipped) report.skipped_folders.push_back({name, reason.to_string()});

  // count_folder returns a MigrateError as a reason instead of throwing it, so a left-behind
  // folder that cannot be examined does not end the account here.
  report_left_behind(plan, job.dest, [&](const std::string& name) { return count_folder(source, name); }, report,
                     findings);
  detail::JobFolders history =
      detail::resolve_folders(*this, job, source, where, list, plan, !options_.dry_run, findings);
  // counts[i] is looked up below by the folder's index, so plan.folders must not gain, lose or
  // reorder entries after this point.
  const auto counts = planned_counts(job, source, plan);
  for (size_t i = 0; i < plan.folders.size(); ++i) {
    const FolderMapping& folder = plan.folders[i];
    stop::check();
    core::stop_point("migrate.folder");
    // Serves two ends: a retry cuts the findings back to this length, and a final failure counts
    // those above it. With 5 findings before and 3 from a failed attempt, the next attempt starts
    // at 5 again.
    const size_t before = findings.size();
    try {
      detail::with_retries(
          *this, job, source, folder.source,
          "source error; backing off and retrying (already-copied messages are skipped by the resume marks)",
          [&](ImapSource& s) {
            // What a failed attempt found, the next one finds again.
            findings.resize(before);
            migrate_folder(s, job, folder, where, report, findings);
          });
      if (!options_.dry_run) {
        // Has a handler of its own because the messages are already copied; in the outer one, a
        // failed record would report the folder as not migrated.
        try {
          detail::record_folder(*this, where, folder, history);
        } catch (const MigrateError& e) {
          log::warn(detail::kTarget, "the folder's record was not written; a later run writes it",
                    {log::field("account", logsafe::Addr(job.dest)), log::field("folder", folder.source),
                     log::field("error", e.what())});
        }
      }
    } catch (const MigrateError& e) {
      log::error(detail::kTarget, "folder migration failed",
                 {log::field("account", logsafe::Addr(job.dest)), log::field("folder", folder.source),
                  log::field("error", e.what())});
      // What the last attempt found before it failed stays, and counts.
      report.discrepancies += discrepancies_since(findings, before);
      // A folder that fails this way never reached close_folder, so its own discrepancy tally is
      // not in the report. If the last attempt left 2 discrepancies, the line above adds 2 and
      // this finding makes it 3. A stop does not come through here; migrate_folder closes the
      // folder itself then.
      Finding f = Finding::make(Discrepancy::FolderNotMigrated, job.dest, folder.source).dest(folder.dest, {});
      f.detail = e.what();
      findings.push_back(std::move(f));
      ++report.discrepancies;
      report.not_copied.push_back(counts[i]);
    }
  }
  source.logout();
  // The appends' idempotency markers are needed only while a retry may come;
  // a bulk copy leaves one per message, so they go when the account is done.
  try {
    store_->clear_expired_append_markers(where.tenant, where.account);
  } catch (const std::exception& e) {
    log::warn(detail::kTarget, "expired append markers were not cleared; a later append clears them",
              {log::field("account", logsafe::Addr(where.account)), log::field("error", e.what())});
  }
  // Also reached when single folders failed, since their errors end in the loop above.
  metrics::add(metrics::ACCOUNTS_DONE);
  return plan;
}

// No count means the folder could not be examined, while 0 means it was and is empty. EXAMINE also
// changes the connection's selected folder, so code that fetches afterwards must examine its own
// folder first, as migrate_folder does.
FolderCount count_folder(ImapSource& source, const std::string& folder) {
  // A folder that cannot be examined may still hold mail: it is reported
  // with the reason; the connection is opened again for what follows.
  try {
    if (!source.usable()) return {std::nullopt, "no usable connection to the source"};
    return {source.examine(folder).exists, {}};
  } catch (const MigrateError& e) {
    return {std::nullopt, e.what()};
  }
}

// Follows run_account_inner up to the counts and copies nothing. Errors are left to account_task,
// and the returned plan names the folders for a verification without a copy.
MappingPlan plan_only(const Migrator& migrator, const AccountJob& job, AccountReport& report,
                      std::vector<Finding>& findings) {
  Throttle::Permit permit = migrator.throttle().account_permit();
  const Coords where = migrator.coords(job.dest);
  ImapSource source = ImapSource::connect(job.source);
  std::vector<ListItem> list = source.list();
  MappingPlan plan = plan_folders(list, migrator.options().mapping);
  report_left_behind(plan, job.dest, [&](const std::string& name) { return count_folder(source, name); }, report,
                     findings);
  detail::resolve_folders(migrator, job, source, where, list, plan, !migrator.options().dry_run, findings);
  // Called for what it tells job.progress; the returned counts are not needed here, and without a
  // progress object no folder is examined.
  planned_counts(job, source, plan);
  source.logout();
  return plan;
}

AccountOutcome account_task(const Migrator& migrator, const AccountJob& job, bool migrate, bool verify) {
  AccountOutcome out;
  // Accounts still waiting when a stop arrives end here, before a permit is taken or a connection
  // opened, and are still listed as a finding.
  if (const int sig = stop::requested()) {
    out.report = fresh_report(job);
    out.report.stopped = true;
    out.report.error = fmt::format("not started: the run was stopped by {} first", stop::signal_name(sig));
    out.findings.push_back(account_failed(out.report));
    return out;
  }
  if (migrate) {
    out = migrator.run_account(job);
  } else {
    out.report = fresh_report(job);
    try {
      out.plan = plan_only(migrator, job, out.report, out.findings);
    } catch (const MigrateError& e) {
      out.report.error = e.what();
    } catch (const stop::Stopped& s) {
      stopped(out.report, s, "planning");
    }
  }
  // After an error the plan is empty, so there would be no folders to check.
  if (verify && out.report.error.empty()) {
    try {
      stop::check();
      core::stop_point("migrate.verify");
      verify_account(migrator, job, out.plan.folders, out.report, out.findings);
    } catch (const MigrateError& e) {
      // Only the error text is set; the tallies of a copy that went through stay in the report.
      out.report.error = fmt::format("verification failed: {}", e.what());
    } catch (const stop::Stopped& s) {
      stopped(out.report, s, "verification");
    }
  }
  // An account that ended early is a finding of its own, so that every
  // discrepancy the summary counts is one the findings list.
  if (!out.report.error.empty()) out.findings.push_back(account_failed(out.report));
  // Comes last, so that the verdict rests on the report with the verification's results and any
  // error already in it.
  if (job.progress) job.progress->finished(out.report, account_verdict(out.report, verify));
  return out;
}

}  // namespace tolvin::migrate
