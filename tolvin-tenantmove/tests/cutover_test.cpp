// The cutover's failure paths, run in this process so that the frontends'
// wait can be short and the registries can be made to fail.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "forwarding_tx.hpp"
#include "move_world.hpp"
#include "tolvin/tenantmove/cutover.hpp"
#include "tolvin/tenantmove/error.hpp"
#include "tolvin/tenantmove/sync.hpp"

namespace tolvin::tenantmove::movetest {
namespace {

using namespace std::chrono_literals;
using store::Keyspace;

// Fails (or delays) commits that write a domain binding.
struct BindFaults {
  std::atomic<int> fail_from{0};  // the nth binding commit and all after it fail; 0: none
  std::atomic<int> seen{0};
  std::chrono::milliseconds delay_first{0};
};

class BindingTx : public test_support::ForwardingTransaction {
 public:
  BindingTx(fdb::Transaction inner, std::shared_ptr<BindFaults> f) : ForwardingTransaction(std::move(inner)), f_(std::move(f)) {}
  void set(std::string_view key, std::string_view value) override {
    if (key.starts_with("cellmap-dom/")) binding_ = true;
    inner_.set(key, value);
  }
  void commit() override {
    if (binding_) {
      const int n = ++f_->seen;
      if (n == 1 && f_->delay_first.count() > 0) std::this_thread::sleep_for(f_->delay_first);
      if (f_->fail_from > 0 && n >= f_->fail_from) throw fdb::Error(fdb::code::io_error);
    }
    inner_.commit();
  }
  void reset() override {
    binding_ = false;
    inner_.reset();
  }

 private:
  std::shared_ptr<BindFaults> f_;
  bool binding_ = false;
};

class Cutover : public MoveWorld {
 protected:
  std::shared_ptr<BindFaults> src_faults = std::make_shared<BindFaults>();
  std::shared_ptr<BindFaults> dst_faults = std::make_shared<BindFaults>();
  Options opts;

  void SetUp() override {
    MoveWorld::SetUp();
    account("a");
    append(*endpoints().src, tenant, "a@x.example", "INBOX", "hello");
    opts.phase = "cutover";
    opts.tenant = tenant;
    opts.src_cell = "cell-a";
    opts.dst_cell = "cell-b";
    opts.yes = true;
  }
  Endpoints faulty() {
    Endpoints ep = endpoints();
    ep.src_db = std::make_shared<fdb::Database>(test_support::wrapping<BindingTx>(*ep.src_db, src_faults));
    ep.dst_db = std::make_shared<fdb::Database>(test_support::wrapping<BindingTx>(*ep.dst_db, dst_faults));
    return ep;
  }
  struct Ran {
    int status;
    std::string out, err;
  };
  Ran run_cutover(uint64_t budget, std::chrono::milliseconds wait, uint64_t margin_ms = 2000) {
    Endpoints ep = faulty();
    Registries reg(ep);
    opts.budget_secs = budget;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // As the program does: a refusal before the pause is printed with its kind.
    std::string refusal;
    int status = 1;
    try {
      status = cutover(ep, reg, opts, CutoverTiming{wait, margin_ms});
    } catch (const MoveError& e) {
      refusal = std::string(e.what()) + "\n";
    }
    Ran r{status, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr() + refusal};
    return r;
  }
  std::optional<std::string> bound(admin::cells::CellRegistry& c, const std::string& d) {
    auto b = c.domain_binding(d);
    if (!b) return std::nullopt;
    return b->cell;
  }
};

TEST_F(Cutover, FinalDeltaOverTheBudgetMovesNoBinding) {
  const auto r = run_cutover(1, 1100ms, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "\ncutover failed: refused: the pause budget (1s) elapsed before the flip \xE2\x80\x94 the final delta may "
            "be incomplete, so the binding was NOT moved\nlifting the pause; the tenant stays on cell-a\n");
  EXPECT_NE(r.out.find("paused writes: x.example\n"), std::string::npos);
  EXPECT_FALSE(bound(src_cells, domain));
  EXPECT_FALSE(bound(dst_cells, domain));
  EXPECT_FALSE(src_cells.domain_pause(domain));
}

TEST_F(Cutover, AFailedSourceBindMovesNothing) {
  src_faults->fail_from = 1;
  const auto r = run_cutover(30, 0ms);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("\ncutover failed: admin: fdb: ")) << r.err;
  EXPECT_NE(r.err.find("\nlifting the pause; the tenant stays on cell-a\n"), std::string::npos) << r.err;
  EXPECT_FALSE(bound(src_cells, domain));
  EXPECT_FALSE(bound(dst_cells, domain));
  EXPECT_FALSE(src_cells.domain_pause(domain));
}

// The source's binding moved and the destination's could not: the
// destination never served, so the source takes the domain back.
TEST_F(Cutover, AFailedDestinationBindBindsTheSourceBack) {
  dst_faults->fail_from = 1;
  auto r = run_cutover(30, 0ms);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("\ncutover failed: admin: fdb: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\nlifting the pause; the tenant stays on cell-a\n")) << r.err;
  EXPECT_EQ(bound(src_cells, domain), "cell-a");
  EXPECT_EQ(src_cells.domain_binding(domain)->epoch, 2u);
  EXPECT_FALSE(bound(dst_cells, domain));
  EXPECT_FALSE(src_cells.domain_pause(domain));
  EXPECT_FALSE(served_since(dst_db, tenant));

  // Binding back fails too: the domain is served by neither cell (its source
  // binding routes it away, so its pause may go) until a rerun.
  src_faults->fail_from = src_faults->seen + 2;
  r = run_cutover(30, 0ms);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\n  could not bind x.example back to cell-a: fdb: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" \xE2\x80\x94 neither cell serves it until cutover or abort runs again\n"), std::string::npos);
  EXPECT_EQ(bound(src_cells, domain), "cell-b");
  EXPECT_FALSE(bound(dst_cells, domain));
  EXPECT_FALSE(src_cells.domain_pause(domain));
}

TEST_F(Cutover, BudgetCheckedAgainBeforeEachSourceBind) {
  add_domain("y.example");
  // The first binding takes long enough that no room is left for the second.
  src_faults->delay_first = 4100ms;
  const auto r = run_cutover(5, 0ms, 1000);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cutover failed: refused: the pause budget (5s) ran out before y.example could be bound "
                       "\xE2\x80\x94 it and the domains after it were NOT moved\n"),
            std::string::npos)
      << r.err;
  // Nothing reached the destination: the domain already moved at the source goes back.
  EXPECT_TRUE(r.err.ends_with("\nlifting the pause; the tenant stays on cell-a\n")) << r.err;
  EXPECT_EQ(bound(src_cells, "x.example"), "cell-a");
  EXPECT_FALSE(bound(dst_cells, "x.example"));
  EXPECT_FALSE(bound(src_cells, "y.example"));
  EXPECT_FALSE(bound(dst_cells, "y.example"));
  EXPECT_FALSE(src_cells.domain_pause("x.example"));
  EXPECT_FALSE(src_cells.domain_pause("y.example"));
}

// A failure once the destination serves a domain leaves the flip standing;
// the rerun finishes it without another delta.
TEST_F(Cutover, AFailureAmongTheDestinationBindsIsFinishedByTheRerun) {
  add_domain("y.example");
  dst_faults->fail_from = 2;
  auto r = run_cutover(30, 0ms);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("\nlifting the pause; moved to cell-b: x.example; not yet bound at cell-b: y.example "
                              "\xE2\x80\x94 run cutover again to finish\n"))
      << r.err;
  EXPECT_NE(r.out.find("bound x.example -> cell-b (epoch 1)\n"), std::string::npos) << r.out;
  for (const char* d : {"x.example", "y.example"}) {
    EXPECT_EQ(bound(src_cells, d), "cell-b") << d;
    EXPECT_FALSE(src_cells.domain_pause(d)) << d;
  }
  EXPECT_EQ(bound(dst_cells, "x.example"), "cell-b");
  EXPECT_FALSE(bound(dst_cells, "y.example"));
  EXPECT_TRUE(served_since(dst_db, tenant));

  dst_faults->fail_from = 0;
  r = run_cutover(30, 0ms);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "found: x.example bound to cell-b in both cells' registries; y.example bound to cell-b in the source "
            "cell's registry only \xE2\x80\x94 the destination serves the tenant already, so no delta is copied; "
            "finishing the flip\n"
            "bound y.example -> cell-b (epoch 1)\n"
            "\nCUTOVER COMPLETE.\n"
            "The map takes up to one replication interval to reach the other cells; until then a peer relays to "
            "cell-a and that cell relays on. No mail is lost either way.\n\nNext: verify\n");
  EXPECT_EQ(bound(dst_cells, "y.example"), "cell-b");
  // Done: a further rerun is refused.
  r = run_cutover(30, 0ms);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("was cut over to cell-b already"), std::string::npos) << r.err;
}

// A domain bound at the destination while the source's registry still binds
// it to the source (as a cutover binding the destination first left it): the
// destination has served it, so abort moves nothing back, and binds the
// source away so that its pause cannot lapse into a second serving cell.
TEST_F(Cutover, AbortLeavesADomainTheDestinationServesThere) {
  src_cells.bind_domain(domain, "cell-a");
  dst_cells.bind_domain(domain, "cell-b");
  src_cells.pause_domain(domain, admin::cells::now_ms() + 250'000, pause_reason(tenant, "cell-b"));
  Endpoints ep = faulty();
  Registries reg(ep);
  ::testing::internal::CaptureStdout();
  const int status = abort_move(ep, reg, opts);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out,
            "found: x.example bound to cell-b in the destination cell's registry only \xE2\x80\x94 the destination "
            "has served the tenant, so abort does not move it back\n"
            "bound x.example -> cell-b in the source cell's registry (epoch 2), as the destination's binds it\n"
            "resumed writes for x.example on cell-a\n"
            "\nThe tenant is served by cell-b: both cells' registries bind x.example there. Nothing was moved back; "
            "run cutover to finish the move, then verify.\n");
  EXPECT_EQ(bound(dst_cells, domain), "cell-b");
  EXPECT_EQ(bound(src_cells, domain), "cell-b");
  EXPECT_FALSE(src_cells.domain_pause(domain));
  EXPECT_TRUE(served_since(dst_db, tenant));
}

TEST_F(Cutover, MixedCaseDomainIsPausedAndBoundInLowerCase) {
  add_domain("Mixed.Example");
  const auto r = run_cutover(30, 0ms);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("paused writes: Mixed.Example\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bound Mixed.Example -> cell-b (epoch 1)\n"), std::string::npos);
  EXPECT_EQ(bound(src_cells, "mixed.example"), "cell-b");
  EXPECT_TRUE(fdb::read(src_db, [&](fdb::Transaction& tx) {
                return tx.get(Keyspace::cell_domain("mixed.example")).get();
              }).has_value());
}

TEST_F(Cutover, CellRecordsAndBindingsElsewhereRefuseBeforeAnythingIsPaused) {
  dst_cells.bind_domain(domain, "cell-c");
  auto r = run_cutover(30, 0ms);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "refused: domain x.example is bound to cell-c in the destination cell's registry, not to cell-a; the "
            "tenant is not served from the source, so copying over it would overwrite live data\n");
  dst_cells.unbind_domain(domain);  // a tombstone counts as unbound
  fdb::run(dst_db, [&](fdb::Transaction& tx) { tx.clear(Keyspace::cell_record("cell-a")); });
  r = run_cutover(30, 0ms);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "refused: cell cell-a has no cell record in the destination cell's registry; a domain bound to it would "
            "have nowhere to go\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(src_cells.domain_pause(domain));
  EXPECT_TRUE(tenant_rows(dst_db, tenant).empty());
}

}  // namespace
}  // namespace tolvin::tenantmove::movetest
