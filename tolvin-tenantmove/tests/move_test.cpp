// Whole moves run as programs between two real cells: a writer changing the
// tenant's mail until its domain pauses, rounds that converge, a cutover
// under a bounded pause, verification, and runs killed on the way.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/migration_marks.hpp"
#include "move_world.hpp"
#include "tolvin/tenantmove/keys.hpp"

namespace tolvin::tenantmove::movetest {
namespace {

using namespace std::chrono_literals;
using store::Keyspace;

class Move : public MoveWorld {
 protected:
  std::vector<std::string> accounts;

  void seed() {
    account("a", {"alias.a@x.example"});
    account("b");
    account("c", {"alias.c@x.example", "second.c@x.example"});
    accounts = {"a@x.example", "b@x.example", "c@x.example"};
    store::Store st(src_cell.open(), store::BlobStore::connect(src_config()));
    st.with_inline_max(1000);
    store::Store keeping(src_cell.open(), store::BlobStore::connect(src_config()));
    keeping.with_inline_max(1000);
    keeping.undelete_window = 86'400;
    for (int i = 0; i < 12; ++i) append(st, tenant, accounts[i % 3], i % 2 ? "INBOX" : "Archive", body_of("m" + std::to_string(i % 7), 300 + 700 * i));
    // The mail of b came in by a migration: its marks move with it.
    ASSERT_TRUE(test::mark_as_migrated(st, tenant, accounts[1], "INBOX", st.list_uids(tenant, accounts[1], "INBOX").front()));
    keeping.purge(tenant, accounts[0], "Archive", st.list_uids(tenant, accounts[0], "Archive").front());
    stage_upload(st, tenant, accounts[1], "u1", body_of("staged", 4000), 1'700'000'000'000);
    fdb::run(src_db, [&](fdb::Transaction& tx) {
      const auto a = *src_reg.account_by_address("a@x.example");
      tx.set(Keyspace::app_password_prefix(a.id) + "pw1", "{\"hash\":\"x\"}");
      tx.set(Keyspace::prov_sieve_script_prefix("a@x.example") + "main", "keep;");
      tx.set(Keyspace::prov_sieve_active("a@x.example"), "main");
      tx.set(Keyspace::prov_cred(a.id), "{\"argon2\":\"...\"}");
    });
  }

  void expect_same_tenant_on_both() {
    EXPECT_EQ(tenant_rows(src_db, tenant), tenant_rows(dst_db, tenant));
    EXPECT_EQ(point_rows(src_db), point_rows(dst_db));
    EXPECT_EQ(audit(dst_db, *endpoints(1000).dst, s3.dst, dst_bucket), std::vector<std::string>{});
  }
};

bool has_line(const std::string& out, const std::string& head) {
  return out.rfind(head, 0) == 0 || out.find("\n" + head) != std::string::npos;
}

TEST_F(Move, WholeMoveUnderLiveWrites) {
  seed();
  Writer writer(src_cell, src_config(), tenant, domain, accounts);
  writer.start();
  const test::EnvChanges inline_max{{"TOLVIN_BLOB_INLINE_MAX", "1000"}};
  auto r = move("sync", {"--rounds", "2"}, inline_max);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_line(r.out, "round 1: copied ")) << r.out;
  EXPECT_TRUE(has_line(r.out, "round 2: ")) << r.out;

  writer.hold();
  r = move("sync", {"--rounds", "5"}, inline_max);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nconverged: nothing changed this round\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Cutover should fit comfortably."), std::string::npos);
  expect_same_tenant_on_both();

  writer.start();
  r = move("cutover", {"--yes", "--budget-secs", "20"}, inline_max);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  writer.stop();
  EXPECT_TRUE(writer.saw_pause());
  EXPECT_GT(writer.operations(), 0u);
  EXPECT_TRUE(has_line(r.out, "paused writes: x.example\n")) << r.out;
  EXPECT_TRUE(has_line(r.out, "write-pause is up (20s budget, expires by itself). Reads keep working.\n"));
  EXPECT_TRUE(has_line(r.out, "waiting 11s for every frontend to see the pause...\n"));
  EXPECT_TRUE(has_line(r.out, "final delta: copied "));
  EXPECT_TRUE(has_line(r.out, "bound x.example -> cell-b (epoch 1)\n"));
  EXPECT_TRUE(has_line(r.out, "CUTOVER COMPLETE. Write-pause held "));
  EXPECT_TRUE(r.out.ends_with(
      "The map takes up to one replication interval to reach the other cells; until then a peer relays to cell-a "
      "and that cell relays on. No mail is lost either way.\n\nNext: verify\n"))
      << r.out;
  EXPECT_FALSE(src_cells.domain_pause(domain));
  for (auto* cells : {&src_cells, &dst_cells}) {
    auto b = cells->domain_binding(domain);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->cell, "cell-b");
    EXPECT_EQ(b->epoch, 1u);
  }
  expect_same_tenant_on_both();
  // The staged upload keeps its due row, recovery records came along.
  bool due_row = false;
  for (const auto& [k, v] : point_rows(dst_db)) due_row |= k.starts_with(Keyspace::upload_due_prefix());
  EXPECT_TRUE(due_row);
  EXPECT_FALSE(dump(dst_db, Keyspace::undelete_prefix(tenant, accounts[0]),
                    Keyspace::prefix_end(Keyspace::undelete_prefix(tenant, accounts[0])))
                   .empty());
  // A migration's marks came along, pointing at the same messages: a rerun
  // of the migration against the new cell copies nothing again.
  const Endpoints ep = endpoints(1000);
  for (const std::string& token : test::migration_marks()) {
    auto at_source = ep.src->append_token_target(tenant, accounts[1], token);
    ASSERT_TRUE(at_source) << token;
    EXPECT_EQ(ep.dst->append_token_target(tenant, accounts[1], token), at_source) << token;
  }
  // Three accounts came in: the destination's count rose by exactly three.
  EXPECT_EQ(dst_reg.account_count(), 3);

  r = move("verify");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.rfind("PASS \xE2\x80\x94 ", 0) == 0) << r.out;

  // The tenant lives at the destination now: another sync must not touch it.
  const Rows before = dump(dst_db);
  r = move("sync");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("refused: "), std::string::npos) << r.err;
  EXPECT_EQ(dump(dst_db), before);
  r = move("cutover", {"--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(dump(dst_db), before);
}

TEST_F(Move, ManyAccountsAcrossRegistryPages) {
  // a@x.co and a@x.com meet at the 200-record page boundary.
  for (int i = 0; i < 199; ++i) src_reg.create_account_full(tenant, "a" + std::to_string(1000 + i), domain, "", "", {}, 0);
  add_domain("x.co");
  add_domain("x.com");
  src_reg.create_account_full(tenant, "a", "x.co", "", "", {}, 0);
  src_reg.create_account_full(tenant, "a", "x.com", "", "", {}, 0);
  for (int i = 0; i < 2299; ++i) src_reg.create_account_full(tenant, "b" + std::to_string(10000 + i), domain, "", "", {}, 0);
  store::Store st(src_cell.open(), store::BlobStore::connect(src_config()));
  append(st, tenant, "a@x.co", "INBOX", "to the .co address");
  append(st, tenant, "a@x.com", "INBOX", "to the .com address");
  auto r = move("sync", {"--rounds", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(point_rows(src_db), point_rows(dst_db));
  EXPECT_EQ(dst_reg.account_count(), 2500);
  r = move("verify");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\n  accounts 2500 mailboxes 2 source-messages 2 verified 2 blobs-readable 2\n"),
            std::string::npos)
      << r.out;
}

TEST_F(Move, BudgetZeroFailsAtTheFirstPauseAndLiftsNothingElse) {
  seed();
  const auto r = move("cutover", {"--yes", "--budget-secs", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "\ncutover failed: admin: invalid: the pause would already have expired; nothing was written\n"
            "lifting the pause; the tenant stays on cell-a\n");
  EXPECT_FALSE(src_cells.domain_pause(domain));
  EXPECT_FALSE(src_cells.domain_binding(domain));
  EXPECT_FALSE(dst_cells.domain_binding(domain));
}

TEST_F(Move, AnOperatorsPauseSurvivesARefusedCutoverAndAnAbort) {
  seed();
  src_cells.pause_domain(domain, admin::cells::now_ms() + 250'000, "disk replacement");
  auto r = move("cutover", {"--yes", "--budget-secs", "20"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "\ncutover failed: refused: domain x.example is paused already for another reason (disk replacement); "
            "refusing to replace that pause\nlifting the pause; the tenant stays on cell-a\n");
  ASSERT_TRUE(src_cells.domain_pause(domain));
  EXPECT_EQ(src_cells.domain_pause(domain)->reason, "disk replacement");
  r = move("abort");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "left the pause on x.example in place: this move did not set it (disk replacement)\n\n"
            "Nothing else was changed. The tenant is still served by cell-a; copied data at cell-b is harmless and "
            "the next sync will reconcile it.\n");
  EXPECT_EQ(src_cells.domain_pause(domain)->reason, "disk replacement");
  // A pause this move left behind is lifted.
  src_cells.pause_domain(domain, admin::cells::now_ms() + 250'000, "tenant move " + tenant + " -> cell-b");
  r = move("abort");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("found: x.example paused by this move and not bound yet \xE2\x80\x94 the destination "
                                "never served the tenant; undoing it\nresumed writes for x.example on cell-a\n"))
      << r.out;
  EXPECT_FALSE(src_cells.domain_pause(domain));
}

TEST_F(Move, KilledMidSyncAndMidCutoverThenRerunUnderFaults) {
  seed();
  for (int i = 0; i < 30; ++i)
    append(*endpoints(1000).src, tenant, accounts[i % 3], "INBOX", body_of("bulk" + std::to_string(i), 1500 + i));
  const test::EnvChanges faulty{{"TOLVIN_BLOB_INLINE_MAX", "1000"},
                                {"TOLVIN_FDB_FAULTS", test_support::with_run_faults(
                                                          "commit_unknown_result:0.05,not_committed:0.05")}};
  auto start = [&](const std::string& phase, std::vector<std::string> extra) {
    test_support::ChildOptions o;
    o.capture_stdout = true;
    o.env = env(faulty);
    return std::make_unique<test_support::Child>(test::program_path("tolvin-tenant-move"), args(phase, extra), o);
  };
  // Killed once the first bodies are recorded at the destination.
  {
    auto child = start("sync", {"--rounds", "1"});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const std::string ledger = blobref_ledger_prefix(tenant);
    while (dump(dst_db, ledger, Keyspace::prefix_end(ledger)).size() < 5) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no ledger rows appeared";
      std::this_thread::yield();
    }
    child->kill_now();
    EXPECT_EQ(child->wait(), 128 + SIGKILL);
  }
  // Killed while the pause is up, before the final delta.
  {
    auto child = start("cutover", {"--yes", "--budget-secs", "30"});
    std::string line;
    bool paused = false;
    while (!paused && child->read_line(line)) paused = line == "paused writes: x.example";
    ASSERT_TRUE(paused);
    child->kill_now();
    EXPECT_EQ(child->wait(), 128 + SIGKILL);
  }
  ASSERT_TRUE(src_cells.domain_pause(domain));  // left to expire by itself
  EXPECT_FALSE(dst_cells.domain_binding(domain));
  auto r = move("sync", {"--rounds", "3"}, faulty);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("converged: nothing changed this round"), std::string::npos) << r.out;
  // The pause this move left is its own: the rerun takes it over.
  r = move("cutover", {"--yes", "--budget-secs", "30"}, faulty);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(src_cells.domain_pause(domain));
  expect_same_tenant_on_both();
  EXPECT_EQ(dst_reg.account_count(), 3);
  r = move("verify", {}, faulty);
  EXPECT_EQ(r.status, 0) << r.out;
}

// A source account deleted while a sync runs: the sync that was killed
// right after putting one of its bodies at the destination, and the sync
// that meets the deletion between counting the bodies and reading them.
class DeletedAtSource : public MoveWorld {
 protected:
  const std::string kept = "a@x.example", gone = "c@x.example";
  std::filesystem::path dst_objects = std::filesystem::path(dst_cell.dir()).parent_path() / "objects";

  // The destination's objects in a directory store, so that its sweep can
  // run at a later clock.
  test::EnvChanges dst_files() const {
    return {{"TOLVIN_BLOB_INLINE_MAX", "1000"}, {"TOLVIN_DST_S3_ENDPOINT", "file://" + dst_objects.string()}};
  }

  // The deleted account's mail is all above the inline limit, the other's
  // all below it: the first body the pass puts is the deleted account's.
  void seed() {
    account("a");
    account("c");
    store::Store st(src_cell.open(), store::BlobStore::connect(src_config()));
    st.with_inline_max(1000);
    for (int i = 0; i < 6; ++i) {
      append(st, tenant, kept, "INBOX", body_of("kept" + std::to_string(i), 400 + i));
      append(st, tenant, gone, "INBOX", body_of("gone" + std::to_string(i), 3000 + i));
    }
    store::BlobStore::connect(dst_file_config()).ensure_bucket();
  }
  store::BlobConfig dst_file_config() const {
    store::BlobConfig c = store::BlobConfig::dev();
    c.endpoint = "file://" + dst_objects.string();
    return c;
  }

  test::RunResult delete_at_source(const std::string& address) const {
    test::EnvChanges e = src_cell.env();
    const store::BlobConfig c = src_config();
    e["TOLVIN_S3_ENDPOINT"] = c.endpoint;
    e["TOLVIN_S3_BUCKET"] = c.bucket;
    e["TOLVIN_S3_REGION"] = c.region;
    e["TOLVIN_S3_ACCESS_KEY"] = c.access_key;
    e["TOLVIN_S3_SECRET_KEY"] = c.secret_key;
    e["TOLVIN_FDB_FAULTS"] = test_support::run_faults();
    return test::run(test::program_path("tolvin-account-delete"), {"--address", address, "--confirm", address}, e);
  }

  // A sync that holds still at the named step.
  std::unique_ptr<test_support::Child> sync_until(const std::string& step) const {
    test_support::ChildOptions o;
    o.capture_stdout = true;
    o.env = env(dst_files());
    o.env["TOLVIN_TEST_STOP_AT"] = step;
    return std::make_unique<test_support::Child>(test::program_path("tolvin-tenant-move"),
                                                 args("sync", {"--rounds", "1"}), o);
  }

  // The destination's objects whose body has no count row there.
  std::vector<std::string> unnamed_objects() {
    std::vector<std::string> out;
    const auto top = dst_objects / "blobs";
    if (!std::filesystem::exists(top)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
      if (!e.is_regular_file() || e.path().filename().string().starts_with(".")) continue;
      auto id = store::BlobId::from_hex(e.path().filename().string());
      if (!id || !fdb::read(dst_db, [&](fdb::Transaction& tx) { return tx.get(Keyspace::blob(id->bytes())).get(); }))
        out.push_back(e.path().filename().string());
    }
    return out;
  }
  bool at_destination(const std::string& body) const {
    return std::filesystem::exists(dst_objects / store::BlobId::for_bytes(body).object_key());
  }
};

TEST_F(DeletedAtSource, KilledAfterAnUploadThenTheAccountDeletedLeavesNoOrphan) {
  seed();
  {
    auto child = sync_until("tenant-move.body-put");
    ASSERT_TRUE(child->wait_stopped()) << "no body was put";
    child->kill_now();
    EXPECT_EQ(child->wait(), 128 + SIGKILL);
  }
  int put = 0;
  for (int i = 0; i < 6; ++i) put += at_destination(body_of("gone" + std::to_string(i), 3000 + i));
  ASSERT_EQ(put, 1);
  auto r = delete_at_source(gone);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  r = move("sync", {"--rounds", "2"}, dst_files());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("converged: nothing changed this round"), std::string::npos) << r.out;
  // The destination's sweep, once the mark of that put is due.
  test::EnvChanges sweep = dst_cell.env();
  for (const auto& [k, v] : test::frozen_clock(store::now_secs() + store::Store::kPutMarkerSecs + 3600)) sweep[k] = v;
  sweep["TOLVIN_CELL_CLUSTER_FILE"] = dst_cell.cluster_file();
  sweep["TOLVIN_S3_ENDPOINT"] = "file://" + dst_objects.string();
  r = test::run(test::program_path("tolvin-backup"), {"gc-sweep"}, sweep);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The batch's marks went with it: the object put, and the others of its
  // batch, which were never put (found gone).
  EXPECT_NE(r.out.find(" errors=0 pending_after=0\n"), std::string::npos) << r.out;
  EXPECT_EQ(unnamed_objects(), std::vector<std::string>{});
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(at_destination(body_of("gone" + std::to_string(i), 3000 + i)));
  EXPECT_EQ(dump(dst_db, Keyspace::blob_gc_prefix(), Keyspace::prefix_end(Keyspace::blob_gc_prefix())), Rows{});
  EXPECT_EQ(tenant_rows(src_db, tenant), tenant_rows(dst_db, tenant));
}

TEST_F(DeletedAtSource, AnAccountDeletedDuringTheRoundIsALineAndASkip) {
  seed();
  auto child = sync_until("tenant-move.bodies-counted");
  ASSERT_TRUE(child->wait_stopped()) << "the round did not get to its bodies";
  // The rows of the round are copied, its bodies counted; the account goes now.
  auto r = delete_at_source(gone);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  child->resume();
  const std::string out = child->output();
  EXPECT_EQ(child->wait(), 0) << out;
  EXPECT_NE(out.find("\n  account c@x.example was deleted at the source during this round: skipped; the next "
                     "round removes what was copied of it\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(has_line(out, "round 1: copied ")) << out;
  EXPECT_FALSE(dump(dst_db, Keyspace::account(tenant, gone) + std::string(1, '\0'),
                    Keyspace::account(tenant, gone) + std::string(1, '\x01'))
                   .empty());

  // The next round sees the deletion: the account's rows go at the destination.
  r = move("sync", {"--rounds", "2"}, dst_files());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("was deleted"), std::string::npos) << r.out;
  EXPECT_EQ(tenant_rows(src_db, tenant), tenant_rows(dst_db, tenant));
  EXPECT_EQ(point_rows(src_db), point_rows(dst_db));
  EXPECT_EQ(dst_reg.account_count(), 1);
  EXPECT_EQ(unnamed_objects(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tolvin::tenantmove::movetest
