// The numeric settings, run as the programs run: every program that reads
// one, given abc, 1h, "3600 ", -1 and 2^64. A value whose fallback would lose
// data stops the program with one line before it opens anything; any other
// takes its fallback and says so in one warning line. And the blob grace on
// its own: no unusable value lets a sweep delete an object.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "links/link_rows.hpp"
#include "store/cell_audit.hpp"
#include "harness.hpp"
#include "service_cell.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/links/record.hpp"
#include "tolvin/store/scratch.hpp"
#include "tolvin/store/store.hpp"
#include "runs.hpp"

// Off the cluster: the command lines and settings are refused before anything is opened.
TOLVIN_NOT_ON_CLUSTER("*NumericSettings.*");

namespace tolvin::test {
namespace {

namespace fs = std::filesystem;

// Each value defeats a different lax parser: "1h" and "3600 " start with digits, so reading up to
// the first bad character would accept them, "-1" wraps to the maximum in an unsigned conversion,
// and the last is one past the largest 64-bit value and would wrap to 0.
const std::vector<std::string> kUnusable = {"abc", "1h", "3600 ", "-1", "18446744073709551616"};
// Must name the account that SetUp creates from the local part "a" and the domain "x.example".
const std::string kAddr = "a@x.example";
// Stand for the test cell's cluster file, the second cell's and a number of
// the run (for commands that must do new work each time).
const std::string kCluster = "{cluster}", kOther = "{other}", kRun = "{run}";

// A program that reads the setting, with a command line that gets it there.
struct Reader {
  // Combined with the arguments in messages, and used as the prefix of the error and warning lines
  // that the test expects.
  std::string program;
  std::vector<std::string> args;
  // Handed to run() beside the arguments; empty except for the programs that take a password.
  std::string input;
};

// The two flags choose which of three outcomes the test demands: a stop, a silent run like the
// baseline, or one warning with a fallback.
struct Setting {
  std::string name;
  bool stops;              // unusable values stop the program
  bool takes_blanks;       // "3600 " is 3600, within the range
  // Compared literally with the text after "using", so a changed default must be changed here too.
  // Empty where the program stops, since no warning is checked then.
  std::string fallback;    // named in the warning
  std::vector<Reader> readers;
};

// One test case. It holds copies because the lists in rows() are gone by the time the tests run.
struct Row {
  Setting setting;
  Reader reader;
};

// googletest finds this by argument-dependent lookup and uses it to print the parameter; without
// it a failure would show the raw bytes of the struct.
void PrintTo(const Row& r, std::ostream* os) { *os << r.setting.name << " " << r.reader.program; }

// The rows are built when the suite is registered, before a fixture has a cell or a directory, so
// the command lines carry placeholders that run_reader fills in for each run.
std::vector<Row> rows() {
  const std::string password = "a password long enough\na password long enough\n";
  // Every program that builds the account registry reads the cache settings.
  const std::vector<Reader> registry = {
      {"tolvin-account-delete", {"--address", kAddr}, ""},
      {"tolvin-account-export", {"--address", kAddr, "--out", "{dir}/export-" + kRun}, ""},
      {"tolvin-alarm-index", {"--dry-run"}, ""},
      {"tolvin-arf-ingest", {"--address", kAddr}, ""},
      {"tolvin-backfill-account-count", {"--dry-run"}, ""},
      {"tolvin-dmarc-ingest", {"--address", kAddr, "--domain", "x.example"}, ""},
      {"tolvin-invite", {"list"}, ""},
      {"tolvin-migrate", {"status"}, ""},
      {"tolvin-passwd", {kAddr}, password},
      {"tolvin-tenant-purge", {}, ""},
      {"tolvin-tlsrpt-ingest", {"--address", kAddr, "--domain", "x.example"}, ""},
      {"tolvin-totp-reset", {kAddr}, ""},
      {"tolvin-usage-rollup", {"--dry-run"}, ""},
      {"tolvin-usage-sample", {"--dry-run"}, ""},
      {"tolvin-seed", {"--mailboxes", "1", "--msgs-per-mailbox", "1", "--start-index", kRun, "--password-stdin"},
       password},
  };
  // The braces follow the member order of Setting: name, stops, takes_blanks, fallback, readers.
  // Swapping the two flags would still compile and would demand the wrong outcome.
  const std::vector<Setting> settings = {
      {"TOLVIN_BLOB_GC_GRACE_SECS", true, false, "", {{"tolvin-upload-sweep", {"--apply"}, ""},
                                                     {"tolvin-link-sweep", {"--apply"}, ""}}},
      {"TOLVIN_BLOB_INLINE_MAX",
       false,
       false,
       "65536",
       {{"tolvin-upload-sweep", {}, ""},
        {"tolvin-link-sweep", {}, ""},
        {"tolvin-seed", {"--mailboxes", "1", "--msgs-per-mailbox", "1", "--start-index", kRun, "--password-stdin"},
         password},
        {"tolvin-backfill-threads", {"--dry-run"}, ""},
        {"tolvin-migrate", {"status"}, ""},
        {"tolvin-backup", {"gc-sweep", "--cell-cluster-file", kCluster}, ""},
        {"tolvin-tenant-move",
         {"survey", "--tenant", "{tenant}", "--src", kCluster, "--dst", kOther, "--src-cell", "cell-1", "--dst-cell",
          "cell-2"},
         ""}}},
      {"TOLVIN_CRED_CACHE_SECS", false, true, "300", registry},
      {"TOLVIN_CRED_CACHE_MB", false, true, "4", registry},
      // White space is taken, but 3600 threads are more than the pool starts.
      {"TOLVIN_ARGON2_THREADS",
       false,
       false,
       "the processor count",
       {{"tolvin-passwd", {kAddr}, password},
        {"tolvin-seed", {"--mailboxes", "1", "--msgs-per-mailbox", "1", "--start-index", kRun, "--password-stdin"},
         password}}},
      {"TOLVIN_CELL_SERVING_STALENESS_SECS", false, false, "21600", {{"tolvin-cell-ops", {"list"}, ""},
                                                                     {"tolvin-cell-ops", {"route", "--domain", "x.example"}, ""}}},
  };
  std::vector<Row> out;
  // Each pair of setting and reader becomes its own test: 2 + 7 + 15 + 15 + 2 + 2 = 43 rows, the
  // two cache settings sharing the list of 15.
  for (const Setting& s : settings)
    for (const Reader& r : s.readers) out.push_back({s, r});
  return out;
}

std::string show(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += " " + core::quoted(a);
  return s;
}

// A snapshot from relative path to content, so comparing two of them shows a file added, removed
// or rewritten. Empty directories do not appear in it.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The directory iterator would throw on a root that does not exist.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
  return out;
}

// Counts occurrences rather than lines: a line naming the part twice counts as two, so an expected
// 1 also means the name appears once in the whole text.
size_t lines_with(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Each row gets a fresh fixture, with its own cells and directory, while the runs of one row share
// them and see what earlier runs left behind.
class NumericSettings : public ::testing::TestWithParam<Row> {
 protected:
  // Declared before db, which is opened from cell as the members are initialised in this order.
  EmbeddedCell cell, other;
  fdb::Database db = cell.open();
  TempDir dir;
  std::string tenant;
  // Raised before each run, so the baseline is run 1 and the five values are runs 2 to 6.
  int run_number = 0;

  // Gives the cell one tenant, one account and one message with its body in the object store, so
  // that both the rows and the files hold something a run could change.
  void SetUp() override {
    admin::ProvisionRegistry registry(db);
    tenant = registry.create_tenant("acme", "plan", "cell-1").id;
    registry.create_account_full(tenant, "a", "x.example", "", "", {}, 0);
    fdb::run(db, [](fdb::Transaction& tx) {
      tx.set(std::string(store::scratch::kMarkerKey), std::string(store::scratch::kScratch));
    });
    // A directory serves as the object store here, and files_under can then read it directly.
    store::BlobConfig config;
    config.endpoint = "file://" + (dir / "blobs");
    store::BlobStore::connect(config).ensure_bucket();
    store::Store st(db, store::BlobStore::connect(config));
    st.with_inline_max(16);  // the body goes to the object store
    // A fatal failure in SetUp makes googletest skip the test body, so no program runs against a
    // half-filled cell.
    ASSERT_TRUE(std::holds_alternative<store::Appended>(st.append_message(
        tenant, kAddr, "INBOX", "From: b@y.example\r\nSubject: kept\r\n\r\nthis body stays where it is\r\n",
        store::AppendRequest{})));
    (void)other.open();
  }

  // The source store is the cell's own, while the destination is a separate directory outside the
  // snapshots of "blobs".
  EnvChanges env() const {
    EnvChanges e = cell.env();
    e["TOLVIN_S3_ENDPOINT"] = "file://" + (dir / "blobs");
    e["TOLVIN_CELL_ID"] = "cell-1";
    e["TOLVIN_SRC_S3_ENDPOINT"] = "file://" + (dir / "blobs");
    e["TOLVIN_DST_S3_ENDPOINT"] = "file://" + (dir / "other-blobs");
    return e;
  }

  // An empty optional runs the program with the setting unset, which is how the baseline is taken.
  RunResult run_reader(const Reader& reader, const std::optional<std::string>& value) {
    // A copy, because the reader belongs to the shared test parameter and its placeholders are
    // needed again for the next run.
    std::vector<std::string> args = reader.args;
    ++run_number;
    for (std::string& a : args) {
      if (a == kCluster) a = cell.cluster_file();
      else if (a == kOther) a = other.cluster_file();
      else if (a == "{tenant}") a = tenant;
      else if (a.starts_with("{dir}")) a = dir.path() + a.substr(5);
      // Outside the chain above, because one argument can hold two placeholders: on the second run
      // "{dir}/export-{run}" first gets the directory and then ends in "export-2".
      if (const size_t at = a.find(kRun); at != std::string::npos) a.replace(at, kRun.size(), std::to_string(run_number));
    }
    EnvChanges e = env();
    // Set last, so the value under test wins over anything env() supplies.
    e[GetParam().setting.name] = value;
    return run(reader.program, args, e, reader.input, 120);
  }
};

TEST_P(NumericSettings, AnUnusableValueStopsOrWarnsAndNeverPassesSilently) {
  const Setting& s = GetParam().setting;
  const Reader& reader = GetParam().reader;
  const std::string what = reader.program + show(reader.args);
  // The exit status with the setting unset is the yardstick: a run that falls back must end the
  // same way, whatever that status is for this command line.
  const RunResult baseline = run_reader(reader, std::nullopt);
  EXPECT_EQ(lines_with(baseline.err, s.name), 0u) << what << "\n" << baseline.err;

  for (const std::string& value : kUnusable) {
    // Taken anew for each value, since a run that only warns goes on to do its work and may change
    // the cell.
    const auto rows_before = store::audit::dump(db);
    const auto objects_before = files_under(dir / "blobs");
    const RunResult r = run_reader(reader, value);
    const std::string case_name = what + " with " + s.name + "=" + core::quoted(value);
    if (s.takes_blanks && value == "3600 ") {
      // Read whole with its blank: a usable value.
      EXPECT_EQ(r.status, baseline.status) << case_name << "\n" << r.err;
      EXPECT_EQ(lines_with(r.err, s.name), 0u) << case_name << "\n" << r.err;
      continue;
    }
    if (s.stops) {
      EXPECT_EQ(r.status, 2) << case_name << "\n" << r.err;
      EXPECT_EQ(r.out, "") << case_name;
      // The whole of the error output is compared, so a second line or a further message fails the
      // test too.
      EXPECT_EQ(r.err, reader.program + ": " + s.name +
                           " must be a whole number of seconds from 0 to 18446744073709551615, got " +
                           core::quoted(value) + "\n")
          << case_name;
      // Together with the file comparison below, this shows that the program stopped before it
      // wrote or deleted anything.
      EXPECT_EQ(store::audit::dump(db), rows_before) << case_name << " changed the cell";
      EXPECT_EQ(files_under(dir / "blobs"), objects_before) << case_name << " changed the object store";
      continue;
    }
    EXPECT_EQ(r.status, baseline.status) << case_name << "\n" << r.err;
    EXPECT_EQ(lines_with(r.err, s.name), 1u) << case_name << "\n" << r.err;
    const size_t at = r.err.find(reader.program + ": warning: " + s.name + " must be a whole number");
    // Must be fatal: the substr below would throw if the position were npos.
    ASSERT_NE(at, std::string::npos) << case_name << "\n" << r.err;
    const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
    // For TOLVIN_CRED_CACHE_SECS set to 1h the line must contain: , got "1h"; using 300
    EXPECT_NE(line.find(", got " + core::quoted(value) + "; using " + s.fallback), std::string::npos)
        << case_name << "\n" << line;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryReader, NumericSettings, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           // googletest allows only letters, digits and underscores here and needs
                           // unique names, hence the replaced hyphens and the index, as
                           // tolvin-cell-ops appears twice under one setting. The first row
                           // becomes BLOB_GC_GRACE_SECS_upload_sweep_0.
                           std::string name = info.param.setting.name.substr(std::string("TOLVIN_").size()) + "_" +
                                              info.param.reader.program.substr(std::string("tolvin-").size()) + "_" +
                                              std::to_string(info.index);
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

// Text settings the programs cannot use are named too, with what is taken.
TEST(TextSettings, AValueThatCannotBeUsedIsNamedWithWhatIsTakenInstead) {
  EmbeddedCell cell;
  (void)cell.open();
  TempDir dir;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    EnvChanges env;
    // The text after "warning: ", compared up to the end of its line.
    std::string warning;
  };
  // The byte 0xff never occurs in valid UTF-8. The region is echoed with that byte escaped, but
  // the access key's warning leaves the value out.
  const std::vector<Case> cases = {
      {"tolvin-migrate", {"status"}, {{"TOLVIN_SPAM", "yes"}},
       "TOLVIN_SPAM must be on, enforce, 1, train, observe or off, got \"yes\"; using off"},
      {"tolvin-migrate", {"status"}, {{"TOLVIN_S3_REGION", "eu\xff"}},
       "TOLVIN_S3_REGION must be UTF-8 text, got \"eu\\x{ff}\"; using us-east-1"},
      {"tolvin-migrate", {"status"}, {{"TOLVIN_S3_ACCESS_KEY", "AK\xff"}},
       "TOLVIN_S3_ACCESS_KEY must be UTF-8 text, got a value that is not UTF-8; using no credentials"},
  };
  for (const Case& c : cases) {
    EnvChanges e = cell.env();
    e["TOLVIN_S3_ENDPOINT"] = "file://" + (dir / "blobs");
    // Applied after the common settings so that a case can override them.
    for (const auto& [k, v] : c.env) e[k] = v;
    const RunResult r = run(c.program, c.args, e, "", 60);
    EXPECT_NE(r.err.find(c.program + ": warning: " + c.warning + "\n"), std::string::npos) << c.program << "\n" << r.err;
    // Counts warnings about any setting, so the common environment must cause none of its own.
    EXPECT_EQ(lines_with(r.err, "warning:"), 1u) << r.err;
  }
}

// A freed body whose grace cannot be read stays where it is: the fallback 0
// would delete it at once.
TEST(BlobGrace, AnObjectSurvivesEveryUnusableGrace) {
  ServiceCell c;
  const std::string tenant = c.tenant("acme").id;
  const int64_t now = links::now_ms();
  constexpr int64_t kDay = 86'400'000;
  // No Email refers to this upload and it fell due two days ago, so a sweep may free it now. Its
  // body of 1512 bytes is above kInlineMax, as is the linked one below.
  c.upload(tenant, "ann@acme.test", "u1", "staged body " + std::string(1500, 'u'), 0, now - 3 * kDay, now - 2 * kDay);
  links::testing::ServiceLink link;
  link.tenant = tenant;
  link.created_ms = now - 10 * kDay;
  // Expired five days ago, which makes the link ripe for the link sweep.
  link.expires_ms = now - 5 * kDay;
  const std::string body = "linked body " + std::string(1500, 'l');
  link.blob_sha_hex = c.store().put_blob_referenced(body).hex();
  link.size = body.size();
  links::testing::create_link(c.db, links::Token(links::testing::token_for(1)).hash(), link);
  const auto rows = c.dump();
  const auto objects = c.objects();
  // Proves that both bodies really are in the bucket; otherwise the comparisons below would hold
  // without showing anything.
  ASSERT_EQ(objects.size(), 2u);

  for (const std::string program : {"tolvin-upload-sweep", "tolvin-link-sweep"}) {
    for (const std::string& value : kUnusable) {
      EnvChanges e = c.env();
      // Replaces the unset entry that env() puts there.
      e["TOLVIN_BLOB_GC_GRACE_SECS"] = value;
      const RunResult r = run(program, {"--apply"}, e);
      EXPECT_EQ(r.status, 2) << program << " " << value << "\n" << r.err;
      // The first line break must be the last character, so there is no second line; the check
      // below requires the message itself.
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << program << ": one line\n" << r.err;
      EXPECT_NE(r.err.find("TOLVIN_BLOB_GC_GRACE_SECS must be a whole number of seconds"), std::string::npos);
      EXPECT_EQ(c.objects(), objects) << program << " " << value;
      EXPECT_EQ(c.dump(), rows) << program << " " << value;
    }
  }
  // The same passes with the grace unset delete both objects: the runs above
  // would have.
  for (const std::string program : {"tolvin-upload-sweep", "tolvin-link-sweep"}) {
    // These runs come last because they use up the objects. The refused runs changed nothing, so
    // the sweeps start from the same rows and bodies.
    const RunResult r = run(program, {"--apply"}, c.env());
    EXPECT_EQ(r.status, 0) << program << "\n" << r.err;
    EXPECT_NE(r.out.find("objects  deleted immediately"), std::string::npos) << r.out;
  }
  // Both passes are needed to empty the bucket, the upload sweep for the staged body and the link
  // sweep for the linked one.
  EXPECT_TRUE(c.objects().empty());
}

}  // namespace
}  // namespace tolvin::test
