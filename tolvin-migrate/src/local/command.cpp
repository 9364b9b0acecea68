#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/migrate/cell.hpp"
#include "tolvin/migrate/local_import.hpp"
#include "tolvin/migrate/metrics_server.hpp"
#include "output.hpp"

namespace tolvin::migrate {

std::pair<SharedSource, std::string> local_source(const ArgList& args) {
  auto maildir = opt(args, "--maildir");
  auto mbox_path = opt(args, "--mbox");
  if (maildir && mbox_path)
    throw tolvin::Error("pass --maildir OR --mbox, not both: they read the same bytes differently");
  if (!maildir && !mbox_path) throw tolvin::Error("one of --maildir or --mbox is required");
  if (maildir) return {MaildirSource::open(*maildir), *maildir};
  MboxVariant variant = MboxVariant::Auto;
  if (auto v = opt(args, "--mbox-variant")) {
    auto parsed = mbox::parse_variant(*v);
    if (!parsed) throw tolvin::Error("unknown mbox variant " + core::quoted(*v) + ": auto|mboxo|mboxrd|mboxcl|mboxcl2");
    variant = *parsed;
  }
  const bool allow = flag(args, "--mbox-allow-unescaped-from");
  return {MboxSource::open(*mbox_path, allow, variant), *mbox_path};
}

int cmd_import_local(std::string_view subcommand, const ArgList& args) {
  metrics::start_metrics(args);
  auto address = opt(args, "--address");
  if (!address) throw tolvin::Error("--address is required");
  auto [source, source_text] = local_source(args);
  const TrainingOptions training = training_options(args);
  const ThrottleConfig throttle = throttle_config(args);
  Cell cell = open_cell();

  MigrateOptions options;
  options.job = opt(args, "--job").value_or("default");
  options.mapping = mapping_options(args);
  options.mapping.utf7_names = source->kind() != "mbox";
  options.dry_run = flag(args, "--dry-run");
  options.repair = flag(args, "--repair");
  options.max_message_bytes = num(args, "--max-message-bytes", 67108864);
  options.training = training;
  const bool import = subcommand == "import-local";
  const bool verify = !import || !flag(args, "--no-verify");
  const Migrator migrator(options, cell.store, cell.registry, std::make_shared<Throttle>(throttle));
  const LocalJob job{source_text, *address};
  const uint64_t started = now_secs();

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
  report.finished_at = admin::provision::rfc3339(now_secs());
  report.source_host = job.source;
  report.source_port = 0;
  report.source_tls = std::string(source->kind());
  const ThrottleConfig& tc = migrator.throttle().config();
  report.throttle = ThrottleReport{tc.rate, tc.account_concurrency, tc.body_batch, tc.batch_bytes, tc.uid_window};
  report.verified_by = verified ? "re-read of both source and destination" : "";
  report.training_cap = training.max_per_class;
  report.accounts.push_back(std::move(out.report));
  report.findings = std::move(out.findings);
  return output::finish_report(report, args, verified, import && !options.dry_run && !training.train_spam);
}

}  // namespace tolvin::migrate
