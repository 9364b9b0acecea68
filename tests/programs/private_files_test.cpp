// What the programs make that holds mail, secrets or account data is their
// owner's alone whatever the umask: the embedded cell and SQLite's side
// files, the directory store, reports and findings, exports. A cell that
// others can read already is named in one warning line and left as it is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.hpp"
#include "tolvin/core/text.hpp"
#include "runs.hpp"

// Off the cluster: it looks at the embedded cell's own files.
TOLVIN_NOT_ON_CLUSTER("PrivateFiles.*");

namespace tolvin::test {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every folder below root (root too) has `folder`, every file `file`;
// returns how many files there were.
size_t expect_modes(const fs::path& root, unsigned folder, unsigned file) {
  EXPECT_EQ(mode_of(root), folder) << root;
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory()) {
      EXPECT_EQ(mode_of(e.path()), folder) << e.path();
    } else {
      EXPECT_EQ(mode_of(e.path()), file) << e.path();
      ++files;
    }
  }
  return files;
}

class PrivateFiles : public ::testing::Test {
 protected:
  TempDir root;
  const fs::path data = fs::path(root.path()) / "data";

  EnvChanges env() const {
    return {{"FDB_CLUSTER_FILE", std::nullopt}, {"TOLVIN_DATA_DIR", data.string()},
            {"HOME", root / "home"},           {"TOLVIN_S3_ENDPOINT", std::nullopt},
            {"TOLVIN_BLOB_INLINE_MAX", "off"},  {"TOLVIN_CELL_ID", "cell-1"},
            {"NO_COLOR", "1"}};
  }
  // The program under the usual umask 022.
  RunResult run_022(const std::string& program, const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> a = {"-c", "umask 022 && exec \"$0\" \"$@\"", program_path(program)};
    a.insert(a.end(), args.begin(), args.end());
    return run("/bin/sh", a, env(), input, 120);
  }
};

TEST_F(PrivateFiles, ACellAStoreAReportAndAnExportMadeUnderUmask022) {
  RunResult r = run_022("tolvin-mark-scratch", {"--set"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_022("tolvin-seed", {"--mailboxes", "1", "--msgs-per-mailbox", "2", "--password-stdin"},
              "a password long enough\n");
  ASSERT_EQ(r.status, 0) << r.err;
  write_file(root / "inbox.mbox", "From a@b.example Mon Jan  1 00:00:00 2024\nSubject: one\n\nbody one\n");
  r = run_022("tolvin-migrate", {"import-local", "--address", "user0@loadtest.local", "--mbox", root / "inbox.mbox",
                                 "--rate", "0", "--report", root / "report.json", "--findings", root / "findings.jsonl"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_022("tolvin-account-export", {"--address", "user0@loadtest.local", "--out", root / "export"});
  ASSERT_EQ(r.status, 0) << r.err;

  EXPECT_GE(expect_modes(data / "cell", 0700, 0600), 2u);
  EXPECT_GE(expect_modes(data / "blobs", 0700, 0600), 2u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(root / "report.json"), 0600u);
  EXPECT_EQ(mode_of(root / "findings.jsonl"), 0600u);
  EXPECT_GE(expect_modes(root / "export", 0700, 0600), 4u);

  // SQLite's write-ahead log and shared memory, made while the cell is open,
  // take the database file's mode, whatever the umask.
  const mode_t old = ::umask(022);
  {
    fdb::Database db = fdb::Database::open_embedded((data / "cell").string());
    fdb::run(db, [](fdb::Transaction& tx) { tx.set("k", "v"); });
    for (const char* side : {"cell.sqlite-wal", "cell.sqlite-shm"}) {
      ASSERT_TRUE(fs::exists(data / "cell" / side)) << side;
      EXPECT_EQ(mode_of(data / "cell" / side), 0600u) << side;
    }
  }
  ::umask(old);
}

TEST_F(PrivateFiles, AnExistingCellOthersCanReadIsNamedOnceAndLeftAsItIs) {
  ASSERT_EQ(run_022("tolvin-mark-scratch", {"--set"}).status, 0);
  ASSERT_EQ(::chmod((data / "cell").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((data / "cell/cell.sqlite").c_str(), 0644), 0);
  // Opened twice by the program, named once.
  const RunResult r = run_022("tolvin-account-delete", {"--address", "nobody@x.example"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "tolvin-account-delete: warning: the embedded cell " + core::quoted((data / "cell").string()) +
                       " can be read by other users (mode 0755); allow only its owner: chmod -R go= " +
                       core::quoted((data / "cell").string()) + "\nno such account: nobody@x.example\n");
  EXPECT_EQ(mode_of(data / "cell"), 0755u);
  EXPECT_EQ(mode_of(data / "cell/cell.sqlite"), 0644u);
  // Once only its owner may read it, nothing is said.
  ASSERT_EQ(::chmod((data / "cell").c_str(), 0700), 0);
  EXPECT_EQ(run_022("tolvin-mark-scratch", {"--status"}).err, "");
}

}  // namespace
}  // namespace tolvin::test
