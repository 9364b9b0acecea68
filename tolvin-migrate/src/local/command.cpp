#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/migrate/cell.hpp"
#include "tolvin/migrate/local_import.hpp"
#include "tolvin/migrate/metrics_server.hpp"
#include "output.hpp"

namespace tolvin::migrate {

std::pair<SharedSource, std::string> local_source(const LocalSettings& local) {
  if (local.maildir) return {MaildirSource::open(*local.maildir), *local.maildir};
  return {MboxSource::open(*local.mbox, local.mbox_allow_unescaped_from, local.mbox_variant), *local.mbox};
}

int cmd_import_local(const RunSettings& settings) {
  const CopySettings& copy = settings.copy;
  metrics::start_metrics(copy.metrics);
  auto [source, source_text] = local_source(settings.local);
  const TrainingOptions& training = copy.training;
  Cell cell = open_cell();

  MigrateOptions options;
  options.job = copy.job;
  options.mapping = copy.mapping;
  options.mapping.utf7_names = source->kind() != "mbox";
  options.dry_run = copy.dry_run;
  options.repair = copy.repair;
  options.max_message_bytes = copy.max_message_bytes;
  options.training = training;
  const bool import = settings.command == "import-local";
  const bool verify = !import || !copy.no_verify;
  const Migrator migrator(options, cell.store, cell.registry, std::make_shared<Throttle>(copy.throttle));
  const LocalJob job{source_text, settings.local.address};
  const uint64_t started = core::now_secs();

  AccountOutcome out;
  if (import) {
    out = import_local_account(migrator, source, job);
  } else {
    // The folder list of a verification is read here, and its failure is
    // the command's: there is nothing to report on.
    std::vector<ListItem> list;
    for (const LocalFolder& f : source->folders()) list.push_back(f.as_list_item());
    out.plan = plan_folders(list, options.mapping);
    out.report.source_user = job.source;
    out.report.dest_address = job.address;
    report_left_behind(out.plan, job.address,
                       [&](const std::string& name) { return count_local_folder(source, name); }, out.report,
                       out.findings);
  }
  const bool verified = verify && !options.dry_run;
  if (verified && out.report.error.empty()) {
    try {
      verify_local_account(migrator, source, job, out.plan.folders, out.report, out.findings);
    } catch (const MigrateError& e) {
      out.report.error = "verification failed: " + std::string(e.what());
    }
  }

  // An account that ended early is a finding of its own.
  if (!out.report.error.empty()) out.findings.push_back(account_failed(out.report));

  MigrationReport report;
  report.job = options.job;
  report.started_at = admin::provision::rfc3339(started);
  report.finished_at = admin::provision::rfc3339(core::now_secs());
  report.source_host = job.source;
  report.source_port = 0;
  report.source_tls = std::string(source->kind());
  const ThrottleConfig& tc = migrator.throttle().config();
  report.throttle = ThrottleReport{tc.rate, tc.account_concurrency, tc.body_batch, tc.batch_bytes, tc.uid_window};
  report.verified_by = verified ? "re-read of both source and destination" : "";
  report.training_cap = training.max_per_class;
  report.accounts.push_back(std::move(out.report));
  report.findings = std::move(out.findings);
  return output::finish_report(report, copy.output, verified, import && !options.dry_run && !training.train_spam);
}

}  // namespace tolvin::migrate
