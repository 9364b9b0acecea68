// phase, status and rollback as programs against the embedded cell and
// s3rver, the replay's progress under failures, kills and unknown commit
// results, and the queue sink's rows decoded by an independent Python reader.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "faults.hpp"
#include "program_fixture.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/migrate/coexist.hpp"
#include "tolvin/migrate/queue_sink.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "runs.hpp"

// The copy, its verification and its resumption: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Coexist.* Sink.*");

namespace tolvin::migrate {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace std::chrono_literals;
using admin::provision::MigrationPhase;
using admin::provision::MigrationRecord;
using store::Keyspace;

std::string queue_rows_script() { return source_file("tests/support/queue_rows.py"); }

class Coexist : public Program {
 protected:
  std::string address_ = account("lee");
  std::string tenant() { return registry_.mailbox_coords(address_)->tenant_id; }

  // Appends a message and returns its body.
  std::string append(const std::string& mailbox, int n) {
    // The number makes every body of a test different, and so its digest. The tests rely on that
    // to tell queued messages apart by blob alone.
    std::string body = "From: someone@outside.example\r\nSubject: message " + std::to_string(n) +
                       "\r\n\r\nbody " + std::to_string(n) + "\r\n";
    store_->append_message(tenant(), address_, mailbox, body, {});
    return body;
  }
  // Dereferences the lookup, so a migration record must exist already; call it after a phase has
  // been set.
  MigrationRecord record() { return *registry_.get_migration(address_); }
  // Sets the phase without going through the program, and so without its checks and notes. The
  // endpoints are written in a second step, and not at all when both are empty.
  void set(MigrationPhase phase, const std::string& relay_to = "", const std::string& relay_host = "") {
    coexist::set_phase(*store_, registry_, address_, phase, "");
    if (!relay_to.empty() || !relay_host.empty()) registry_.set_migration_endpoints(address_, relay_to, relay_host, "", "");
  }

  // Every queue entry and ledger row, decoded by the Python reader.
  struct Rows {
    std::vector<nlohmann::json> queued, ledger;
  };
  Rows rows() {
    // The list is built inside the lambda and returned from it, so a repeated attempt starts empty
    // instead of adding the same rows twice.
    auto kvs = fdb::read(db_, [&](fdb::Transaction& tx) {
      std::vector<std::pair<std::string, std::string>> out;
      // The audit prefix ends in a NUL byte, so keys whose first part merely starts with "audit"
      // do not match.
      for (const std::string& p : {Keyspace::queue_prefix(), std::string("audit") + '\0'})
        for (auto& kv : store::range_kv(tx, p, Keyspace::prefix_end(p), store::kNoLimit, false)) out.push_back(kv);
      return out;
    });
    std::string input;
    // Keys and values are binary and may hold NUL bytes or line feeds. In hex, each row is safely
    // one line with a space between key and value.
    for (const auto& [k, v] : kvs) input += core::hex(k) + " " + core::hex(v) + "\n";
    test_support::RunOptions o;
    o.stdin_data = input;
    auto r = test_support::run_to_end({"/usr/bin/python3", queue_rows_script()}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    Rows out;
    // The reader answers with one JSON object per line. Text after the last line feed would not be
    // parsed.
    for (size_t pos = 0, nl; (nl = r.out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      auto j = nlohmann::json::parse(r.out.substr(pos, nl - pos));
      (j["row"] == "queued" ? out.queued : out.ledger).push_back(j);
    }
    return out;
  }
  // Counts the raw rows without starting Python, which keeps it cheap enough to be polled every
  // two milliseconds while a replay is running.
  size_t queued_count() {
    return fdb::read(db_, [&](fdb::Transaction& tx) {
      const std::string p = Keyspace::queue_prefix();
      return store::range_kv(tx, p, Keyspace::prefix_end(p), store::kNoLimit, false).size();
    });
  }
  // The bodies queued, by digest, with how often each was queued.
  std::map<std::string, int> queued_blobs() {
    std::map<std::string, int> out;
    for (const auto& q : rows().queued) ++out[q["entry"]["blob"].get<std::string>()];
    return out;
  }
  // The digest the store itself uses to name a blob, so it can be compared with the "blob" member
  // of a queue entry.
  static std::string sha(const std::string& body) { return store::BlobId::for_bytes(body).hex(); }
  nlohmann::json summary(const test_support::RunResult& r) { return nlohmann::json::parse(r.out); }
};

TEST_F(Coexist, PhaseTakesTheWatermarkAndPrintsTheRecord) {
  for (int i = 0; i < 3; ++i) append("INBOX", i);
  // Address and phase are given in mixed case on purpose: both must be matched without regard to
  // case.
  auto r = run({"phase", "--address", "LEE@dest.example", "--phase", "Dual", "--note", "start"});
  ASSERT_EQ(r.status, 0) << r.err;
  const MigrationRecord rec = record();
  EXPECT_EQ(rec.watermark_modseq, store_->email_state(tenant(), address_));
  // Pins the number as well: the three appends each raised the account's state by one, so the
  // watermark is 3.
  EXPECT_EQ(rec.watermark_modseq, 3u);
  EXPECT_EQ(rec.phase, MigrationPhase::Dual);
  EXPECT_EQ(r.out, rec.pretty() + "\n");
  EXPECT_EQ(r.err,
            "WARNING: phase Dual relays delivered mail to the legacy host, but no distinct --relay-to is set. The relay "
            "will REFUSE to send rather than loop.\nreminder: the relay only runs on a frontend started with "
            "TOLVIN_COEXISTENCE=on\n");
  append("INBOX", 3);
  r = run({"phase", "--address", address_, "--phase", "CUTOVER", "--relay-to", "Lee@Legacy.example"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Entering cutover takes the watermark anew. The fourth message had arrived by then, so it moves
  // from 3 to 4.
  EXPECT_EQ(record().watermark_modseq, 4u);
  EXPECT_EQ(record().relay_to, "lee@legacy.example");
  // The note repeats the target as it was typed, while the record holds it in lower case.
  EXPECT_EQ(r.err, "note: no --relay-host, so relayed copies are routed by MX for Lee@Legacy.example. During a cutover "
                   "that MX normally points back at US; an explicit host is the safe configuration.\n");
  append("INBOX", 4);
  r = run({"phase", "--address", address_, "--phase", "rollback", "--relay-host", "MX.legacy.example:2525"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The fifth message raised the account's state to 5, yet the watermark stays at 4. Moving it on
  // rollback would drop that message from the replay.
  EXPECT_EQ(record().watermark_modseq, 4u);
  EXPECT_EQ(record().phase, MigrationPhase::RolledBack);
  EXPECT_EQ(record().relay_host, "mx.legacy.example:2525");
  EXPECT_EQ(r.err,
            "note: relayed copies for this account are handed to MX.legacy.example:2525 directly; lee@legacy.example's "
            "MX is not resolved. That host must present a TLS certificate valid for its own name, or set "
            "TOLVIN_SMARTHOST_TLS=opportunistic on the frontends \u2014 a hop that cannot be authenticated DEFERS "
            "rather than sending in the clear.\nreminder: the relay only runs on a frontend started with "
            "TOLVIN_COEXISTENCE=on\n");
  // The account carries its own copy of phase and endpoints besides the migration record, and the
  // phase command has to keep the two in step.
  EXPECT_EQ(registry_.account_by_address(address_)->coexistence,
            (admin::provision::Coexistence{MigrationPhase::RolledBack, "lee@legacy.example", "mx.legacy.example:2525"}));
  // --source-host alone records nothing and prints no note.
  r = run({"phase", "--address", address_, "--phase", "migrating", "--source-host", "imap.old"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(record().source_host, "");
  // One entry for each of the four phase commands above: dual, cutover, rollback and migrating.
  EXPECT_EQ(record().history.size(), 4u);
}

TEST_F(Coexist, HistoryAndNotes) {
  // Fills the history with 32 entries noted "0" to "31". The program's own change below is the
  // 33rd, so "0" falls out and "1" becomes the oldest.
  for (int i = 0; i < 32; ++i) coexist::set_phase(*store_, registry_, address_, MigrationPhase::Migrating, std::to_string(i));
  std::string note;
  // Seven of the 250 steps (0, 40, up to 240) add three control characters and the other 243 add a
  // letter. What is left without the control characters is still longer than the limit of 200.
  for (int i = 0; i < 250; ++i) note += (i % 40 == 0) ? std::string("\t\n\x1b") : std::string(1, static_cast<char>('a' + i % 26));
  auto r = run({"phase", "--address", address_, "--phase", "pending", "--note", note});
  ASSERT_EQ(r.status, 0) << r.err;
  const MigrationRecord rec = record();
  ASSERT_EQ(rec.history.size(), 32u);
  EXPECT_EQ(rec.history.front().note, "1");
  std::string want;
  for (char c : note)
    if (static_cast<unsigned char>(c) >= 0x20) want += c;
  // Control characters go first and the cut to 200 comes after. Cutting first would leave fewer
  // than 200 letters.
  EXPECT_EQ(rec.history.back().note, want.substr(0, 200));
  EXPECT_EQ(rec.history.back().phase, MigrationPhase::Pending);
  EXPECT_EQ(rec.history.back().at_secs, rec.updated_at_secs);
}

TEST_F(Coexist, ARefusedRelayTargetChangesNothing) {
  const std::string alias = "lee.alias@dest.example";
  auto acct = *registry_.account_by_address(address_);
  acct.aliases.push_back(alias);
  // An alias is made by hand here. The account is stored under its tenant and once per address, so
  // all three rows are written in one transaction with the same content.
  fdb::run(db_, [&](fdb::Transaction& tx) {
    tx.set(Keyspace::prov_account(acct.tenant_id, acct.address), acct.serialize());
    tx.set(Keyspace::prov_addr(acct.address), acct.serialize());
    tx.set(Keyspace::prov_addr(alias), acct.serialize());
  });
  set(MigrationPhase::Migrating, "lee@legacy.example");
  const MigrationRecord before = record();
  const std::string hosted = " is an address this platform hosts; relayed copies must go to the legacy system";
  struct Case {
    std::string target, error;
  };
  // The three ways to be refused: no address at all, an alias of the account itself in other case,
  // and the main address of another hosted account.
  for (const Case& c : std::vector<Case>{{"legacy", "relay target is not an address: legacy"},
                                         {"Lee.Alias@dest.example", "relay target lee.alias@dest.example" + hosted},
                                         {account("other"), "relay target other@dest.example" + hosted}}) {
    auto r = run({"phase", "--address", address_, "--phase", "dual", "--relay-to", c.target});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + core::quoted(c.error) + "\n");
    EXPECT_EQ(r.out, "");
    // Compares the whole record, history included, so a refusal must come before the phase is
    // changed, not just before the target is stored.
    EXPECT_EQ(record(), before) << c.target;
  }
}

TEST_F(Coexist, StatusListsEveryRecord) {
  auto r = run({"status"});
  EXPECT_EQ(r.out, "[]\n");
  r = run({"status", "--address", address_});
  EXPECT_EQ(r.out, "null\n");
  std::vector<std::string> want;
  fdb::run(db_, [&](fdb::Transaction& tx) {
    // The lambda may run again after a failed commit; without the clear, the expected addresses
    // would be listed twice.
    want.clear();
    for (int i = 0; i < 450; ++i) {
      MigrationRecord m;
      m.address = "user" + std::to_string(i) + "@dest.example";
      m.phase = MigrationPhase::Dual;
      m.history.push_back({MigrationPhase::Dual, 1, "1970-01-01T00:00:01Z", std::string(60, 'n')});
      want.push_back(m.address);
      tx.set(Keyspace::prov_migration(m.address), m.serialize());
    }
  });
  // Records are expected in the byte order of their addresses, not in the order of their numbers:
  // "user10@" comes before "user2@".
  std::sort(want.begin(), want.end());
  r = run({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto all = nlohmann::ordered_json::parse(r.out);
  // Parsing into ordered_json keeps the members in printed order, so dumping it again checks the
  // exact layout and not just the values.
  EXPECT_EQ(r.out, all.dump(2) + "\n");
  std::vector<std::string> got;
  for (const auto& m : all) got.push_back(m["address"]);
  EXPECT_EQ(got, want);
}

TEST_F(Coexist, RollbackQueuesExactlyTheMailSinceTheWatermark) {
  // These two messages take modseq 1 and 2 before the cutover sets the watermark to 2. The three
  // that follow get 3, 4 and 5, and those are the ones to be relayed.
  append("INBOX", 0);
  append("Sent", 1);
  set(MigrationPhase::Cutover, "Lee@Legacy.example", "  mx.legacy.example:2525 ");
  std::map<std::string, std::string> later;  // digest -> body
  for (int i = 2; i < 5; ++i) {
    // One of the later messages goes to another mailbox, since the replay covers the account and
    // not just INBOX.
    const std::string body = append(i == 3 ? "Archive" : "INBOX", i);
    later[sha(body)] = body;
  }
  // The clock is read before and after the run, which bounds the times the program writes without
  // knowing them exactly.
  const uint64_t before = core::now_secs();
  auto r = run({"rollback", "--address", address_});
  const uint64_t after = core::now_secs();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("phase -> rolled_back (watermark modseq 2, replayed through 0)\n"), std::string::npos) << r.err;
  // All five messages are scanned, but the two at or below the watermark are passed over, which
  // leaves three relayed.
  EXPECT_EQ(r.out, "{\"address\":\"" + address_ + "\",\"dryRun\":false,\"failed\":0,\"relayed\":3,\"scanned\":5,"
                   "\"throughModseq\":5}\n");
  EXPECT_EQ(record().replayed_through_modseq, 5u);
  EXPECT_EQ(record().phase, MigrationPhase::RolledBack);

  Rows got = rows();
  ASSERT_EQ(got.queued.size(), 3u);
  ASSERT_EQ(got.ledger.size(), 3u);
  std::set<std::string> accept_ids, blobs;
  for (const auto& q : got.queued) {
    const auto& e = q["entry"];
    const std::string qid = e["qid"];
    // A queue id is "mig-", 32 lower-case hex digits shared by one hand-off, and "-" with the
    // number of the domain group. There is one recipient here, so the group is 0.
    ASSERT_EQ(qid.size(), 4 + 32 + 2u);
    EXPECT_EQ(qid.substr(0, 4), "mig-");
    EXPECT_TRUE(core::unhex(qid.substr(4, 32)).has_value()) << qid;
    EXPECT_EQ(core::ascii_lower(qid), qid);
    EXPECT_EQ(qid.substr(36), "-0");
    EXPECT_EQ(q["key_qid"], qid);
    EXPECT_EQ(e["accept_id"], "acc-" + qid);
    EXPECT_EQ(e["tenant"], "");
    // The empty envelope sender is SMTP's null reverse-path, so a failed relay does not send a
    // bounce to the original author.
    EXPECT_EQ(e["sender"], "");
    EXPECT_EQ(e["domain"], "legacy.example");
    EXPECT_EQ(e["rcpts"], nlohmann::json::array({"lee@legacy.example"}));
    EXPECT_EQ(e["route"], "default");
    EXPECT_EQ(e["attempts"], 0);
    EXPECT_EQ(e["lease_until"], 0);
    EXPECT_EQ(e["lease_owner"], "");
    // The host was set with blanks around it, and they must be gone by the time it reaches the
    // queue.
    EXPECT_EQ(e["relay"], "mx.legacy.example:2525");
    const uint64_t due = q["due"];
    EXPECT_TRUE(due >= before && due <= after) << due;
    const std::string blob = e["blob"];
    // Has to stop the test on a miss: later[blob] below would otherwise insert an empty body and
    // compare against that.
    ASSERT_TRUE(later.count(blob)) << blob;
    EXPECT_EQ(e["size"], later[blob].size());
    blobs.insert(blob);
    accept_ids.insert(e["accept_id"].get<std::string>());
    // The body is an object of its own, never inline.
    EXPECT_EQ(backing_.read_behind("blobs/" + blob.substr(0, 2) + "/" + blob), later[blob]);
  }
  // Three entries with three different blobs, all known from later, mean that each late message
  // was queued exactly once.
  EXPECT_EQ(blobs.size(), 3u);
  for (const auto& l : got.ledger) {
    // The accept id ties a ledger row to its queue entry.
    EXPECT_TRUE(accept_ids.count(l["accept_id"].get<std::string>()));
    EXPECT_EQ(l["kind"], 0);
    EXPECT_TRUE(l["time"] >= before && l["time"] <= after);
  }

  // Nothing new since: the rerun scans everything and queues nothing.
  r = run({"rollback", "--address", address_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(summary(r)["relayed"], 0);
  EXPECT_EQ(summary(r)["scanned"], 5);
  EXPECT_EQ(queued_count(), 3u);

  // Without a relay host no trailer is written.
  registry_.set_migration_endpoints(address_, "lee@legacy.example", " ", "", "");
  // This message lies above the recorded progress of 5, so the next run adds just this one entry
  // to the three already queued.
  const std::string body = append("INBOX", 9);
  r = run({"rollback", "--address", address_});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& q : rows().queued)
    if (q["entry"]["blob"] == sha(body)) {
      EXPECT_TRUE(q["entry"]["relay"].is_null());
    }
  EXPECT_EQ(queued_count(), 4u);
}

TEST_F(Coexist, RefusalsAndTheDryRunWriteNothing) {
  append("INBOX", 0);
  set(MigrationPhase::Migrating, "lee@legacy.example");
  const MigrationRecord before = record();
  // No dual or cutover ever: the whole mailbox would go.
  auto r = run({"rollback", "--address", address_, "--all"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: \"the migration record of " + address_ +
                       " never took a watermark (no dual or cutover phase), so a rollback would replay every message "
                       "of the account, Sent and Trash included; pass --all --yes to do exactly that\"\n");
  // An unchanged record shows that the refusal comes before the phase is moved to rolled back.
  EXPECT_EQ(record(), before);
  // A dry run counts what would go and changes nothing.
  r = run({"rollback", "--address", address_, "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"address\":\"" + address_ + "\",\"dryRun\":true,\"failed\":0,\"relayed\":1,\"scanned\":1,"
                   "\"throughModseq\":1}\n");
  // The watermark is 0 here, yet the dry run needs neither --all nor --yes, because it sends
  // nothing.
  EXPECT_EQ(r.err, "dry run: phase not changed (watermark modseq 0, replayed through 0)\n");
  EXPECT_EQ(record(), before);
  EXPECT_EQ(queued_count(), 0u);
  r = run({"rollback", "--address", address_, "--all", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(summary(r)["relayed"], 1);

  // A target that is the account itself, or an address hosted here, is refused after the phase.
  auto other = account("other");
  // The target is written straight into the record, because the phase command would refuse a
  // hosted address.
  MigrationRecord m = record();
  m.relay_to = other;
  registry_.commit_migration(m, *registry_.account_by_address(address_));
  append("INBOX", 1);
  r = run({"rollback", "--address", address_});
  EXPECT_EQ(r.status, 1);
  // The text is compared from "Error: " on, because the line about the phase change is printed
  // ahead of it. The refusal comes after that step, unlike the one at the top of this test.
  EXPECT_EQ(r.err.substr(r.err.find("Error: ")), "Error: \"rollback target " + other + " of " + address_ +
                                                      " is an address this platform hosts; set a legacy relay address first\"\n");
  m = record();
  // Without a relay address the target falls back to the account's own address, which would
  // deliver the mail into the mailbox it came from.
  m.relay_to = "";
  registry_.commit_migration(m, *registry_.account_by_address(address_));
  r = run({"rollback", "--address", address_});
  EXPECT_EQ(r.err.substr(r.err.find("Error: ")),
            "Error: \"rollback target for " + address_ + " is the same mailbox; set a legacy relay address first\"\n");
  // The one entry is from the run with --all --yes. The message appended later was held back by
  // both refusals.
  EXPECT_EQ(queued_count(), 1u);
}

// A sink that refuses the bodies it is told to, once each.
class Flaky : public SubmitSink {
 public:
  // Keeps a reference to the inner sink, which must therefore outlive this object. The set of
  // refused bodies is its own copy.
  Flaky(SubmitSink& inner, std::set<std::string> refuse) : inner_(inner), refuse_(std::move(refuse)) {}
  std::string submit(std::string_view tag, std::string_view sender, const std::vector<std::string>& rcpts,
                     std::string_view message) override {
    // erase returns 1 when the body was still listed and removes it in the same step, so the next
    // attempt with that body goes through.
    if (refuse_.erase(std::string(message))) throw SinkError("refused for the test");
    return inner_.submit(tag, sender, rcpts, message);
  }
  std::string submit_via(std::string_view host, std::string_view tag, std::string_view sender,
                         const std::vector<std::string>& rcpts, std::string_view message) override {
    if (refuse_.erase(std::string(message))) throw SinkError("refused for the test");
    return inner_.submit_via(host, tag, sender, rcpts, message);
  }

 private:
  SubmitSink& inner_;
  std::set<std::string> refuse_;
};

TEST_F(Coexist, AFailedMessageIsRetriedByTheNextRun) {
  set(MigrationPhase::Cutover, "lee@legacy.example");
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) bodies.push_back(append("INBOX", i));
  auto queue = std::make_shared<const queue::OutboundQueue>(db_);
  QueueSink sink(store_, queue);
  // The phase was set on an empty account, so the watermark is 0 and the four messages have modseq
  // 1 to 4. The refused bodies[1] is modseq 2.
  Flaky flaky(sink, {bodies[1]});
  auto c = coexist::replay_since_cutover(registry_, *store_, address_, flaky, false);
  EXPECT_EQ(c.scanned, 4u);
  // The replay goes on after a failure: messages 1, 3 and 4 are queued in this run.
  EXPECT_EQ(c.relayed, 3u);
  EXPECT_EQ(c.failed, 1u);
  // Progress stops below the failure.
  EXPECT_EQ(c.through, 1u);
  EXPECT_EQ(record().replayed_through_modseq, 1u);
  EXPECT_EQ(queued_blobs().count(sha(bodies[1])), 0u);
  c = coexist::replay_since_cutover(registry_, *store_, address_, flaky, false);
  EXPECT_EQ(c.failed, 0u);
  EXPECT_EQ(c.through, 4u);
  auto blobs = queued_blobs();
  // Message 2 is now queued for the first time, and message 1 lies below the progress mark and is
  // not sent again. Nothing is checked for messages 3 and 4, which lie above the mark when this
  // run starts.
  EXPECT_EQ(blobs[sha(bodies[1])], 1);
  EXPECT_EQ(blobs[sha(bodies[0])], 1);
  c = coexist::replay_since_cutover(registry_, *store_, address_, flaky, false);
  EXPECT_EQ(c.relayed, 0u);
}

TEST_F(Coexist, AKilledReplayResumesWithAtMostTheMessageInFlightTwice) {
  set(MigrationPhase::Cutover, "lee@legacy.example", "mx.legacy.example");
  std::set<std::string> want;
  for (int i = 0; i < 80; ++i) want.insert(sha(append(i % 2 ? "INBOX" : "Work", i)));
  const auto& s3 = backing_.server();
  test_support::ChildOptions o;
  // The child is started directly so that it can be killed, and needs the test's own cluster file
  // and bucket to work on the same data.
  o.env = {{"FDB_CLUSTER_FILE", cluster_file_},       {"TOLVIN_S3_ENDPOINT", s3.endpoint()},
           {"TOLVIN_S3_REGION", s3.region()},         {"TOLVIN_S3_BUCKET", backing_.bucket()},
           {"TOLVIN_S3_ACCESS_KEY", s3.access_key()}, {"TOLVIN_S3_SECRET_KEY", s3.secret_key()},
           {"NO_COLOR", "1"}};
  {
    test_support::Child child(program(), {"rollback", "--address", address_}, o);
    // The deadline ends the wait if the replay hangs; the check for at least five entries then
    // fails the test.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (queued_count() < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    child.kill_now();
    // The child is reaped before anything is counted, so the process cannot start further work in
    // the meantime.
    child.wait();
  }
  const size_t first = queued_count();
  ASSERT_GE(first, 5u);
  // If all 80 messages were already queued, the second run would have nothing to resume and the
  // test would show nothing.
  ASSERT_LT(first, want.size()) << "the replay ended before it was killed";
  auto r = run({"rollback", "--address", address_});
  ASSERT_EQ(r.status, 0) << r.err;
  auto blobs = queued_blobs();
  std::set<std::string> got;
  int twice = 0;
  for (const auto& [blob, n] : blobs) {
    got.insert(blob);
    EXPECT_LE(n, 2) << blob;
    // Adds up the surplus copies: a blob queued twice adds 1. A kill between queueing a message
    // and recording the progress can repeat that one message, so a total of 1 is allowed.
    twice += n - 1;
  }
  EXPECT_EQ(got, want);
  EXPECT_LE(twice, 1);
}

TEST_F(Coexist, UnknownCommitResultsQueueEachMessageOnce) {
  set(MigrationPhase::Dual, "lee@legacy.example");
  std::set<std::string> want;
  for (int i = 0; i < 40; ++i) want.insert(sha(append("INBOX", i)));
  // A commit with an unknown result may or may not have landed. Repeating it blindly would queue a
  // message twice, and giving up on it could lose one.
  auto r = run({"rollback", "--address", address_}, "",
               {{"TOLVIN_FDB_FAULTS", test_support::with_run_faults("commit_unknown_result:0.05")}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(summary(r)["relayed"], 40);
  Rows got = rows();
  EXPECT_EQ(got.queued.size(), 40u);
  EXPECT_EQ(got.ledger.size(), 40u);
  std::set<std::string> blobs;
  for (const auto& q : got.queued) blobs.insert(q["entry"]["blob"].get<std::string>());
  // Together with the count of 40 entries, 40 different blobs rule out both a lost message and a
  // doubled one.
  EXPECT_EQ(blobs, want);
  EXPECT_EQ(record().replayed_through_modseq, 40u);
}

class Sink : public Coexist {
 protected:
  // Must stay declared ahead of sink_, which is built from it; members are initialised in the
  // order of their declaration.
  std::shared_ptr<const queue::OutboundQueue> queue_ = std::make_shared<const queue::OutboundQueue>(db_);
  QueueSink sink_{store_, queue_};
};

TEST_F(Sink, RecipientsAreGroupedByTheirLowerCasedDomain) {
  const std::string msg = "Subject: grouped\r\n\r\nx\r\n";
  const std::string last = sink_.submit("", "s@x.example", {"b@Z.example", "a@weird@a.example", "c@z.EXAMPLE", "b@Z.example"}, msg);
  Rows got = rows();
  ASSERT_EQ(got.queued.size(), 2u);
  std::map<std::string, nlohmann::json> by_domain;
  for (const auto& q : got.queued) by_domain[q["entry"]["domain"]] = q["entry"];
  const std::string batch = by_domain["a.example"]["qid"].get<std::string>().substr(4, 32);
  EXPECT_EQ(by_domain["a.example"]["qid"], "mig-" + batch + "-0");
  EXPECT_EQ(by_domain["a.example"]["rcpts"], nlohmann::json::array({"a@weird@a.example"}));
  // Groups are numbered in the order of their domains, a.example as 0 and z.example as 1, under
  // one batch id.
  EXPECT_EQ(by_domain["z.example"]["qid"], "mig-" + batch + "-1");
  // Lower-casing serves the grouping alone. Recipients keep their spelling and order, and a
  // repeated one is kept.
  EXPECT_EQ(by_domain["z.example"]["rcpts"], nlohmann::json::array({"b@Z.example", "c@z.EXAMPLE", "b@Z.example"}));
  EXPECT_EQ(by_domain["z.example"]["sender"], "s@x.example");
  EXPECT_TRUE(by_domain["z.example"]["relay"].is_null());
  // With several groups, submit returns the id of the last one queued.
  EXPECT_EQ(last, "mig-" + batch + "-1");

  // A second hand-off of the same message is a batch of its own.
  const std::string via = sink_.submit_via("relay.example:2525", "", "", {"q@Q.example"}, msg);
  EXPECT_NE(via.substr(4, 32), batch);
  for (const auto& q : rows().queued)
    if (q["entry"]["qid"] == via) {
      EXPECT_EQ(q["entry"]["relay"], "relay.example:2525");
    }
  // The same message was handed over twice, but its object is named by its digest, so both batches
  // point to the same one.
  EXPECT_EQ(backing_.read_behind("blobs/" + sha(msg).substr(0, 2) + "/" + sha(msg)), msg);
}

TEST_F(Sink, RecipientsWithoutADomainQueueNothing) {
  for (const std::string bad : {"nobody", "nobody@"}) {
    try {
      // The valid recipient comes first, which shows that the whole list is checked before
      // anything is queued.
      sink_.submit("", "", {"ok@a.example", bad}, "m");
      ADD_FAILURE() << bad;
    } catch (const SinkError& e) {
      EXPECT_EQ(std::string(e.what()), "recipient has no domain: " + bad);
    }
  }
  EXPECT_EQ(queued_count(), 0u);
  const std::string body = "Subject: none\r\n\r\n";
  // An empty recipient list is no error: the returned id is empty and nothing is queued, but the
  // body is stored all the same, as the last check shows.
  EXPECT_EQ(sink_.submit("", "", {}, body), "");
  EXPECT_EQ(queued_count(), 0u);
  EXPECT_EQ(backing_.read_behind("blobs/" + sha(body).substr(0, 2) + "/" + sha(body)), body);
}

}  // namespace
}  // namespace tolvin::migrate
