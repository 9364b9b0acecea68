/*
 * Turns the command line of a mail migration tool into one settings object and hands it to the
 * chosen subcommand. command_line declares which options each subcommand accepts, with ranges and
 * defaults; read_settings then fills only the section that subcommand uses, and run dispatches on
 * the command name. Checks come in stages: the parser's own, then a few usage and output-path
 * checks in run_program, then the refusals thrown while settings are read. An option therefore has
 * up to three places to keep in step: the usage text, its declaration and the reader that stores
 * it.
 */
#include "tolvin/programs/migrate_main.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "tolvin/core/error.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/migrate/coexist.hpp"
#include "tolvin/migrate/commands.hpp"
#include "tolvin/migrate/dav_import.hpp"
#include "tolvin/migrate/local_import.hpp"
#include "tolvin/migrate/sieve_import.hpp"
#include "tolvin/store/spam.hpp"

namespace tolvin::programs::migrate_main {

using core::Options;
using namespace tolvin::migrate;

namespace {

// Two blanks, the option padded to 28 characters, the description.
std::string option_line(std::string_view option, std::string_view text) {
  // The two leading blanks count towards the 30 columns. "--starttls" takes 12 and is padded with
  // 18 more; an option of 28 characters already fills all 30, so it gets one blank and its
  // description starts a column late.
  std::string out = "  " + std::string(option);
  if (out.size() < 30) out.resize(30, ' ');
  else out += ' ';
  return out + std::string(text) + "\n";
}
// A continuation line: its 30 blanks match the column where option_line starts its descriptions.
std::string more(std::string_view text) { return std::string(30, ' ') + std::string(text) + "\n"; }

// The defaults quoted here are plain text, while command_line takes most of its presets from the
// settings structs. Changing a default there leaves this text as it was, so both need the edit.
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
  // Written without option_line because it names several options at once, all of them described
  // under RUN or SIEVE.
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

// The slowest pacing --rate may ask for, in messages per second.
constexpr double kMinRate = 0.001;

// Standard output is flushed first so that text already printed there comes out before this
// message when both streams go to one terminal. The length comes from the view, so the text needs
// no terminating null.
void write_stderr(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Being noreturn, it lets callers test an optional, refuse, and dereference it on the next line.
// It throws an ordinary Error, unlike args.refuse, which run_program uses for wrong usage.
[[noreturn]] void refuse(std::string text) { throw tolvin::Error(std::move(text)); }

// Checked before a run starts, for --report and --findings: the directory of
// PATH exists and may be written, and PATH is no directory.
void check_writable(std::string_view option, const std::string& path) {
  // Each call throws, so the checks below run in order and the first one that fails supplies the
  // reason.
  auto fail = [&](const std::string& reason) {
    throw tolvin::Error("cannot write " + std::string(option) + " " + path + ": " + reason);
  };
  if (path.empty()) fail("the path is empty");
  // A bare name such as "report.json" has an empty parent, which stat would reject, so the current
  // directory stands in for it.
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) fail(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) fail(dir.string() + " is not a directory");
  // Creating a file needs both write and search permission on its directory; write alone is not
  // enough.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) fail(std::strerror(errno));
  // A path that does not exist yet is the normal case: stat fails and the check is passed over.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) fail("it is a directory");
}

// The settings every account's connection shares, with empty user and password.
SourceConfig source_template(const Options& args) {
  // Fields not set below keep the defaults of SourceConfig, among them the TLS mode when neither
  // --no-tls nor --starttls is given. Each refusal leaves before any connection is tried.
  SourceConfig c;
  auto host = args.text("--source-host");
  if (!host) refuse("--source-host is required");
  c.host = *host;
  // The port follows the TLS mode unless one is typed: no option gives 993, --starttls gives 143,
  // and --starttls with --source-port 1143 gives 1143.
  uint16_t default_port = 993;
  // Tested before --starttls, so --no-tls wins when both are given. --allow-plaintext has no
  // effect without it.
  if (args.flag("--no-tls")) {
    if (!args.flag("--allow-plaintext"))
      refuse("--no-tls streams credentials and every message body in the clear; pass --allow-plaintext to confirm");
    c.tls = TlsMode::None;
    default_port = 143;
  } else if (args.flag("--starttls")) {
    c.tls = TlsMode::StartTls;
    default_port = 143;
  }
  const std::string mech = args.text_or_default("--source-auth");
  auto auth = SourceAuth::parse(mech);
  if (!auth) refuse("--source-auth " + mech + ": expected login, xoauth2 or oauthbearer");
  c.auth = *auth;
  c.tls_insecure = args.flag("--tls-insecure");
  c.port = default_port;
  // The cast cannot cut the number short, because command_line limits this option to 0 through
  // 65535.
  if (auto p = args.number("--source-port")) c.port = static_cast<uint16_t>(*p);
  c.max_message_bytes = args.number_or_default("--max-message-bytes");
  c.io_timeout = std::chrono::seconds(args.number_or_default("--io-timeout"));
  return c;
}

// --account USER:DEST, every occurrence, in order, and --accounts FILE.
AccountSettings account_settings(const Options& args) {
  // Inline accounts and the roster file are independent: either, both or neither may be set on
  // return, and nothing here opens the file or asks for a secret.
  AccountSettings accounts;
  for (const std::string& value : args.texts("--account")) {
    const size_t first = value.find(':');
    const size_t last = value.rfind(':');
    // USER:DEST only: a value with a second colon is the old USER:SECRET:DEST
    // form, whose secret would sit in every process listing.
    if (first == std::string::npos) refuse("--account needs user:dest, got " + core::quoted(value));
    // The message repeats only the part before the first colon, since what follows may be a secret
    // and must not reach a terminal or log.
    if (first != last)
      refuse("--account takes user:dest; the secret is read from the terminal or standard input, never the "
             "command line (got " +
             core::quoted(value.substr(0, first)) + ":...)");
    accounts.inline_accounts.push_back({value.substr(0, first), value.substr(last + 1)});
  }
  accounts.roster_file = args.text("--accounts");
  return accounts;
}

// Exactly one of the two sources must be named. The address is not set here; read_settings adds it
// to the returned object.
LocalSettings local_settings(const Options& args) {
  LocalSettings local;
  local.maildir = args.text("--maildir");
  local.mbox = args.text("--mbox");
  if (local.maildir && local.mbox)
    refuse("pass --maildir OR --mbox, not both: they read the same bytes differently");
  if (!local.maildir && !local.mbox) refuse("one of --maildir or --mbox is required");
  // The mbox options are read only for an mbox source. With --maildir they are accepted on the
  // command line but neither checked nor stored.
  if (local.maildir) return local;
  const std::string v = args.text_or_default("--mbox-variant");
  auto variant = mbox::parse_variant(v);
  if (!variant) refuse("unknown mbox variant " + core::quoted(v) + ": auto|mboxo|mboxrd|mboxcl|mboxcl2");
  local.mbox_variant = *variant;
  local.mbox_allow_unescaped_from = args.flag("--mbox-allow-unescaped-from");
  return local;
}

// What every copy shares, after the parts read (and refused) before it.
void read_copy_rest(const Options& args, CopySettings& copy) {
  // Shared by the remote and on-disk branches of read_settings, which call it last. Metrics,
  // training and throttle are filled by those branches themselves, because their refusals have to
  // come in a set order.
  copy.dry_run = args.flag("--dry-run");
  copy.no_verify = args.flag("--no-verify");
  copy.repair = args.flag("--repair");
  copy.job = args.text_or_default("--job");
  copy.max_message_bytes = args.number_or_default("--max-message-bytes");
  copy.mapping = mapping_options(args);
  // Each path stays empty when its option is absent. By this point run_program has already checked
  // those that were given.
  copy.output = {args.text("--report"), args.text("--findings")};
}

// The parser does not insist on --address, because status works without it, so the commands that
// need one ask for it here.
std::string required_address(const Options& args) {
  auto address = args.text("--address");
  if (!address) refuse("--address is required");
  return *address;
}

}  // namespace

// Built on the first call and kept until the process ends, so the returned reference stays valid
// and the refusal handlers below can call it freely.
const std::string& usage_text() {
  static const std::string text = build_usage();
  return text;
}

// Builds the parser only; no argument is looked at here. The readers further down rely on the
// ranges and presets declared here, for instance when they narrow a number or read a value without
// testing that it is present.
core::CommandLine command_line() {
  core::CommandLine line(usage_text(), {"run", "verify", "plan", "import-local", "verify-local", "import-sieve",
                                        "import-dav", "phase", "rollback", "status"});
  // An empty problem yields the usage text alone; otherwise the problem comes first, with a blank
  // line between.
  line.refusal = [](std::string_view problem) {
    return problem.empty() ? usage_text() : std::string(problem) + "\n\n" + usage_text();
  };
  // "help" is not in the command list above, so it arrives here as an unknown word and is answered
  // with the plain usage text instead of a complaint.
  line.on_unknown_command = [](std::string_view word) {
    if (word == "help") throw core::Usage{usage_text(), 0, true};
    throw core::Usage{"unknown command " + core::quoted(word) + "\n\n" + usage_text()};
  };
  // The groups differ by where mail comes from: remote reads an IMAP server, local reads files,
  // and copies is the two together. A new copying subcommand has to be added here as well as to
  // the command list, read_settings and run.
  const std::vector<std::string> remote = {"run", "verify", "plan"};
  const std::vector<std::string> copies = {"run", "verify", "plan", "import-local", "verify-local"};
  const std::vector<std::string> local = {"import-local", "verify-local"};
  // The defaults are the settings' own, so that each lives in one place.
  const SourceConfig source;
  const ThrottleConfig throttle;
  const CopySettings copy;
  // SOURCE
  line.text("--source-host").only({"run", "verify", "plan", "phase"});
  line.number("--source-port", 0, 65535).only(remote);
  for (const char* f : {"--starttls", "--no-tls", "--allow-plaintext", "--tls-insecure"}) line.flag(f).only(remote);
  line.text("--source-auth").only(remote).preset("login");
  // The preset is converted to whole seconds because source_template reads the number back as
  // seconds. The upper limit of 86400 is one day.
  line.number("--io-timeout", 1, 86400)
      .only(remote)
      .preset_number(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(source.io_timeout).count()));
  // ACCOUNTS
  line.path("--accounts").only(remote);
  line.text("--account").only(remote).repeatable();
  // THROTTLE: whole numbers, brought within the throttle's bounds when read
  // (a value outside them was never refused)
  auto bounded = [&](const char* name, uint64_t value, Bounds b, uint64_t max = UINT64_MAX) {
    line.number(name, 0, max).only(copies).preset_number(value).clamped(b.min, b.max);
  };
  // The range admits every finite rate from 0 up, and 0 means unlimited. Positive rates that are
  // too small are refused later, in run_program.
  line.decimal("--rate", 0, std::numeric_limits<double>::max()).only(copies).preset_decimal(throttle.rate);
  bounded("--account-concurrency", throttle.account_concurrency, kAccountConcurrencyBounds);
  bounded("--body-batch", throttle.body_batch, kBodyBatchBounds);
  bounded("--batch-bytes", throttle.batch_bytes, kBatchBytesBounds);
  bounded("--uid-window", throttle.uid_window, kUidWindowBounds);
  // The tighter maximum is there because throttle_config stores this value in 32 bits.
  bounded("--max-retries", throttle.max_retries, kMaxRetriesBounds, UINT32_MAX);
  // MAPPING
  line.text("--dest-delimiter").only(copies).preset(copy.mapping.dest_delimiter);
  line.flag("--keep-inbox-prefix").only(copies);
  line.flag("--include-virtual").only(copies);
  line.text("--folder-map").only(copies).repeatable();
  line.text("--exclude").only(copies).repeatable();
  // RUN
  line.text("--job").only(copies).preset(copy.job);
  // Left out for verify and plan, where the parser does not accept it.
  line.flag("--no-verify").only({"run", "import-local", "verify-local"});
  line.flag("--repair").only(copies);
  line.number("--max-message-bytes").only(copies).preset_number(copy.max_message_bytes);
  line.path("--report").only(copies);
  line.path("--findings").only(copies);
  line.text("--metrics-addr").only(copies);
  line.text("--tenant").only(remote);
  // SPAM CORPUS
  line.flag("--train-spam").only(copies);
  line.flag("--train-ham-from-sent").only(copies);
  line.number("--train-max-per-class").only(copies).preset_number(copy.training.max_per_class);
  // ON-DISK SOURCES
  line.path("--maildir").only(local);
  line.path("--mbox").only(local);
  // Must be a word that mbox::parse_variant accepts, since local_settings parses the preset just
  // as it would a typed value.
  line.text("--mbox-variant").only(local).preset("auto");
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
  line.flag("--all").only({"rollback"});
  line.flag("--yes").only({"rollback"});
  // Not offered for phase or status.
  line.flag("--dry-run").only({"run", "verify", "plan", "import-local", "verify-local", "import-sieve", "import-dav",
                               "rollback"});
  return line;
}

// Relies on command_line having declared a preset and bounds for each of these numbers: the values
// arrive already clamped, so nothing is checked again before the casts.
ThrottleConfig throttle_config(const Options& args) {
  ThrottleConfig c;
  c.rate = args.decimal_or_default("--rate");
  c.account_concurrency = static_cast<size_t>(args.number_or_default("--account-concurrency"));
  c.body_batch = static_cast<size_t>(args.number_or_default("--body-batch"));
  c.batch_bytes = args.number_or_default("--batch-bytes");
  c.uid_window = args.number_or_default("--uid-window");
  c.max_retries = static_cast<uint32_t>(args.number_or_default("--max-retries"));
  return c;
}

// Starts from the defaults of MappingOptions and overrides them.
MappingOptions mapping_options(const Options& args) {
  MappingOptions o;
  for (const std::string& v : args.texts("--folder-map")) {
    // Splits at the first '=', so a destination may contain one: "Sent=Old/a=b" maps "Sent" to
    // "Old/a=b". When a source folder is given twice, the later value replaces the earlier.
    size_t eq = v.find('=');
    if (eq == std::string::npos) continue;
    o.folder_map[v.substr(0, eq)] = v.substr(eq + 1);
  }
  // The first character, whole (a multi-byte one included); an empty one
  // leaves the default.
  if (const std::string d = args.text_or_default("--dest-delimiter"); !d.empty()) {
    char32_t cp = 0;
    size_t n = core::utf8_next(d, 0, &cp);
    // A length of 0 from utf8_next is treated as one byte, so the delimiter is never set to an
    // empty string. "/x" gives "/".
    o.dest_delimiter = d.substr(0, n == 0 ? 1 : n);
  }
  // The option is worded as an exception, so it is inverted: stripping is on unless
  // --keep-inbox-prefix is given.
  o.strip_inbox_prefix = !args.flag("--keep-inbox-prefix");
  o.include_virtual = args.flag("--include-virtual");
  o.excludes = args.texts("--exclude");
  return o;
}

// The environment is looked at only when --train-spam is given; without it, the mode of the
// classifier cannot stop a run.
TrainingOptions training_options(const Options& args) {
  TrainingOptions o;
  o.train_spam = args.flag("--train-spam");
  if (args.flag("--train-ham-from-sent")) {
    // Refused instead of ignored, so that nobody takes a run without --train-spam for one that
    // trained on Sent mail.
    if (!o.train_spam) refuse("--train-ham-from-sent does nothing on its own; it widens --train-spam");
    o.ham_from_sent = true;
  }
  if (o.train_spam) {
    // The unset marker stays in place when the variable is missing or is not valid UTF-8, so both
    // cases are parsed, and reported in the message, in the same way.
    std::string value(store::spam::kModeUnset);
    if (const char* v = std::getenv("TOLVIN_SPAM"); v != nullptr && core::valid_utf8(v)) value = v;
    if (store::spam::parse_mode(value) == store::SpamMode::Off)
      refuse("--train-spam needs the classifier switched on in THIS process: set TOLVIN_SPAM=train (or on). It reads " +
             core::quoted(value) +
             ", so every training call would be declined and the run would report a corpus of nothing");
  }
  o.max_per_class = args.number_or_default("--train-max-per-class");
  return o;
}

// An empty result means that no listener was asked for. An address that cannot be parsed is
// refused, so a typing mistake does not quietly turn metrics off.
std::optional<metrics::ListenAddress> metrics_address(const Options& args) {
  auto text = args.text("--metrics-addr");
  if (!text) return std::nullopt;
  auto address = metrics::parse_listen_address(*text);
  if (!address)
    refuse("--metrics-addr " + core::quoted(*text) +
           ": invalid socket address syntax (an IP address and a port, such as 127.0.0.1:9464)");
  return address;
}

// Read in the order the subcommands used to meet them, so that of two faults
// the same one is reported.
RunSettings read_settings(const Options& args) {
  // Only the branch for the given command fills anything in; the other sections keep their
  // defaults, so a command must read its own section and no other.
  RunSettings s;
  s.command = args.command();
  const std::string& c = s.command;
  if (c == "run" || c == "verify" || c == "plan") {
    s.copy.metrics = metrics_address(args);
    s.remote.source = source_template(args);
    s.remote.accounts = account_settings(args);
    s.copy.training = training_options(args);
    s.copy.throttle = throttle_config(args);
    read_copy_rest(args, s.copy);
    s.remote.tenant = args.text("--tenant");
  } else if (c == "import-local" || c == "verify-local") {
    s.copy.metrics = metrics_address(args);
    // Kept aside because the next line replaces the whole of s.local. Reading it first also means
    // that a missing address is reported before a missing --maildir or --mbox.
    std::string address = required_address(args);
    s.local = local_settings(args);
    s.local.address = std::move(address);
    s.copy.training = training_options(args);
    s.copy.throttle = throttle_config(args);
    read_copy_rest(args, s.copy);
  } else if (c == "import-sieve") {
    s.sieve.address = required_address(args);
    auto path = args.text("--sieve");
    if (!path) refuse("--sieve PATH is required");
    s.sieve.path = *path;
    s.sieve.dry_run = args.flag("--dry-run");
  } else if (c == "import-dav") {
    s.dav.address = required_address(args);
    s.dav.calendars = args.text("--calendars");
    s.dav.contacts = args.text("--contacts");
    // Both may be given together; only the absence of both is refused.
    if (!s.dav.calendars && !s.dav.contacts) refuse("one of --calendars or --contacts is required");
    s.dav.dry_run = args.flag("--dry-run");
  } else if (c == "phase") {
    PhaseSettings& p = s.phase;
    p.address = required_address(args);
    auto typed = args.text("--phase");
    if (!typed) refuse("--phase is required");
    auto phase = coexist::parse_phase(*typed);
    if (!phase) refuse("unknown phase " + core::quoted(core::ascii_lower(*typed)));
    // The word as typed is kept beside the parsed phase, while the refusal above shows it in lower
    // case.
    p.typed_phase = *typed;
    p.phase = *phase;
    p.note = args.text("--note").value_or("");
    p.relay_to = args.text("--relay-to");
    p.relay_host = args.text("--relay-host");
    p.source_user = args.text("--source-user");
    p.source_host = args.text("--source-host");
  } else if (c == "rollback") {
    RollbackSettings& r = s.rollback;
    r.address = required_address(args);
    r.dry_run = args.flag("--dry-run");
    // The history note falls back to "rollback" here, whereas phase leaves it empty.
    r.note = args.text("--note").value_or("rollback");
    // Both flags are needed to confirm. One alone leaves this false and is not refused at this
    // point.
    r.all_confirmed = args.flag("--all") && args.flag("--yes");
  } else if (c == "status") {
    // May stay empty; cmd_status receives the optional as it is.
    s.status_address = args.text("--address");
  }
  return s;
}

// Related commands share one function: run, verify and plan go to cmd_migrate, and both on-disk
// commands to cmd_import_local. These receive the whole settings object, command name included,
// and the others only their own part.
int run(const RunSettings& s) {
  const std::string& c = s.command;
  if (c == "run" || c == "verify" || c == "plan") return cmd_migrate(s);
  if (c == "status") return cmd_status(s.status_address);
  if (c == "import-local" || c == "verify-local") return cmd_import_local(s);
  if (c == "import-sieve") return sieve::cmd_import_sieve(s.sieve);
  if (c == "import-dav") return dav::cmd_import_dav(s.dav);
  if (c == "phase") return coexist::cmd_phase(s.phase);
  if (c == "rollback") return coexist::cmd_rollback(s.rollback);
  // The parser turns unknown words away earlier, so this answers callers who fill in RunSettings
  // themselves.
  write_stderr("unknown command " + core::quoted(c) + "\n\n" + usage_text());
  return 2;
}

namespace {

int run_program(int argc, char** argv) {
  const Options args = command_line().parse(argc, argv);
  // Wrong usage, like any other missing piece of the command line.
  const std::string_view command = args.command();
  // source_template makes the same check but throws a plain Error. Testing here first, through
  // args.refuse, reports it as wrong usage.
  if ((command == "run" || command == "verify" || command == "plan") && !args.given("--source-host"))
    args.refuse("--source-host is required");
  // A positive rate below this paces so slowly that the run looks hung.
  if (auto rate = args.decimal("--rate"); rate && *rate > 0 && *rate < kMinRate)
    args.refuse(fmt::format("--rate must be 0 (unlimited) or at least {} messages per second, got {}", kMinRate,
                            core::quoted(*args.text("--rate"))));
  // Where the report goes is checked before any work, not after it.
  for (const char* option : {"--report", "--findings"})
    if (args.given(option)) check_writable(option, *args.text(option));
  // Created after the checks above, so wrong usage never starts it, and before run, so that it is
  // in place while the command works.
  fdb::Network network;
  // The settings are read in full before run is entered, so a refusal from any reader stops the
  // program before the command begins. An exception skips the exit call below and unwinds to
  // program_main, destroying the Network on the way.
  const int status = run(read_settings(args));
  // Ends at once: background work (a metrics listener, say) is not waited for.
  core::exit_now(status);
  return status;
}

}  // namespace

// Logging is set up before anything else and goes to standard error, because the JSON report goes
// to standard output unless --report names a file.
int program(int argc, char** argv) {
  log::install_standard(log::Stream::Stderr, log::Level::Info);
  return core::program_main([&] {
    return run_program(argc, argv);
  });
}

}  // namespace tolvin::programs::migrate_main
