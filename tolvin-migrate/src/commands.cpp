/*
 * Runs the migration of a roster of accounts and prints stored migration records. cmd_migrate
 * turns the command into three flags, builds one Migrator that the worker threads share, lets the
 * threads take accounts until the roster is used up, and gathers the results into a report after
 * they have joined. cmd_status reads one record by address, or the whole list page by page, and
 * prints it as a JSON array.
 */
#include "tolvin/migrate/commands.hpp"

#include <atomic>
#include <exception>
#include <thread>
#include <memory>
#include <vector>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/stop_point.hpp"
#include "tolvin/migrate/accounts.hpp"
#include "tolvin/migrate/cell.hpp"
#include "tolvin/migrate/engine.hpp"
#include "tolvin/migrate/metrics_server.hpp"
#include "tolvin/migrate/progress.hpp"
#include "tolvin/migrate/stop.hpp"
#include "output.hpp"

namespace tolvin::migrate {

using output::write_stdout;

int cmd_migrate(const RunSettings& settings) {
  const std::string_view subcommand = settings.command;
  const CopySettings& copy = settings.copy;
  // A dry run scans the source as plan does: it fetches no body, writes
  // nothing and verifies nothing, also for verify.
  const bool dry_run = subcommand == "plan" || copy.dry_run;
  // plan gives a dry run with migrate set and verify clear; verify alone sets just verify, and
  // verify with a dry run becomes a scan like plan. run sets both flags unless a dry run or
  // no_verify is asked for.
  const bool migrate = subcommand != "verify" || dry_run;
  const bool verify = !dry_run && (subcommand == "verify" || (subcommand == "run" && !copy.no_verify));

  metrics::start_metrics(copy.metrics);
  const SourceConfig& source = settings.remote.source;
  warn_if_unvalidated(source);
  const std::vector<RosterEntry> roster = load_accounts(settings.remote.accounts, standard_secret_reader());
  // From here on a first SIGINT or SIGTERM ends the run with its report.
  stop::arm();
  const TrainingOptions& training = copy.training;
  Cell cell = open_cell();

  MigrateOptions options;
  options.job = copy.job;
  options.mapping = copy.mapping;
  options.training = training;
  options.max_message_bytes = source.max_message_bytes;
  options.dry_run = dry_run;
  options.repair = copy.repair;
  options.reread_all = subcommand == "verify";
  options.tenant = settings.remote.tenant;
  auto migrator =
      std::make_shared<Migrator>(options, cell.store, cell.registry, std::make_shared<Throttle>(copy.throttle));

  MigrationReport report;
  report.job = options.job;
  report.started_at = admin::provision::rfc3339(core::now_secs());
  report.source_host = source.host;
  report.source_port = source.port;
  report.source_tls = debug_name(source.tls);
  const ThrottleConfig& tc = migrator->throttle().config();
  report.throttle = ThrottleReport{tc.rate, tc.account_concurrency, tc.body_batch, tc.batch_bytes, tc.uid_window};
  report.verified_by = verify ? "re-read of both source and destination" : "";
  report.training_cap = training.max_per_class;

  // As many workers as accounts may work at once, each taking the next
  // account of the list: the accounts start in list order, and a roster of
  // any length needs no more threads than that.
  RunProgress progress(roster.size(), migrate, verify, dry_run);
  // One slot per account, made before the threads start. A worker writes just the slot whose index
  // it drew, so the vectors need no lock as long as nothing resizes them.
  std::vector<AccountOutcome> outcomes(roster.size());
  std::vector<std::exception_ptr> faults(roster.size());
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // next++ hands out each index once. With three accounts and two workers, 0, 1 and 2 go to
    // work, and the draws of 3 and 4 end the two loops.
    for (size_t i; (i = next++) < roster.size();) {
      AccountJob job{source, roster[i].dest_address};
      job.source.user = roster[i].source_user;
      job.source.password = roster[i].password;
      job.progress = &progress.account(i, roster[i].dest_address);
      try {
        outcomes[i] = account_task(*migrator, job, migrate, verify);
      } catch (...) {
        // An exception leaving a thread's function would terminate the process, so it is kept here
        // and the other accounts run on.
        faults[i] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> workers;
  for (size_t w = 0; w < std::min(roster.size(), tc.account_concurrency); ++w) workers.emplace_back(worker);
  for (auto& t : workers) t.join();
  for (size_t i = 0; i < roster.size(); ++i) {
    // The first fault in roster order is thrown, whichever came first in time, and finish_report
    // is not reached then.
    if (faults[i]) std::rethrow_exception(faults[i]);
    report.accounts.push_back(std::move(outcomes[i].report));
    for (Finding& f : outcomes[i].findings) report.findings.push_back(std::move(f));
  }
  report.finished_at = admin::provision::rfc3339(core::now_secs());
  if (const int sig = stop::requested()) {
    core::stop_point("migrate.stopped");
    report.interrupted = true;
    report.stopped_by = stop::signal_name(sig);
  }

  return output::finish_report(report, copy.output, verify, migrate && !dry_run && !training.train_spam);
}

int cmd_status(const std::optional<std::string>& address) {
  Cell cell = open_cell();
  if (address) {
    auto rec = cell.registry.get_migration(*address);
    write_stdout((rec ? rec->pretty() : std::string("null")) + "\n");
    return 0;
  }
  // Paged to the end: a page of records that do not read never ends the listing.
  std::vector<admin::provision::MigrationRecord> all;
  std::optional<std::string> cursor;
  do {
    auto page = cell.registry.list_migrations(cursor, 200);
    for (auto& r : page.items) all.push_back(std::move(r));
    cursor = page.next;
  } while (cursor);
  if (all.empty()) {
    write_stdout("[]\n");
    return 0;
  }
  std::string out = "[\n";
  for (size_t i = 0; i < all.size(); ++i) {
    std::string rec = all[i].pretty();
    // Shifts the record by two spaces to sit inside the array, so a closing brace on a line of its
    // own moves from column 0 to column 2.
    std::string indented = "  ";
    for (char c : rec) {
      indented += c;
      if (c == '\n') indented += "  ";
    }
    out += indented + (i + 1 < all.size() ? ",\n" : "\n");
  }
  out += "]\n";
  write_stdout(out);
  return 0;
}

}  // namespace tolvin::migrate
