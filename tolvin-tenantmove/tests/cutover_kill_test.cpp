// A cutover killed at each of its steps (every commit that writes a pause, a
// binding or the move's marker), then run again or aborted: after the kill
// and after the rerun, no domain is served by both cells, now or once the
// pauses lapse, and both cells pass the audit. Mail that reaches the
// destination while it serves is never cleared by what follows.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "move_world.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/tenantmove/keys.hpp"
#include "tolvin/tenantmove/sync.hpp"

namespace tolvin::tenantmove::movetest {
namespace {

using store::Keyspace;

const std::vector<std::string> kDomains{"x.example", "y.example"};
// Two pauses, two source binds, two destination binds, the cut-over mark and
// two resumes.
constexpr int kSteps = 9;
// The first step that binds a domain at the destination, and the cut-over mark.
constexpr int kFirstDestinationBind = 5;
constexpr int kCutOverMark = 7;

std::string be64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xFF);
  return out;
}

class KillWorld : public MoveWorld {
 protected:
  const test::EnvChanges inline_max{{"TOLVIN_BLOB_INLINE_MAX", "1000"}};

  void SetUp() override {
    MoveWorld::SetUp();
    add_domain("y.example");
    src_reg.create_account_full(tenant, "a", "x.example", "", "", {"alias.a@x.example"}, 0);
    src_reg.create_account_full(tenant, "b", "y.example", "", "", {}, 0);
    store::Store st(src_cell.open(), store::BlobStore::connect(src_config()));
    st.with_inline_max(1000);
    for (int i = 0; i < 6; ++i)
      append(st, tenant, i % 2 ? "a@x.example" : "b@y.example", "INBOX", body_of("m" + std::to_string(i), 400 + 900 * i));
    // The cell map as the platform keeps it: both domains on the source,
    // in step in both cells.
    for (auto* cells : {&src_cells, &dst_cells}) {
      for (const auto& d : kDomains) cells->bind_domain(d, "cell-a");
      fdb::run(*cells->db, [&](fdb::Transaction& tx) { tx.set(Keyspace::cell_map_sync(), be64(admin::cells::now_ms())); });
    }
    auto r = move("sync", {"--rounds", "2"}, inline_max);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // One phase through the tool, killed right after its nth step (0: not killed).
  test::RunResult tool(int kill_after, const std::string& phase, std::vector<std::string> extra = {}) const {
    std::vector<std::string> a{std::to_string(kill_after), "200"};
    for (auto& s : args(phase, std::move(extra))) a.push_back(std::move(s));
    return test::run(TOLVIN_TEST_TOOLS_DIR "/cutover_kill_tool", a, env(inline_max), "", 300);
  }
  test::RunResult cutover_run(int kill_after) const { return tool(kill_after, "cutover", {"--yes", "--budget-secs", "60"}); }

  // Whether the cell would serve the domain's mail itself, `ahead_ms` from now.
  static bool serves(const test::EmbeddedCell& cell, const std::string& id, const std::string& d, uint64_t ahead_ms) {
    admin::cells::CellRegistry reg(cell.open(), id);
    const uint64_t t = admin::cells::now_ms() + ahead_ms;
    reg.clock = [t] { return t; };
    reg.audit_local_ownership({});
    return std::holds_alternative<admin::cells::route::Local>(reg.route_for_domain(d));
  }

  // tolvin-cell-ops route on one cell, as an operator asks it.
  std::string route(const test::EmbeddedCell& cell, const std::string& id, const std::string& d) const {
    test::EnvChanges e = cell.env();
    e["TOLVIN_CELL_ID"] = id;
    e["NO_COLOR"] = "1";
    auto r = test::run("tolvin-cell-ops", {"route", "--domain", d}, e);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  std::string bound(admin::cells::CellRegistry& cells, const std::string& d) {
    auto b = cells.domain_binding(d);
    return b ? b->cell : std::string("-");
  }

  // No domain served by both cells, now or once every pause has lapsed, and
  // both cells consistent.
  void expect_at_most_one_server(const std::string& when) {
    for (const auto& d : kDomains)
      for (uint64_t ahead : {uint64_t{0}, uint64_t{301'000}})
        EXPECT_FALSE(serves(src_cell, "cell-a", d, ahead) && serves(dst_cell, "cell-b", d, ahead))
            << when << ": " << d << " served by both cells " << ahead << " ms from now";
    const Endpoints ep = endpoints(1000);
    EXPECT_EQ(audit(src_db, *ep.src, s3.src, src_bucket), std::vector<std::string>{}) << when;
    EXPECT_EQ(audit(dst_db, *ep.dst, s3.dst, dst_bucket), std::vector<std::string>{}) << when;
  }

  void expect_served_by(const std::string& cell) {
    const bool moved = cell == "cell-b";
    for (const auto& d : kDomains) {
      EXPECT_EQ(bound(src_cells, d), cell) << d;
      EXPECT_EQ(bound(dst_cells, d), cell) << d;
      EXPECT_FALSE(src_cells.domain_pause(d)) << d;
      const std::string at_src = route(src_cell, "cell-a", d), at_dst = route(dst_cell, "cell-b", d);
      EXPECT_EQ(moved ? at_dst : at_src, d + ": LOCAL (" + cell + ")\n");
      EXPECT_TRUE((moved ? at_src : at_dst).starts_with(d + ": REMOTE -> " + cell + " ")) << at_src << at_dst;
    }
  }

  void expect_moved() {
    expect_served_by("cell-b");
    EXPECT_EQ(tenant_rows(src_db, tenant), tenant_rows(dst_db, tenant));
    auto r = move("verify", {}, inline_max);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out.starts_with("PASS \xE2\x80\x94 6 message(s) across 2 mailbox(es) in 2 account(s)")) << r.out;
  }
};

TEST_F(KillWorld, AWholeCutoverTakesEveryStepOnce) {
  auto r = cutover_run(0);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.err.ends_with("steps " + std::to_string(kSteps) + "\n")) << r.err;
  EXPECT_NE(r.out.find("bound x.example -> cell-b (epoch 2)\nbound y.example -> cell-b (epoch 2)\n"), std::string::npos)
      << r.out;
  expect_at_most_one_server("after the cutover");
  expect_moved();
}

struct KillCase {
  int kill_after;
  const char* rerun;  // "cutover" or "abort"
};

class KilledCutover : public KillWorld, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledCutover, TheRerunCompletesOrUndoesIt) {
  const KillCase c = GetParam();
  const bool destination_bound = c.kill_after >= kFirstDestinationBind;
  auto r = cutover_run(c.kill_after);
  ASSERT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
  expect_at_most_one_server("after the kill");
  // Neither cell serves a domain whose source binding moved and whose
  // destination binding did not; only the source serves one that moved nowhere.
  for (const auto& d : kDomains) {
    const bool src_moved = bound(src_cells, d) == "cell-b", dst_bound = bound(dst_cells, d) == "cell-b";
    if (dst_bound) {
      EXPECT_TRUE(src_moved) << d;
    }
    EXPECT_EQ(serves(dst_cell, "cell-b", d, 0), dst_bound) << d;
  }

  if (std::string(c.rerun) == "cutover") {
    r = cutover_run(0);
    if (c.kill_after == kSteps) {
      // Every step had landed: nothing is left to finish.
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("was cut over to cell-b already"), std::string::npos) << r.err;
    } else {
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(r.out.starts_with("found: ")) << r.out;
      EXPECT_EQ(r.out.find("\nfound: "), std::string::npos) << r.out;  // one line
      EXPECT_NE(r.out.find(destination_bound ? "finishing the flip\n" : "running it again from the pause\n"),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("\nCUTOVER COMPLETE."), std::string::npos) << r.out;
    }
    expect_at_most_one_server("after the rerun");
    expect_moved();
    return;
  }

  r = tool(0, "abort");
  expect_at_most_one_server("after the abort");
  EXPECT_TRUE(r.out.starts_with("found: ")) << r.out;
  if (!destination_bound) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("undoing it\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nNothing else was changed. The tenant is still served by cell-a;"), std::string::npos);
    expect_served_by("cell-a");
    return;
  }
  // The destination has served: abort says so and moves nothing back.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("still served by cell-a"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nThe tenant is served by cell-b: both cells' registries bind x.example"), std::string::npos)
      << r.out;
  for (const auto& d : kDomains) {
    EXPECT_EQ(bound(src_cells, d), "cell-b") << d;
    EXPECT_FALSE(src_cells.domain_pause(d)) << d;
  }
  // And cutover finishes it; once the move was marked cut over, the abort's
  // lifting of the pauses left nothing to finish.
  r = cutover_run(0);
  EXPECT_EQ(r.status, c.kill_after >= kCutOverMark ? 1 : 0) << r.out << r.err;
  expect_at_most_one_server("after the cutover that followed the abort");
  expect_moved();
}

std::vector<KillCase> every_step() {
  std::vector<KillCase> out;
  for (const char* rerun : {"cutover", "abort"})
    for (int n = 1; n <= kSteps; ++n) out.push_back({n, rerun});
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, KilledCutover, ::testing::ValuesIn(every_step()), [](const auto& info) {
  return std::string("After") + std::to_string(info.param.kill_after) + "Then" +
         (std::string(info.param.rerun) == "cutover" ? "Cutover" : "Abort");
});

// Mail delivered at the destination after a kill past the destination's
// binds stays there through abort, sync and the cutover that finishes.
TEST_F(KillWorld, MailTheDestinationTookAfterAKillIsKept) {
  ASSERT_EQ(cutover_run(kFirstDestinationBind + 1).status, 128 + SIGKILL);
  const Endpoints ep = endpoints(1000);
  const auto before = ep.dst->list_uids(tenant, "a@x.example", "INBOX").size();
  for (int i = 0; i < 3; ++i) append(*ep.dst, tenant, "a@x.example", "INBOX", body_of("late" + std::to_string(i), 3000));

  auto r = move("abort", {}, inline_max);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("still served by cell-a"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The tenant is served by cell-b"), std::string::npos) << r.out;
  const Rows held = dump(dst_db);
  r = move("sync", {}, inline_max);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(dump(dst_db), held);
  r = move("cutover", {"--yes"}, inline_max);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("finishing the flip"), std::string::npos) << r.out;

  EXPECT_EQ(ep.dst->list_uids(tenant, "a@x.example", "INBOX").size(), before + 3);
  expect_at_most_one_server("after the finishing cutover");
  expect_served_by("cell-b");
  // Verification says what the destination holds beyond the source.
  r = move("verify", {}, inline_max);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("count differs \xE2\x80\x94 source 3 message(s), destination 6"), std::string::npos) << r.out;
}

// Bound back to the source by hand after the destination took mail: a round
// refuses, naming the rows it would clear, and clears none of them.
TEST_F(KillWorld, ARoundNeverClearsRowsTheDestinationTookWhileServing) {
  ASSERT_EQ(cutover_run(kFirstDestinationBind).status, 128 + SIGKILL);
  ASSERT_TRUE(served_since(dst_db, tenant));
  const Endpoints ep = endpoints(1000);
  const uint64_t uid = append(*ep.dst, tenant, "a@x.example", "INBOX", body_of("while served", 3000));
  for (auto* cells : {&src_cells, &dst_cells})
    for (const auto& d : kDomains) cells->bind_domain(d, "cell-a");
  for (const auto& d : kDomains) src_cells.resume_domain(d);

  const Rows held = dump(dst_db);
  auto r = move("sync", {}, inline_max);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("refused: the destination has served tenant " + tenant + " since ")) << r.err;
  EXPECT_NE(r.err.find(core::quoted(Keyspace::message(tenant, "a@x.example", "INBOX", uid))), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("nothing was cleared"), std::string::npos) << r.err;
  EXPECT_EQ(dump(dst_db), held);
  EXPECT_EQ(audit(dst_db, *ep.dst, s3.dst, dst_bucket), std::vector<std::string>{});
}

}  // namespace
}  // namespace tolvin::tenantmove::movetest
