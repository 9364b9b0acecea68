// tolvin-tenant-move as a program: its command line, the refusals made before
// anything is opened, the guards on cells and object stores, and open errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "move_cells.hpp"
#include "tolvin/tenantmove/driver.hpp"

namespace tolvin::tenantmove::movetest {
namespace {

namespace fs = std::filesystem;

const std::string kUsageText =
    "usage: tolvin-tenant-move <survey|sync|cutover|verify|abort> \\\n"
    "    --tenant <id> --src <cluster-file> --dst <cluster-file> \\\n"
    "    --src-cell <id> --dst-cell <id> [--rounds N] [--budget-secs N] [--yes]\n"
    "\n"
    "Moves one tenant's data from one cell to another while it stays served.\n"
    "Run the phases in order and read what each one prints; `cutover` is the\n"
    "only one that pauses anything, and it will refuse unless the last sync\n"
    "round fits the budget.\n"
    "\n";

const std::string kSameFile =
    "refusing: --src and --dst name the same cluster file. A move onto itself would copy a tenant over itself and "
    "then bind a domain to the cell that already has it.\n";

class Driver : public TwoCells {
 protected:
  std::vector<std::string> args(const std::string& phase, std::vector<std::string> extra = {}) const {
    std::vector<std::string> a{phase,      "--tenant",   "T1",     "--src",      src_cell.cluster_file(),
                               "--dst",    dst_cell.cluster_file(), "--src-cell", "cell-a",
                               "--dst-cell", "cell-b"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  test::RunResult move(const std::vector<std::string>& a, test::EnvChanges extra = {}) const {
    return test::run("tolvin-tenant-move", a, env(std::move(extra)));
  }
};

TEST_F(Driver, UsageForMissingOrUnknownPhaseAndMissingOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;  // the line before the usage text
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"Survey", "--tenant", "T1", "--src", "a", "--dst", "b", "--src-cell", "x", "--dst-cell", "y"},
       "unknown subcommand \"Survey\"\n"},
      {{"--tenant", "T1", "--src", "a", "--dst", "b", "--src-cell", "x", "--dst-cell", "y"},
       "unknown option \"--tenant\"\n"},
      {{"survey", "--tenant", "T1", "--src", "", "--dst", "b", "--src-cell", "x", "--dst-cell", "y"},
       "--src must name a file or folder, got \"\"\n"},
      {{"survey", "--tenant", "T1", "--src", "a", "--dst=", "--src-cell", "x", "--dst-cell", "y"},
       "--dst must name a file or folder, got \"\"\n"},
      {{"survey", "--src", "a", "--dst", "b", "--src-cell", "x", "--dst-cell", "y"}, "--tenant is required\n"},
      {{"survey", "--src", "a", "--dst", "b", "--src-cell", "x", "--dst-cell", "y", "--tenant"},
       "--tenant needs a value\n"},
      {{"sync", "--tenant", "T1", "--src", "a", "--dst", "b", "--src-cell", "x"}, "--dst-cell is required\n"},
      {{"survey", "--tenant", "--src", "a", "--dst", "b", "--src-cell", "x", "--dst-cell", "y"},
       "--tenant needs a value\n"},
      {{"sync", "--tenant", "T1", "--tenant", "T2", "--src", "a", "--dst", "b", "--src-cell", "x", "--dst-cell", "y"},
       "--tenant is given more than once\n"},
      {{"sync", "--tenant", "T1", "--src", "a", "--dst", "b", "--src-cell", "x", "--dst-cell", "y", "--budget-secs",
        "abc"},
       "--budget-secs must be a whole number, got \"abc\"\n"},
      {{"sync", "--tenant", "T1", "--src", "a", "--dst", "b", "--src-cell", "x", "--dst-cell", "y", "--rounds", "-5"},
       "--rounds must be a whole number from 0 to 4294967295, got \"-5\"\n"},
      {{"sync", "--tenant", "T1", "--src", "a", "--dst", "b", "--src-cell", "x", "--dst-cell", "y", "--rounds",
        "4294967296"},
       "--rounds must be a whole number from 0 to 4294967295, got \"4294967296\"\n"},
  };
  for (const auto& c : cases) {
    const auto r = move(c.args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.problem + kUsageText) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Driver, SameClusterFileRefusedAlsoWhenWrittenAnotherWay) {
  // The same bytes, a relative spelling of the same file, a second file naming
  // the same directory, and a symbolic link to the cell's directory.
  const std::string dir = fs::path(src_cell.cluster_file()).parent_path();
  const std::string rel = fs::relative(src_cell.cluster_file(), fs::current_path());
  test::write_file(dir + "/other.cluster", "embedded:./cell/\n");
  fs::create_symlink(src_cell.dir(), dir + "/alias");
  test::write_file(dir + "/alias.cluster", "embedded:" + dir + "/alias");
  for (const std::string& dst : {src_cell.cluster_file(), rel, dir + "/other.cluster", dir + "/alias.cluster"}) {
    auto a = args("sync");
    a[6] = dst;
    const auto r = move(a);
    EXPECT_EQ(r.status, 2) << dst;
    EXPECT_EQ(r.err, kSameFile) << dst;
  }
}

TEST_F(Driver, SameCellRefused) {
  auto a = args("survey");
  a[10] = "cell-a";
  const auto r = move(a);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "refusing: --src-cell and --dst-cell are both cell-a. The routing flip would be a no-op and the copy "
            "would be an expensive way to achieve nothing.\n");
}

TEST_F(Driver, BudgetAboveThreeHundredRefused) {
  const auto r = move(args("sync", {"--budget-secs", "+301"}));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "refusing: --budget-secs 301 exceeds the 300s maximum a write-pause may be set for. That maximum IS the "
            "gate's bound; it is not a default to raise.\n");
  // 300 passes the check and reaches the cells.
  EXPECT_EQ(move(args("verify", {"--budget-secs", "300"})).err.find("refusing"), std::string::npos);
}

TEST_F(Driver, CutoverWithoutYesStopsBeforeAnyFileIsRead) {
  auto a = args("cutover");
  a[4] = "/nonexistent/src.cluster";
  a[6] = "/nonexistent/dst.cluster";
  const auto r = move(a);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "cutover PAUSES WRITES for T1 on cell-a (reads keep working), copies the last delta, and moves its "
            "domains to cell-b.\n\nSenders get a temporary failure and retry, so no mail is lost \xE2\x80\x94 but "
            "this is the step that changes where the tenant lives.\n\nRe-run with --yes.\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(Driver, UnreadableClusterFileNamesItsSide) {
  auto a = args("survey");
  a[4] = "/nonexistent/src.cluster";
  auto r = move(a);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("fdb: source cluster /nonexistent/src.cluster: ", 0), 0u) << r.err;
  a = args("survey");
  a[6] = "/nonexistent/dst.cluster";
  r = move(a);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("fdb: destination cluster /nonexistent/dst.cluster: ", 0), 0u) << r.err;
}

TEST_F(Driver, ObjectStoresMustBeNamedAndDistinct) {
  struct Case {
    test::EnvChanges env;
    std::string err_head;
  };
  test::TempDir dir;
  const std::vector<Case> cases = {
      {{{"TOLVIN_DST_S3_ENDPOINT", std::nullopt}, {"TOLVIN_S3_ENDPOINT", s3.dst.endpoint()}},
       "refused: TOLVIN_DST_S3_ENDPOINT is not set"},
      {{{"TOLVIN_SRC_S3_BUCKET", std::nullopt}, {"TOLVIN_S3_BUCKET", src_bucket}},
       "refused: TOLVIN_SRC_S3_BUCKET is not set"},
      {{{"TOLVIN_DST_S3_ENDPOINT", s3.src.endpoint()}, {"TOLVIN_DST_S3_BUCKET", src_bucket}},
       "refused: the source and destination object stores are one store"},
      {{{"TOLVIN_DST_S3_ENDPOINT", "HTTP://127.0.0.1:" + std::to_string(s3.src.port()) + "/"},
        {"TOLVIN_DST_S3_BUCKET", src_bucket}},
       "refused: the source and destination object stores are one store"},
      {{{"TOLVIN_SRC_S3_ENDPOINT", "file://" + dir.path()}, {"TOLVIN_DST_S3_ENDPOINT", "file://" + dir.path() + "/./"}},
       "refused: the source and destination object stores are one store"},
  };
  for (const auto& c : cases) {
    const auto r = move(args("survey"), c.env);
    EXPECT_EQ(r.status, 1) << c.err_head;
    EXPECT_EQ(r.err.rfind(c.err_head, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find(s3.secret), std::string::npos);
    EXPECT_EQ(r.err.find(s3.access), std::string::npos);
  }
}

TEST(SameStore, Table) {
  auto cfg = [](std::string endpoint, std::string bucket) {
    store::BlobConfig c;
    c.endpoint = std::move(endpoint);
    c.bucket = std::move(bucket);
    return c;
  };
  EXPECT_TRUE(same_store(cfg("http://h:80", "b"), cfg("HTTP://H/", "b")));
  EXPECT_TRUE(same_store(cfg("https://s3.example", "b"), cfg("https://s3.example:443", "b")));
  EXPECT_FALSE(same_store(cfg("http://h:80", "b"), cfg("http://h:80", "c")));
  EXPECT_FALSE(same_store(cfg("http://h:80", "b"), cfg("http://h:81", "b")));
  EXPECT_FALSE(same_store(cfg("http://h", "b"), cfg("https://h", "b")));
  EXPECT_TRUE(same_store(cfg("file:///tmp/x", "a"), cfg("file:///tmp/x/", "b")));
  EXPECT_FALSE(same_store(cfg("file:///tmp/x", "a"), cfg("file:///tmp/y", "a")));
  EXPECT_FALSE(same_store(cfg("file:///tmp/x", "a"), cfg("http://tmp/x", "a")));
}

TEST_F(Driver, BudgetAboveTheCeilingIsRefusedWithItsReason) {
  const auto r = move(args("cutover", {"--budget-secs", "301", "--yes"}));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "refusing: --budget-secs 301 exceeds the 300s maximum a write-pause may be set for. That maximum IS the "
            "gate's bound; it is not a default to raise.\n");
}

}  // namespace
}  // namespace tolvin::tenantmove::movetest

namespace tolvin::tenantmove::movetest {
namespace {

TEST(ClusterIdentity, CoordinatorsCompareResolved) {
  test::TempDir d;
  auto file = [&](const std::string& name, const std::string& text) {
    test::write_file(d / name, text);
    return fdb::cluster_identity(d / name);
  };
  const auto a = file("a", "cell:abc@127.0.0.1:4500,127.0.0.2:4500\n");
  const auto b = file("b", "other:def@localhost:4500:tls\n");
  const auto c = file("c", "cell:abc@127.0.0.3:4500\n");
  EXPECT_EQ(a.coordinators, (std::vector<std::string>{"127.0.0.1:4500", "127.0.0.2:4500"}));
  EXPECT_TRUE(a.same_cell(b));  // localhost resolves to a coordinator of a
  EXPECT_FALSE(a.same_cell(c));
  EXPECT_FALSE(a.same_cell(file("e", "embedded:x")));
  EXPECT_THROW(file("f", "   \n"), fdb::OpenError);
  EXPECT_THROW(fdb::cluster_identity(d / "missing"), fdb::OpenError);
}

}  // namespace
}  // namespace tolvin::tenantmove::movetest
