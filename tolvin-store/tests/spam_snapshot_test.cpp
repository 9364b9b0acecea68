// Loading a tenant's spam corpus into a bounded model, over an embedded cell.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "store/store_cell.hpp"
#include "test_util.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/metrics.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/spam_model.hpp"
#include "runs.hpp"

// Listings, scans and retried commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("SpamSnapshot.*");
// Off the cluster: it injects the engine's faults, opens a cell of its own or starts helper processes on one.
TOLVIN_NOT_ON_CLUSTER("SpamSnapshot.LoadSurvivesInjectedFaults");

namespace tolvin::store::testing {
namespace {

// The id "tn-10" used further down starts with these same bytes, so a scan that did not end the
// tenant id properly would pick up foreign rows.
constexpr const char* kTenant = "tn-1";
// Both texts are matched against captured log records and must stay identical to what the store
// logs.
constexpr const char* kTooManyAccounts =
    "too many accounts with personal spam corpora; serving the shared model only";
constexpr const char* kOverBudget = "personal spam corpora exceed the snapshot budget; serving the shared model only";

std::string counts(uint64_t spam, uint64_t ham) { return Counts{spam, ham}.encode(); }

// "w0000042": distinct, ordered, valid UTF-8.
std::string token(uint64_t i) {
  char buf[32];
  // Padding to seven digits makes byte order equal numeric order: without it, "w10" would sort
  // before "w9".
  std::snprintf(buf, sizeof buf, "w%07llu", static_cast<unsigned long long>(i));
  return buf;
}

// Fills a tenant's rows directly and loads them through the store. The fill helpers write in bulk,
// and loaded() gives access to the model in a snapshot.
class SpamSnapshot : public StoreCell {
 protected:
  // Rows prefix + token(i) for i in [0, n), many rows per transaction.
  void fill(const std::string& prefix, uint64_t n, const std::string& value) {
    // FoundationDB limits the size and duration of a transaction, so the rows are split: 50,000
    // rows take two transactions. The body only sets fixed keys to fixed values, so a retry
    // changes nothing.
    constexpr uint64_t kBatch = 25'000;
    for (uint64_t at = 0; at < n; at += kBatch) {
      fdb::run(db, [&](fdb::Transaction& tx) {
        for (uint64_t i = at; i < std::min(n, at + kBatch); ++i) tx.set(prefix + token(i), value);
      });
    }
  }
  // Creates n accounts named by token(i) with a marker row but no personal tokens. A later call
  // with a larger n rewrites the first ones and adds the rest.
  void fill_markers(uint64_t n) {
    const std::string prefix = Keyspace::spam_overlay_accounts_prefix(kTenant);
    fill(prefix, n, counts(1, 0));
  }
  // The reference points into the snapshot, which must outlive it; callers that keep the model
  // therefore hold the snapshot in a variable. A refused load throws, failing the test instead of
  // dereferencing null.
  const Model& loaded(const store::SpamSnapshot& s) {
    const Model* m = s.loaded();
    if (!m) throw std::runtime_error("expected a loaded model");
    return *m;
  }
};

TEST_F(SpamSnapshot, FreshTenantLoadsAnEmptyModel) {
  auto snap = store.spam_snapshot(kTenant);
  const Model& m = loaded(snap);
  // No row exists for this tenant, so the missing generation and totals must read as zero rather
  // than as an error.
  EXPECT_EQ(m.generation, 0u);
  EXPECT_EQ(m.totals, (Counts{0, 0}));
  EXPECT_TRUE(m.shared.empty());
  EXPECT_TRUE(m.overlays.empty());
  EXPECT_EQ(store.spam_generation(kTenant), 0u);
}

TEST_F(SpamSnapshot, GenerationReadsTheFirstEightBytesLittleEndian) {
  struct Case {
    std::string stored;
    uint64_t generation;
  };
  // Short values are padded with zero bytes, so 01 02 reads as 0x0201, or 513. Of nine bytes the
  // last is ignored, and an empty value gives 0.
  const std::vector<Case> cases = {
      {hx("07 00 00 00 00 00 00 00"), 7},
      {hx("01 02"), 0x0201},
      {hx("ff ff ff ff ff ff ff ff 09"), UINT64_MAX},
      {"", 0},
  };
  for (const auto& c : cases) {
    put_raw(Keyspace::spam_generation(kTenant), c.stored);
    EXPECT_EQ(store.spam_generation(kTenant), c.generation) << show(c.stored);
    // The snapshot must decode the row the same way as the direct read. The temporary snapshot
    // lives until the end of this statement, so taking the field from it is fine.
    EXPECT_EQ(loaded(store.spam_snapshot(kTenant)).generation, c.generation) << show(c.stored);
  }
}

TEST_F(SpamSnapshot, LoadsSharedTokensTotalsAndOverlays) {
  const std::string tp = Keyspace::spam_token_prefix(kTenant);
  put_raw(Keyspace::spam_generation(kTenant), fdb::le64(12));
  put_raw(Keyspace::spam_corpus(kTenant), counts(30, 40));
  put_raw(Keyspace::spam_token(kTenant, "s:cheap"), counts(3, 1));
  put_raw(Keyspace::spam_token(kTenant, "viagra"), counts(9, 0));
  put_raw(Keyspace::spam_token(kTenant, "short"), hx("05"));  // a short value decodes as spam only
  put_raw(tp + "bad\xFF", counts(1, 1));                      // not UTF-8: skipped
  // Personal corpora: ann with tokens, bob with a marker only, cy with an
  // empty marker value; dan has tokens but no marker and is not listed.
  put_raw(Keyspace::spam_overlay_account(kTenant, "ann@x.test"), counts(2, 1));
  put_raw(Keyspace::spam_account_token(kTenant, "ann@x.test", "viagra"), counts(2, 0));
  // A lone C3 byte starts a two-byte UTF-8 sequence that never finishes, so this personal token is
  // skipped like the malformed shared one, and ann keeps one token.
  put_raw(Keyspace::spam_account_token_prefix(kTenant, "ann@x.test") + "\xC3", counts(1, 0));
  put_raw(Keyspace::spam_overlay_account(kTenant, "bob@x.test"), counts(0, 5));
  put_raw(Keyspace::spam_overlay_account(kTenant, "cy@x.test"), "");
  put_raw(Keyspace::spam_account_token(kTenant, "dan@x.test", "viagra"), counts(1, 0));
  // Another tenant's rows stay out.
  put_raw(Keyspace::spam_token("tn-10", "other"), counts(1, 0));
  put_raw(Keyspace::spam_overlay_account("tn-10", "eve@x.test"), counts(1, 0));

  auto snap = store.spam_snapshot(kTenant);
  const Model& m = loaded(snap);
  EXPECT_EQ(m.generation, 12u);
  EXPECT_EQ(m.totals, (Counts{30, 40}));
  std::map<std::string, Counts> shared(m.shared.begin(), m.shared.end());
  EXPECT_EQ(shared, (std::map<std::string, Counts>{
                        {"s:cheap", {3, 1}}, {"short", {5, 0}}, {"viagra", {9, 0}}}));
  // The marker row decides which accounts are listed. Bob and cy count without any token, while
  // dan's token alone does not create an overlay.
  ASSERT_EQ(m.overlays.size(), 3u);
  const Model& ann = m.overlays.at("ann@x.test");
  EXPECT_EQ(ann.totals, (Counts{2, 1}));
  // An overlay carries the generation of its tenant.
  EXPECT_EQ(ann.generation, 12u);
  EXPECT_EQ(ann.shared.size(), 1u);
  EXPECT_EQ(ann.shared.at("viagra"), (Counts{2, 0}));
  EXPECT_TRUE(ann.overlays.empty());
  EXPECT_EQ(m.overlays.at("bob@x.test").totals, (Counts{0, 5}));
  EXPECT_TRUE(m.overlays.at("bob@x.test").shared.empty());
  EXPECT_EQ(m.overlays.at("cy@x.test").totals, (Counts{0, 0}));
  EXPECT_EQ(m.overlays.count("dan@x.test"), 0u);
}

TEST_F(SpamSnapshot, SharedBudgetEdge) {
  const std::string tp = Keyspace::spam_token_prefix(kTenant);
  // Exactly at the budget the corpus still loads, and the lookup of the last token shows that the
  // end was not cut off.
  fill(tp, spam::kMaxSharedTokens, counts(1, 1));
  {
    auto snap = store.spam_snapshot(kTenant);
    ASSERT_NE(snap.loaded(), nullptr);
    EXPECT_EQ(snap.loaded()->shared.size(), 200'000u);
    EXPECT_EQ(snap.loaded()->shared.at(token(199'999)), (Counts{1, 1}));
  }
  put_raw(tp + token(200'000), counts(1, 0));
  put_raw(tp + token(200'001), counts(1, 0));  // the read stops at the budget + 1
  auto snap = store.spam_snapshot(kTenant);
  ASSERT_NE(snap.too_many(), nullptr);
  // Of 200,002 stored rows only 200,001 are reported, so this number means "over the budget" and
  // is not a true total.
  EXPECT_EQ(snap.too_many()->rows, 200'001u);
}

TEST_F(SpamSnapshot, OverlayAccountCapEdge) {
  struct Case {
    uint64_t accounts;
    size_t overlays;
    uint64_t refused;
  };
  // The second pass adds one marker to the 8,192 already there. One account over the cap drops all
  // overlays instead of keeping the first 8,192, while the shared token still loads.
  for (const Case& c : std::vector<Case>{{8'192, 8'192, 0}, {8'193, 0, 1}}) {
    fill_markers(c.accounts);
    put_raw(Keyspace::spam_token(kTenant, "kept"), counts(1, 2));
    log::Capture capture;
    // The counter may already have been raised by earlier loads in the process, so only the
    // difference is checked.
    const uint64_t before = metrics::SPAM_OVERLAYS_REFUSED.load();
    auto snap = store.spam_snapshot(kTenant);
    const Model& m = loaded(snap);
    EXPECT_EQ(m.overlays.size(), c.overlays) << c.accounts;
    EXPECT_EQ(m.shared.size(), 1u) << c.accounts;
    EXPECT_EQ(metrics::SPAM_OVERLAYS_REFUSED.load() - before, c.refused) << c.accounts;
    auto warned = capture.with_message(kTooManyAccounts);
    // The refused value doubles as the expected number of warnings: none at the cap, one above it.
    // The ASSERT stops the test before warned[0] is read from an empty list.
    ASSERT_EQ(warned.size(), c.refused) << c.accounts;
    if (c.refused) {
      EXPECT_EQ(warned[0].level, log::Level::Warn);
      EXPECT_EQ(warned[0].target, "tolvin_store::store");
      EXPECT_EQ(*warned[0].value_of("tenant"), kTenant);
      EXPECT_EQ(*warned[0].value_of("accounts"), "8193");
      EXPECT_EQ(*warned[0].value_of("cap"), "8192");
    }
    EXPECT_TRUE(capture.with_message(kOverBudget).empty());
  }
}

TEST_F(SpamSnapshot, PersonalTokenBudgetReachesZeroThenOneRowMoreDropsEveryOverlay) {
  const std::string a = "a@x.test", b = "b@x.test", c = "c@x.test";
  put_raw(Keyspace::spam_overlay_account(kTenant, a), counts(3, 0));
  put_raw(Keyspace::spam_overlay_account(kTenant, b), counts(0, 1));
  // The budget is shared by all accounts of the tenant: 300,000 and 100,000 rows use up exactly
  // 400,000, and both overlays still load.
  fill(Keyspace::spam_account_token_prefix(kTenant, a), 300'000, counts(1, 0));
  fill(Keyspace::spam_account_token_prefix(kTenant, b), 100'000, counts(0, 1));
  put_raw(Keyspace::spam_token(kTenant, "shared"), counts(4, 4));
  {
    log::Capture capture;
    auto snap = store.spam_snapshot(kTenant);
    const Model& m = loaded(snap);
    ASSERT_EQ(m.overlays.size(), 2u);
    EXPECT_EQ(m.overlays.at(a).shared.size(), 300'000u);
    EXPECT_EQ(m.overlays.at(b).shared.size(), 100'000u);
    EXPECT_TRUE(capture.with_message(kOverBudget).empty());
  }
  // A third account with a marker but no tokens uses no budget.
  put_raw(Keyspace::spam_overlay_account(kTenant, c), counts(1, 1));
  EXPECT_EQ(loaded(store.spam_snapshot(kTenant)).overlays.size(), 3u);
  // One personal row more than the budget ends the overlays.
  put_raw(Keyspace::spam_account_token(kTenant, c, "one"), counts(1, 0));
  log::Capture capture;
  const uint64_t before = metrics::SPAM_OVERLAYS_REFUSED.load();
  auto snap = store.spam_snapshot(kTenant);
  const Model& m = loaded(snap);
  EXPECT_TRUE(m.overlays.empty());
  EXPECT_EQ(m.shared.size(), 1u);
  EXPECT_EQ(metrics::SPAM_OVERLAYS_REFUSED.load() - before, 1u);
  auto warned = capture.with_message(kOverBudget);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].target, "tolvin_store::store");
  EXPECT_EQ(*warned[0].value_of("tenant"), kTenant);
}

TEST_F(SpamSnapshot, LoadSurvivesInjectedFaults) {
  fill(Keyspace::spam_token_prefix(kTenant), 50'000, counts(2, 1));
  fill_markers(3);
  // Half of all reads fail: only a load that continues each range in a fresh
  // transaction after the last key read gets through 50,000 rows.
  fdb::Database faulty = open_with_faults(dir.path() + "/cell", "too_old:0.5");
  // The rows were written through the clean handle; only this store reads through the faulty one.
  Store st(faulty, backing->store());
  auto snap = st.spam_snapshot(kTenant);
  const Model& m = loaded(snap);
  // An exact count shows that no row was lost where a range was resumed.
  EXPECT_EQ(m.shared.size(), 50'000u);
  EXPECT_EQ(m.overlays.size(), 3u);
}

}  // namespace
}  // namespace tolvin::store::testing
