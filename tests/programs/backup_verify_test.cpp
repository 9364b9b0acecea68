// tolvin-backup verify and side-by-side run as programs against a live and a
// scratch cell, the restore tool's stand-in and a blob mirror.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "store/s3_relay.hpp"
#include "backup_cells.hpp"
#include "faults.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/codec.hpp"
#include "runs.hpp"

// Off the cluster: it needs two cells.
TOLVIN_NOT_ON_CLUSTER("BackupVerify.* SideBySide.*");

namespace tolvin::test {
namespace {

namespace fs = std::filesystem;
using store::BlobId;
using store::Keyspace;

// Fixture for the verify command. Tests shape the live cell and the backup, run the program, then
// compare its exit status, findings file and report with what the edits should produce. The
// helpers fall into two groups: those that write through the change log or the store, and raw,
// which goes around both.
class BackupVerify : public BackupCells {
 protected:
  void SetUp() override {
    BackupCells::SetUp();
    fs::create_directories(state);
    // Verify refuses to run without a readable number in this file, so it is written before each
    // test. The number comes back in the report as blob_horizon.
    write_file(state + "/blob-mirror.mark", "1700000000\n");
  }
  // Builds one line of the findings file for byte-for-byte comparison, so the field order matters.
  // The strings go in as they are: a detail that holds quotes, backslashes or newlines has to be
  // passed already escaped for JSON.
  std::string finding(const std::string& mailbox, uint64_t uid, const std::string& kind,
                      const std::string& detail) const {
    return "{\"tenant\":\"" + tenant + "\",\"account\":\"" + account + "\",\"mailbox\":\"" + mailbox +
           "\",\"uid\":" + std::to_string(uid) + ",\"kind\":\"" + kind + "\",\"detail\":\"" + detail + "\"}";
  }
  std::string report() const { return read_file(state + "/restore-verify-report.json"); }
  std::string findings() const { return read_file(state + "/restore-verify-findings.jsonl"); }
  // The account's Email change counter as a set of rows holds it. A missing row counts as 0, the
  // same start update_flags uses for an account without a counter.
  uint64_t email_state(const Rows& rows) const {
    auto it = rows.find(Keyspace::state(tenant, account, "Email"));
    return it == rows.end() ? 0 : store::audit::le_at(it->second);
  }
  // A live change of the message's flags recorded in the change log, as the
  // service writes one.
  void update_flags(const std::string& mailbox, uint64_t uid, const std::string& flags) {
    // Counter, change entry and flags go into one transaction, so a reader cannot see the new
    // flags without the entry that explains them. A missing counter reads as eight zero bytes,
    // which makes the first sequence number 1.
    fdb::run(live_db, [&](fdb::Transaction& tx) {
      const std::string sk = Keyspace::state(tenant, account, "Email");
      const uint64_t seq = store::audit::le_at(tx.get(sk).get().value_or(std::string(8, '\0'))) + 1;
      tx.set(sk, fdb::le64(static_cast<int64_t>(seq)));
      tx.set(Keyspace::email_change(tenant, account, seq, 0), store::encode_email_change(2, mailbox, uid));
      tx.set(Keyspace::message_flags(tenant, account, mailbox, uid), flags);
    });
  }
  // Edits live rows directly in one transaction. Nothing is added to the change log unless the
  // callback does so itself, and this is how the tests make differences the log cannot explain.
  template <class F>
  void raw(F&& f) {
    fdb::run(live_db, [&](fdb::Transaction& tx) { f(tx); });
  }
};

// Eight messages are backed up, then each of seven is changed in its own way and the eighth has
// its flags rewritten. Two of the changes are logged and must stay silent, five are not and must
// each give one finding of a different kind.
TEST_F(BackupVerify, AccountModeReportsExactlyWhatTheChangeLogDoesNotExplain) {
  std::vector<uint64_t> m;
  // Message i has a body of 300+i bytes and the date 1000+i, so sizes, digests and dates in the
  // expected output point back to a single message.
  for (int i = 0; i < 7; ++i) m.push_back(append("INBOX", body_of(300 + i, "m" + std::to_string(i)), {"\\Seen"}, 1000 + i));
  const std::string large = body_of(70000, "large");
  const uint64_t big = append("INBOX", large, {"\\Flagged", "\\Seen"});
  const Rows snap = snapshot(1);
  // The large body is compared from the blob mirror and not from the key-value backup, so the
  // mirror has to be filled after the appends and before verify runs.
  mirror_bucket();
  // Taken from the snapshot and not from the live cell, because the finding quotes the restore's
  // modseq and the changes below move the live counter on.
  const uint64_t modseq = email_state(snap);

  // Explained by the change log: a destroy, a new message, a flag update.
  ASSERT_TRUE(live->purge(tenant, account, "INBOX", m[0]));
  append("INBOX", body_of(999, "new"));
  update_flags("INBOX", m[1], "\\Answered");
  // Not explained: rows changed behind the log's back.
  raw([&](fdb::Transaction& tx) {
    tx.clear(Keyspace::message(tenant, account, "INBOX", m[2]));
    tx.set(Keyspace::message_flags(tenant, account, "INBOX", m[3]), "\\Deleted \\Seen");
    auto meta = *store::decode_message_meta(*tx.get(Keyspace::message(tenant, account, "INBOX", m[4])).get());
    // The blob and size stay as they were and only the date is dropped, which gives "restored
    // Some(1004) live None" for the message appended with 1000+4.
    tx.set(Keyspace::message(tenant, account, "INBOX", m[4]), store::encode_message_meta(meta.blob_id, meta.size, std::nullopt));
    // m5's inline row no longer matches its digest; m6 points at another body.
    auto meta5 = *store::decode_message_meta(*tx.get(Keyspace::message(tenant, account, "INBOX", m[5])).get());
    // The replacement is stored under the old digest, so reading the live message fails its
    // content check before any comparison with the restore can take place.
    tx.set(Keyspace::blob_data(meta5.blob_id), body_of(305, "XX"));
    const std::string other = body_of(306, "other");
    const BlobId oid = BlobId::for_bytes(other);
    // This body is stored under its own digest, so the live read succeeds and the difference shows
    // only against the restored digest. The size 306 and the date 1006 match the original, which
    // keeps other kinds of finding out.
    tx.set(Keyspace::blob_data(oid.bytes()), other);
    tx.set(Keyspace::message(tenant, account, "INBOX", m[6]), store::encode_message_meta(oid.bytes(), 306, 1006));
  });
  // The flags of the big message, re-ordered with a repeat: equal.
  raw([&](fdb::Transaction& tx) {
    // Flags are compared as a set: neither the order nor the second \Seen may produce a finding.
    tx.set(Keyspace::message_flags(tenant, account, "INBOX", big), "\\Seen \\Flagged \\Seen");
  });

  const std::string metrics = dir / "verify.prom";
  auto r = backup({"verify", "--account", "A@x.example", "--target-version", "1", "--metrics-out", metrics});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string want5 = BlobId::for_bytes(body_of(305, "m5")).hex();
  const std::string want6 = BlobId::for_bytes(body_of(306, "m6")).hex();
  const std::string live6 = BlobId::for_bytes(body_of(306, "other")).hex();
  // Findings come in uid order within the mailbox. The flag lists are escaped twice, once as
  // quoted strings inside the detail and once more for JSON, so the single backslash of \Seen
  // appears as four in the file.
  EXPECT_EQ(findings(),
            finding("INBOX", m[2], "missing_from_live_unexplained",
                    "present in the restore at modseq " + std::to_string(modseq) +
                        " but absent from the live mailbox with no destroy in the change log") + "\n" +
                finding("INBOX", m[3], "flags_differ_unexplained",
                        "restored [\\\"\\\\\\\\Seen\\\"] live [\\\"\\\\\\\\Deleted\\\", \\\"\\\\\\\\Seen\\\"], no update "
                        "in the change log") + "\n" +
                finding("INBOX", m[4], "internaldate_differs", "restored Some(1004) live None") + "\n" +
                finding("INBOX", m[5], "live_fetch_error", "corruption detected: inline blob sha256 " + want5) + "\n" +
                finding("INBOX", m[6], "content_differs_from_live", "restored sha " + want6 + " vs live sha " + live6) +
                "\n");
  // The totals cover what was restored, including the two messages gone from live and leaving out
  // the one appended later: 70000 plus 300 to 306 makes 72121 bytes in 8 messages.
  uint64_t bytes = large.size();
  for (int i = 0; i < 7; ++i) bytes += 300 + i;
  // The whole report is matched, so a new, missing or moved field fails the test. Only
  // run-dependent values are patterns; group 1 keeps the start time for the metrics checks and
  // group 2 the number of restored keys.
  const std::regex rep("\\{\"started\":([0-9]+),\"ok\":false,\"accounts\":1,\"mailboxes\":1,\"messages\":8,\"bytes\":" +
                       std::to_string(bytes) +
                       ",\"inline_bodies\":7,\"blob_mirror_bodies\":1,\"restored_keys\":([0-9]+),\"restore_seconds\":"
                       "[0-9]+\\.[0-9]{3},\"total_seconds\":[0-9]+\\.[0-9]{3},\"discrepancies\":5,\"seed\":[0-9]+,"
                       "\"blob_horizon\":1700000000,\"fatal\":\"5 discrepancy/discrepancies\"\\}");
  std::smatch mm;
  const std::string rp = report();
  ASSERT_TRUE(std::regex_match(rp, mm, rep)) << rp;
  EXPECT_GT(std::stoull(mm[2]), 0u);
  EXPECT_NE(r.out.find(rp + "\n"), std::string::npos);
  EXPECT_NE(r.err.find("sampled 1 mailbox(es) in 1 account(s); restore point 1\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("RESTORE VERIFICATION FAILED: 5 discrepancy/discrepancies\n  a@x.example INBOX:" +
                       std::to_string(m[2]) + " missing_from_live_unexplained \xE2\x80\x94 present in the restore"),
            std::string::npos)
      << r.err;

  // The gauges: failed, no earlier success.
  const std::string text = read_file(metrics);
  // The three nested searches find the end of the third line, so the comparison covers exactly the
  // HELP, TYPE and value lines of the first gauge.
  EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n', text.find('\n') + 1) + 1) + 1),
            "# HELP tolvin_restore_verify_ok Whether the last restore verification passed.\n"
            "# TYPE tolvin_restore_verify_ok gauge\n"
            "tolvin_restore_verify_ok 0\n");
  // The last-run gauge must equal the report's start time. The last success is 0 because no
  // metrics file from a passing run was there to carry a value over.
  EXPECT_NE(text.find("\ntolvin_restore_verify_last_run_timestamp_seconds " + mm[1].str() + "\n"), std::string::npos);
  EXPECT_NE(text.find("\ntolvin_restore_verify_last_success_timestamp_seconds 0\n"), std::string::npos);
  EXPECT_NE(text.find("\ntolvin_restore_verify_messages 8\n"), std::string::npos);
  EXPECT_NE(text.find("\ntolvin_restore_verify_discrepancies 5\n"), std::string::npos);
  EXPECT_NE(text.find("# HELP tolvin_restore_verify_restore_seconds Time spent inside fdbrestore (the measured RTO "
                      "component).\n"),
            std::string::npos);
  // promtool reads the metrics text from standard input and fails on malformed exposition format,
  // which the substring checks above would miss.
  auto prom = run("/usr/bin/promtool", {"check", "metrics"}, {}, text);
  EXPECT_EQ(prom.status, 0) << prom.out << prom.err;

  // The body ranges of the verification are distinct, in byte order.
  const auto runs = restore_log(log);
  // An account is verified with two restores: the first brings its rows, the second the bodies
  // those rows refer to.
  ASSERT_EQ(runs.size(), 2u);
  std::vector<std::string> ks;
  for (size_t i = 0; i + 1 < runs[1].size(); ++i)
    if (runs[1][i] == "-k") ks.push_back(unescape_key(runs[1][i + 1]));
  // Seven inline bodies and the large one make eight ranges. The large body's range is asked for
  // as well, although its bytes are then taken from the mirror.
  EXPECT_EQ(ks.size(), 8u);
  EXPECT_TRUE(std::is_sorted(ks.begin(), ks.end()));
}

// A migration's rerun brings flags over with a change of kind 4, and its
// resume and verification marks are rows of the account: the restore brings
// them back with it, and neither is a difference.
TEST_F(BackupVerify, AMigrationsFlagChangesAndMarksAreExplained) {
  const uint64_t u1 = append("INBOX", body_of(500, "one"), {"\\Seen"});
  const uint64_t u2 = append("INBOX", body_of(520, "two"));
  const std::string resume = "m1:0123456789abcdef:0000000000000007:0000000000000001";
  const std::string verified = "v1:0123456789abcdef:0000000000000007:0000000000000001:" + std::string(64, 'a');
  // Both marks are bound before the snapshot so that they are part of the backup and come back
  // with the restore.
  for (const std::string& token : {resume, verified})
    ASSERT_EQ(live->bind_append_token(tenant, account, token, "INBOX", u1), store::Store::TokenBind::Bound);
  snapshot(1);
  mirror_bucket();
  // One message gains a second flag and the other gets its first. Both changes come after the
  // snapshot, so restore and live differ for u1 and u2 and only the log entries can account for
  // it.
  ASSERT_TRUE(live->replace_flags(tenant, account, "INBOX", u1, {"\\Seen", "$Done"}));
  ASSERT_TRUE(live->replace_flags(tenant, account, "INBOX", u2, {"\\Flagged"}));

  auto r = backup({"verify", "--account", account});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(findings(), "");
  // The restored account holds the marks as the live one does.
  for (const std::string& token : {resume, verified}) {
    // The restored rows are still in the scratch cell after verify has finished, so they can be
    // read there directly.
    auto row = fdb::read(scratch_db, [&](fdb::Transaction& tx) {
      return tx.get(Keyspace::append_token_prefix(tenant, account, token)).get();
    });
    EXPECT_EQ(row, std::optional<std::string>(store::encode_append_token_value("INBOX", u1))) << token;
  }

  // Without its change entry the same difference is reported.
  raw([&](fdb::Transaction& tx) {
    // This is the counter-check: the flags stay as they are and only the log entries go. If verify
    // ignored flag differences altogether, the clean run above would prove nothing.
    tx.clear_range(Keyspace::email_change_prefix(tenant, account),
                   Keyspace::prefix_end(Keyspace::email_change_prefix(tenant, account)));
  });
  r = backup({"verify", "--account", account});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(findings().find("\"uid\":" + std::to_string(u2) + ",\"kind\":\"flags_differ_unexplained\""),
            std::string::npos)
      << findings();
}

// A passing run comes first and leaves its success time in the metrics file. The backup is then
// damaged in two ways, and the failing run must report both and still keep that time.
TEST_F(BackupVerify, LostAndCorruptBodiesAndAPassingRunCarriesItsSuccess) {
  const std::string small = body_of(400, "small"), shared = body_of(410, "shared");
  const uint64_t u1 = append("INBOX", small);
  append("INBOX", shared);
  append("Archive", shared);  // one body for two messages: one range
  const std::string large = body_of(80000, "large");
  const uint64_t u3 = append("Archive", large);
  snapshot(1);
  mirror_bucket();
  const std::string metrics = dir / "verify.prom";

  auto r = backup({"verify", "--account", account, "--metrics-out", metrics, "--seed", "77"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(findings(), "");
  std::smatch mm;
  const std::string rp = report();
  // The start time of the passing run is kept in mm, since the metrics are checked against it now
  // and again after the failing run.
  ASSERT_TRUE(std::regex_search(rp, mm, std::regex("^\\{\"started\":([0-9]+),\"ok\":true,")));
  EXPECT_NE(rp.find(",\"discrepancies\":0,\"seed\":77,"), std::string::npos);
  EXPECT_NE(rp.find(",\"fatal\":\"\"}"), std::string::npos);
  EXPECT_NE(read_file(metrics).find("\ntolvin_restore_verify_last_success_timestamp_seconds " + mm[1].str() + "\n"),
            std::string::npos);
  const auto runs = restore_log(log);
  ASSERT_EQ(runs.size(), 2u);
  // Four messages share three distinct bodies: small, shared and large.
  EXPECT_EQ(std::count(runs[1].begin(), runs[1].end(), "-k"), 3);

  // The inline body of u1 is not in the backup; the mirror's copy of the
  // large body was altered on disk.
  Rows snap = test_support::read_snapshot(container + "/snap-1");
  // Only the body row is taken out of the snapshot. The message row still names the digest, so
  // verify knows that a body is owed and can tell that the live cell still has it.
  const auto meta1 = *store::decode_message_meta(snap.at(Keyspace::message(tenant, account, "INBOX", u1)));
  snap.erase(Keyspace::blob_data(meta1.blob_id));
  test_support::write_snapshot(container + "/snap-1", snap);
  const std::string mirror_file = mirror + "/" + BlobId::for_bytes(large).object_key();
  // The new content is 8 bytes long, which is the length the finding reports.
  write_file(mirror_file, "tampered");
  r = backup({"verify", "--account", account, "--metrics-out", metrics});
  EXPECT_EQ(r.status, 1);
  // Findings follow the order of mailbox names, so Archive comes before INBOX although the INBOX
  // message was appended first.
  EXPECT_EQ(findings(),
            finding("Archive", u3, "restored_body_corrupt",
                    "restored 8 bytes from blob-mirror hash to " + BlobId::for_bytes("tampered").hex() +
                        " but the metadata says " + BlobId::for_bytes(large).hex()) + "\n" +
                finding("INBOX", u1, "body_not_in_backup",
                        "sha256 " + BlobId::for_bytes(small).hex() +
                            " is referenced by the restored metadata and READABLE FROM LIVE, but is in neither the FDB "
                            "backup nor the blob mirror \xE2\x80\x94 the backup lost it") + "\n");
  // The last success of the passing run is carried over.
  EXPECT_NE(read_file(metrics).find("\ntolvin_restore_verify_last_success_timestamp_seconds " + mm[1].str() + "\n"),
            std::string::npos);
  EXPECT_NE(read_file(metrics).find("\ntolvin_restore_verify_ok 0\n"), std::string::npos);

  // A mirror copy that cannot be read is an error of the restore, not a
  // corrupt body.
  fs::remove(mirror_file);
  // A directory at the file's path exists but cannot be read as a file; on Linux this is error 21,
  // EISDIR. The altered file has to be removed first, because a directory cannot be created over
  // it.
  fs::create_directory(mirror_file);
  r = backup({"verify", "--account", account});
  EXPECT_EQ(r.status, 1);
  const std::string after = findings();
  EXPECT_EQ(after.find("restored_body_corrupt"), std::string::npos) << after;
  EXPECT_NE(after.find("Is a directory (os error 21)"), std::string::npos) << after;
}

// A restore that fails leaves nothing to compare, so the finding belongs to no message: its
// mailbox is empty and its uid 0. One case ends with an exit status and an error text, the other
// by a signal without text.
TEST_F(BackupVerify, RestoreFailuresBecomeOneFindingEach) {
  append("INBOX", body_of(300, "x"));
  snapshot(1);
  struct Case {
    std::string fault, detail;
  };
  for (const Case& c : {Case{"exit1", "fdbrestore failed (exit status: 1): ERROR: restore refused by the test's fault\\n"},
                        Case{"sigkill", "fdbrestore failed (signal: 9 (SIGKILL)): "}}) {
    auto r = backup({"verify", "--account", account}, {{"TOLVIN_TEST_RESTORE_FAULT", c.fault}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(findings(), finding("", 0, "restore_error", c.detail) + "\n");
    // The fatal text joins the failed checks with semicolons: no account, no mailbox, too few
    // messages, and the finding itself.
    EXPECT_NE(report().find(",\"fatal\":\"no account was successfully restored; no mailbox was restored; compared 0 "
                            "messages, need at least 1; 1 discrepancy/discrepancies\"}"),
              std::string::npos)
        << report();
  }
}

TEST_F(BackupVerify, WithoutABlobHorizonNothingRuns) {
  append("INBOX", body_of(300, "x"));
  snapshot(1);
  // An empty mark, a negative number, trailing letters and bare blanks all count as no recorded
  // pass. The run must stop before it writes a report.
  for (const std::string mark : {"", "-5", "12abc", "   "}) {
    write_file(state + "/blob-mirror.mark", mark);
    auto r = backup({"verify", "--account", account});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: \"no completed blob-mirror pass recorded: refusing to certify a restore point whose large bodies "
              "may not exist in the backup (pass --allow-past-horizon to override)\"\n");
    EXPECT_FALSE(fs::exists(state + "/restore-verify-report.json"));
  }
  // The mark still holds blanks here, so the override lets the run go ahead with a horizon of 0.
  auto r = backup({"verify", "--account", account, "--allow-past-horizon"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(report().find(",\"blob_horizon\":0,"), std::string::npos);
  // A leading blank, a plus sign and a trailing newline are accepted and read as 42.
  write_file(state + "/blob-mirror.mark", " +42\n");
  r = backup({"verify", "--account", account});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(report().find(",\"blob_horizon\":42,"), std::string::npos);
}

// An account's change log sorts before its mailboxes: a sample reads on
// through it instead of finding nothing in the shard's first keys.
TEST_F(BackupVerify, ASampleFindsAMailboxBehindALongChangeLog) {
  store::AppendRequest req;
  for (int i = 0; i < 60; ++i) live->append_message(tenant, account, "INBOX", body_of(200 + i, std::to_string(i)), req);
  snapshot(1);
  auto r = backup({"verify", "--sample", "1", "--seed", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("sampled 1 mailbox(es) in 1 account(s); restore point latest restorable\n"), std::string::npos)
      << r.err;
  // At most 50 messages of a mailbox are compared.
  EXPECT_NE(report().find("\"mailboxes\":1,\"messages\":50,"), std::string::npos) << report();
}

// Sample mode is checked for repeatable choices under a fixed seed, tenant mode for restoring once
// and comparing the mailboxes of six accounts.
TEST_F(BackupVerify, SampleAndTenantModes) {
  admin::provision::ProvisionRegistry reg(live_db);
  std::vector<std::string> accounts{account};
  for (int i = 0; i < 5; ++i) accounts.push_back(reg.create_account_full(tenant, "u" + std::to_string(i), "x.example", "", "", {}, 0).address);
  for (size_t i = 0; i < accounts.size(); ++i) {
    store::AppendRequest req;
    // Account i gets i%3+1 messages, each in a mailbox of its own: 1, 2, 3, 1, 2, 3 over the six
    // accounts. That is where the 12 mailboxes and 12 messages of the tenant run come from.
    for (int j = 0; j <= static_cast<int>(i % 3); ++j)
      live->append_message(tenant, accounts[i], j ? "Box" + std::to_string(j) : "INBOX",
                           body_of(200 + i * 10 + j, accounts[i] + std::to_string(j)), req);
  }
  snapshot(1);
  // Lists the key ranges of the account restores in the order they ran, which shows what the
  // sample picked. Runs whose seventh argument ends in -body are left out because they fetch
  // bodies, not accounts.
  auto restored_ranges = [&] {
    std::vector<std::string> out;
    for (const auto& run : restore_log(log))
      if (!run[6].ends_with("-body")) out.push_back(run.back());
    return out;
  };
  auto r1 = backup({"verify", "--sample", "3", "--seed", "0"});
  ASSERT_EQ(r1.status, 0) << r1.err;
  const auto first = restored_ranges();
  // Runs add to the same log, so without removing it the second list would begin with the first
  // run's ranges.
  fs::remove(log);
  auto r2 = backup({"verify", "--sample", "3", "--seed", "1"});  // seed 0 runs from state 1, as 1 does
  ASSERT_EQ(r2.status, 0) << r2.err;
  EXPECT_EQ(restored_ranges(), first);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r1.err, m, std::regex("sampled ([0-9]+) mailbox\\(es\\) in ([0-9]+) account\\(s\\); "
                                                      "restore point latest restorable\n")));
  // There is one account restore for each sampled account, and an account is sampled for at least
  // one mailbox.
  EXPECT_EQ(std::stoull(m[2]), first.size());
  EXPECT_GE(std::stoull(m[1]), first.size());
  EXPECT_NE(report().find(",\"seed\":1,"), std::string::npos);

  // Tenant mode: one restore of the tenant and every inline body.
  fs::remove(log);
  // Naming an account as well does not narrow the run: six accounts are still verified.
  auto r = backup({"verify", "--tenant", tenant, "--account", account, "--target-version", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto runs = restore_log(log);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(std::regex_match(runs[0][6], std::regex("g2c-t2-[0-9]+")));
  // Both ranges go into a single restore. The first runs from the tenant's prefix ending in \x00
  // up to the same prefix ending in \x01, and so covers the keys below that tenant; the second
  // does the same for inline bodies.
  EXPECT_EQ(std::vector<std::string>(runs[0].end() - 4, runs[0].end()),
            (std::vector<std::string>{"-k", "t\\x00" + tenant + "\\x00 t\\x00" + tenant + "\\x01", "-k",
                                      "blobdata\\x00 blobdata\\x01"}));
  EXPECT_TRUE(std::regex_search(r.err, std::regex("tier-2: tenant " + tenant +
                                                  " restored in [0-9]+\\.[0-9]s; verifying 6 account\\(s\\)\n")));
  EXPECT_NE(r.err.find("sampled 6 mailbox(es) in 6 account(s); restore point 1\n"), std::string::npos);
  EXPECT_NE(report().find(",\"accounts\":6,\"mailboxes\":12,\"messages\":12,"), std::string::npos) << report();

  r = backup({"verify", "--tenant", "nobody"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: \"tenant nobody has no mailboxes on the live cell \xE2\x80\x94 nothing to restore\"\n");
}

// ---- side-by-side

class SideBySide : public BackupCells {
 protected:
  // Filled by fill from the scratch cell, so it lists what was really restored. The copies are
  // counted and matched against it.
  std::vector<std::pair<std::string, uint64_t>> source;  // restored (mailbox, uid)
  // Puts five messages into three mailboxes, backs them up and restores them to the scratch cell,
  // where side-by-side reads them. The live originals stay in place, so copies must be told from
  // them by the mailbox prefix.
  void fill() {
    append("INBOX", body_of(300, "a"), {"\\Seen"}, 1111);
    append("INBOX", body_of(310, "b"), {}, std::nullopt);
    append("Sent Items", body_of(320, "c"), {"$Label1", "\\Answered"}, 2222);
    // Two messages of one mailbox share a body and differ in date and flags. Both must be copied,
    // so the body alone cannot decide whether a message is already there.
    append("Sent Items", body_of(320, "c"), {}, 3333);  // the same body again
    // The name has a non-ASCII letter and a colon, and the body is the one that has to come from
    // the mirror.
    append("Z\xC3\xBCrich:x", body_of(70000, "large"), {"\\Flagged"}, 4444);
    snapshot(1);
    mirror_bucket();
    auto r = backup({"restore", "--account", account});
    ASSERT_EQ(r.status, 0) << r.err;
    store::Store restored(scratch_db);
    for (const auto& mb : restored.list_mailboxes(tenant, account))
      for (uint64_t uid : restored.list_uids(tenant, account, mb)) source.emplace_back(mb, uid);
  }
  // Every copy under the prefix: what it holds, by the source it came from.
  void expect_one_copy_each(const std::string& prefix) {
    store::Store restored(scratch_db);
    size_t copies = 0;
    // The slash is part of the test, so a short prefix such as R does not take in mailboxes of a
    // longer one that starts with the same letters.
    for (const auto& mb : live->list_mailboxes(tenant, account))
      if (mb.starts_with(prefix + "/")) copies += live->list_uids(tenant, account, mb).size();
    EXPECT_EQ(copies, source.size());
    for (const auto& [mb, uid] : source) {
      const auto rec = *restored.message_record(tenant, account, mb, uid);
      const auto uids = live->list_uids(tenant, account, prefix + "/" + mb);
      // The copy is found through its token, in the prefixed mailbox.
      bool found = false;
      for (uint64_t cu : uids) {
        const auto lr = *live->message_record(tenant, account, prefix + "/" + mb, cu);
        // The date separates the two messages that share a body: 2222 for one and 3333 for the
        // other.
        if (lr.blob_id != rec.blob_id || lr.internal_date != rec.internal_date) continue;
        const std::vector<std::string> none;
        if (live->get_flags(tenant, account, prefix + "/" + mb, cu).value_or(none) !=
            restored.get_flags(tenant, account, mb, uid).value_or(none))
          continue;
        found = true;
      }
      EXPECT_TRUE(found) << mb << ":" << uid;
    }
    // The live store and the bucket must also agree with each other after the copies; an empty
    // list means the audit found nothing.
    EXPECT_EQ(store::audit::check(live_db, *live, s3, bucket), std::vector<std::string>{});
  }
};

TEST_F(SideBySide, CopiesEveryMailboxOnceAndAgainNothing) {
  fill();
  auto r = backup({"side-by-side", "--account", account, "--prefix", "Restored-2026-08-06"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("side-by-side into Restored-2026-08-06/\\*: copied=5 "
                                                 "already_present=0 failed=0 in [0-9]+\\.[0-9]{2}s\n")))
      << r.out;
  r = backup({"side-by-side", "--account", account, "--prefix", "Restored-2026-08-06"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("side-by-side into Restored-2026-08-06/\\*: copied=0 "
                                                 "already_present=5 failed=0 in [0-9]+\\.[0-9]{2}s\n")))
      << r.out;
  expect_one_copy_each("Restored-2026-08-06");
  // The tokens are distinct and of the hashed form.
  const auto tokens = live->list_append_tokens(tenant, account, "r1:");
  // The second run added no tokens: there are five, one for each message copied under this prefix.
  EXPECT_EQ(tokens.size(), 5u);
  for (const auto& t : tokens) EXPECT_TRUE(std::regex_match(t.token, std::regex("r1:[0-9a-f]{32}"))) << t.token;

  // A limit of 1 under another prefix, then the rest.
  r = backup({"side-by-side", "--account", account, "--prefix", "Again", "--limit", "1"});
  EXPECT_NE(r.out.find("copied=3 already_present=0 failed=0"), std::string::npos) << r.out;
  r = backup({"side-by-side", "--account", account, "--prefix", "Again"});
  EXPECT_NE(r.out.find("copied=2 already_present=3 failed=0"), std::string::npos) << r.out;
}

TEST_F(SideBySide, RefusalsAndMissingBodies) {
  // This has to run before fill, while the scratch cell still holds nothing for the account.
  auto r = backup({"side-by-side", "--account", account, "--prefix", "P"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: \"nothing restored for this account in the scratch cluster \xE2\x80\x94 run `restore` first\"\n");
  fill();
  r = backup({"side-by-side", "--account", account});
  EXPECT_EQ(r.err, "Error: \"--prefix is required (e.g. Restored-2026-08-06)\"\n");
  // An empty value is refused with a message of its own, apart from the one for a missing option.
  r = backup({"side-by-side", "--account", account, "--prefix="});
  EXPECT_EQ(r.err, "Error: \"--prefix must be a non-empty mailbox name\"\n");

  const std::string large_file = mirror + "/" + BlobId::for_bytes(body_of(70000, "large")).object_key();
  // Only the large body is read from the mirror, so one message fails and the other four are still
  // copied. The exit status is 1 all the same.
  write_file(large_file, "tampered");
  r = backup({"side-by-side", "--account", account, "--prefix", "P"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "  body for Z\xC3\xBCrich:x:1 failed its content check; skipped\n");
  EXPECT_NE(r.out.find("copied=4 already_present=0 failed=1"), std::string::npos) << r.out;
  // A failed message is not marked as done: the next run tries it again, now reporting a missing
  // body, and finds the other four present.
  fs::remove(large_file);
  r = backup({"side-by-side", "--account", account, "--prefix", "P"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "  body for Z\xC3\xBCrich:x:1 is not in the backup; skipped\n");
  EXPECT_NE(r.out.find("copied=0 already_present=4 failed=1"), std::string::npos) << r.out;
}

// Covers two ways to end up with duplicates: a copy killed halfway and run again, and commits
// whose outcome the client does not learn.
TEST_F(SideBySide, KilledCopyAndLostCommitsLeaveOneCopyEach) {
  fill();
  {
    // The copy dies at its first object put: the large body, after the
    // inline ones of the mailboxes before it.
    store::blobtest::S3Relay relay(s3.port());
    // The status is 128 plus the signal number, 137 for SIGKILL. The relay lives only in this
    // block, so it is gone before the copy is run again.
    EXPECT_EQ(kill_at_first(relay, "PUT ", {"side-by-side", "--account", account, "--prefix", "R"}, env()),
              128 + SIGKILL);
  }
  size_t before = 0;
  for (const auto& mb : live->list_mailboxes(tenant, account))
    if (mb.starts_with("R/")) before += live->list_uids(tenant, account, mb).size();
  // The kill must have landed in the middle. With no copies or all five in place, the second run
  // would not be resuming anything.
  EXPECT_GT(before, 0u);
  EXPECT_LT(before, source.size());
  // After commit_unknown_result the transaction may or may not have been applied. A plain retry
  // could then add a message twice, which the count in expect_one_copy_each would show.
  auto r = backup({"side-by-side", "--account", account, "--prefix", "R"},
                  {{"TOLVIN_FDB_FAULTS",
                    test_support::with_run_faults("commit_unknown_result:0.05,commit_unknown_lost:0.05")}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The number must equal the copies left by the killed run, so a message first stored in this run
  // is not counted as present even if its commit had to be retried.
  EXPECT_NE(r.out.find("already_present=" + std::to_string(before) + " failed=0"), std::string::npos) << r.out;
  expect_one_copy_each("R");
}

}  // namespace
}  // namespace tolvin::test
