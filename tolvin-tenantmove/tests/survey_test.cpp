// The survey phase as a program over a real source cell: counts, blockers,
// residue and the printed plan.
#include <gtest/gtest.h>

#include <string>

#include "move_world.hpp"
#include "tolvin/queue/queue.hpp"
#include "tolvin/queue/records.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/tenantmove/plan.hpp"
#include "runs.hpp"

// Again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Survey.*");

namespace tolvin::tenantmove::movetest {
namespace {

using store::Keyspace;

// The UTF-8 bytes of an em dash between two blanks, as the program prints it.
const std::string kDash = " \xE2\x80\x94 ";
// Part of the plan even for a tenant that has nothing, so each test comparing the full output
// includes it.
const std::string kLedgerLine =
    "  the CT1 accept ledger" + kDash +
    "its key is a bare accept id and its value names no tenant, so one tenant's rows cannot be selected \xE2\x80\x94 "
    "and it is the source cell's evidence of what the SOURCE accepted, which is not a thing the destination should "
    "claim\n";
const std::string kNoDomains =
    "  this tenant has no domains, so there is no binding to flip and nothing would change where its mail is "
    "served\n";

// Most tests here run the program as a process and judge it by exit status, standard output and
// standard error. They prepare the source cell directly beforehand.
class Survey : public MoveWorld {
 protected:
  void enqueue(const std::string& owner, int n) {
    queue::OutboundQueue q(src_db);
    queue::QueueEntry e;
    e.qid = "q" + std::to_string(n) + owner;
    e.accept_id = "acc" + std::to_string(n);
    e.tenant = owner;
    e.sender = "a@x.example";
    e.domain = "y.example";
    e.rcpts = {"b@y.example"};
    q.enqueue(e, 1'700'000'000 + n);
  }
};

TEST_F(Survey, TenantWithNothingIsBlockedForWantOfDomains) {
  const std::string ghost = src_reg.create_tenant("ghost", "plan", "cell-a").id;
  auto a = args("survey");
  // The third argument is the tenant, replaced here because args() fills in the fixture's own.
  a[2] = ghost;
  const auto r = test::run("tolvin-tenant-move", a, env());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "tenant " + ghost +
                       ": cell-a -> cell-b\n  0 account(s), 0 domain(s), 0 message(s), 0 distinct body(ies)\n\n"
                       "STAYS BEHIND (on purpose):\n" +
                       kLedgerLine + "\nBLOCKED:\n" + kNoDomains);
}

TEST_F(Survey, QueueEntriesSessionsAndLinks) {
  const auto acct = account("a");
  enqueue(tenant, 1);
  enqueue(tenant, 2);
  // Has the same sender as the two above but another owner, so it must not raise the count of 2.
  enqueue("another-tenant", 3);
  fdb::run(src_db, [&](fdb::Transaction& tx) {
    // An entry that cannot be decoded is neither counted nor allowed to stop the survey.
    tx.set(Keyspace::queue_entry(1'700'000'009, "junk"), "\x02not an entry");
    for (int i = 0; i < 3; ++i) tx.set(Keyspace::prov_session_prefix(acct.id) + "s" + std::to_string(i), "{}");
    // Of the five link records only the first two count. The second shows that the tenant is found
    // behind another field; the others name someone else, are not JSON, or hold a number where the
    // tenant belongs.
    tx.set(Keyspace::download_links_prefix() + std::string(32, 'a'), "{\"tenant\":\"" + tenant + "\"}");
    tx.set(Keyspace::download_links_prefix() + std::string(32, 'b'), "{\"id\":1,\"tenant\":\"" + tenant + "\"}");
    tx.set(Keyspace::download_links_prefix() + std::string(32, 'c'), "{\"tenant\":\"someone else\"}");
    tx.set(Keyspace::download_links_prefix() + std::string(32, 'd'), "not json");
    tx.set(Keyspace::download_links_prefix() + std::string(32, 'e'), "{\"tenant\":7}");
  });
  const auto r = move("survey");
  // The queued messages cause this status. Sessions and links are listed as staying behind and do
  // not block.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out,
            "tenant " + tenant +
                ": cell-a -> cell-b\n  1 account(s), 1 domain(s), 0 message(s), 0 distinct body(ies)\n"
                "  domain x.example\n\nSTAYS BEHIND (on purpose):\n"
                "  browser sessions x3" + kDash +
                "a session token is a bearer credential scoped to one cell; users sign in again, which is the correct "
                "outcome\n"
                "  link-attachment records x2" + kDash +
                "a download URL names the cell that minted it and the cross-cell proxy routes there, so LEAVING them "
                "is what keeps links already in people's inboxes working\n" +
                kLedgerLine +
                "\nBLOCKED:\n  2 message(s) are still in this cell's outbound queue for this tenant; let them drain "
                "(or bounce them deliberately with tolvin-queue-ops) before moving\n");
}

TEST_F(Survey, ReadyPlanCountsMessagesAndDistinctBodies) {
  account("a");
  account("b");
  add_domain("y.example");
  // The owner has the same length as the tenant's id, so only a comparison of the content keeps
  // this domain out of the plan.
  add_domain("z.example", std::string(tenant.size(), 'X'));  // another tenant's
  store::Store st(src_cell.open(), store::BlobStore::connect(src_config()));
  append(st, tenant, "a@x.example", "INBOX", "one");
  // The same text again: a third message in total, but only two distinct bodies.
  append(st, tenant, "a@x.example", "INBOX", "one");
  append(st, tenant, "b@x.example", "Sent", "two");
  const auto r = move("survey");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tenant " + tenant +
                       ": cell-a -> cell-b\n  2 account(s), 2 domain(s), 3 message(s), 2 distinct body(ies)\n"
                       "  domain x.example\n  domain y.example\n\nSTAYS BEHIND (on purpose):\n" +
                       kLedgerLine + "\nREADY. Next: sync\n");
}

TEST_F(Survey, BlockersInOrderAndADomainOfAnotherCaseIsNotTheTenants) {
  const std::string other = src_reg.create_tenant("other", "plan", "cell-a").id;
  std::string upper = other;
  // The cast matters because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id without lower-case letters would equal its upper-case form, and the test would then
  // prove nothing.
  ASSERT_NE(upper, other);
  add_domain("w.example", upper);
  enqueue(other, 4);
  auto a = args("survey");
  a[2] = other;
  const auto r = test::run("tolvin-tenant-move", a, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("0 domain(s)"), std::string::npos);
  // Searching for both blockers as one string also pins their order: the missing domains first,
  // then the queue.
  EXPECT_NE(r.out.find("\nBLOCKED:\n" + kNoDomains + "  1 message(s) are still"), std::string::npos) << r.out;
}

TEST_F(Survey, SyncAndCutoverRefuseOnBlockers) {
  enqueue(tenant, 1);
  for (const char* phase : {"sync", "cutover"}) {
    // With --yes given, a missing confirmation cannot be what stops the phase.
    const auto r = move(phase, {"--yes"});
    EXPECT_EQ(r.status, 1) << phase;
    EXPECT_EQ(r.err,
              "refused: 1 message(s) are still in this cell's outbound queue for this tenant; let them drain (or "
              "bounce them deliberately with tolvin-queue-ops) before moving\n")
        << phase;
    // The refusal has to come before cutover pauses the domain, or mail would be held for a move
    // that never started.
    EXPECT_FALSE(src_cells.domain_pause(domain));
  }
  EXPECT_TRUE(tenant_rows(dst_db, tenant).empty());
  EXPECT_TRUE(point_rows(dst_db).empty());
}

TEST(Collector, EachKeyOnceInFirstOfferOrder) {
  plan::KeyCollector c;
  // The second "a" is dropped and the first keeps its place, so four offers give three keys.
  for (const char* k : {"a", "b", "a", "c"}) c.offer(k);
  EXPECT_EQ(c.keys(), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace tolvin::tenantmove::movetest
