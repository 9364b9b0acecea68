// tolvin-backup: point-in-time restores into an isolated scratch cluster,
// the nightly restore verification, the side-by-side copy of a restored
// account, the blob garbage sweep and the scan for objects nothing names.
#include <string>

#include "tolvin/backup/backup.hpp"
#include "tolvin/core/args.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/settings.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace {

using namespace tolvin::backup;

// Printed unchanged, followed by one line break.
constexpr const char* kUsage =
    "tolvin-backup \xE2\x80\x94" " point-in-time restore and restore VERIFICATION (gate G2C)\n"
    "\n"
    "  verify         restore random mailboxes and diff their content (the nightly job)\n"
    "  restore        restore one account into the isolated scratch cluster\n"
    "  side-by-side   present a restored account beside the live one as Restored-*/<mailbox>\n"
    "  gc-sweep       delete blob objects whose backup grace has expired\n"
    "  orphan-scan    list blob objects that nothing in the cell names; --apply deletes them\n"
    "  ranges         print the fdbrestore key ranges for an account\n"
    "\n"
    "common options\n"
    "  --cell-cluster-file PATH     the live cell               [/etc/quenlark/cell.cluster]\n"
    "                               verify, restore and ranges only read it;\n"
    "                               side-by-side, gc-sweep and orphan-scan --apply\n"
    "                               WRITE to it\n"
    "  --scratch-cluster-file PATH  restore target (isolated)   [/etc/foundationdb/fdb.cluster]\n"
    "  --backup-url URL             fdbbackup container         [file:///data/tolvin-backup/fdb]\n"
    "  --blob-backup-dir PATH       append-only blob mirror     [/data/tolvin-backup/blobs]\n"
    "  --state-dir PATH             marks and reports           [/data/tolvin-backup/state]\n"
    "  --account ADDRESS            mailbox to restore; the tenant is resolved\n"
    "                               through the directory unless --tenant is given\n"
    "  --target-version V | --target-timestamp YYYY/MM/DD.HH:MM:SS+ZZZZ\n"
    "\n"
    "  Defaults from the environment: TOLVIN_CELL_CLUSTER_FILE,\n"
    "  TOLVIN_SCRATCH_CLUSTER_FILE, TOLVIN_FDB_BACKUP_URL, TOLVIN_BLOB_BACKUP_DIR,\n"
    "  TOLVIN_BACKUP_STATE_DIR.\n"
    "\n"
    "verify options\n"
    "  --sample N          mailboxes to pick at random  [5]\n"
    "  --account ADDRESS   verify THIS mailbox instead of a random sample\n"
    "  --tenant ID         verify every account of this tenant\n"
    "  --max-messages N    messages diffed per mailbox  [50]\n"
    "  --min-messages N    fail if fewer were compared  [1]\n"
    "  --seed N            reproduce a previous sample\n"
    "  --allow-past-horizon\n"
    "                      certify even without a completed blob-mirror pass\n"
    "  --metrics-out PATH  Prometheus textfile\n"
    "\n"
    "side-by-side options\n"
    "  --prefix NAME       restored mailboxes appear as NAME/<mailbox> (required)\n"
    "  --limit N           messages copied per mailbox  [10000]\n"
    "\n"
    "gc-sweep options\n"
    "  --limit N           objects swept per run  [10000]\n"
    "  --now SECS          sweep as of this time, never ahead of the clock\n"
    "  --metrics-out PATH  Prometheus textfile\n"
    "\n"
    "orphan-scan options\n"
    "  --older-than SECS   only objects written at least this long ago  [86400]\n"
    "  --apply             delete them (a dry run without it)\n";

// Declares the six subcommands and their options. An option with only() belongs to the listed
// subcommands; these lists have to agree with the groups in read_settings, or an accepted option
// would be dropped or one asked for that the subcommand does not have.
tolvin::core::CommandLine command_line() {
  tolvin::core::CommandLine line(std::string(kUsage) + "\n",
                                 {"verify", "restore", "side-by-side", "gc-sweep", "orphan-scan", "ranges"});
  // No subcommand, or an empty one, shows the usage; another word is wrong
  // usage like any other, refused with a line naming it.
  line.on_missing_command = [] { throw tolvin::core::Usage{std::string(kUsage) + "\n", 0, true}; };
  line.on_unknown_command = [](std::string_view word) {
    if (word.empty()) throw tolvin::core::Usage{std::string(kUsage) + "\n", 0, true};
  };
  // The two cluster files carry no only(), because body works out both paths whichever subcommand
  // runs.
  line.path("--cell-cluster-file");
  line.path("--scratch-cluster-file");
  line.text("--backup-url").only({"verify", "restore"});
  line.number("--target-version").only({"verify", "restore"});
  line.text("--target-timestamp").only({"verify", "restore"});
  line.text("--account").only({"verify", "restore", "side-by-side", "ranges"});
  line.text("--tenant").only({"verify", "restore", "side-by-side", "ranges"});
  line.number("--max-messages").only({"verify", "restore"});
  // restore is not in this list although verify is: of the two, just verify takes the blob
  // mirror's directory.
  line.path("--blob-backup-dir").only({"verify", "side-by-side"});
  line.path("--state-dir").only({"verify"});
  line.number("--sample").only({"verify"});
  line.number("--min-messages").only({"verify"});
  line.number("--seed").only({"verify"});
  line.flag("--allow-past-horizon").only({"verify"});
  line.path("--metrics-out").only({"verify", "gc-sweep"});
  line.text("--prefix").only({"side-by-side"});
  // One option with two meanings: messages copied per mailbox for side-by-side, objects swept per
  // run for gc-sweep. Both end up in run.limit.
  line.number("--limit").only({"side-by-side", "gc-sweep"});
  line.number("--now").only({"gc-sweep"});
  line.number("--older-than").only({"orphan-scan"});
  line.flag("--apply").only({"orphan-scan"});
  return line;
}

// The command line read once into the run's settings.
Settings read_settings(const tolvin::core::Options& args) {
  // Fields that do not belong to the subcommand keep the defaults of Settings, and options left
  // out are passed on as parsed, so choosing a fallback is left to the code that reads the field.
  Settings run;
  run.subcommand = args.command();
  run.cell_cluster_file = args.text("--cell-cluster-file");
  run.scratch_cluster_file = args.text("--scratch-cluster-file");
  // A reference into run, so the subcommand must be stored before takes is first called.
  const std::string& sub = run.subcommand;
  // Tells whether the current subcommand is one of those listed, by exact comparison. The groups
  // below mirror the only() lists in command_line.
  auto takes = [&](std::initializer_list<const char*> subcommands) {
    for (const char* c : subcommands)
      if (sub == c) return true;
    return false;
  };
  // For example, "gc-sweep --limit 500" skips this group and the next three, then sets
  // metrics_out, limit (500) and now; account, tenant and the restore target stay at their
  // defaults.
  if (takes({"verify", "restore"})) {
    run.backup_url = args.text("--backup-url");
    run.target_version = args.number("--target-version");
    run.target_timestamp = args.text("--target-timestamp");
    run.max_messages = args.number("--max-messages");
  }
  if (takes({"verify", "restore", "side-by-side", "ranges"})) {
    run.account = args.text("--account");
    run.tenant = args.text("--tenant");
  }
  if (takes({"verify", "side-by-side"})) run.blob_backup_dir = args.text("--blob-backup-dir");
  if (takes({"verify"})) {
    run.state_dir = args.text("--state-dir");
    run.sample = args.number("--sample");
    run.min_messages = args.number("--min-messages");
    run.seed = args.number("--seed");
    run.allow_past_horizon = args.flag("--allow-past-horizon");
  }
  if (takes({"verify", "gc-sweep"})) run.metrics_out = args.text("--metrics-out");
  if (takes({"side-by-side"})) run.prefix = args.text("--prefix");
  if (takes({"side-by-side", "gc-sweep"})) run.limit = args.number("--limit");
  if (takes({"gc-sweep"})) run.now = args.number("--now");
  // Without --apply the flag is false and the scan just lists what it finds.
  if (takes({"orphan-scan"})) {
    run.older_than = args.number("--older-than");
    run.apply = args.flag("--apply");
  }
  return run;
}

// Opens the live cell and keeps it in a local for the whole call, since cmd_verify borrows it by
// reference. The cluster file paths go along as well, because the scratch side is not opened here.
int verify(const Settings& run, const std::string& scratch, const std::string& cell) {
  auto live = open_cell_store(cell);
  return cmd_verify(run, scratch, cell, *live);
}

// Opened like the store for verify, but here the live cell is the destination: the restored
// mailboxes are written beside the existing ones.
int side_by_side(const Settings& run, const std::string& scratch, const std::string& cell) {
  auto live = open_cell_store(cell);
  return cmd_side_by_side(run, scratch, cell, *live);
}

// Takes no scratch path, as the sweep works on the live cell alone. The store stays open until
// cmd_gc_sweep has returned.
int gc_sweep(const Settings& run, const std::string& cell) {
  auto live = open_cell_store(cell);
  return cmd_gc_sweep(run, *live);
}

// The live store is opened the same way for a dry run and for --apply; run.apply, carried inside
// run, is what separates listing from deleting.
int orphan_scan(const Settings& run, const std::string& cell) {
  auto live = open_cell_store(cell);
  return cmd_orphan_scan(run, *live);
}

// Resolves the cluster files, checks the settings, then dispatches on the subcommand and returns
// its status. The order matters: a bad setting has to stop the run before one of the branches
// opens or writes to a cell.
int body(const Settings& run) {
  const std::string cell = cell_cluster_file(run);
  const std::string scratch = scratch_cluster_file(run);
  // The settings that would point a run at other data stop it before
  // anything is opened, whichever subcommand reads them later.
  namespace settings = tolvin::core::settings;
  // The values are thrown away; the calls are made for the error that a bad setting raises. They
  // do not look at run, so the environment is checked even when the matching option was given on
  // the command line.
  for (const auto* s : {&settings::kFdbBackupUrl, &settings::kBlobBackupDir, &settings::kBackupStateDir})
    (void)settings::text(*s);
  const std::string& sub = run.subcommand;
  if (sub == "verify") return verify(run, scratch, cell);
  // restore gets the path of the cell and not an open store, unlike the three subcommands that go
  // through a helper above.
  if (sub == "restore") return cmd_restore(run, scratch, cell);
  if (sub == "side-by-side") return side_by_side(run, scratch, cell);
  if (sub == "gc-sweep") return gc_sweep(run, cell);
  if (sub == "orphan-scan") return orphan_scan(run, cell);
  // The parser lets six words through and five are handled above, so what remains is "ranges". A
  // new subcommand needs its own branch before this line, or it would print key ranges instead.
  return cmd_ranges(run, cell);
}

}  // namespace

int main(int argc, char** argv) {
  return tolvin::core::program_main([&] {
    tolvin::log::install_standard(tolvin::log::Stream::Stdout);
    // Parsed before the network and the runtime exist, so a usage text or a refusal needs neither
    // of them.
    const Settings run = read_settings(command_line().parse(argc, argv));
    // Has to be in place before body opens a database: the FoundationDB client needs its network
    // set up first.
    tolvin::fdb::Network network;
    tolvin::core::Runtime runtime;
    const int status = runtime.block_on([&] { return body(run); });
    // A finished body ends the process at once, without the orderly stop.
    tolvin::core::exit_now(status);
    // Not reached once exit_now has ended the process; it gives the lambda its int result.
    return status;
  });
}
