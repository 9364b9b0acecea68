// tolvin-backup run as a program: its usage and exit statuses, ranges, the
// restore of one account into the scratch cell through the restore tool's
// stand-in, the guards that keep a restore off the live cell, and gc-sweep.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "store/s3_relay.hpp"
#include "backup_cells.hpp"
#include "faults.hpp"
#include "tolvin/core/text.hpp"
#include "runs.hpp"

// Off the cluster: it needs two cells.
TOLVIN_NOT_ON_CLUSTER("Backup.*");

namespace tolvin::test {
namespace {

namespace fs = std::filesystem;
using store::Keyspace;

const std::string kUsage =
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

class Backup : public BackupCells {
 protected:
  // The -k arguments of one logged run, each as its (begin, end) bytes.
  static std::vector<std::pair<std::string, std::string>> ranges_of(const std::vector<std::string>& args) {
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "-k") {
        const std::string& k = args[i + 1];
        const size_t sp = k.find(' ');
        out.emplace_back(unescape_key(k.substr(0, sp)), unescape_key(k.substr(sp + 1)));
      }
    return out;
  }
  std::string escaped_account_range() const {
    return "t\\x00" + tenant + "\\x00acct\\x00" + account + "\\x00 t\\x00" + tenant + "\\x00acct\\x00" + account +
           "\\x01";
  }
};

TEST_F(Backup, UsageAndExitStatuses) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {""}, {"--help"}, {"restore", "--account", "a7", "-h"}, {"gc-sweep", "--prefix", "--help"}}) {
    auto r = backup(args);
    EXPECT_EQ(r.status, 0) << args.size();
    EXPECT_EQ(r.out, kUsage + "\n");
    EXPECT_EQ(r.err, "");
  }
  // Wrong usage: the line naming it and the usage on standard error, status 2.
  for (const auto& [args, line] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"Verify"}, "unknown subcommand \"Verify\""},
           {{"bogus"}, "unknown subcommand \"bogus\""},
           {{"--version"}, "unknown option \"--version\""},
           {{"--no-such-option"}, "unknown option \"--no-such-option\""},
           {{"ranges", "--account=a7", "--tenant", "T1", "--cell-cluster-file="},
            "--cell-cluster-file must name a file or folder, got \"\""}}) {
    auto r = backup(args);
    EXPECT_EQ(r.status, 2) << line;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, line + "\n" + kUsage + "\n");
  }
}

TEST_F(Backup, RangesPrintsTheLineAndOpensNoDatabase) {
  auto r = backup({"ranges", "--account", "a7", "--tenant", "T1"},
                  {{"TOLVIN_CELL_CLUSTER_FILE", dir / "missing.cluster"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "metadata: -k \"t\\x00T1\\x00acct\\x00a7\\x00 t\\x00T1\\x00acct\\x00a7\\x01\"\n"
            "bodies:   one -k range per referenced sha at blobdata/<sha> (see `restore`)\n");
  // Without --tenant the account is looked up in the live cell's registry.
  r = backup({"ranges", "--account=A@X.example"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "metadata: -k \"" + escaped_account_range() + "\"");
  r = backup({"ranges", "--account", "Nobody@X.example"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no account \\\"Nobody@X.example\\\" in the directory; pass --tenant"), std::string::npos)
      << r.err;
  r = backup({"ranges"});
  EXPECT_EQ(r.err, "Error: \"--account is required\"\n");
}

TEST_F(Backup, RestoreBringsBackTheAccountAndItsInlineBodies) {
  const std::string shared = body_of(300, "shared");
  append("INBOX", shared, {"\\Seen"});
  append("INBOX", body_of(500, "one"));
  append("Sent Items", shared);
  append("Sent Items", body_of(70000, "large"));  // kept in the object store
  append("Other", body_of(200, "neighbour"));
  const Rows snap = snapshot(7);
  // Changes after the snapshot do not come back.
  append("INBOX", body_of(400, "later"));

  auto r = backup({"restore", "--account", account, "--target-version", "7", "--target-timestamp", "2026/01/01.00:00:00+0000"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const auto runs = restore_log(log);
  ASSERT_EQ(runs.size(), 2u);
  const std::vector<std::string> head{"start", "-r", "file://" + container, "--dest-cluster-file",
                                      scratch_cell.cluster_file(), "-t"};
  for (const auto& run : runs) EXPECT_EQ(std::vector<std::string>(run.begin(), run.begin() + 6), head);
  ASSERT_TRUE(std::regex_match(runs[0][6], std::regex("g2c-[0-9]+")));
  EXPECT_EQ(runs[1][6], runs[0][6] + "-body");
  EXPECT_EQ(std::vector<std::string>(runs[0].begin() + 7, runs[0].end()),
            (std::vector<std::string>{"--waitfordone", "-v", "7", "-k", escaped_account_range()}));

  // The body ranges: one per distinct digest of the restored messages, in
  // byte order, each covering exactly the inline row.
  std::set<std::string> digests;
  for (const auto& [k, v] : within(snap, acct_begin(), acct_end()))
    if (auto mb = Keyspace::parse_mailbox_key(k);
        mb && k.size() == Keyspace::message_uid_prefix(mb->tenant, mb->account, mb->mailbox).size() + 8 &&
        k.starts_with(Keyspace::message_uid_prefix(mb->tenant, mb->account, mb->mailbox)))
      digests.insert(v.substr(0, 32));
  ASSERT_EQ(digests.size(), 4u);
  const auto body_ranges = ranges_of(runs[1]);
  ASSERT_EQ(body_ranges.size(), 4u);
  auto it = digests.begin();
  for (const auto& [b, e] : body_ranges) {
    EXPECT_EQ(b, std::string("blobdata\0", 9) + *it);
    EXPECT_EQ(e, b + std::string(1, '\0'));
    ++it;
  }

  // The scratch cell holds exactly the snapshot's keys of those ranges.
  Rows want = within(snap, acct_begin(), acct_end());
  for (const auto& [b, e] : body_ranges) {
    auto part = within(snap, b, e);
    want.insert(part.begin(), part.end());
  }
  Rows got = dump_range(scratch_db);
  got.erase(std::string(store::scratch::kMarkerKey));
  EXPECT_EQ(got, want);

  const std::regex line(
      "restored account=a@x\\.example tenant=" + tenant +
      " keys=([0-9]+) mailboxes=3 messages=5 distinct_bodies=4 inline_bodies_recovered=3 "
      "metadata_phase=[0-9]+\\.[0-9]{2}s body_phase=[0-9]+\\.[0-9]{2}s total=[0-9]+\\.[0-9]{2}s\n"
      "  INBOX: 2 message\\(s\\)\n  Other: 1 message\\(s\\)\n  Sent Items: 2 message\\(s\\)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, line)) << r.out;
  EXPECT_EQ(std::stoull(m[1]), within(snap, acct_begin(), acct_end()).size());
}

// An account whose rows fill many replies: the count is of them all.
TEST_F(Backup, RestoreCountsEveryKeyOfALargeAccount) {
  for (int i = 0; i < 60; ++i) append(i % 2 ? "INBOX" : "Archive", body_of(200, "m" + std::to_string(i)), {"\\Seen"});
  const Rows snap = snapshot(4);
  const size_t want = within(snap, acct_begin(), acct_end()).size();
  ASSERT_GT(want, 250u);
  auto r = backup({"restore", "--account", account});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" keys=" + std::to_string(want) + " mailboxes=2 messages=60 "), std::string::npos) << r.out;
}

TEST_F(Backup, RestoreByTimestampAndLatestAndMaxMessages) {
  append("INBOX", body_of(300, "x"));
  snapshot(3, "2026/08/06.01:02:03+0000");
  // A version that does not read is refused, never taken as "no version".
  auto r = backup({"restore", "--account", account, "--target-timestamp", "2026/08/06.01:02:03+0000",
                   "--target-version", "12x", "--max-messages", "0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("--target-version must be a whole number, got \"12x\"\n")) << r.err;
  EXPECT_TRUE(restore_log(log).empty());
  r = backup({"restore", "--account", account, "--target-timestamp", "2026/08/06.01:02:03+0000", "--max-messages",
              "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto runs = restore_log(log);
  ASSERT_EQ(runs.size(), 1u);  // no body phase with --max-messages 0
  EXPECT_EQ(std::vector<std::string>(runs[0].begin() + 7, runs[0].begin() + 12),
            (std::vector<std::string>{"--waitfordone", "--timestamp", "2026/08/06.01:02:03+0000",
                                      "--orig-cluster-file", live_cell.cluster_file()}));
  EXPECT_NE(r.out.find(" messages=0 distinct_bodies=0 inline_bodies_recovered=0 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" body_phase=0.00s "), std::string::npos);
  EXPECT_EQ(r.out.find("NOTE"), std::string::npos);
  EXPECT_NE(r.out.find("  INBOX: 1 message(s)\n"), std::string::npos);

  // Neither option: the latest restorable point, no -v nor --timestamp.
  fs::remove(log);
  r = backup({"restore", "--account", account});
  ASSERT_EQ(r.status, 0) << r.err;
  runs = restore_log(log);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0][7], "--waitfordone");
  EXPECT_EQ(runs[0][8], "-k");
}

TEST_F(Backup, RestoreOfAnAbsentAccountAndOfLargeBodiesOnly) {
  append("INBOX", body_of(70000, "big"));
  snapshot(1);
  auto r = backup({"restore", "--account", "ghost@x.example", "--tenant", tenant});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: \"restore of ghost@x.example produced no keys \xE2\x80\x94 either the account did not exist "
                   "at this point in time or the key range was wrong\"\n");
  r = backup({"restore", "--account", account});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("distinct_bodies=1 inline_bodies_recovered=0 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  NOTE: no inline body keys came back. Large bodies come from the blob mirror, so this is "
                       "only expected if every message here is over the inline threshold.\n"),
            std::string::npos);
}

TEST_F(Backup, RestoreToolFailuresAreReported) {
  append("INBOX", body_of(300, "x"));
  snapshot(1);
  auto r = backup({"restore", "--account", account}, {{"TOLVIN_TEST_RESTORE_FAULT", "exit1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: \"fdbrestore failed (exit status: 1): ERROR: restore refused by the test's fault\\n\"\n");
  r = backup({"restore", "--account", account}, {{"TOLVIN_TEST_RESTORE_FAULT", "sigkill"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: \"fdbrestore failed (signal: 9 (SIGKILL)): \"\n");
  // A restore that wrote part and failed; the next run wipes it first.
  r = backup({"restore", "--account", account}, {{"TOLVIN_TEST_RESTORE_FAULT", "partial"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("fdbrestore failed (exit status: 1): ERROR: restore interrupted after "), std::string::npos);
  r = backup({"restore", "--account", account});
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST_F(Backup, RestoreToolOnAPathOthersCanWriteIsRefused) {
  append("INBOX", body_of(300, "x"));
  snapshot(1);
  chmod(bin.c_str(), 0777);
  auto r = backup({"restore", "--account", account});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("refusing to run " + bin + "/fdbrestore"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(log));
  chmod(bin.c_str(), 0755);
  r = backup({"restore", "--account", account}, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: \"fdbrestore was not found on the search path (PATH)\"\n");
}

TEST_F(Backup, RefusalsLeaveBothCellsUnchanged) {
  append("INBOX", body_of(300, "x"));
  snapshot(1);
  const Rows live_before = dump_range(live_db), scratch_before = dump_range(scratch_db);
  const std::string cf = live_cell.cluster_file();
  fs::create_symlink(cf, dir / "link.cluster");
  const std::string rel = fs::relative(cf, fs::current_path()).string();
  write_file(dir / "other.cluster", "embedded:" + live_cell.dir() + "/../cell\n");
  struct Case {
    std::string scratch, cell, want;
    bool embedded = true;  // verify opens the live cell first, which must be a cell here
  };
  const std::string same = "Error: \"restore target and source are the same cluster file\"\n";
  const std::string shared =
      "Error: \"REFUSING TO RESTORE: target cluster shares coordinators with the source cell (";
  const std::string tail = "). A restore clears its target ranges; this would destroy live mailboxes.\"\n";
  write_file(dir / "fdb-a.cluster", "# live\n\nlive:abc@10.0.0.1:4500, 127.0.0.1:4500,\n");
  write_file(dir / "fdb-b.cluster", "scratch:def@127.0.0.1:4500\n");
  write_file(dir / "fdb-c.cluster", "scratch:def@localhost:4500:tls\n");
  std::string doubled = cf;
  doubled.insert(doubled.rfind('/'), "/");
  const std::vector<Case> cases{
      {doubled, cf, same},
      {cf + "/", cf, same},
      {dir / "link.cluster", cf, same},
      {rel, cf, same},
      {dir / "other.cluster", cf, shared + "embedded:" + live_cell.dir() + tail},
      {dir / "fdb-b.cluster", dir / "fdb-a.cluster", shared + "127.0.0.1:4500" + tail, false},
      {dir / "fdb-c.cluster", dir / "fdb-a.cluster", shared + "127.0.0.1:4500" + tail, false},
  };
  for (const auto& c : cases) {
    for (const std::string sub : {"restore", "verify"}) {
      if (sub == "verify" && !c.embedded) continue;
      std::vector<std::string> args{sub, "--account", account};
      if (sub == "verify") args.push_back("--allow-past-horizon");
      auto r = backup(args,
                      {{"TOLVIN_SCRATCH_CLUSTER_FILE", c.scratch}, {"TOLVIN_CELL_CLUSTER_FILE", c.cell}});
      EXPECT_EQ(r.status, 1) << c.scratch;
      EXPECT_EQ(r.err, c.want) << c.scratch;
    }
  }
  // A scratch cell without the marker, or with another role.
  for (const std::optional<std::string>& role : {std::optional<std::string>(), std::optional<std::string>("edge")}) {
    fdb::run(scratch_db, [&](fdb::Transaction& tx) {
      if (role)
        tx.set(store::scratch::kMarkerKey, *role);
      else
        tx.clear(store::scratch::kMarkerKey);
    });
    const Rows before = dump_range(scratch_db);
    auto r = backup({"restore", "--account", account});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("REFUSING TO RESTORE: the target cluster is not marked as a scratch cluster (cluster-role " +
                         (role ? "\\\"edge\\\"" : std::string("<unset>"))),
              std::string::npos)
        << r.err;
    EXPECT_EQ(dump_range(scratch_db), before);
  }
  mark_scratch(scratch_db);
  // A container URL that carries credentials.
  auto r = backup({"restore", "--account", account, "--backup-url", "blobstore://KEY:SECRET@s3.example:443/b?bucket=x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("SECRET"), std::string::npos);
  EXPECT_NE(r.err.find("the backup URL carries credentials"), std::string::npos) << r.err;

  EXPECT_FALSE(fs::exists(log));  // the restore tool never ran
  EXPECT_EQ(dump_range(live_db), live_before);
  EXPECT_EQ(dump_range(scratch_db), scratch_before);

  // A key without its secret names an entry of the tool's credential file.
  const std::string keyed = "blobstore://KEY@s3.example:443/b?bucket=x";
  r = backup({"restore", "--account", account, "--backup-url", keyed});
  EXPECT_EQ(r.err.find("carries credentials"), std::string::npos) << r.err;
  ASSERT_TRUE(fs::exists(log));
  EXPECT_NE(read_file(log).find(keyed), std::string::npos);
}

TEST_F(Backup, KilledRestoreThenRerunGivesTheSameKeys) {
  for (int i = 0; i < 20; ++i) append(i % 2 ? "INBOX" : "Archive", body_of(200 + i, "m" + std::to_string(i)));
  const Rows snap = snapshot(5);
  const std::string ready = dir / "ready";
  {
    std::vector<std::string> args{"restore", "--account", account};
    test_support::ChildOptions o;
    o.env = env({{"TOLVIN_TEST_RESTORE_FAULT", "hang"}, {"TOLVIN_TEST_RESTORE_READY", ready}});
    test_support::Child child(program_path("tolvin-backup"), args, o);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(ready));
    child.kill_now();
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    pid_t tool = std::stoi(read_file(ready));
    ::kill(tool, SIGKILL);
  }
  // Half of the account's keys came back before the kill.
  const Rows part = within(dump_range(scratch_db), acct_begin(), acct_end());
  EXPECT_GT(part.size(), 0u);
  EXPECT_LT(part.size(), within(snap, acct_begin(), acct_end()).size());
  fs::remove(ready);
  auto r = backup({"restore", "--account", account});
  ASSERT_EQ(r.status, 0) << r.err;
  Rows want = within(snap, acct_begin(), acct_end());
  auto bodies = within(snap, std::string("blobdata\0", 9), std::string("blobdata\x01", 9));
  want.insert(bodies.begin(), bodies.end());
  Rows got = dump_range(scratch_db);
  got.erase(std::string(store::scratch::kMarkerKey));
  EXPECT_EQ(got, want);
}

// ---- gc-sweep

class GcSweep : public BackupCells {
 protected:
  // A released object body whose marker fell due `ago` seconds before now.
  store::BlobId released(const std::string& seed, uint64_t ago) {
    live->blob_gc_grace_secs = 3600;
    const uint64_t uid = append("INBOX", body_of(70000 + seed.size(), seed));
    const auto rec = *live->message_record(tenant, account, "INBOX", uid);
    EXPECT_TRUE(live->purge(tenant, account, "INBOX", uid));
    // Move the marker back in time, as if the grace had passed.
    const store::BlobId id(rec.blob_id);
    fdb::run(live_db, [&](fdb::Transaction& tx) {
      auto rows = store::range_kv(tx, Keyspace::blob_gc_prefix(), Keyspace::blob_gc_due_end(UINT64_MAX - 1),
                                  store::kNoLimit, false);
      for (auto& [k, v] : rows)
        if (auto m = Keyspace::parse_blob_gc(k); m && m->sha == rec.blob_id) {
          tx.clear(k);
          tx.set(Keyspace::blob_gc(store::now_secs() - ago, rec.blob_id), v);
        }
    });
    return id;
  }
  bool object_exists(const store::BlobId& id) { return store::audit::bucket_keys(s3, bucket).count(id.object_key()); }
};

TEST_F(GcSweep, DeletesDueObjectsAndWritesMetrics) {
  const auto a = released("a", 100), b = released("b", 50);
  append("Kept", body_of(70001, "kept"));
  // Not yet due: released now with its grace ahead.
  live->blob_gc_grace_secs = 3600;
  const uint64_t later = append("INBOX", body_of(70002, "later"));
  ASSERT_TRUE(live->purge(tenant, account, "INBOX", later));

  auto r = backup({"gc-sweep", "--now", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("blob-gc: pending_before=3 due=0 deleted=0 cancelled=0 resurrected=0 errors=0 pending_after=3\n"),
            std::string::npos)
      << r.out;
  const std::string metrics = dir / "gc.prom";
  r = backup({"gc-sweep", "--limit=0", "--metrics-out", metrics});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("blob-gc: pending_before=3 due=1 deleted=1 cancelled=0 resurrected=0 errors=0 pending_after=2\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(object_exists(a));
  EXPECT_TRUE(object_exists(b));
  const std::string text = read_file(metrics);
  const std::regex want(
      "# HELP tolvin_blob_gc_pending Blob objects awaiting their grace before deletion.\n"
      "# TYPE tolvin_blob_gc_pending gauge\n"
      "tolvin_blob_gc_pending 2\n"
      "# HELP tolvin_blob_gc_sweep_deleted Objects deleted by the last sweep.\n"
      "# TYPE tolvin_blob_gc_sweep_deleted gauge\n"
      "tolvin_blob_gc_sweep_deleted 1\n"
      "# HELP tolvin_blob_gc_sweep_resurrected Blobs re-referenced across their own delete.\n"
      "# TYPE tolvin_blob_gc_sweep_resurrected gauge\n"
      "tolvin_blob_gc_sweep_resurrected 0\n"
      "# HELP tolvin_blob_gc_sweep_timestamp_seconds When the sweeper last ran.\n"
      "# TYPE tolvin_blob_gc_sweep_timestamp_seconds gauge\n"
      "tolvin_blob_gc_sweep_timestamp_seconds ([0-9]+)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, want)) << text;
  EXPECT_LE(std::stoull(m[1]), store::now_secs());
  EXPECT_GT(std::stoull(m[1]), store::now_secs() - 120);
  auto prom = run("/usr/bin/promtool", {"check", "metrics"}, {}, text);
  EXPECT_EQ(prom.status, 0) << prom.out << prom.err;
  EXPECT_FALSE(fs::exists(metrics + ".tmp"));

  // A sweep dated ahead of the clock is refused and deletes nothing.
  r = backup({"gc-sweep", "--now", std::to_string(store::now_secs() + 86400)});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is later than the clock"), std::string::npos) << r.err;
  EXPECT_TRUE(object_exists(b));
  EXPECT_EQ(live->blob_gc_pending(std::nullopt), 2u);
  EXPECT_EQ(store::audit::check(live_db, *live, s3, bucket), std::vector<std::string>{});
}

// A directory store's object write killed half-way leaves its temporary
// file; the sweep removes it once it is an hour old, and no object.
TEST_F(GcSweep, RemovesStaleTemporaryFilesOfADirectoryStore) {
  const fs::path objects = dir / "objects";
  const test::EnvChanges file_store{{"TOLVIN_S3_ENDPOINT", "file://" + objects.string()}};
  const std::string body = body_of(70000, "kept");
  const store::BlobId id = store::BlobId::for_bytes(body);
  store::BlobConfig c;
  c.endpoint = "file://" + objects.string();
  const store::BlobStore objects_store = store::BlobStore::connect(c);
  objects_store.ensure_bucket();
  objects_store.put(body);
  const fs::path folder = objects / fs::path(id.object_key()).parent_path();
  auto plant = [&](const std::string& name, std::chrono::seconds age) {
    write_file(folder / name, std::string(70000, 'x'));
    fs::last_write_time(folder / name, fs::file_time_type::clock::now() - age);
  };
  const std::string stale = "." + id.hex() + ".31337.0.tmp", young = "." + id.hex() + ".31338.0.tmp";
  plant(stale, std::chrono::hours(2));
  plant(young, std::chrono::minutes(5));
  auto r = backup({"gc-sweep"}, file_store);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "blob-gc: pending_before=0 due=0 deleted=0 cancelled=0 resurrected=0 errors=0 pending_after=0\n"
            "blob-gc: removed 1 temporary file(s) of interrupted writes\n");
  EXPECT_FALSE(fs::exists(folder / stale));
  EXPECT_TRUE(fs::exists(folder / young));
  EXPECT_EQ(read_file(objects / id.object_key()), body);
  // Nothing stale left: the Part's one line alone.
  r = backup({"gc-sweep"}, file_store);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "blob-gc: pending_before=0 due=0 deleted=0 cancelled=0 resurrected=0 errors=0 pending_after=0\n");
}

TEST_F(GcSweep, MetricsTmpNeverFollowsAPlantedLink) {
  released("a", 10);
  const std::string metrics = dir / "gc.prom", victim = dir / "victim";
  write_file(victim, "keep me\n");
  fs::create_symlink(victim, metrics + ".tmp");
  auto r = backup({"gc-sweep", "--metrics-out", metrics});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(victim), "keep me\n");
  EXPECT_FALSE(fs::is_symlink(metrics));
  EXPECT_NE(read_file(metrics).find("tolvin_blob_gc_sweep_deleted 1\n"), std::string::npos);
  // A missing directory fails at the ".tmp" write and leaves nothing.
  r = backup({"gc-sweep", "--metrics-out", dir / "no/such/gc.prom"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST_F(GcSweep, ResurrectedBlobGivesStatusOneAndTheMetrics) {
  const auto a = released("a", 100);
  store::blobtest::S3Relay relay(s3.port());
  // Just before the object's DELETE passes, the same body is appended again.
  relay.before_first("DELETE ", [&] { append("Again", body_of(70001, "a")); });
  const std::string metrics = dir / "gc.prom";
  auto r = backup({"gc-sweep", "--metrics-out", metrics}, {{"TOLVIN_S3_ENDPOINT", relay.endpoint()}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("blob-gc: pending_before=1 due=1 deleted=1 cancelled=0 resurrected=1 errors=0 pending_after=0\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(read_file(metrics).find("tolvin_blob_gc_sweep_resurrected 1\n"), std::string::npos);
  EXPECT_TRUE(object_exists(a));  // put back from the bytes the sweep held
  EXPECT_EQ(store::audit::check(live_db, *live, s3, bucket), std::vector<std::string>{});
}

TEST_F(GcSweep, KilledSweepAndLostCommitsDeleteNoReferencedBody) {
  std::vector<store::BlobId> freed;
  for (int i = 0; i < 6; ++i) freed.push_back(released("f" + std::to_string(i), 100 + i));
  for (int i = 0; i < 4; ++i) append("Kept", body_of(70100 + i, "k" + std::to_string(i)));
  {
    // The sweep dies just before its first DELETE reaches the server.
    store::blobtest::S3Relay relay(s3.port());
    EXPECT_EQ(kill_at_first(relay, "DELETE ", {"gc-sweep"}, env()), 128 + SIGKILL);
  }
  EXPECT_EQ(store::audit::check(live_db, *live, s3, bucket), std::vector<std::string>{});
  auto r = backup({"gc-sweep"}, {{"TOLVIN_FDB_FAULTS", test_support::with_run_faults(
                                                           "commit_unknown_result:0.05,commit_unknown_lost:0.05")}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(store::audit::check(live_db, *live, s3, bucket), std::vector<std::string>{});
  for (const auto& id : freed) EXPECT_FALSE(object_exists(id));
  EXPECT_EQ(live->blob_gc_pending(std::nullopt), 0u);
}

}  // namespace
}  // namespace tolvin::test
