// tolvin-link-sweep run as a program against an embedded cell whose bodies
// live on the S3 test server: the report, the metrics file, continuation from
// a printed cursor, and passes under lost commits and a killed run.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "links/link_rows.hpp"
#include "faults.hpp"
#include "harness.hpp"
#include "program_s3.hpp"
#include "tolvin/links/record.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"
#include "runs.hpp"

// The program pages through the cell and retries its commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("LinkSweep.*");

namespace {

using namespace tolvin;
using namespace links::testing;
using store::BlobId;
using store::Keyspace;
using test::RunResult;

// Name the tests pass to the harness to start the program; continuation() spells the same name out
// again in its patterns.
const std::string kProgram = "tolvin-link-sweep";
// UTF-8 bytes of the em dash, written as escapes so that the expected text does not depend on how
// this source is encoded.
const std::string kDash = "\xE2\x80\x94";
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 86'400'000;

// Compared byte for byte in UsageTable, column spacing included, so a change to the program's help
// text has to be made here as well.
const std::string kUsage =
    "usage:\n"
    "  tolvin-link-sweep [--apply] [options]\n"
    "\n"
    "  --apply                 actually reclaim. WITHOUT IT NOTHING IS CHANGED.\n"
    "  --grace-hours N         wait this long after a link expires or is revoked\n"
    "                          before releasing its bytes                    [24]\n"
    "  --retention-days N      keep the record (so a stale URL gets 410 rather\n"
    "                          than 404) this long after reclamation         [90]\n"
    "  --limit N               records examined in one pass                  [50000]\n"
    "  --page N                records read per transaction                  [500]\n"
    "  --resume-from HEX       continue a previous pass from its cursor\n"
    "  --metrics-out PATH      write a Prometheus textfile\n"
    "  --quiet                 print no report\n"
    "\n"
    "Reclaiming releases ONE blob reference through the same primitive Store::purge\n"
    "uses, in the same transaction as the record stamp. A blob shared with a message\n"
    "in a mailbox keeps its remaining references and its bytes. When a link held\n"
    "the last reference, the object is deleted at once if TOLVIN_BLOB_GC_GRACE_SECS\n"
    "is unset or 0, and otherwise by `tolvin-backup gc-sweep` after that grace.\n";

// Closes the report of a pass without --apply. The leading newline sets it off with a blank line.
// It is built from kDash, which therefore has to be defined above it.
const std::string kDryRun = "\nDRY RUN " + kDash + " nothing was changed. Re-run with --apply.\n";

// Each test gets its own fixture object. Members are initialised in the order they stand: db needs
// cell, st needs db and s3c, and curl needs s3c, so moving one can make it use an unbuilt member.
class LinkSweep : public ::testing::Test {
 protected:
  test::EmbeddedCell cell;
  fdb::Database db = cell.open();
  // A bucket of the test's own on the shared server. A test that lists the bucket expects exactly
  // the bodies it stored itself.
  store::BlobConfig s3c = test::shared_s3().config(test::fresh_bucket("links"));
  store::Store st{db, store::BlobStore::connect(s3c)};
  // A second client for the same bucket. It shows what the server really holds without going
  // through the store under test.
  store::blobtest::CurlS3 curl{s3c.endpoint, s3c.bucket, s3c.region, s3c.access_key, s3c.secret_key};
  // Read once, so all ages in a test are measured from one instant. The program runs later, so a
  // link that is past its grace here is still past it there.
  const int64_t now = links::now_ms();
  // Number for the next link's token. link_to raises it on each call so that no two links of a
  // test are made from the same number.
  int next_ = 0;

  // st is already connected when this runs, but nothing has been stored yet. The bucket has to
  // exist before the first body is put.
  void SetUp() override { store::BlobStore::connect(s3c).ensure_bucket(); }

  // Environment for the program: the cell, then the S3 settings, then extra. Because extra is
  // assigned last, a test can override an earlier value as well as add one.
  test::EnvChanges env(test::EnvChanges extra = {}) const {
    test::EnvChanges e = cell.env();
    test::add_s3_env(e, s3c);
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  RunResult sweep(const std::vector<std::string>& args, test::EnvChanges extra = {}) {
    return test::run(kProgram, args, env(std::move(extra)));
  }
  // A link that took its own reference on the body when it was created.
  Id link_to(const std::string& body, ServiceLink l) {
    // The reference is taken before the record exists, so a body already held by one message has a
    // count of 2 afterwards. The record must carry this same hash and size, since the sweep
    // releases by the hash and reports the size.
    const BlobId sha = st.put_blob_referenced(body);
    l.blob_sha_hex = sha.hex();
    l.size = body.size();
    const Id id = links::Token(token_for(next_++)).hash();
    create_link(db, id, l);
    return id;
  }
  // A link that expired the given number of milliseconds before now. With the default grace of 24
  // hours, ended(kHour) is still waiting while ended(25 * kHour) is one hour past it. Creation
  // lies 400 days back so that it precedes the expiry for the ages used here, the longest being
  // 200 days.
  ServiceLink ended(int64_t ago) const {
    ServiceLink l;
    l.created_ms = now - 400 * kDay;
    l.expires_ms = now - ago;
    return l;
  }
  // Empty both when the row is missing and when it does not decode. Tests that dereference the
  // result directly rely on the record being there.
  std::optional<links::LinkRecord> record(const Id& id) {
    auto v = get(db, record_key(id));
    return v ? links::LinkRecord::decode(*v) : std::nullopt;
  }
  // Reads a missing row as 0, so it cannot tell a removed row from a stored zero. has_count_row
  // makes that distinction.
  int64_t count(const BlobId& sha) {
    auto v = get(db, Keyspace::blob(sha.bytes()));
    return v ? fdb::from_le64(*v) : 0;
  }
  bool has_count_row(const BlobId& sha) { return get(db, Keyspace::blob(sha.bytes())).has_value(); }
  // The raw keys under the blob GC prefix, one for each object left to the collector.
  std::vector<std::string> markers() {
    return keys_between(db, Keyspace::blob_gc_prefix(), Keyspace::prefix_end(Keyspace::blob_gc_prefix()));
  }
  // Copies the whole key space below \xff, so that comparing two copies shows a change in any row,
  // not just in link rows. Each batch is a transaction of its own, so the copy is only consistent
  // while nothing else writes.
  std::map<std::string, std::string> all_rows() {
    std::map<std::string, std::string> out;
    std::string from;
    for (;;) {
      auto r = fdb::read(db, [&](fdb::Transaction& tx) {
        fdb::RangeOptions o;
        o.mode = fdb::StreamingMode::WantAll;
        return tx.get_range(from, "\xff", o).get();
      });
      for (auto& kv : r.kvs) out[kv.key] = kv.value;
      if (!r.more || r.kvs.empty()) return out;
      // The last key plus one zero byte is the smallest key after it, so the next batch neither
      // repeats nor skips a row. It has to be the character, because appending the literal "\0"
      // would add nothing.
      from = r.kvs.back().key + '\0';
    }
  }
  // Polls every 20 ms for up to 60 seconds. The check after the loop counts a condition that came
  // true during the last sleep.
  template <class F>
  bool eventually(F&& condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
  }
};

TEST_F(LinkSweep, UsageTable) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: the usage text alone
  };
  const std::string kCursor = "--resume-from must be the hex cursor printed by a previous pass";
  // Help, wherever it stands, is the usage on standard output.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"--apply", "-h"}, {"--metrics-out", "-h"}}) {
    RunResult r = sweep(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
  // Covers both spellings, "--name value" and "--name=value". An option that takes a value
  // consumes the next argument whatever it looks like, so "--page --apply" complains about the
  // number. The 20-digit limit does not fit in 64 bits and is refused. "abc" is made of hex digits
  // but has an odd number of them, so it cannot be whole bytes.
  const Case cases[] = {
      {{"--grace-hours", "-1"}, "--grace-hours must be a non-negative whole number"},
      {{"--grace-hours="}, "--grace-hours must be a non-negative whole number"},
      {{"--grace-hours", "1h"}, "--grace-hours must be a non-negative whole number"},
      {{"--retention-days", "+"}, "--retention-days must be a non-negative whole number"},
      {{"--limit", "99999999999999999999"}, "--limit must be a non-negative whole number"},
      {{"--page", "--apply"}, "--page must be a non-negative whole number"},
      {{"--resume-from", "abc"}, kCursor},
      {{"--resume-from", "zz"}, kCursor},
      {{"--resume-from="}, kCursor},
      {{"--resume-from", "+1"}, kCursor},
      {{"--limit"}, "--limit must be a non-negative whole number"},
      {{"--limit", "5", "--limit", "6"}, "--limit is given more than once"},
      {{"--apply", "--limt", "5"}, "unknown option \"--limt\""},
  };
  // A usage error leaves standard output empty and exits with 2, which keeps it apart from the
  // status 1 of a pass that could not settle every record.
  for (const Case& c : cases) {
    RunResult r = sweep(c.args);
    EXPECT_EQ(r.status, 2) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message.empty() ? kUsage : "tolvin-link-sweep: " + c.message + "\n\n" + kUsage)
        << fmt::format("{}", fmt::join(c.args, " "));
  }
}

// The last case passes the largest 64-bit number. Turned into seconds it would overflow, so it
// stays at INT64_MAX, and the report divides that back: 2562047788015215 hours and 106751991167300
// days.
TEST_F(LinkSweep, EmptyCellDryRunWithDefaultsAndAcceptedNumbers) {
  // With no records the report is these three lines alone; the "already reclaimed", "other" and
  // "objects" lines of later tests are absent. The braces take the grace and the retention, and
  // fmt::runtime is needed because the format is not a compile-time constant.
  const std::string empty = "scanned  0 link records (0 live, 0 within the {}h reclaim grace)\n"
                            "reclaim  0 released (0 bytes of link content), 0 blobs dropped to zero, 0 still shared\n"
                            "retire   0 records past the {}-day retention\n";
  RunResult r = sweep({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format(fmt::runtime(empty), 24, 90) + kDryRun);
  EXPECT_EQ(r.err, "");
  // Signs are accepted as long as the value is not negative, so "-0" is zero hours and "+7" is
  // seven days.
  EXPECT_EQ(sweep({"--grace-hours", "-0", "--retention-days=+7"}).out,
            fmt::format(fmt::runtime(empty), 0, 7) + kDryRun);
  EXPECT_EQ(sweep({"--grace-hours=+24", "--apply", "--quiet"}).out, "");
  // Saturated: hours and days are whole divisions of the saturated seconds.
  EXPECT_EQ(sweep({"--grace-hours", "9223372036854775807", "--retention-days", "9223372036854775807", "--apply"}).out,
            fmt::format(fmt::runtime(empty), INT64_MAX / 3600, INT64_MAX / 86400));
}

// One record for each outcome: live, within grace, released but shared, released as last holder,
// already reclaimed, past retention and undecodable. These are the seven records of the "scanned"
// line, and the dry run has to predict the same figures as the real pass.
TEST_F(LinkSweep, DryRunThenApplyReportsAndReleasesExactly) {
  const std::string shared_body = "From: a@x\r\n\r\n" + std::string(4000, 's');
  const std::string own_body(6000, 'o');
  // The message stores the same bytes as the link made below, so both hold one blob and its count
  // becomes 2.
  store::Appended msg =
      std::get<store::Appended>(st.append_message("t1", "a@x.example", "INBOX", shared_body, {}));
  ServiceLink live;
  live.expires_ms = now + kDay;
  link_to("live body", live);
  link_to("grace body", ended(kHour));
  const Id shared = link_to(shared_body, ended(25 * kHour));
  const Id own = link_to(own_body, ended(30 * kHour));
  ServiceLink kept = ended(40 * kDay);
  // Stamped 10 days ago, inside the 90-day retention, so the record stays. link_to still took a
  // reference for it, so a pass that released it again would delete "kept body" and fail the
  // bucket listing below.
  kept.reclaimed_ms = now - 10 * kDay;
  const Id kept_id = link_to("kept body", kept);
  ServiceLink old = ended(200 * kDay);
  // Stamped 91 days ago, one day past the retention, so the record goes. Its blob reference must
  // be left alone, which is why "old body" is still expected in the bucket.
  old.reclaimed_ms = now - 91 * kDay;
  const Id old_id = link_to("old body", old);
  fdb::run(db, [&](fdb::Transaction& tx) {
    // Gives the retired link an audit row, so that the test can see it removed together with the
    // record and the index row.
    tx.set(audit_key(old, old_id, 1, 0), audit_json(1, "p", "u", "ok", 1));
    Id junk{};
    // JSON cut off after a member name cannot be decoded. The row is counted as scanned and as
    // undecodable, and it stays where it is.
    tx.set(record_key(junk), "{\"tenant\":");
  });
  const BlobId shared_sha = BlobId::for_bytes(shared_body);
  const BlobId own_sha = BlobId::for_bytes(own_body);
  // Starting point for the checks after the pass: without two holders and an existing object, a
  // count of 1 or a 404 would prove nothing.
  ASSERT_EQ(count(shared_sha), 2);
  ASSERT_EQ(curl.get(own_sha.object_key()).http, 200);

  // The bytes cover both releases, 13 + 4000 for the shared body and 6000 for the other, 10013 in
  // all, although only one blob drops to zero.
  const std::string lines =
      "scanned  7 link records (1 live, 1 within the 24h reclaim grace)\n" +
      fmt::format("reclaim  2 released ({} bytes of link content), 1 blobs dropped to zero, 1 still shared\n",
                  shared_body.size() + own_body.size()) +
      "         1 already reclaimed (nothing released " + kDash + " this is the idempotence path)\n"
      "retire   1 records past the 90-day retention\n"
      "other    1 undecodable (left in place), 0 vanished mid-pass, 0 errors\n"
      "objects  deleted immediately (TOLVIN_BLOB_GC_GRACE_SECS is unset or 0)\n";
  // Taken before the dry run and compared after it, so any write by a pass without --apply fails
  // the test.
  const auto before = all_rows();
  RunResult dry = sweep({});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, lines + kDryRun);
  EXPECT_EQ(all_rows(), before);

  RunResult wet = sweep({"--apply"});
  ASSERT_EQ(wet.status, 0) << wet.err;
  EXPECT_EQ(wet.out, lines);
  EXPECT_EQ(count(shared_sha), 1);
  EXPECT_EQ(curl.get(shared_sha.object_key()).body, shared_body);
  EXPECT_EQ(st.fetch("t1", "a@x.example", "INBOX", msg.uid), shared_body);
  // The last release removes the count row instead of leaving a zero in it.
  EXPECT_FALSE(has_count_row(own_sha));
  EXPECT_EQ(curl.get(own_sha.object_key()).http, 404);
  // Without a grace period the object is deleted by the pass itself, so no marker may stay behind
  // for the collector.
  EXPECT_TRUE(markers().empty());
  // The bucket, listed by the other client, holds every body but the freed one.
  std::vector<std::string> want;
  for (const std::string& b : {std::string("live body"), std::string("grace body"), shared_body,
                               std::string("kept body"), std::string("old body")})
    want.push_back(BlobId::for_bytes(b).object_key());
  // Sorted by object key, the order in which the listing is compared.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(curl.list(), want);
  // Both records carry the same time, so a pass stamps with one instant and not with the clock at
  // each record.
  EXPECT_EQ(record(shared)->reclaimed_ms, record(own)->reclaimed_ms);
  EXPECT_GE(*record(own)->reclaimed_ms, now);
  // An existing stamp must not move. Retention counts from it, so restamping on each pass would
  // keep the record for good.
  EXPECT_EQ(record(kept_id)->reclaimed_ms, kept.reclaimed_ms);
  EXPECT_FALSE(get(db, record_key(old_id)));
  EXPECT_FALSE(get(db, index_key(old, old_id)));
  EXPECT_TRUE(keys_between(db, audit_prefix(old, old_id), audit_prefix(old, old_id) + '\xff').empty());

  // The next pass releases nothing.
  RunResult again = sweep({"--apply"});
  // Six records are left after one was retired. The three already reclaimed are the two released
  // just now and the one stamped beforehand.
  EXPECT_EQ(again.out,
            "scanned  6 link records (1 live, 1 within the 24h reclaim grace)\n"
            "reclaim  0 released (0 bytes of link content), 0 blobs dropped to zero, 0 still shared\n"
            "         3 already reclaimed (nothing released " + kDash + " this is the idempotence path)\n"
            "retire   0 records past the 90-day retention\n"
            "other    1 undecodable (left in place), 0 vanished mid-pass, 0 errors\n");
  EXPECT_EQ(count(shared_sha), 1);
}

// Members the service wrote and this program does not know stay in the
// record through the reclaimed stamp, the verdict's own included.
TEST_F(LinkSweep, ServiceMembersSurviveTheReclaimedStamp) {
  ServiceLink l = ended(30 * kHour);
  // "signatures" and "sandbox" stand for members added by the service inside the verdict, next to
  // the ones the program handles.
  l.av_json = R"({"state":"clean","signature":null,"engine":"clam","signatures":7,"scanned_ms":5,"sandbox":"v2"})";
  // Begins with a comma because the text follows another member of the record. The nested object
  // and array show that more than flat values survive.
  l.extra = R"(,"region":"eu","limits":{"bps":100,"ips":["a"]})";
  const Id id = link_to(std::string(5000, 'e'), l);

  RunResult r = sweep({"--apply"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto rec = record(id);
  // Checked before the dereference below, since record() is empty if the rewritten row no longer
  // decodes.
  ASSERT_TRUE(rec && rec->reclaimed_ms);
  const std::string stored = *get(db, record_key(id));
  EXPECT_TRUE(stored.ends_with(R"("scanned_ms":5,"sandbox":"v2"},"password_phc":null,)"
                               R"("region":"eu","limits":{"bps":100,"ips":["a"]}})"))
      << stored;
  // The comma after the number makes the match exact; without it a longer number that starts with
  // the same digits would pass too.
  EXPECT_NE(stored.find(",\"reclaimed_ms\":" + std::to_string(*rec->reclaimed_ms) + ","), std::string::npos) << stored;
}

// With a grace of 3600 seconds the pass drops the count row but keeps the object. A marker with
// the due time takes the place of the deletion.
TEST_F(LinkSweep, GraceAboveZeroLeavesTheObjectToTheCollector) {
  const std::string body(7000, 'g');
  link_to(body, ended(25 * kHour));
  const BlobId sha = BlobId::for_bytes(body);
  // The program reads its own clock somewhere between these two readings, so the marker's due time
  // has to lie between earliest and latest.
  const uint64_t earliest = store::now_secs() + 3600;
  RunResult r = sweep({"--apply"}, {{"TOLVIN_BLOB_GC_GRACE_SECS", "+3600"}});
  const uint64_t latest = store::now_secs() + 3600;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nobjects  1 blob GC tombstones written; `tolvin-backup gc-sweep` deletes the objects after "
                       "TOLVIN_BLOB_GC_GRACE_SECS=3600\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(has_count_row(sha));
  EXPECT_EQ(curl.get(sha.object_key()).body, body);
  auto m = markers();
  ASSERT_EQ(m.size(), 1u);
  auto key = Keyspace::parse_blob_gc(m[0]);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->sha, sha.bytes());
  EXPECT_GE(key->due, earliest);
  EXPECT_LE(key->due, latest);
}

TEST_F(LinkSweep, MetricsFileQuietAndUnwritablePath) {
  link_to(std::string(3000, 'm'), ended(25 * kHour));
  test::TempDir d;
  const std::string path = d / "links.prom";
  // A stale temporary file, even a link to elsewhere, is replaced, not followed.
  test::write_file(d / "victim", "keep");
  std::filesystem::create_symlink(d / "victim", path + ".tmp");
  // Whole seconds, like the stamp in the file. Comparing milliseconds could put t0 after a stamp
  // taken in the same second.
  const int64_t t0 = links::now_ms() / 1000;
  RunResult r = sweep({"--apply", "--quiet", "--metrics-out", path});
  const int64_t t1 = links::now_ms() / 1000;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(test::read_file(d / "victim"), "keep");
  const std::string text = test::read_file(path);
  std::smatch m;
  // The stamp cannot be known beforehand, so it is read out first and then used to build the full
  // expected text. The newline before the name selects the value line and not the HELP or TYPE
  // line.
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\ntolvin_link_sweep_last_run_timestamp_seconds (\\d+)\n")));
  const int64_t stamp = std::stoll(m[1]);
  EXPECT_GE(stamp, t0);
  EXPECT_LE(stamp, t1);
  // Builds the three lines of one gauge. The comparison below is of the whole file, so the order
  // of the metrics and their help texts are fixed as well.
  auto gauge = [](const std::string& name, const std::string& help, uint64_t v) {
    return fmt::format("# HELP {0} {1}\n# TYPE {0} gauge\n{0} {2}\n", name, help, v);
  };
  EXPECT_EQ(text, gauge("tolvin_link_sweep_last_run_timestamp_seconds", "When the link sweep last ran.", stamp) +
                      gauge("tolvin_link_sweep_applied", "Whether the last run was allowed to change anything.", 1) +
                      gauge("tolvin_link_sweep_scanned", "Link records examined in the last pass.", 1) +
                      gauge("tolvin_link_sweep_reclaimed", "Blob references released in the last pass.", 1) +
                      gauge("tolvin_link_sweep_bytes_reclaimed", "Bytes of link content whose reference was released.",
                            3000) +
                      gauge("tolvin_link_sweep_blobs_freed", "Releases that were the last reference to a blob.", 1) +
                      gauge("tolvin_link_sweep_blobs_shared", "Releases where the blob is still referenced elsewhere.",
                            0) +
                      gauge("tolvin_link_sweep_deleted", "Records removed at the retention horizon.", 0) +
                      gauge("tolvin_link_sweep_backlog", "Records still pending because the pass hit its limit.", 0) +
                      gauge("tolvin_link_sweep_errors",
                            "Records the pass could not settle. ALERT ON ANY NON-ZERO VALUE.", 0));
  // Lets promtool judge the format independently of the expected text above. It has to be
  // installed where this test runs.
  RunResult check = test_support::run_to_end({"sh", "-c", "promtool check metrics < '" + path + "'"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  // A dry run writes the file too, with applied 0.
  RunResult dry = sweep({"--metrics-out=" + path});
  EXPECT_EQ(dry.status, 0);
  EXPECT_NE(test::read_file(path).find("\ntolvin_link_sweep_applied 0\n"), std::string::npos);

  // A metrics file that cannot be written does not fail the pass: the report is still complete,
  // the status is 0 and the reason goes to standard error.
  const std::string nowhere = d / "no-such-dir/links.prom";
  RunResult bad = sweep({"--metrics-out", nowhere});
  EXPECT_EQ(bad.status, 0);
  EXPECT_TRUE(bad.out.ends_with(kDryRun)) << bad.out;
  EXPECT_EQ(bad.err, "could not write " + nowhere + ": No such file or directory\n");
}

// The continuation command of a PARTIAL report, or nothing.
std::optional<std::string> continuation(const std::string& out, bool apply) {
  std::smatch m;
  // The printed command must repeat --apply exactly when the pass had it, so a dry run that
  // suggested an applying command, or the reverse, yields nothing here.
  const std::string cmd = apply ? "tolvin-link-sweep --apply --resume-from " : "tolvin-link-sweep --resume-from ";
  if (!std::regex_search(out, m, std::regex("\nPARTIAL \xE2\x80\x94 the (\\d+)-record limit was reached\\. Continue "
                                            "with:\n  " + cmd + "([0-9a-f]+)\n")))
    return std::nullopt;
  // The first group is the record limit, the second the cursor in hex.
  return m[2].str();
}

// The page of 5 is larger than the limit of 3, so the limit has to cut a page short and the cursor
// must point behind the third record, not behind the page. Ten records then take passes of 3, 3, 3
// and 1.
TEST_F(LinkSweep, PrintedCursorContinuesWithEveryRecordOnce) {
  std::vector<Id> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(link_to("body " + std::to_string(i), ended(25 * kHour)));
  RunResult dry = sweep({"--limit", "3", "--page", "5"});
  ASSERT_EQ(dry.status, 0);
  ASSERT_TRUE(continuation(dry.out, false)) << dry.out;
  EXPECT_TRUE(dry.out.ends_with(kDryRun));
  EXPECT_NE(dry.out.find("PARTIAL " + kDash + " the 3-record limit was reached."), std::string::npos);

  std::vector<std::string> args = {"--apply", "--limit", "3", "--page", "5"};
  uint64_t passes = 0, released = 0;
  for (;;) {
    RunResult r = sweep(args);
    ASSERT_EQ(r.status, 0) << r.err;
    ++passes;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("reclaim  (\\d+) released")));
    released += std::stoull(m[1]);
    // This line would appear if a cursor led back over records that an earlier pass had released.
    EXPECT_EQ(r.out.find("already reclaimed"), std::string::npos) << r.out;
    auto next = continuation(r.out, true);
    if (!next) break;
    args = {"--apply", "--limit", "3", "--page", "5", "--resume-from", *next};
    // Stops the test if the cursor never advances, which would otherwise loop for ever.
    ASSERT_LT(passes, 10u);
  }
  EXPECT_EQ(released, 10u);
  EXPECT_EQ(passes, 4u);
  for (const Id& id : ids) EXPECT_TRUE(record(id)->reclaimed_ms);
}

// Four records and a limit of 2, one of them impossible to settle. The error turns the status into
// 1, but only after the report, the continuation command and the metrics file have been written.
TEST_F(LinkSweep, UnsettledRecordsEndWithStatusOneAfterTheReportAndMetrics) {
  ServiceLink l = ended(25 * kHour);
  const BlobId sha = BlobId::for_bytes("short count row");
  l.blob_sha_hex = sha.hex();
  // A count row of one byte, where a count is a 64-bit little-endian number. The release cannot
  // use it, and the record ends up as an error.
  fdb::run(db, [&](fdb::Transaction& tx) { tx.set(Keyspace::blob(sha.bytes()), "\x02"); });
  // This record has to be among the two the pass examines, or the error count would be 0.
  Id first{};
  create_link(db, first, l);
  for (int i = 0; i < 3; ++i) link_to("b" + std::to_string(i), ended(25 * kHour));
  test::TempDir d;
  RunResult r = sweep({"--apply", "--limit", "2", "--metrics-out", d / "m.prom"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("other    0 undecodable (left in place), 0 vanished mid-pass, 1 errors\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(continuation(r.out, true)) << r.out;
  const std::string m = test::read_file(d / "m.prom");
  // Two records remain unexamined, yet the expected value is 1: the gauge says that the limit was
  // hit and does not count what is left.
  EXPECT_NE(m.find("\ntolvin_link_sweep_backlog 1\n"), std::string::npos);
  EXPECT_NE(m.find("\ntolvin_link_sweep_errors 1\n"), std::string::npos);
  // The stamp and the release belong to one transaction, so a failed release leaves the record
  // unstamped and a later pass can try again.
  EXPECT_FALSE(record(first)->reclaimed_ms);
}

TEST_F(LinkSweep, LostCommitsAndAKilledPassReleaseEveryReferenceOnce) {
  // 40 bodies, each held by 0 to 2 messages and 1 to 3 links.
  std::map<std::string, int> messages;  // body hex -> message holders
  std::vector<std::pair<Id, BlobId>> links;
  for (int b = 0; b < 40; ++b) {
    // The number in the subject and in the length makes each body distinct, and with it each hash.
    const std::string body = fmt::format("Subject: {}\r\n\r\n{}", b, std::string(2500 + b, 'x'));
    const BlobId sha = BlobId::for_bytes(body);
    for (int m = 0; m < b % 3; ++m)
      st.append_message("t1", "a@x.example", m == 0 ? "INBOX" : "Archive", body, {});
    messages[sha.hex()] = b % 3;
    // The bound is inclusive: body 5 gets 2 messages and 2 + 1 + 1 = 4 links, body 0 gets no
    // message and 1 link. Over all 40 bodies this makes 99 links.
    for (int k = 0; k <= b % 3 + (b % 2); ++k) links.emplace_back(link_to(body, ended(25 * kHour)), sha);
  }
  // The rule under test: a blob's count equals its messages plus its links not yet stamped. Since
  // stamp and release commit together, it holds wherever a pass stops. A reference released twice
  // makes the count too low, and a stamp without its release makes it too high.
  auto holders_match = [&] {
    std::map<std::string, int64_t> want;
    for (const auto& [hex, n] : messages) want[hex] = n;
    for (const auto& [id, sha] : links)
      if (!record(id)->reclaimed_ms) ++want[sha.hex()];
    for (const auto& [hex, n] : want) {
      const BlobId sha = *BlobId::from_hex(hex);
      EXPECT_EQ(count(sha), n) << hex;
      if (n == 0) {
        EXPECT_FALSE(has_count_row(sha)) << hex;
      }
    }
  };
  holders_match();
  // This commit error leaves open whether the transaction took effect. The program has to retry
  // it, and the retry must not release a reference the first attempt already released.
  const std::string faults = test_support::with_run_faults("commit_unknown_result:0.05");
  {
    test_support::ChildOptions o;
    o.env = env({{"TOLVIN_FDB_FAULTS", faults}, {"TOLVIN_BLOB_GC_GRACE_SECS", "60"}});
    test_support::Child child(test::program_path(kProgram), {"--apply", "--page", "7"}, o);
    // Waits for 15 of the 99 links to be stamped, so that the kill falls inside the pass, after
    // some pages of 7 and before the others.
    ASSERT_TRUE(eventually([&] {
      int done = 0;
      for (const auto& [id, sha] : links) done += record(id)->reclaimed_ms ? 1 : 0;
      return done >= 15;
    }));
    child.kill_now();
    const int status = child.wait();
    // The pass may have finished before the kill reached it.
    EXPECT_TRUE(status == 128 + SIGKILL || status == 0) << status;
  }
  // Checked between the two runs, so that damage done by the kill is not hidden by the pass that
  // follows.
  holders_match();
  // Runs without a cursor, as nothing was printed by the killed pass. It starts from the beginning
  // and has to step over the links already stamped.
  RunResult rest = sweep({"--apply", "--page", "7"}, {{"TOLVIN_FDB_FAULTS", faults}, {"TOLVIN_BLOB_GC_GRACE_SECS", "60"}});
  EXPECT_EQ(rest.status, 0) << rest.out << rest.err;
  for (const auto& [id, sha] : links) EXPECT_TRUE(record(id)->reclaimed_ms);
  holders_match();
  // Every body no longer held has its marker, so the collector finds its object.
  std::set<std::string> marked;
  for (const std::string& k : markers()) marked.insert(BlobId(Keyspace::parse_blob_gc(k)->sha).hex());
  // The 14 bodies whose number divides by 3 have no message and must be marked. The others are
  // still held by a message, and a marker would offer their objects for deletion.
  for (const auto& [hex, n] : messages) EXPECT_EQ(marked.count(hex), n == 0 ? 1u : 0u) << hex;
}

}  // namespace
