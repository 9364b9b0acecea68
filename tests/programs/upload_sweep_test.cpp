// tolvin-upload-sweep run as a program on a frozen clock: bounded passes and
// their continuation, the window edge, the report and the metrics file, a
// record that fails, and a killed pass resumed under injected commit failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "faults.hpp"
#include "service_cell.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/upload.hpp"
#include "runs.hpp"

// The program pages through the cell and retries its commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("UploadSweep.*");
// Off the cluster: it freezes the clock, and libfaketime would freeze the client library's network loop too.
TOLVIN_NOT_ON_CLUSTER("UploadSweep.*");

namespace {

using namespace tolvin;
using store::Keyspace;
using test::RunResult;
using test::ServiceCell;

// Stages uploads with chosen creation and due times, runs the sweep program at one fixed moment,
// and checks its report, the stamps on the records and the storage given back. stage() writes an
// upload, sweep() runs the program with the clock set to kNow, and record() or reclaimed_records()
// reads the outcome. Expected byte totals follow from the body stage() builds, so changing that
// text changes the figures in the reports. Most tests finish with an audit of the cell that must
// list nothing.
const std::string kProgram = "tolvin-upload-sweep";
// The frozen clock, in seconds: near the real one, so that the object
// store's signature checks accept the requests.
const uint64_t kNow = tolvin::core::now_secs();
// Derived from kNow, which must stay defined above it: both are initialised at start-up in the
// order written. The cast comes first so that the multiplication is done in signed 64 bits.
const int64_t kNowMs = static_cast<int64_t>(kNow) * 1000;
constexpr int64_t kDay = 86'400'000;
const std::string kDry = "\nDRY RUN \xE2\x80\x94 nothing was changed. Re-run with --apply.\n";

class UploadSweep : public ::testing::Test {
 protected:
  ServiceCell c;
  std::string tenant = c.tenant("acme").id;
  std::string account = "ann@acme.test";

  RunResult sweep(const std::vector<std::string>& args, const test::EnvChanges& extra = {}) {
    auto e = c.env();
    // The clock goes in after the cell's environment and before the extras, so a test can still
    // override either.
    for (const auto& [k, v] : test::frozen_clock(kNow)) e[k] = v;
    for (const auto& [k, v] : extra) e[k] = v;
    return test::run(kProgram, args, e);
  }
  // An upload no Email used, staged at created_ms, in the index at due_ms.
  std::string stage(const std::string& id, int64_t created_ms, int64_t due_ms, size_t size = 1500) {
    // The body is "staged ", the id and the filler: 7 + 5 + 1500 = 1512 bytes for an id such as
    // u1000. The returned key is what a continuation cursor is made from.
    return c.upload(tenant, account, id, "staged " + id + std::string(size, 'u'), 0, created_ms, due_ms);
  }
  // Empty both when the row is absent and when it does not decode.
  std::optional<store::UploadRecord> record(const std::string& id) {
    auto v = c.get(Keyspace::upload(tenant, account, id));
    return v ? store::UploadRecord::decode(*v) : std::nullopt;
  }
  // Counts stamped records among u1000, u1001 and so on, the ids that the tests with many uploads
  // use.
  size_t reclaimed_records(int n) {
    size_t k = 0;
    for (int i = 0; i < n; ++i)
      if (auto r = record("u" + std::to_string(1000 + i)); r && r->reclaimed_ms) ++k;
    return k;
  }
};

TEST_F(UploadSweep, OptionFaults) {
  // Just the first two lines of the usage are compared, so the option list below them is not
  // pinned here.
  const std::string usage_head = "usage:\n  tolvin-upload-sweep [--apply] [options]\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: the usage alone
  };
  // Only the first fault is reported, as the case with two bad values shows. For the cursor, "abc"
  // has an odd number of digits, "zz" is not hex, and an empty value is refused too.
  for (const auto& cs : std::vector<Case>{
           {{"--limit=-5"}, "--limit must be a non-negative whole number"},
           {{"--page", "x"}, "--page must be a non-negative whole number"},
           {{"--retention-days", "-1", "--limit", "abc"}, "--retention-days must be a non-negative whole number"},
           {{"--resume-from", "abc"}, "--resume-from must be the hex cursor printed by a previous pass"},
           {{"--resume-from", "zz"}, "--resume-from must be the hex cursor printed by a previous pass"},
           {{"--resume-from="}, "--resume-from must be the hex cursor printed by a previous pass"},
           {{"--limit", "5", "--limit", "6"}, "--limit is given more than once"},
           {{"--retention-days"}, "--retention-days needs a value"},
           {{"--apply", "--limt", "5"}, "unknown option \"--limt\""}}) {
    RunResult r = sweep(cs.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with(cs.message.empty() ? usage_head
                                                     : "tolvin-upload-sweep: " + cs.message + "\n\n" + usage_head))
        << r.err;
    EXPECT_EQ(r.out, "");
  }
  RunResult help = sweep({"--apply", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with(usage_head)) << help.out;
  EXPECT_EQ(help.err, "");
  // Signs are accepted where the value is not negative: -0 is zero, and +7 is printed as 7h.
  // Nothing is staged, so this says nothing about what a limit of zero does.
  RunResult r = sweep({"--page=100", "--limit", "-0", "--unreferenced-hours", "+7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("scanned  0 upload records past the 7h staging horizon (0 not yet due)\n")) << r.out;
}

TEST_F(UploadSweep, ALimitedPassPrintsItsContinuation) {
  std::vector<std::string> keys;
  for (int i = 0; i < 60; ++i) keys.push_back(stage("u" + std::to_string(1000 + i), kNowMs - 2 * kDay, kNowMs - kDay - i));
  // Due times fall as the ids rise, so the keys need sorting before keys[49] can be taken as the
  // last one a pass of 50 handles.
  std::sort(keys.begin(), keys.end());
  RunResult r = sweep({"--apply", "--limit", "50"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A key with a zero byte appended is the smallest key after it, so resuming there neither
  // repeats the fiftieth record nor skips the next.
  const std::string resume = "  tolvin-upload-sweep --apply --resume-from " + core::hex(keys[49] + '\0') + "\n";
  EXPECT_TRUE(r.out.ends_with("\nPARTIAL \xE2\x80\x94 the 50-record limit was reached. Continue with:\n" + resume))
      << r.out;
  // 50 bodies of 1512 bytes make 75600; the continuation below releases the other 10, or 15120
  // bytes.
  EXPECT_TRUE(r.out.starts_with("scanned  50 upload records past the 24h staging horizon (0 not yet due)\n"
                                "reclaim  50 released (75600 bytes staged), 50 blobs dropped to zero, 0 still shared\n"))
      << r.out;
  EXPECT_EQ(reclaimed_records(60), 50u);

  // Without a limit the resumed pass runs to the end, so the whole report is compared and holds no
  // PARTIAL line.
  r = sweep({"--apply", "--resume-from", core::hex(keys[49] + '\0')});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "scanned  10 upload records past the 24h staging horizon (0 not yet due)\n"
                   "reclaim  10 released (15120 bytes staged), 10 blobs dropped to zero, 0 still shared\n"
                   "retire   0 records past the 7-day retention\n"
                   "objects  deleted immediately (TOLVIN_BLOB_GC_GRACE_SECS is unset or 0)\n");
  EXPECT_EQ(reclaimed_records(60), 60u);
  EXPECT_EQ(c.audit(), std::vector<std::string>{});
  EXPECT_TRUE(c.objects().empty());
}

TEST_F(UploadSweep, DueExactlyAtTheWindowEdge) {
  // Created exactly 24 hours ago, which already counts as due. The next upload is 1 ms younger but
  // has the same index time, so both are scanned and the creation time decides.
  stage("edge", kNowMs - kDay, kNowMs - kDay, 100);
  stage("early", kNowMs - kDay + 1, kNowMs - kDay, 100);
  // Scanned includes the record that is not yet due. The 111 bytes are "staged edge", 11
  // characters, plus 100 of filler.
  const std::string expected = "scanned  2 upload records past the 24h staging horizon (1 not yet due)\n"
                               "reclaim  1 released (111 bytes staged), 1 blobs dropped to zero, 0 still shared\n"
                               "retire   0 records past the 7-day retention\n"
                               "objects  deleted immediately (TOLVIN_BLOB_GC_GRACE_SECS is unset or 0)\n";
  const auto before = c.dump();
  RunResult dry = sweep({});
  ASSERT_EQ(dry.status, 0) << dry.err;
  // A dry run must print the same figures as the applied one, with just the notice added.
  EXPECT_EQ(dry.out, expected + kDry);
  EXPECT_EQ(c.dump(), before);
  RunResult applied = sweep({"--apply"});
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(applied.out, expected);
  // Exact equality is possible because the program's clock is held at kNow.
  EXPECT_EQ(record("edge")->reclaimed_ms, std::optional<int64_t>(kNowMs));
  EXPECT_FALSE(record("early")->reclaimed_ms);
  // A second pass only finds it reclaimed: nothing is given back twice.
  applied = sweep({"--apply"});
  EXPECT_NE(applied.out.find("         1 already reclaimed (nothing released \xE2\x80\x94 this is the idempotence path)\n"),
            std::string::npos)
      << applied.out;
  EXPECT_EQ(c.audit(), std::vector<std::string>{});
}

// Members the service wrote and this program does not know stay in the
// record through the reclaimed stamp, after the declared ones.
TEST_F(UploadSweep, ServiceMembersSurviveTheReclaimedStamp) {
  stage("u1", kNowMs - 2 * kDay, kNowMs - 2 * kDay, 100);
  const std::string key = Keyspace::upload(tenant, account, "u1");
  const std::string written = *c.get(key);
  // The slicing below depends on this ending: one character off removes the brace, five remove
  // "null}".
  ASSERT_TRUE(written.ends_with(R"("reclaimed_ms":null})")) << written;
  const std::string extra = R"(,"scan":{"state":"clean","engines":["a","b"]},"origin":"jmap")";
  c.put(key, written.substr(0, written.size() - 1) + extra + "}");

  RunResult r = sweep({"--apply"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The stamp replaces null in place, and the added members keep their bytes and order behind it.
  EXPECT_EQ(*c.get(key), written.substr(0, written.size() - 5) + std::to_string(kNowMs) + extra + "}");
  EXPECT_EQ(c.audit(), std::vector<std::string>{});
}

TEST_F(UploadSweep, QuietMetricsFileThroughAPlantedLink) {
  stage("u1", kNowMs - 2 * kDay, kNowMs - 2 * kDay);
  test::TempDir dir;
  const std::string path = dir / "uploads.prom";
  const std::string victim = dir / "victim";
  test::write_file(victim, "not yours\n");
  // The link sits at the output path plus ".tmp". Writing through it would overwrite the victim,
  // whose text is checked after the run.
  ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);

  RunResult r = sweep({"--apply", "--quiet", "--metrics-out", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::read_file(victim), "not yours\n");
  const std::string text = test::read_file(path);
  EXPECT_NE(text.find("# HELP tolvin_upload_sweep_reclaimed Uploads whose blob reference was released.\n"
                      "# TYPE tolvin_upload_sweep_reclaimed gauge\ntolvin_upload_sweep_reclaimed 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\ntolvin_upload_sweep_applied 1\n"), std::string::npos);
  EXPECT_NE(text.find("\ntolvin_upload_sweep_complete 1\n"), std::string::npos);
  EXPECT_NE(text.find("\ntolvin_upload_sweep_last_run_ms " + std::to_string(kNowMs) + "\n"), std::string::npos);

  // A file that cannot be written: the path and the system's reason.
  const std::string nowhere = dir / "no-such-dir/uploads.prom";
  // A failed metrics write is reported even with --quiet, but leaves the status at 0.
  r = sweep({"--quiet", "--metrics-out", nowhere});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "could not write " + nowhere + ": No such file or directory\n");
  struct stat st {};
  // lstat does not follow links, so this shows that the finished path is a regular file and not
  // the link moved into place.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  test_support::RunOptions o;
  o.stdin_data = text;
  auto check = test_support::run_to_end({"promtool", "check", "metrics"}, o);
  // It parses (status 1 would say otherwise); the one lint remark is about
  // a metric name the format fixes.
  EXPECT_TRUE(check.status == 0 || check.status == 3) << check.out << check.err;
  EXPECT_EQ(check.out + check.err, check.status == 0 ? ""
                                                     : "tolvin_upload_sweep_last_run_ms metric names should not "
                                                       "contain abbreviated units\n");
}

TEST_F(UploadSweep, AFailedRecordIsCountedAndSetsTheStatus) {
  stage("u1", kNowMs - 2 * kDay, kNowMs - 2 * kDay);
  // Must equal the body stage() builds for u1, or the blob id below would name another row and the
  // release would succeed.
  const std::string body = "staged u1" + std::string(1500, 'u');
  // A count row the release refuses: the record cannot be acted on.
  c.put(Keyspace::blob(store::BlobId::for_bytes(body).bytes()), "abc");
  test::TempDir dir;
  RunResult r = sweep({"--apply", "--metrics-out", dir / "m.prom"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("other    0 undecodable (left in place), 0 vanished mid-pass, 1 errors\n"), std::string::npos)
      << r.out;
  EXPECT_NE(test::read_file(dir / "m.prom").find("\ntolvin_upload_sweep_errors 1\n"), std::string::npos);
  // The failed record stays unstamped, while the pass still finishes its report and metrics file.
  EXPECT_FALSE(record("u1")->reclaimed_ms);
}

TEST_F(UploadSweep, KilledMidPassThenRerunUnderCommitFailures) {
  const int n = 80;
  for (int i = 0; i < n; ++i) stage("u" + std::to_string(1000 + i), kNowMs - 2 * kDay, kNowMs - kDay - i, 1200);
  {
    test_support::ChildOptions o;
    o.env = c.env();
    // The child is started without sweep(), so the frozen clock has to be added by hand.
    for (const auto& [k, v] : test::frozen_clock(kNow)) o.env[k] = v;
    o.capture_stdout = true;
    test_support::Child child(test::program_path(kProgram), {"--apply", "--page", "20"}, o);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits for one page's worth of stamps, 20 of 80, so the kill falls between the first releases
    // and the end.
    while (reclaimed_records(n) < 20) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    child.kill_now();
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
  }
  // The rerun gets no cursor: it starts from the beginning and must pass over records the killed
  // run had already stamped.
  RunResult r = sweep({"--apply"}, {{"TOLVIN_FDB_FAULTS", test_support::with_run_faults("commit_unknown_result:0.05")}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(reclaimed_records(n), static_cast<size_t>(n));
  // Every reference and byte was given back exactly once.
  EXPECT_EQ(c.store().quota_used(tenant, account), 0u);
  EXPECT_EQ(c.audit(), std::vector<std::string>{});
}

}  // namespace
