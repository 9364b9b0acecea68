// Recounting a tenant's spam corpus from marks and bodies, over an embedded
// cell and a real S3 server.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/store_cell.hpp"
#include "store/blob_backings.hpp"
#include "test_util.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/spam.hpp"
#include "tolvin/store/spam_model.hpp"
#include "tolvin/store/store.hpp"
#include "runs.hpp"

// Listings, scans and retried commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("SpamRebuild.*");
// Off the cluster: it injects the engine's faults, opens a cell of its own or starts helper processes on one.
TOLVIN_NOT_ON_CLUSTER(
    "SpamRebuild.ManyMarksUnderInjectedFaults SpamRebuild.MarksOfOneAccountAreReadAcrossTransactions");

namespace tolvin::store::testing {
namespace {

constexpr const char* kTenant = "tn-r";
const std::string kAnn = "ann@x.test";
const std::string kBob = "bob@x.test";

using Rows = std::map<std::string, std::string>;

// The sender is fixed, so d:sender.example is a feature of these messages on top of their words.
// message("cheap pills", "buy now") gives five features: s:cheap, s:pills, d:sender.example, buy
// and now. The doubled CRLF ends the header, so what follows it is read as body.
std::string message(const std::string& subject, const std::string& body) {
  return "From: someone <a@sender.example>\r\nSubject: " + subject + "\r\n\r\n" + body;
}

// Gives the stored form of a counter pair, so a row can be compared byte for byte with what get()
// returns.
std::string counts(uint64_t spam, uint64_t ham) { return Counts{spam, ham}.encode(); }

// An at-rest policy that claims one account. seals() compares the account alone and ignores its
// first argument, and plan() returns no plan for any body.
class SealOne : public AtRest {
 public:
  explicit SealOne(std::string account) : account_(std::move(account)) {}
  std::optional<std::string> plan(std::string_view, std::string_view, std::string_view,
                                  const MessageIds&) override {
    return std::nullopt;
  }
  bool seals(std::string_view, std::string_view account) override { return account == account_; }

 private:
  std::string account_;
};

// A write fence that is closed for whatever it is asked about, so an apply meets it whichever
// tenant it writes.
class FenceAll : public WriteFence {
 public:
  bool is_fenced(std::string_view) override { return true; }
};

// Holds a clean database handle, an S3 backing and a Store over both. Tests plant marks, bodies
// and old counts as raw rows, run spam_rebuild, then compare the rows left behind. The backing
// must stay declared before the store, because the store's initializer calls backing->store() and
// members are built in declaration order.
class SpamRebuild : public RawCell {
 protected:
  std::unique_ptr<blobtest::Backing> backing = blobtest::make_backing(blobtest::Kind::S3);
  Store store{db, backing->store()};

  // Reads the rows from begin up to, but not including, end into a sorted map, so two states of
  // the tenant can be compared with one equality check.
  Rows rows(const std::string& begin, const std::string& end) {
    Rows out;
    fdb::read(db, [&](fdb::Transaction& tx) {
      // The read body may run again after a retryable error. Without the clear, rows from the
      // abandoned attempt would stay in the result.
      out.clear();
      for (auto& [k, v] : range_kv(tx, begin, end, kNoLimit, true)) out[k] = v;
      return 0;
    });
    return out;
  }
  Rows prefixed(const std::string& prefix) { return rows(prefix, Keyspace::prefix_end(prefix)); }
  // Everything of the tenant.
  Rows tenant_rows() { return prefixed(Keyspace::tenant_root(kTenant) + std::string(1, '\0')); }
  Rows tenant_tokens() { return prefixed(Keyspace::spam_token_prefix(kTenant)); }
  Rows personal(const std::string& account) { return prefixed(Keyspace::spam_account_token_prefix(kTenant, account)); }
  // An absent row comes back as nullopt and a row with an empty value as an empty string, so a
  // test can tell a deleted row from an emptied one.
  std::optional<std::string> get(const std::string& key) {
    return fdb::read(db, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
  }
  uint64_t generation() { return store.spam_generation(kTenant); }

  // This digest joins a mark to its body: the mark key ends in it, and the inline row is keyed by
  // it too.
  static Hash32 sha(const std::string& body) { return BlobId::for_bytes(body).bytes(); }
  // Writes only the mark, with any value, valid or not. Token, overlay and corpus rows are
  // untouched, unlike after spam_train_body, so whatever counts appear later come from the
  // rebuild.
  void mark(const std::string& account, const std::string& body, const std::string& value) {
    put_raw(Keyspace::spam_mark(kTenant, account, sha(body)), value);
  }
  // Stores the body as a database row, which stays readable when the object store is down.
  // keep_object puts it in the S3 backing instead.
  void keep_inline(const std::string& body) { put_raw(Keyspace::blob_data(sha(body)), body); }
  void keep_object(const std::string& body) { backing->store().put(body); }

  // The token rows a set of (body, verdict) pairs should give, from the
  // feature rules alone.
  static std::map<std::string, Counts> expected_tokens(const std::vector<std::pair<std::string, SpamClass>>& marks) {
    // operator[] starts a new token at zero counts. A token found in several bodies gathers their
    // verdicts in one entry, so one spam and one ham body sharing a word give {1, 1}.
    std::map<std::string, Counts> out;
    for (const auto& [body, verdict] : marks)
      for (const std::string& t : spam::features(body)) out[t].add(verdict);
    return out;
  }
  // Cuts the key prefix by length, leaving the bare feature, so tenant rows and personal rows can
  // both be compared with expected_tokens().
  static std::map<std::string, Counts> decoded(const Rows& rows, size_t prefix_len) {
    std::map<std::string, Counts> out;
    for (const auto& [k, v] : rows) out[k.substr(prefix_len)] = Counts::decode(v);
    return out;
  }
};

// Leaves out applied, sealed_accounts and unavailable_error. Since applied is not compared, a dry
// run can be held equal to the apply that follows it.
void expect_same_counters(const RebuildReport& a, const RebuildReport& b) {
  EXPECT_EQ(a.marks, b.marks);
  EXPECT_EQ(a.rebuilt, b.rebuilt);
  EXPECT_EQ(a.gone, b.gone);
  EXPECT_EQ(a.unreadable, b.unreadable);
  EXPECT_EQ(a.unavailable, b.unavailable);
  EXPECT_EQ(a.features, b.features);
  EXPECT_EQ(a.overlay_accounts, b.overlay_accounts);
  EXPECT_EQ(a.corpus, b.corpus);
}

TEST_F(SpamRebuild, EmptyListDryRunWritesNothing) {
  put_raw(Keyspace::spam_token(kTenant, "old"), counts(1, 0));
  const Rows before = tenant_rows();
  RebuildReport r = store.spam_rebuild(kTenant, {}, false);
  // With no account to scan, each compared counter must still have the value of a default report.
  expect_same_counters(r, RebuildReport{});
  EXPECT_FALSE(r.applied);
  EXPECT_EQ(tenant_rows(), before);
}

TEST_F(SpamRebuild, EmptyListApplyOnAnEmptyCorpusSetsZeroTotalsAndBumps) {
  // The tenant has personal rows and totals here but no shared token row. That is why an apply
  // without contributors goes through; the next test adds one such row and is refused.
  put_raw(Keyspace::spam_overlay_account(kTenant, kAnn), counts(1, 1));
  put_raw(Keyspace::spam_account_token(kTenant, kAnn, "mine"), counts(1, 0));
  put_raw(Keyspace::spam_corpus(kTenant), counts(5, 5));
  RebuildReport r = store.spam_rebuild(kTenant, {}, true);
  EXPECT_TRUE(r.applied);
  EXPECT_EQ(get(Keyspace::spam_corpus(kTenant)), counts(0, 0));
  EXPECT_EQ(generation(), 1u);
  // Ann is not in the account list, so her personal rows must survive although the tenant totals
  // are reset from {5, 5} to {0, 0}.
  EXPECT_EQ(get(Keyspace::spam_overlay_account(kTenant, kAnn)), counts(1, 1));
  EXPECT_EQ(personal(kAnn).size(), 1u);
}

TEST_F(SpamRebuild, ApplyWithoutAnyContributorKeepsExistingTokenRows) {
  // A wrong tenant listing or accounts whose marks all fail must not wipe a corpus.
  put_raw(Keyspace::spam_token(kTenant, "old"), counts(3, 0));
  put_raw(Keyspace::spam_corpus(kTenant), counts(3, 0));
  // The body is never stored, so this mark is found but cannot contribute to the recount.
  mark(kAnn, message("gone away", "nothing here"), "s");
  const Rows before = tenant_rows();
  // Two ways to end up with no contributor: an empty account list, and a listed account whose only
  // mark has lost its body. Both must be refused while the row "old" exists.
  for (const std::vector<std::string>& accounts : std::vector<std::vector<std::string>>{{}, {kAnn}}) {
    try {
      store.spam_rebuild(kTenant, accounts, true);
      ADD_FAILURE() << "applied with " << accounts.size() << " accounts";
    } catch (const StoreError& e) {
      EXPECT_EQ(e.kind(), StoreError::Kind::Invalid);
    }
    // The comparison covers the whole tenant, so a refused apply may not bump the generation
    // either.
    EXPECT_EQ(tenant_rows(), before);
  }
}

TEST_F(SpamRebuild, MarkShapes) {
  const std::string body = message("cheap pills", "buy now");
  keep_inline(body);
  const std::string mark_key = Keyspace::spam_mark(kTenant, kAnn, sha(body));
  // Removes the 32 raw digest bytes from the end of the key. The remaining prefix covers all marks
  // of the account and serves to build keys with a digest of the wrong length.
  const std::string mark_prefix = mark_key.substr(0, mark_key.size() - 32);
  struct Case {
    std::string name;
    std::string key;
    std::string value;
    uint64_t marks, rebuilt, unreadable;
    Counts corpus;
  };
  // The first value byte alone decides the verdict, so "sxyz" is spam, while "S" and an empty
  // value are unreadable and not counted in marks. A digest of 31 or 33 bytes with a valid "h" is
  // counted in both marks and unreadable.
  const std::vector<Case> cases = {
      {"spam", mark_key, "s", 1, 1, 0, {1, 0}},
      {"spam with more bytes", mark_key, "sxyz", 1, 1, 0, {1, 0}},
      {"ham", mark_key, "h", 1, 1, 0, {0, 1}},
      {"capital S", mark_key, "S", 0, 0, 1, {0, 0}},
      {"empty", mark_key, "", 0, 0, 1, {0, 0}},
      {"31-byte digest", mark_prefix + mark_key.substr(mark_prefix.size(), 31), "h", 1, 0, 1, {0, 0}},
      {"33-byte digest", mark_key + "x", "h", 1, 0, 1, {0, 0}},
  };
  for (const Case& c : cases) {
    // The cases use different keys, so a new mark does not overwrite the last one. Without
    // clearing the prefix, the 31-byte case would also find the 32-byte mark and report two.
    fdb::run(db, [&](fdb::Transaction& tx) { tx.clear_range(mark_prefix, Keyspace::prefix_end(mark_prefix)); });
    put_raw(c.key, c.value);
    RebuildReport r = store.spam_rebuild(kTenant, {kAnn}, false);
    EXPECT_EQ(r.marks, c.marks) << c.name;
    EXPECT_EQ(r.rebuilt, c.rebuilt) << c.name;
    EXPECT_EQ(r.unreadable, c.unreadable) << c.name;
    EXPECT_EQ(r.gone, 0u) << c.name;
    EXPECT_EQ(r.corpus, c.corpus) << c.name;
    EXPECT_EQ(r.features, c.rebuilt ? 5u : 0u) << c.name;  // s:cheap s:pills d:sender.example buy now
    // There is one account with one mark, so the expected number of overlays equals rebuilt: 1 if
    // the mark was recounted, otherwise 0.
    EXPECT_EQ(r.overlay_accounts, c.rebuilt) << c.name;
  }
}

TEST_F(SpamRebuild, BodiesThatAreReallyGone) {
  const std::string missing = message("never stored", "lost words");
  const std::string altered_inline = message("changed inline", "edited");
  const std::string altered_object = message("changed object", "edited too");
  const std::string fine = message("still here", "fine words");
  // The row sits under the digest of the original text but holds one byte more. A body that does
  // not match its digest counts as gone, not as readable.
  put_raw(Keyspace::blob_data(sha(altered_inline)), altered_inline + "!");
  // The same mismatch on the object side: the changed bytes are placed under the object key of the
  // original body.
  backing->write_behind(BlobId::for_bytes(altered_object).object_key(), altered_object + "!");
  keep_object(fine);
  for (const auto* b : {&missing, &altered_inline, &altered_object, &fine}) mark(kAnn, *b, "s");
  RebuildReport r = store.spam_rebuild(kTenant, {kAnn}, true);
  EXPECT_EQ(r.marks, 4u);
  // The missing body and the two altered ones make three. Gone bodies do not block an apply as
  // long as another mark contributes, whereas an unavailable body does.
  EXPECT_EQ(r.gone, 3u);
  EXPECT_EQ(r.rebuilt, 1u);
  EXPECT_EQ(r.unavailable, 0u);
  EXPECT_TRUE(r.applied);
  EXPECT_EQ(decoded(tenant_tokens(), Keyspace::spam_token_prefix(kTenant).size()),
            expected_tokens({{fine, SpamClass::Spam}}));
}

TEST_F(SpamRebuild, OneBodyMarkedByTwoAccounts) {
  const std::string body = message("cheap pills", "buy now");
  keep_object(body);
  mark(kAnn, body, "s");
  mark(kBob, body, "s");
  RebuildReport r = store.spam_rebuild(kTenant, {kAnn, kBob}, true);
  // Counting goes by mark, not by distinct body. The shared body adds {1, 0} for each account, so
  // the tenant's corpus and tokens reach {2, 0} while each personal corpus stays at {1, 0}.
  EXPECT_EQ(r.corpus, (Counts{2, 0}));
  EXPECT_EQ(r.overlay_accounts, 2u);
  const std::map<std::string, Counts> tenant = decoded(tenant_tokens(), Keyspace::spam_token_prefix(kTenant).size());
  const std::vector<std::string> words = {"buy", "d:sender.example", "now", "s:cheap", "s:pills"};
  ASSERT_EQ(tenant.size(), words.size());
  for (const auto& w : words) EXPECT_EQ(tenant.at(w), (Counts{2, 0})) << w;
  for (const auto& a : {kAnn, kBob}) {
    auto mine = decoded(personal(a), Keyspace::spam_account_token_prefix(kTenant, a).size());
    ASSERT_EQ(mine.size(), words.size()) << a;
    for (const auto& w : words) EXPECT_EQ(mine.at(w), (Counts{1, 0})) << a << " " << w;
    EXPECT_EQ(get(Keyspace::spam_overlay_account(kTenant, a)), counts(1, 0)) << a;
  }
  EXPECT_EQ(get(Keyspace::spam_corpus(kTenant)), counts(2, 0));
}

TEST_F(SpamRebuild, BodyWithoutFeaturesStillCounts) {
  const std::string empty;  // no header, no body: no feature at all
  // Checks the premise first: if the empty text ever gained a feature, the zero checks below would
  // no longer test this case.
  ASSERT_TRUE(spam::features(empty).empty());
  keep_inline(empty);
  mark(kAnn, empty, "h");
  RebuildReport r = store.spam_rebuild(kTenant, {kAnn}, true);
  EXPECT_EQ(r.rebuilt, 1u);
  EXPECT_EQ(r.corpus, (Counts{0, 1}));
  // An account contributes through a recounted mark, not through tokens. Ann therefore gets an
  // overlay row of {0, 1} although no token row is written.
  EXPECT_EQ(r.overlay_accounts, 1u);
  EXPECT_EQ(r.features, 0u);
  EXPECT_TRUE(tenant_tokens().empty());
  EXPECT_EQ(get(Keyspace::spam_overlay_account(kTenant, kAnn)), counts(0, 1));
}

TEST_F(SpamRebuild, ManyTokensAreWrittenInBatches) {
  // 4,001 distinct body words; a message holds at most 150 features (149
  // words and the sender's domain), so they take 27 messages.
  std::vector<std::string> bodies;
  // n advances in the inner loop. The first 26 messages take 149 words each, 3,874 in all, and the
  // 27th takes the remaining 127. The empty subject adds no s: features that would use up room.
  for (uint64_t n = 0; n < 4'001;) {
    std::string words;
    for (int i = 0; i < 149 && n < 4'001; ++i, ++n) words += "w" + std::to_string(n) + "x ";
    bodies.push_back(message("", words));
  }
  std::vector<std::pair<std::string, SpamClass>> marked;
  for (const auto& b : bodies) {
    keep_inline(b);
    mark(kAnn, b, "s");
    marked.emplace_back(b, SpamClass::Spam);
  }
  // This token occurs in no message, so the full comparison below fails if the rebuild leaves old
  // rows beside the new ones.
  put_raw(Keyspace::spam_token(kTenant, "stale"), counts(7, 7));
  RebuildReport r = store.spam_rebuild(kTenant, {kAnn}, true);
  const auto want = expected_tokens(marked);
  EXPECT_EQ(r.features, want.size());
  // The 4,001 words occur once each and d:sender.example is one more row, counted 27 times.
  EXPECT_EQ(want.size(), 4'002u);
  EXPECT_EQ(decoded(tenant_tokens(), Keyspace::spam_token_prefix(kTenant).size()), want);
  EXPECT_EQ(decoded(personal(kAnn), Keyspace::spam_account_token_prefix(kTenant, kAnn).size()), want);
}

TEST_F(SpamRebuild, NonContributingAccountKeepsItsRows) {
  const std::string body = message("cheap pills", "buy now");
  keep_inline(body);
  mark(kAnn, body, "s");
  // Bob's only mark points at a body that was never stored, so he is listed but contributes
  // nothing.
  mark(kBob, message("missing", "body"), "h");
  put_raw(Keyspace::spam_account_token(kTenant, kBob, "old"), counts(0, 9));
  put_raw(Keyspace::spam_overlay_account(kTenant, kBob), counts(0, 9));
  put_raw(Keyspace::spam_account_token(kTenant, kAnn, "stale"), counts(5, 0));
  RebuildReport r = store.spam_rebuild(kTenant, {kAnn, kBob}, true);
  EXPECT_EQ(r.overlay_accounts, 1u);
  EXPECT_EQ(r.gone, 1u);
  EXPECT_EQ(personal(kBob), (Rows{{Keyspace::spam_account_token(kTenant, kBob, "old"), counts(0, 9)}}));
  EXPECT_EQ(get(Keyspace::spam_overlay_account(kTenant, kBob)), counts(0, 9));
  // Ann contributed, so her personal rows are replaced as a whole and a leftover token disappears.
  // Bob's old rows stay because there is nothing to replace them with.
  EXPECT_EQ(get(Keyspace::spam_account_token(kTenant, kAnn, "stale")), std::nullopt);
}

TEST_F(SpamRebuild, RepeatedAppliesAreStableAndDryRunsMatch) {
  const std::string a = message("cheap pills", "buy now"), b = message("team lunch", "see you at noon");
  keep_inline(a);
  keep_object(b);
  mark(kAnn, a, "s");
  mark(kBob, b, "h");
  // An unknown verdict on a body that exists makes the unreadable counter nonzero, so the report
  // comparisons below cover that path too.
  mark(kBob, a, "zz");
  const Rows before = tenant_rows();
  RebuildReport dry = store.spam_rebuild(kTenant, {kAnn, kBob}, false);
  EXPECT_FALSE(dry.applied);
  EXPECT_EQ(tenant_rows(), before);
  RebuildReport first = store.spam_rebuild(kTenant, {kAnn, kBob}, true);
  EXPECT_TRUE(first.applied);
  expect_same_counters(dry, first);
  const uint64_t gen = generation();
  Rows after_first = tenant_rows();
  RebuildReport second = store.spam_rebuild(kTenant, {kAnn, kBob}, true);
  expect_same_counters(first, second);
  // An apply bumps the generation even when the counts come out the same.
  EXPECT_EQ(generation(), gen + 1);
  Rows after_second = tenant_rows();
  // The generation is the one row allowed to differ between the two applies, so it is dropped
  // before the rest is compared byte for byte.
  after_first.erase(Keyspace::spam_generation(kTenant));
  after_second.erase(Keyspace::spam_generation(kTenant));
  EXPECT_EQ(after_first, after_second);
}

TEST_F(SpamRebuild, RecountEqualsWhatTrainingWrote) {
  store.spam_mode = SpamMode::Observe;
  struct Trained {
    std::string account;
    std::string body;
    SpamClass verdict;
  };
  // The last two entries train the same body for the same account, first as spam, then as ham. The
  // later verdict replaces the earlier one, so six trainings leave five marks: two spam and three
  // ham.
  const std::vector<Trained> trainings = {
      {kAnn, message("cheap pills", "buy now cheap"), SpamClass::Spam},
      {kAnn, message("Re: minutes", "the minutes of monday"), SpamClass::Ham},
      {kBob, message("cheap pills", "buy now cheap"), SpamClass::Spam},
      {kBob, message("Grüße aus Köln", "<b>hallo</b> Straße"), SpamClass::Ham},
      {kBob, message("flip me", "first spam then ham"), SpamClass::Spam},
      {kBob, message("flip me", "first spam then ham"), SpamClass::Ham},
  };
  for (size_t i = 0; i < trainings.size(); ++i) {
    const auto& t = trainings[i];
    ASSERT_EQ(store.spam_train_body(kTenant, t.account, t.body, t.verdict).kind, TrainOutcome::Kind::Trained) << i;
    // Odd entries go inline and even ones to the object store, so the recount reads from both. The
    // "flip me" body, entries 4 and 5, ends up in both places.
    if (i % 2) keep_inline(t.body);
    else keep_object(t.body);
  }
  Rows trained = tenant_rows();
  const uint64_t gen = generation();
  // Each training bumps the generation once, the changed verdict included, which gives 6.
  EXPECT_EQ(gen, trainings.size());
  // Spoil the counts, then recount them from the marks.
  put_raw(Keyspace::spam_token(kTenant, "s:cheap"), counts(100, 100));
  // Training never wrote this token, so the rebuild has to remove the row, not just correct
  // existing values.
  put_raw(Keyspace::spam_account_token(kTenant, kBob, "noise"), counts(1, 0));
  put_raw(Keyspace::spam_corpus(kTenant), counts(0, 0));
  RebuildReport r = store.spam_rebuild(kTenant, {kAnn, kBob}, true);
  EXPECT_EQ(r.rebuilt, 5u);
  EXPECT_EQ(r.corpus, (Counts{2, 3}));
  EXPECT_EQ(generation(), gen + 1);
  Rows rebuilt = tenant_rows();
  // With the generation set aside, the recount must reproduce the trained rows exactly. Nothing of
  // the first "flip me" verdict may remain in either corpus.
  trained.erase(Keyspace::spam_generation(kTenant));
  rebuilt.erase(Keyspace::spam_generation(kTenant));
  EXPECT_EQ(rebuilt, trained);
}

TEST_F(SpamRebuild, ObjectStoreOutageNeverErasesTraining) {
  // A server of its own, stopped before the rebuild.
  auto server = std::make_unique<blobtest::S3Server>();
  // This store shares the fixture's database, so it sees marks and inline bodies written through
  // the fixture, but its objects live on the separate server.
  Store st(db, BlobStore::connect(server->config("outage")));
  st.blob()->ensure_bucket();
  const std::string inline_body = message("kept inline", "inline words");
  const std::string object_body = message("kept in the store", "object words");
  keep_inline(inline_body);
  st.blob()->put(object_body);
  mark(kAnn, inline_body, "s");
  mark(kAnn, object_body, "h");
  put_raw(Keyspace::spam_token(kTenant, "trained"), counts(40, 2));
  put_raw(Keyspace::spam_corpus(kTenant), counts(40, 2));
  {
    // A control run: both bodies are readable while the server is up, so the changed counters
    // below come from stopping it.
    RebuildReport before = st.spam_rebuild(kTenant, {kAnn}, false);
    EXPECT_EQ(before.rebuilt, 2u);
    EXPECT_EQ(before.unavailable, 0u);
  }
  server->stop();
  const Rows before = tenant_rows();
  RebuildReport dry = st.spam_rebuild(kTenant, {kAnn}, false);
  EXPECT_EQ(dry.marks, 2u);
  // The inline body needs no object store and is still recounted. The other counts as unavailable,
  // not gone, because a server that does not answer has not shown that the object is missing.
  EXPECT_EQ(dry.rebuilt, 1u);
  EXPECT_EQ(dry.gone, 0u);
  EXPECT_EQ(dry.unavailable, 1u);
  EXPECT_FALSE(dry.unavailable_error.empty());
  // One unavailable body refuses the whole apply. Going ahead with the inline body alone would
  // replace the trained totals {40, 2} with {1, 0}.
  try {
    st.spam_rebuild(kTenant, {kAnn}, true);
    ADD_FAILURE() << "applied during an outage";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreError::Kind::Blob);
    // The error must name the digest of the body that could not be read.
    EXPECT_NE(std::string(e.what()).find(BlobId::for_bytes(object_body).hex()), std::string::npos) << e.what();
  }
  EXPECT_EQ(tenant_rows(), before);
}

TEST_F(SpamRebuild, FenceStopsAnApplyBeforeItsFirstWrite) {
  const std::string body = message("cheap pills", "buy now");
  keep_inline(body);
  mark(kAnn, body, "s");
  put_raw(Keyspace::spam_token(kTenant, "old"), counts(1, 0));
  ASSERT_TRUE(store.install_fence(std::make_shared<FenceAll>()));
  const Rows before = tenant_rows();
  // The fence applies to writes, so a dry run still reads and counts under it.
  EXPECT_EQ(store.spam_rebuild(kTenant, {kAnn}, false).rebuilt, 1u);
  try {
    store.spam_rebuild(kTenant, {kAnn}, true);
    ADD_FAILURE() << "applied while fenced";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreError::Kind::Policy);
    // In SMTP a 451 reply is a temporary failure, which tells the client to try again later.
    EXPECT_EQ(std::string(e.what()), "451 4.3.2 mailbox temporarily unavailable, try later");
  }
  EXPECT_EQ(tenant_rows(), before);
}

TEST_F(SpamRebuild, SealedAccountsAreLeftOut) {
  const std::string secret = message("private words", "sealed body text");
  const std::string open = message("cheap pills", "buy now");
  keep_inline(secret);
  keep_inline(open);
  mark(kAnn, open, "s");
  mark(kBob, secret, "h");
  put_raw(Keyspace::spam_overlay_account(kTenant, kBob), counts(0, 1));
  ASSERT_TRUE(store.install_at_rest(std::make_shared<SealOne>(kBob)));
  RebuildReport r = store.spam_rebuild(kTenant, {kAnn, kBob}, true);
  EXPECT_EQ(r.sealed_accounts, 1u);
  // Bob's mark is missing from this counter too: a sealed account is left out before its marks are
  // counted, and his existing overlay row stays as it was.
  EXPECT_EQ(r.marks, 1u);
  EXPECT_EQ(r.overlay_accounts, 1u);
  EXPECT_EQ(decoded(tenant_tokens(), Keyspace::spam_token_prefix(kTenant).size()),
            expected_tokens({{open, SpamClass::Spam}}));
  EXPECT_EQ(get(Keyspace::spam_overlay_account(kTenant, kBob)), counts(0, 1));
}

TEST_F(SpamRebuild, MarksOfOneAccountAreReadAcrossTransactions) {
  // 20,000 marks take many replies; with half of all reads failing, only a
  // scan that continues in a fresh transaction after the last key finishes.
  // Their verdict byte is unknown, so no body is read.
  constexpr uint64_t kMarks = 20'000;
  // The marks are written through the clean handle; only the store opened below sees read faults.
  fdb::run(db, [&](fdb::Transaction& tx) {
    for (uint64_t i = 0; i < kMarks; ++i)
      tx.set(Keyspace::spam_mark(kTenant, kAnn, sha(std::to_string(i))), "x");
  });
  fdb::Database faulty = open_with_faults(dir.path() + "/cell", "too_old:0.5");
  Store st(faulty, backing->store());
  RebuildReport r = st.spam_rebuild(kTenant, {kAnn}, false);
  // The exact number matters: a resumed scan that repeated a key would exceed 20,000, and one that
  // skipped a key would fall short.
  EXPECT_EQ(r.unreadable, kMarks);
  EXPECT_EQ(r.marks, 0u);
}

TEST_F(SpamRebuild, ManyMarksUnderInjectedFaults) {
  // Thousands of marks of one account, read and written while the engine
  // fails reads and reports landed commits as unknown.
  constexpr int kMarks = 3'000;
  std::vector<std::pair<std::string, SpamClass>> marked;
  fdb::run(db, [&](fdb::Transaction& tx) {
    marked.clear();  // a retried body starts over
    for (int i = 0; i < kMarks; ++i) {
      std::string body = message("note " + std::to_string(i), "word" + std::to_string(i % 50) + "z common");
      // Multiples of three are spam: 0, 3 and so on up to 2,997 make 1,000, leaving 2,000 ham. The
      // corpus check below relies on this split.
      SpamClass v = i % 3 ? SpamClass::Ham : SpamClass::Spam;
      tx.set(Keyspace::blob_data(sha(body)), body);
      tx.set(Keyspace::spam_mark(kTenant, kAnn, sha(body)), v == SpamClass::Spam ? "s" : "h");
      // The move comes last because both rows above still need the body for their keys.
      marked.emplace_back(std::move(body), v);
    }
  });
  // After commit_unknown_result the write may already have landed, and a retry writes it again.
  // Counts must come out the same when a batch is written twice; adding to stored values would
  // count it double.
  fdb::Database faulty =
      open_with_faults(dir.path() + "/cell", "too_old:0.05,commit_unknown_result:0.2,not_committed:0.1");
  Store st(faulty, backing->store());
  RebuildReport r = st.spam_rebuild(kTenant, {kAnn}, true);
  EXPECT_EQ(r.rebuilt, static_cast<uint64_t>(kMarks));
  EXPECT_EQ(r.corpus, (Counts{1'000, 2'000}));
  EXPECT_EQ(decoded(tenant_tokens(), Keyspace::spam_token_prefix(kTenant).size()), expected_tokens(marked));
  EXPECT_EQ(get(Keyspace::spam_corpus(kTenant)), counts(1'000, 2'000));
  EXPECT_GE(generation(), 1u);  // an unknown commit result may bump it twice
}

}  // namespace
}  // namespace tolvin::store::testing
