/*
 * Command-line front end of the migration tool: it declares which options each subcommand accepts,
 * refuses bad combinations before work starts, and passes the parsed arguments to the code for
 * that subcommand. Control goes from program through run_program, which parses and checks, to run,
 * which picks the command by name. The run, verify and plan commands share cmd_migrate, where a
 * pool of threads works through the account roster and the results are gathered into one report.
 * The threads share a Migrator and an atomic index, and each account has its own result slot, so
 * the results are read only after the threads have been joined. The value a command returns
 * becomes the exit status.
 */
#include "tolvin/migrate/cli.hpp"

#include <atomic>
#include <cstdio>
#include <limits>
#include <exception>
#include <thread>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/stop_point.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/migrate/accounts.hpp"
#include "tolvin/migrate/cell.hpp"
#include "tolvin/migrate/coexist.hpp"
#include "tolvin/migrate/dav_import.hpp"
#include "tolvin/migrate/engine.hpp"
#include "tolvin/migrate/local_import.hpp"
#include "tolvin/migrate/metrics_server.hpp"
#include "tolvin/migrate/sieve_import.hpp"
#include "tolvin/migrate/progress.hpp"
#include "tolvin/migrate/stop.hpp"
#include "output.hpp"

namespace tolvin::migrate {
namespace {

// Two blanks, the option padded to 28 characters, the description.
std::string option_line(std::string_view option, std::string_view text) {
  // The two leading blanks count towards the width of 30. An option of 27 characters makes 29 and
  // is padded by one; one of 28 characters already makes 30, so it takes the other branch and gets
  // a single blank, which keeps option and description apart even when the column no longer lines
  // up.
  std::string out = "  " + std::string(option);
  if (out.size() < 30) out.resize(30, ' ');
  else out += ' ';
  return out + std::string(text) + "\n";
}
// Continuation line: the 30 blanks match the width option_line pads to, so wrapped text starts in
// the same column as the description above it.
std::string more(std::string_view text) { return std::string(30, ' ') + std::string(text) + "\n"; }

// The text is written by hand and not derived from the parser. A new, renamed or removed option
// has to be changed here and in command_line, or the help and the accepted options drift apart.
// The order follows the sections that command_line repeats in its comments.
std::string build_usage() {
  std::string u;
  u += "tolvin-migrate <run|verify|plan|import-local|verify-local|import-sieve|import-dav\n";
  u += "                |phase|rollback|status> [options]\n";
  u += "\nSOURCE\n";
  u += option_line("--source-host HOST", "source IMAP server (required for run/verify/plan)");
  u += option_line("--source-port N", "default 993 (implicit TLS) or 143 (--starttls)");
  u += option_line("--starttls", "connect plaintext then STARTTLS");
  u += option_line("--no-tls", "no TLS at all (requires --allow-plaintext)");
  u += option_line("--allow-plaintext", "acknowledge that credentials cross the wire in clear");
  u += option_line("--tls-insecure", "accept ANY server certificate (disposable test sources only)");
  u += option_line("--io-timeout SECS", "seconds each network step towards the source may take (default 120)");
  u += option_line("--source-auth MECH", "login (default) | xoauth2 | oauthbearer");
  u += "\n";
  for (const char* l : {"Gmail and Microsoft 365 need xoauth2: Google stopped",
                        "accepting legacy passwords over IMAP for Workspace",
                        "accounts in March 2025 and is retiring app passwords",
                        "for consumer accounts through 2026. With xoauth2 or",
                        "oauthbearer the per-account secret is the OAuth",
                        "access token. This tool does not mint tokens:",
                        "obtaining one is a consent flow that belongs to the",
                        "owner of the registered application. Gmail needs",
                        "its full-mail scope (https://mail.google.com/) for",
                        "IMAP access."})
    u += more(l);
  u += "\nACCOUNTS\n";
  u += option_line("--accounts FILE", "TSV: source_user <TAB> source_password <TAB> dest_address");
  u += more("(with --source-auth xoauth2 or oauthbearer the second column is the access token;");
  u += more("the file must be readable by its owner only)");
  u += option_line("--account U:DEST", "one account inline (repeatable); its secret is asked for on");
  u += more("the terminal, or read from standard input, one line per account");
  u += "\nTHROTTLE (defaults protect a production source; raise only after measuring it)\n";
  u += option_line("--rate N", "GLOBAL messages/sec across the whole run (default 20; 0 = unlimited)");
  u += option_line("--account-concurrency N", "source mailboxes in parallel (default 2)");
  u += option_line("--body-batch N", "messages per body FETCH (default 8)");
  u += option_line("--batch-bytes N", "bytes buffered per body FETCH (default 8388608)");
  u += option_line("--uid-window N", "UIDs per metadata FETCH (default 1000)");
  u += option_line("--max-retries N", "attempts per folder on source errors (default 5)");
  u += "\nMAPPING\n";
  u += option_line("--dest-delimiter C", "destination hierarchy delimiter (default /)");
  u += option_line("--keep-inbox-prefix", "do NOT strip a leading INBOX<delim> from nested folders");
  u += option_line("--include-virtual", "migrate \\All / \\Flagged / \\Important views (duplicates mail)");
  u += option_line("--folder-map SRC=DST", "explicit override (repeatable)");
  u += option_line("--exclude FOLDER", "skip a source folder (repeatable)");
  u += "\nRUN\n";
  u += option_line("--job NAME", "resume namespace (default \"default\"); keep it stable to resume");
  u += option_line("--no-verify", "migrate without verifying (verdict becomes \"unverified\")");
  u += option_line("--repair", "drop resume marks whose message is gone, so it is re-imported");
  u += option_line("--max-message-bytes N", "per-message cap (default 67108864)");
  u += option_line("--report FILE", "write the JSON report here (default stdout at the end)");
  u += option_line("--findings FILE", "write EVERY discrepancy as JSON lines here");
  u += option_line("--metrics-addr HOST:PORT", "serve Prometheus counters (so the run reaches the");
  u += more("public status page like any other traffic class)");
  u += option_line("--tenant ID", "refuse every destination account outside this tenant");
  u += "\nSPAM CORPUS (run / import-local)\n";
  u += option_line("--train-spam", "teach the spam classifier from the source's own filing");
  for (const char* l : {"decisions: spam from Junk-role folders and explicit junk",
                        "keywords; ham only where a person acted on the message",
                        "(replied to it, filed it into Archive, marked it",
                        "not-junk), never from the inbox. Needs TOLVIN_SPAM=train",
                        "(or on) in this program's own environment; otherwise the",
                        "run is refused rather than silently training nothing."})
    u += more(l);
  u += option_line("--train-ham-from-sent", "also take Sent-role folders as ham. Not the default: sent");
  for (const char* l : {"mail is authored rather than received, and a compromised",
                        "legacy account's Sent folder holds what the intruder sent."})
    u += more(l);
  u += option_line("--train-max-per-class N", "most examples one account gives per class in this run");
  u += more("(default 500); a cap that bites is reported.");
  u += "\nON-DISK SOURCES (import-local / verify-local)\n";
  u += option_line("--address ADDR", "Quenlark account the mail lands in");
  u += option_line("--maildir PATH", "a Maildir++ root (cur/new/tmp, folders as .Sent, .Sent.2002);");
  u += more("the nested-directory layout is refused by name");
  u += option_line("--mbox PATH", "an mbox file or a flat directory of them (a file name is one");
  u += more("mailbox name, never a hierarchy)");
  u += option_line("--mbox-variant V", "auto|mboxo|mboxrd|mboxcl|mboxcl2 (default auto).");
  u += more("auto decides only when the decision cannot change the bytes, and refuses when it can");
  u += option_line("--mbox-allow-unescaped-from", "a line beginning \"From \" with no blank line before it is");
  u += more("body text instead of a reason to refuse the file; off by default");
  u += "  --job / --dry-run / --repair / --no-verify / --report / --findings\n";
  u += more("work as for run, and --rate still paces the destination");
  u += "\nSIEVE (import-sieve)\n";
  u += option_line("--address ADDR", "Quenlark account");
  u += option_line("--sieve PATH", "a .sieve file, or a directory of them with the active script");
  for (const char* l : {"named by a symlink (.dovecot.sieve or active). Every script is",
                        "parse-gated with the delivery path's own parser; one that does",
                        "not parse is reported and not stored. If the source does not",
                        "say which script is active, none is activated."})
    u += more(l);
  u += option_line("--dry-run", "list what would be stored, and whether it parses");
  u += "\nCALENDARS / CONTACTS (import-dav)\n";
  u += option_line("--address ADDR", "Quenlark account");
  u += option_line("--calendars PATH", ".ics files, or one directory per collection");
  u += option_line("--contacts PATH", ".vcf files, or one directory per collection");
  u += more("(a multi-card .vcf is split byte-exactly; a .ics holding more than one UID is refused)");
  u += option_line("--dry-run", "list what would be stored");
  u += "\nPHASE / ROLLBACK / STATUS\n";
  u += option_line("--address ADDR", "Quenlark account");
  u += option_line("--phase P", "pending|migrating|dual|cutover|rolled_back");
  u += option_line("--relay-to ADDR", "legacy address dual/rollback copies are relayed to");
  u += option_line("--relay-host HOST[:PORT]", "legacy MTA the copy is handed to directly (no MX");
  u += more("lookup); the hop must present a TLS certificate valid for that name unless the");
  u += more("frontends set TOLVIN_SMARTHOST_TLS to opportunistic");
  u += option_line("--source-user U", "provenance recorded on the migration record");
  u += option_line("--note TEXT", "reason, kept in the record's history");
  u += option_line("--all --yes", "rollback of a record that never took a watermark (no dual or");
  u += more("cutover): replay every message of the account, Sent and Trash included");
  u += option_line("--dry-run", "plan/scan without writing or sending");
  return u;
}

using output::write_stderr;
using output::write_stdout;

// The slowest pacing --rate may ask for, in messages per second.
constexpr double kMinRate = 0.001;

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid for callers that hold on to it. Initialisation of a local static is thread-safe, so no
// lock is needed.
const std::string& usage_text() {
  static const std::string text = build_usage();
  return text;
}

// Handles run, verify and plan; the three differ only in the flags worked out at the top. Settings
// are read first, then the workers go through the roster, and the report is put together on the
// calling thread once they have finished. Returns the exit status that finish_report gives.
int cmd_migrate(std::string_view subcommand, const ArgList& args) {
  // A dry run scans the source as plan does: it fetches no body, writes
  // nothing and verifies nothing, also for verify.
  const bool dry_run = subcommand == "plan" || flag(args, "--dry-run");
  // The scan of a dry run takes the migrate path, so this is true for everything but a real
  // verify. The cases: run gives migrate, plus verify unless --no-verify; verify gives verify
  // alone; plan, or any of the three with --dry-run, gives migrate without verify.
  const bool migrate = subcommand != "verify" || dry_run;
  const bool verify =
      !dry_run && (subcommand == "verify" || (subcommand == "run" && !flag(args, "--no-verify")));

  metrics::start_metrics(args);
  // A template shared by the whole roster: host, port and TLS settings are the same for each
  // account, and the user and password are filled in per account by the worker below.
  const SourceConfig source = source_template(args);
  const std::vector<RosterEntry> roster = load_accounts(args, standard_secret_reader());
  // From here on a first SIGINT or SIGTERM ends the run with its report.
  stop::arm();
  const TrainingOptions training = training_options(args);
  const ThrottleConfig throttle = throttle_config(args);
  // Opened only after the roster, the training options and the throttle options have been read, so
  // an exception from one of those ends the command before the cell is opened.
  Cell cell = open_cell();

  MigrateOptions options;
  options.job = opt(args, "--job").value_or("default");
  options.mapping = mapping_options(args);
  options.training = training;
  options.max_message_bytes = source.max_message_bytes;
  options.dry_run = dry_run;
  options.repair = flag(args, "--repair");
  // Depends on the subcommand alone, so it is also set for verify with --dry-run, where the verify
  // flag above is false.
  options.reread_all = subcommand == "verify";
  options.tenant = opt(args, "--tenant");
  // One Migrator, and with it one Throttle, serves all workers. That is what makes the rate a
  // limit for the whole run: a Throttle per worker would multiply the permitted rate by the number
  // of workers.
  auto migrator = std::make_shared<Migrator>(options, cell.store, cell.registry, std::make_shared<Throttle>(throttle));

  MigrationReport report;
  report.job = options.job;
  report.started_at = admin::provision::rfc3339(now_secs());
  report.source_host = source.host;
  report.source_port = source.port;
  report.source_tls = debug_name(source.tls);
  // Taken from the throttle itself and not from the options parsed above, so that the report and
  // the number of workers below go by the settings the throttle holds. The reference depends on
  // the migrator, which lives to the end of this function.
  const ThrottleConfig& tc = migrator->throttle().config();
  report.throttle = ThrottleReport{tc.rate, tc.account_concurrency, tc.body_batch, tc.batch_bytes, tc.uid_window};
  // Left empty when nothing is verified, as with --no-verify or a dry run, so the report does not
  // claim a check that was not made.
  report.verified_by = verify ? "re-read of both source and destination" : "";
  report.training_cap = training.max_per_class;

  // As many workers as accounts may work at once, each taking the next
  // account of the list: the accounts start in list order, and a roster of
  // any length needs no more threads than that.
  RunProgress progress(roster.size(), migrate, verify, dry_run);
  // Both vectors get their full size before a thread starts and are not resized afterwards. Each
  // worker writes only the slots of the indexes it drew, so the slots need no lock, and results
  // stay in roster order whichever account finishes first.
  std::vector<AccountOutcome> outcomes(roster.size());
  std::vector<std::exception_ptr> faults(roster.size());
  // The only thing the workers compete for. The increment is atomic, so no two of them draw the
  // same index.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // With three accounts and two workers, the workers draw 0 and 1, whoever finishes first draws
    // 2, and the next draws give 3 and 4, which are past the end and stop both loops. The counter
    // may therefore end above the roster size.
    for (size_t i; (i = next++) < roster.size();) {
      // The job gets its own copy of the source settings, so writing the user and password into it
      // cannot disturb the template or the account another thread is working on.
      AccountJob job{source, roster[i].dest_address};
      job.source.user = roster[i].source_user;
      job.source.password = roster[i].password;
      job.progress = &progress.account(i, roster[i].dest_address);
      try {
        outcomes[i] = account_task(*migrator, job, migrate, verify);
      } catch (...) {
        // An exception that left the thread function would terminate the whole process. It is
        // parked in the account's slot instead, the worker goes on to the next account, and the
        // calling thread raises it again after the join.
        faults[i] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> workers;
  // A roster of 3 with a concurrency of 2 starts two threads; a roster of 1 starts one, however
  // high the concurrency is. An empty roster starts none, and the report then lists no accounts.
  for (size_t w = 0; w < std::min(roster.size(), tc.account_concurrency); ++w) workers.emplace_back(worker);
  // Must come before the slots are read: the join makes the workers' writes visible here, and the
  // lambda refers to locals of this function that have to outlive the threads.
  for (auto& t : workers) t.join();
  // Walks the slots in roster order, so the report lists accounts as the roster does. If several
  // accounts left a fault, the one earliest in the roster is raised; that leaves the function
  // before finish_report, after the other accounts have had their turn. Reports and findings are
  // moved out, so the outcomes are spent afterwards.
  for (size_t i = 0; i < roster.size(); ++i) {
    if (faults[i]) std::rethrow_exception(faults[i]);
    report.accounts.push_back(std::move(outcomes[i].report));
    for (Finding& f : outcomes[i].findings) report.findings.push_back(std::move(f));
  }
  report.finished_at = admin::provision::rfc3339(now_secs());
  // Asked after the join, so a signal that came at any point of the workers' run is seen. The
  // accounts gathered so far stay in the report, which is marked as interrupted and names the
  // signal.
  if (const int sig = stop::requested()) {
    core::stop_point("migrate.stopped");
    report.interrupted = true;
    report.stopped_by = stop::signal_name(sig);
  }

  // The last argument is true only for a run that really writes and was not asked to train the
  // spam classifier. It is false for verify, for plan, for any dry run and for a run with
  // --train-spam.
  return output::finish_report(report, args, verify, migrate && !dry_run && !training.train_spam);
}

// Read-only listing of migration records as JSON on standard output. With --address it prints one
// record, without it an array of all of them.
int cmd_status(const ArgList& args) {
  Cell cell = open_cell();
  // An account without a record prints null and still returns 0, so a script has to look at the
  // output, not the exit status, to tell the two apart.
  if (auto address = opt(args, "--address")) {
    auto rec = cell.registry.get_migration(*address);
    write_stdout((rec ? rec->pretty() : std::string("null")) + "\n");
    return 0;
  }
  // Paged to the end: a page of records that do not read never ends the listing.
  std::vector<admin::provision::MigrationRecord> all;
  // Empty for the first request, then whatever the previous page returned as its next position.
  // Only a missing next position ends the loop; an empty page does not.
  std::optional<std::string> cursor;
  do {
    auto page = cell.registry.list_migrations(cursor, 200);
    for (auto& r : page.items) all.push_back(std::move(r));
    cursor = page.next;
  } while (cursor);
  // Handled apart so that an empty listing prints as [] on one line and not as brackets around
  // nothing.
  if (all.empty()) {
    write_stdout("[]\n");
    return 0;
  }
  std::string out = "[\n";
  for (size_t i = 0; i < all.size(); ++i) {
    std::string rec = all[i].pretty();
    // Each record is already formatted over several lines. Two blanks go before its first line and
    // after each line break inside it, which nests the record one level deeper in the array. A
    // comma follows every record but the last, since JSON allows no trailing comma: two records
    // give an opening bracket, the first with a comma, the second without, and the closing
    // bracket.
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

// Dispatch by exact name. The names must match the list handed to the parser in command_line: a
// new subcommand needs an entry there and a branch here, or it falls through to the message below
// and status 2.
int run(std::string_view subcommand, const ArgList& args) {
  if (subcommand == "run" || subcommand == "verify" || subcommand == "plan") return cmd_migrate(subcommand, args);
  if (subcommand == "status") return cmd_status(args);
  if (subcommand == "import-local" || subcommand == "verify-local") return cmd_import_local(subcommand, args);
  if (subcommand == "import-sieve") return sieve::cmd_import_sieve(args);
  if (subcommand == "import-dav") return dav::cmd_import_dav(args);
  if (subcommand == "phase") return coexist::cmd_phase(args);
  if (subcommand == "rollback") return coexist::cmd_rollback(args);
  write_stderr("unknown command " + core::quoted(subcommand) + "\n\n" + usage_text());
  return 2;
}

// Describes the command line for the parser: the subcommands, then each option with its kind, its
// range where one is checked here, and the subcommands that accept it. An option is tied to its
// subcommands by only(), and repeatable() marks those that may be given more than once.
core::CommandLine command_line() {
  core::CommandLine line(usage_text(), {"run", "verify", "plan", "import-local", "verify-local", "import-sieve",
                                        "import-dav", "phase", "rollback", "status"});
  // An empty problem means there is nothing to explain, so the usage text stands alone without
  // blank lines in front of it.
  line.refusal = [](std::string_view problem) {
    return problem.empty() ? usage_text() : std::string(problem) + "\n\n" + usage_text();
  };
  // Asking for help is not a mistake, so the word help throws the bare usage text with a 0 and no
  // complaint. Any other word is quoted ahead of the usage text.
  line.on_unknown_command = [](std::string_view word) {
    if (word == "help") throw core::Usage{usage_text(), 0, true};
    throw core::Usage{"unknown command " + core::quoted(word) + "\n\n" + usage_text()};
  };
  // Three groups that most options share: commands that talk to a source server, commands that
  // deal with message copies from either kind of source, and commands that read a source on disk.
  // The second is the union of the other two, so a subcommand added to one of those usually
  // belongs there as well.
  const std::vector<std::string> remote = {"run", "verify", "plan"};
  const std::vector<std::string> copies = {"run", "verify", "plan", "import-local", "verify-local"};
  const std::vector<std::string> local = {"import-local", "verify-local"};
  // SOURCE
  line.text("--source-host").only({"run", "verify", "plan", "phase"});
  line.number("--source-port", 0, 65535).only(remote);
  for (const char* f : {"--starttls", "--no-tls", "--allow-plaintext", "--tls-insecure"}) line.flag(f).only(remote);
  line.text("--source-auth").only(remote);
  // From one second to one day (86400 seconds). Zero is out of range, so the timeout cannot be
  // switched off this way.
  line.number("--io-timeout", 1, 86400).only(remote);
  // ACCOUNTS
  line.path("--accounts").only(remote);
  line.text("--account").only(remote).repeatable();
  // THROTTLE: whole numbers, brought within the throttle's bounds when used
  line.decimal("--rate", 0, std::numeric_limits<double>::max()).only(copies);
  line.number("--account-concurrency").only(copies);
  line.number("--body-batch").only(copies);
  line.number("--batch-bytes").only(copies);
  line.number("--uid-window").only(copies);
  // Capped at the largest value of an unsigned 32-bit integer.
  line.number("--max-retries", 0, UINT32_MAX).only(copies);
  // MAPPING
  line.text("--dest-delimiter").only(copies);
  line.flag("--keep-inbox-prefix").only(copies);
  line.flag("--include-virtual").only(copies);
  line.text("--folder-map").only(copies).repeatable();
  line.text("--exclude").only(copies).repeatable();
  // RUN
  line.text("--job").only(copies);
  // Not offered for verify, which exists to verify, nor for plan, which never does.
  line.flag("--no-verify").only({"run", "import-local", "verify-local"});
  line.flag("--repair").only(copies);
  line.number("--max-message-bytes").only(copies);
  line.path("--report").only(copies);
  line.path("--findings").only(copies);
  line.text("--metrics-addr").only(copies);
  line.text("--tenant").only(remote);
  // SPAM CORPUS
  line.flag("--train-spam").only(copies);
  line.flag("--train-ham-from-sent").only(copies);
  line.number("--train-max-per-class").only(copies);
  // ON-DISK SOURCES
  line.path("--maildir").only(local);
  line.path("--mbox").only(local);
  line.text("--mbox-variant").only(local);
  line.flag("--mbox-allow-unescaped-from").only(local);
  // SIEVE, CALENDARS / CONTACTS
  line.path("--sieve").only({"import-sieve"});
  line.path("--calendars").only({"import-dav"});
  line.path("--contacts").only({"import-dav"});
  // PHASE / ROLLBACK / STATUS
  line.text("--address").only({"import-local", "verify-local", "import-sieve", "import-dav", "phase", "rollback",
                               "status"});
  line.text("--phase").only({"phase"});
  line.text("--relay-to").only({"phase"});
  line.text("--relay-host").only({"phase"});
  line.text("--source-user").only({"phase"});
  line.text("--note").only({"phase", "rollback"});
  // The pair that the refusal in cmd_rollback asks for before a whole mailbox is replayed; no
  // other subcommand accepts either flag.
  line.flag("--all").only({"rollback"});
  line.flag("--yes").only({"rollback"});
  // Neither phase nor status accepts it. With verify it is accepted and turns the command into the
  // same scan that plan makes.
  line.flag("--dry-run").only({"run", "verify", "plan", "import-local", "verify-local", "import-sieve", "import-dav",
                               "rollback"});
  return line;
}

namespace {

// Does the checks that need more than one option or a look at the file system, then runs the
// command. They come after parsing and before the network object exists, so a refused command line
// has touched no database.
int run_program(int argc, char** argv) {
  const ArgList args = command_line().parse(argc, argv);
  // Wrong usage, like any other missing piece of the command line.
  const std::string_view command = args.command();
  // Checked here because the parser only knows where the option is allowed. It is also accepted by
  // phase, where it is optional, so it cannot simply be required wherever it is accepted.
  if ((command == "run" || command == "verify" || command == "plan") && !args.given("--source-host"))
    args.refuse("--source-host is required");
  // A positive rate below this paces so slowly that the run looks hung.
  if (auto rate = args.decimal("--rate"); rate && *rate > 0 && *rate < kMinRate)
    args.refuse(fmt::format("--rate must be 0 (unlimited) or at least {} messages per second, got {}", kMinRate,
                            core::quoted(*args.text("--rate"))));
  // Where the report goes is checked before any work, not after it.
  for (const char* option : {"--report", "--findings"})
    if (args.given(option)) output::check_writable(option, *args.text(option));
  // Has to exist before a command opens a database and stay alive while it works, so it is a local
  // of this function and not of the individual commands.
  fdb::Network network;
  const int status = run(args.command(), args);
  // Ends at once: background work (a metrics listener, say) is not waited for.
  core::exit_now(status);
  return status;
}

}  // namespace

// Logging goes to standard error because commands print their results, such as the JSON of status,
// on standard output, where log lines would spoil them. It is installed first so that parsing and
// the checks can already log.
int program(int argc, char** argv) {
  log::install_standard(log::Stream::Stderr, log::Level::Info);
  return core::program_main([&] {
    return run_program(argc, argv);
  });
}

}  // namespace tolvin::migrate
