// Training the classifier on one message: the rows it moves and its refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <limits>
#include <map>
#include <thread>

#include "store/store_cell.hpp"
#include "test_util.hpp"
#include "tolvin/core/metrics.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/spamtrain.hpp"
#include "runs.hpp"

// Listings, scans and retried commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("UnknownResult.* SpamTrain.*");
// Off the cluster: it injects the engine's faults, opens a cell of its own or starts helper processes on one.
TOLVIN_NOT_ON_CLUSTER(
    "*/Declines.WriteNothing/* */TrainingModes.Train/* SpamTrain.KeySegmentWithAZeroByteIsRefused "
    "UnknownResult.RetryFindsItsOwnMarkAndCountsOnce");

namespace tolvin::store {
namespace {

using testing::thrown_kind;
using Pairs = std::map<std::string, Counts>;
using Outcome = TrainOutcome::Kind;

// Default tenant and the two accounts. The helpers below fall back to kT, so a test names a tenant
// just where it needs a second one.
const std::string kT = "acme";
const std::string kA = "alice@acme.example";
const std::string kB = "bob@acme.example";

// Features: buy, d:example.com, now, s:cheap, s:pills.
const std::string kMsgA = "From: Alice <alice@Example.com>\r\nSubject: Cheap pills\r\n\r\nBuy now";
// The sender's domain is folded to lower case and subject words carry "s:", so "Cheap" in the
// subject becomes s:cheap while "Buy" in the body becomes buy. The display name Alice yields no
// feature.
const std::vector<std::string> kFeaturesA = {"buy", "d:example.com", "now", "s:cheap", "s:pills"};
// Features: buy, d:example.com, later, s:cheap, s:pills.
const std::string kMsgB = "From: bob@example.com\r\nSubject: cheap PILLS\r\n\r\nbuy later";

// The spam count comes first in a pair and the ham count second, so {1, 0} is one message trained
// as spam.
constexpr Counts kOneSpam{1, 0};
constexpr Counts kOneHam{0, 1};

Counts one(SpamClass side) { return side == SpamClass::Spam ? kOneSpam : kOneHam; }

// Builds the expected map with the same pair for each token. Comparing whole maps also catches a
// stray row, even one left behind with zero counts.
Pairs each(const std::vector<std::string>& tokens, Counts c) {
  Pairs out;
  for (const auto& t : tokens) out[t] = c;
  return out;
}

// The digest covers the whole raw message, headers included, and forms the last part of the mark's
// key. Two texts that differ in one byte are therefore two messages.
Hash32 sha(const std::string& message) { return BlobId::for_bytes(message).bytes(); }

// Plans no encryption but reports one account as sealed, whichever the tenant. That is enough to
// reach the refusal for encrypted mail without any keys.
struct Sealed final : AtRest {
  std::optional<std::string> plan(std::string_view, std::string_view, std::string_view, const MessageIds&) override {
    return std::nullopt;
  }
  bool seals(std::string_view, std::string_view account) override { return account == "sealed@acme.example"; }
};

struct FenceTenant final : WriteFence {
  bool is_fenced(std::string_view tenant) override { return tenant == "fenced"; }
};

class SpamTrain : public testing::StoreCell {
 protected:
  // Observe is a mode that trains, so tests that leave the mode alone get past the "classifier is
  // off" refusal.
  SpamTrain() { store.spam_mode = SpamMode::Observe; }

  // An absent row is decoded from an empty view, so this helper cannot tell it from a row with an
  // empty value. Use the prefix listings where the presence of a row matters.
  Counts pair(const std::string& key) {
    auto v = get_raw(key);
    return Counts::decode(v ? std::string_view(*v) : std::string_view());
  }
  // Rows under a prefix by their suffix.
  Pairs pairs_under(const std::string& prefix) {
    // Reads up to the end of the prefix without a limit, so unexpected rows appear in the result
    // and make the comparison fail.
    auto rows = fdb::read(
        db, [&](fdb::Transaction& tx) { return range_kv(tx, prefix, Keyspace::prefix_end(prefix), kNoLimit, true); });
    Pairs out;
    for (const auto& [k, v] : rows) out[k.substr(prefix.size())] = Counts::decode(v);
    return out;
  }
  Pairs tenant_tokens(const std::string& tenant = kT) { return pairs_under(Keyspace::spam_token_prefix(tenant)); }
  Pairs personal_tokens(const std::string& account, const std::string& tenant = kT) {
    return pairs_under(Keyspace::spam_account_token_prefix(tenant, account));
  }
  // One pair per account under the tenant, keyed by the account. In these tests it equals the
  // number of that account's messages on each side.
  Pairs markers(const std::string& tenant = kT) { return pairs_under(Keyspace::spam_overlay_accounts_prefix(tenant)); }
  Counts corpus(const std::string& tenant = kT) { return pair(Keyspace::spam_corpus(tenant)); }
  // Goes up by one for each training that changes the counts, a change of verdict included. A
  // repeated verdict leaves it alone.
  int64_t generation(const std::string& tenant = kT) { return counter(Keyspace::spam_generation(tenant)); }
  std::optional<std::string> mark(const std::string& account, const std::string& message) {
    return get_raw(Keyspace::spam_mark(kT, account, sha(message)));
  }
  // Every row of the tenant, for "nothing changed".
  std::vector<std::pair<std::string, std::string>> tenant_rows(const std::string& tenant = kT) {
    // The zero byte closes the tenant's name in the key. Without it a scan of acme would also take
    // in the rows of a tenant named acme2.
    std::string prefix = Keyspace::tenant_root(tenant) + std::string(1, '\0');
    return fdb::read(
        db, [&](fdb::Transaction& tx) { return range_kv(tx, prefix, Keyspace::prefix_end(prefix), kNoLimit, true); });
  }
  void clear_prefix(const std::string& prefix) {
    fdb::run(db, [&](fdb::Transaction& tx) { tx.clear_range(prefix, Keyspace::prefix_end(prefix)); });
  }
  // A refusal comes back as a declined outcome, while a fenced tenant or a bad key throws
  // StoreError, which passes through here to the test.
  TrainOutcome train(const std::string& account, const std::string& message, SpamClass verdict,
                     const std::string& tenant = kT) {
    return store.spam_train_body(tenant, account, message, verdict);
  }
};

// Ties the hand-written lists to the real extractor. If the extraction rules change, this test
// points at the fixtures before the count tests are blamed.
TEST(TrainFeatures, TheFixturesHoldTheFeaturesTheTestsExpect) {
  EXPECT_EQ(spam::features(kMsgA), (spam::FeatureSet{kFeaturesA.begin(), kFeaturesA.end()}));
  EXPECT_EQ(spam::features(kMsgB), (spam::FeatureSet{"buy", "d:example.com", "later", "s:cheap", "s:pills"}));
}

class FirstTraining : public SpamTrain, public ::testing::WithParamInterface<SpamClass> {};

// With five features the rows checked here come to 14: five tenant tokens, five personal tokens,
// the corpus, the account's marker, the generation and the mark.
TEST_P(FirstTraining, AddsOneToTheVerdictSideOfEveryPair) {
  const SpamClass verdict = GetParam();
  // The metric is shared by the whole process and other tests raise it too, so it is compared with
  // its earlier value and not with a fixed number.
  const uint64_t trained_before = metrics::SPAM_TRAINED.load();
  EXPECT_EQ(train(kA, kMsgA, verdict), TrainOutcome::trained());
  EXPECT_EQ(tenant_tokens(), each(kFeaturesA, one(verdict)));
  EXPECT_EQ(personal_tokens(kA), each(kFeaturesA, one(verdict)));
  EXPECT_EQ(corpus(), one(verdict));
  EXPECT_EQ(markers(), (Pairs{{kA, one(verdict)}}));
  EXPECT_EQ(generation(), 1);
  EXPECT_EQ(mark(kA, kMsgA), std::string(1, verdict == SpamClass::Spam ? 's' : 'h'));
  EXPECT_EQ(metrics::SPAM_TRAINED.load(), trained_before + 1);
  // Exactly 16-byte pairs and an 8-byte generation.
  EXPECT_EQ(get_raw(Keyspace::spam_corpus(kT))->size(), 16u);
  EXPECT_EQ(get_raw(Keyspace::spam_token(kT, "s:cheap"))->size(), 16u);
  EXPECT_EQ(get_raw(Keyspace::spam_generation(kT))->size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(Verdicts, FirstTraining, ::testing::Values(SpamClass::Spam, SpamClass::Ham));

TEST_F(SpamTrain, SameVerdictAgainChangesNothing) {
  ASSERT_EQ(train(kA, kMsgA, SpamClass::Spam).kind, Outcome::Trained);
  // Takes every row of the tenant with its exact bytes, so the later comparison also covers rows
  // that no helper looks at.
  const auto before = tenant_rows();
  const uint64_t trained_before = metrics::SPAM_TRAINED.load();
  EXPECT_EQ(train(kA, kMsgA, SpamClass::Spam), TrainOutcome::already_trained());
  EXPECT_EQ(tenant_rows(), before);
  EXPECT_EQ(generation(), 1);
  EXPECT_EQ(metrics::SPAM_TRAINED.load(), trained_before);
}

// The stored mark tells which side the message was counted on. That side loses one and the new
// side gains one, so {1, 0} becomes {0, 1} and the total stays at one message.
TEST_F(SpamTrain, OppositeVerdictMovesTheMessageInEveryPair) {
  ASSERT_EQ(train(kA, kMsgA, SpamClass::Spam).kind, Outcome::Trained);
  EXPECT_EQ(train(kA, kMsgA, SpamClass::Ham), TrainOutcome::trained());
  EXPECT_EQ(tenant_tokens(), each(kFeaturesA, kOneHam));
  EXPECT_EQ(personal_tokens(kA), each(kFeaturesA, kOneHam));
  EXPECT_EQ(corpus(), kOneHam);
  EXPECT_EQ(markers(), (Pairs{{kA, kOneHam}}));
  EXPECT_EQ(generation(), 2);
  EXPECT_EQ(mark(kA, kMsgA), "h");

  // Going back works only if the flip also rewrote the mark. With a stale "s" this call would
  // report already trained and leave the counts on ham.
  EXPECT_EQ(train(kA, kMsgA, SpamClass::Spam), TrainOutcome::trained());
  EXPECT_EQ(tenant_tokens(), each(kFeaturesA, kOneSpam));
  EXPECT_EQ(corpus(), kOneSpam);
  EXPECT_EQ(generation(), 3);
  EXPECT_EQ(mark(kA, kMsgA), "s");
}

// Marks are kept per account, so the second account's training of the same bytes is new and the
// tenant's pairs reach {2, 0}.
TEST_F(SpamTrain, TwoAccountsCountTwiceForTheTenantOnceEach) {
  ASSERT_EQ(train(kA, kMsgA, SpamClass::Spam).kind, Outcome::Trained);
  ASSERT_EQ(train(kB, kMsgA, SpamClass::Spam).kind, Outcome::Trained);
  EXPECT_EQ(tenant_tokens(), each(kFeaturesA, Counts{2, 0}));
  EXPECT_EQ(personal_tokens(kA), each(kFeaturesA, kOneSpam));
  EXPECT_EQ(personal_tokens(kB), each(kFeaturesA, kOneSpam));
  EXPECT_EQ(markers(), (Pairs{{kA, kOneSpam}, {kB, kOneSpam}}));
  EXPECT_EQ(corpus(), (Counts{2, 0}));
  EXPECT_EQ(generation(), 2);

  // Only Bob's vote moves: the tenant goes from {2, 0} to {1, 1}, Bob's own rows to {0, 1}, and
  // Alice's rows stay as they were.
  ASSERT_EQ(train(kB, kMsgA, SpamClass::Ham).kind, Outcome::Trained);
  EXPECT_EQ(tenant_tokens(), each(kFeaturesA, Counts{1, 1}));
  EXPECT_EQ(personal_tokens(kA), each(kFeaturesA, kOneSpam));
  EXPECT_EQ(personal_tokens(kB), each(kFeaturesA, kOneHam));
  EXPECT_EQ(markers(), (Pairs{{kA, kOneSpam}, {kB, kOneHam}}));
  EXPECT_EQ(corpus(), (Counts{1, 1}));
  EXPECT_EQ(generation(), 3);
}

// The same account and message are used in both tenants, so nothing but the tenant part of the key
// keeps the two results apart.
TEST_F(SpamTrain, TenantsKeepSeparateCorpora) {
  ASSERT_EQ(train(kA, kMsgA, SpamClass::Spam).kind, Outcome::Trained);
  ASSERT_EQ(train(kA, kMsgA, SpamClass::Ham, "other").kind, Outcome::Trained);
  EXPECT_EQ(tenant_tokens(), each(kFeaturesA, kOneSpam));
  EXPECT_EQ(tenant_tokens("other"), each(kFeaturesA, kOneHam));
  EXPECT_EQ(generation(), 1);
  EXPECT_EQ(generation("other"), 1);
}

TEST_F(SpamTrain, FlipKeepsTheCountsOfOtherMessages) {
  ASSERT_EQ(train(kA, kMsgA, SpamClass::Spam).kind, Outcome::Trained);
  ASSERT_EQ(train(kA, kMsgB, SpamClass::Spam).kind, Outcome::Trained);
  ASSERT_EQ(train(kA, kMsgA, SpamClass::Ham).kind, Outcome::Trained);
  // The four shared features stood at {2, 0} and lose one spam for one ham. "now" occurs in the
  // flipped message alone and moves fully to ham; "later" occurs in the other one and stays on
  // spam.
  Pairs want = each({"buy", "d:example.com", "s:cheap", "s:pills"}, Counts{1, 1});
  want["now"] = kOneHam;
  want["later"] = kOneSpam;
  EXPECT_EQ(tenant_tokens(), want);
  EXPECT_EQ(personal_tokens(kA), want);
  EXPECT_EQ(corpus(), (Counts{1, 1}));
  EXPECT_EQ(markers(), (Pairs{{kA, Counts{1, 1}}}));
  EXPECT_EQ(generation(), 3);
}

struct ForeignMark {
  const char* name;
  std::string value;
};

class ForeignMarks : public SpamTrain, public ::testing::WithParamInterface<ForeignMark> {};

// A mark whose first byte is neither "s" nor "h" counts as absent: the training adds one and takes
// nothing away. "buy" goes from {3, 4} to {4, 4}; read as a ham mark, it would have ended at {4,
// 3}. The odd value is then overwritten.
TEST_P(ForeignMarks, ActAsNoMark) {
  put_raw(Keyspace::spam_mark(kT, kA, sha(kMsgA)), GetParam().value);
  put_raw(Keyspace::spam_token(kT, "buy"), Counts{3, 4}.encode());
  EXPECT_EQ(train(kA, kMsgA, SpamClass::Spam), TrainOutcome::trained());
  Pairs want = each(kFeaturesA, kOneSpam);
  want["buy"] = Counts{4, 4};
  EXPECT_EQ(tenant_tokens(), want);
  EXPECT_EQ(corpus(), kOneSpam);
  EXPECT_EQ(mark(kA, kMsgA), "s");
}

// The zero case is built with an explicit length, because the literal "\0" would turn into an
// empty string and merely repeat the first case.
INSTANTIATE_TEST_SUITE_P(Values, ForeignMarks,
                         ::testing::Values(ForeignMark{"Empty", ""}, ForeignMark{"OtherByte", "x"},
                                           ForeignMark{"UpperCase", "S"}, ForeignMark{"Zero", std::string(1, '\0')}),
                         [](const auto& info) { return std::string(info.param.name); });

// The mark alone decides. No counts exist here, yet the call reports already trained and the
// generation stays at 0.
TEST_F(SpamTrain, MarkWithTrailingBytesIsReadByItsFirstByte) {
  put_raw(Keyspace::spam_mark(kT, kA, sha(kMsgA)), "spam");
  EXPECT_EQ(train(kA, kMsgA, SpamClass::Spam), TrainOutcome::already_trained());
  EXPECT_EQ(generation(), 0);
}

// A verdict change whose earlier counts were pruned, or recounted without the
// message, must not take a side below zero (it would borrow across the pair).
TEST_F(SpamTrain, VerdictChangeAfterThePairsWereRemovedDoesNotWrap) {
  ASSERT_EQ(train(kA, kMsgA, SpamClass::Spam).kind, Outcome::Trained);
  clear_prefix(Keyspace::spam_token_prefix(kT));
  // The mark and the personal rows are left in place. The flip therefore still sees an earlier
  // spam verdict, finds some pairs gone and others at {1, 0}, and must bring both kinds to {0, 1}.
  fdb::run(db, [&](fdb::Transaction& tx) {
    tx.clear(Keyspace::spam_corpus(kT));
    tx.clear(Keyspace::spam_overlay_account(kT, kA));
  });
  EXPECT_EQ(train(kA, kMsgA, SpamClass::Ham), TrainOutcome::trained());
  EXPECT_EQ(tenant_tokens(), each(kFeaturesA, kOneHam));
  EXPECT_EQ(personal_tokens(kA), each(kFeaturesA, kOneHam));
  EXPECT_EQ(corpus(), kOneHam);
  EXPECT_EQ(markers(), (Pairs{{kA, kOneHam}}));
  EXPECT_EQ(generation(), 2);
}

TEST_F(SpamTrain, VerdictChangeWhereOnlyTheOtherSideHoldsCounts) {
  ASSERT_EQ(train(kA, kMsgA, SpamClass::Spam).kind, Outcome::Trained);
  // The spam side is already zero although the mark says spam. The flip leaves that zero and still
  // adds the ham: {0, 3} becomes {0, 4} and {0, 9} becomes {0, 10}. The other four tokens move in
  // the usual way.
  put_raw(Keyspace::spam_token(kT, "buy"), Counts{0, 3}.encode());
  put_raw(Keyspace::spam_corpus(kT), Counts{0, 9}.encode());
  ASSERT_EQ(train(kA, kMsgA, SpamClass::Ham).kind, Outcome::Trained);
  Pairs want = each(kFeaturesA, kOneHam);
  want["buy"] = Counts{0, 4};
  EXPECT_EQ(tenant_tokens(), want);
  EXPECT_EQ(corpus(), (Counts{0, 10}));
  // And back: the ham side had counts, so it loses one.
  ASSERT_EQ(train(kA, kMsgA, SpamClass::Spam).kind, Outcome::Trained);
  want = each(kFeaturesA, kOneSpam);
  // The spam side gains one from zero and the ham side drops from 4 to 3, so a flip there and back
  // ends one spam above the planted {0, 3}.
  want["buy"] = Counts{1, 3};
  EXPECT_EQ(tenant_tokens(), want);
  EXPECT_EQ(corpus(), (Counts{1, 9}));
}

// The reason is a view of a string literal in the table below, which lives as long as the program.
struct DeclineCase {
  const char* name;
  SpamMode mode;
  std::string account;
  std::string message;
  std::string_view reason;
};

class Declines : public SpamTrain, public ::testing::WithParamInterface<DeclineCase> {};

TEST_P(Declines, WriteNothing) {
  const DeclineCase& c = GetParam();
  store.spam_mode = c.mode;
  // Installed for every case, not just the sealed ones, so the table can also fix the order of the
  // checks: mode first, then sealing, then features.
  ASSERT_TRUE(store.install_at_rest(std::make_shared<Sealed>()));
  const uint64_t trained_before = metrics::SPAM_TRAINED.load();
  EXPECT_EQ(train(c.account, c.message, SpamClass::Spam), TrainOutcome::declined(c.reason));
  // No mark is left either, so a declined message does not count as trained if it is submitted
  // again later.
  EXPECT_TRUE(tenant_rows().empty());
  EXPECT_EQ(metrics::SPAM_TRAINED.load(), trained_before);
}

// Two cases meet two refusals at once and expect the earlier one: the sealed account with the mode
// off, and the sealed account with an empty message. Words of one letter give no features, so a
// message made of them is refused like an empty one.
INSTANTIATE_TEST_SUITE_P(
    Cases, Declines,
    ::testing::Values(DeclineCase{"ModeOff", SpamMode::Off, kA, kMsgA, "the classifier is off"},
                      DeclineCase{"ModeOffBeforeTheSealCheck", SpamMode::Off, "sealed@acme.example", kMsgA,
                                  "the classifier is off"},
                      DeclineCase{"SealedAccount", SpamMode::Enforce, "sealed@acme.example", kMsgA,
                                  "the account's mail is stored encrypted"},
                      DeclineCase{"SealedBeforeTheFeatures", SpamMode::Observe, "sealed@acme.example", "",
                                  "the account's mail is stored encrypted"},
                      DeclineCase{"EmptyMessage", SpamMode::Observe, kA, "", "the message has no features"},
                      DeclineCase{"OnlyOneLetterWords", SpamMode::Enforce, kA, "Subject: a b c\r\n\r\nx y z",
                                  "the message has no features"}),
    [](const auto& info) { return std::string(info.param.name); });

class TrainingModes : public SpamTrain, public ::testing::WithParamInterface<SpamMode> {};

TEST_P(TrainingModes, Train) {
  store.spam_mode = GetParam();
  EXPECT_EQ(train(kA, kMsgA, SpamClass::Ham), TrainOutcome::trained());
  EXPECT_EQ(corpus(), kOneHam);
}

INSTANTIATE_TEST_SUITE_P(Modes, TrainingModes, ::testing::Values(SpamMode::Observe, SpamMode::Enforce));

TEST_F(SpamTrain, FenceComesFirstEvenWhenTheClassifierIsOff) {
  ASSERT_TRUE(store.install_fence(std::make_shared<FenceTenant>()));
  // With the mode off an unfenced tenant would get a declined outcome. Getting the error in that
  // pass too shows that the fence is checked before the mode.
  for (SpamMode mode : {SpamMode::Off, SpamMode::Observe}) {
    store.spam_mode = mode;
    std::string text;
    // Starts at the value the test does not expect, so the check after the try block cannot pass
    // unless the catch ran.
    bool permanent = true;
    try {
      train(kA, kMsgA, SpamClass::Spam, "fenced");
      ADD_FAILURE() << "no error";
    } catch (const StoreError& e) {
      EXPECT_EQ(e.kind(), StoreError::Kind::Policy);
      text = e.what();
      permanent = e.permanent();
    }
    EXPECT_EQ(text, "451 4.3.2 mailbox temporarily unavailable, try later");
    EXPECT_FALSE(permanent);
    EXPECT_TRUE(tenant_rows("fenced").empty());
  }
  // The fence judges by tenant: the same store still trains for acme. The loop has left the mode
  // at Observe.
  EXPECT_EQ(train(kA, kMsgA, SpamClass::Spam), TrainOutcome::trained());
}

TEST_F(SpamTrain, KeySegmentWithAZeroByteIsRefused) {
  // The explicit length keeps the zero byte, where a plain literal would end at "a". Zero bytes
  // separate the segments of a key, so one inside an account name would make the key ambiguous.
  EXPECT_EQ(thrown_kind([&] { train(std::string("a\0b", 3), kMsgA, SpamClass::Spam); }), StoreError::Kind::Invalid);
  EXPECT_TRUE(tenant_rows().empty());
}

// Every commit that writes lands and then reports 1021; the retry finds the
// mark and adds nothing twice.
class UnknownResult : public ::testing::Test {
 protected:
  // The order of the members matters: the database opens inside this directory and the store is
  // built on the database. Destruction runs in reverse, so the directory goes last.
  testing::TempDir dir;
  fdb::Database db = testing::open_with_faults(dir.path() + "/cell", "commit_unknown_result:1");
  Store store{db};
  UnknownResult() { store.spam_mode = SpamMode::Enforce; }
  Counts pair(const std::string& key) {
    auto v = fdb::read(db, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
    return Counts::decode(v ? std::string_view(*v) : std::string_view());
  }
};

TEST_F(UnknownResult, RetryFindsItsOwnMarkAndCountsOnce) {
  const uint64_t trained_before = metrics::SPAM_TRAINED.load();
  // The counts were added by the first attempt, but the answer comes from the retry, which reads
  // the mark that attempt left. The caller is therefore told already trained even though this call
  // did the work.
  EXPECT_EQ(store.spam_train_body(kT, kA, kMsgA, SpamClass::Spam), TrainOutcome::already_trained());
  EXPECT_EQ(pair(Keyspace::spam_token(kT, "s:pills")), kOneSpam);
  EXPECT_EQ(pair(Keyspace::spam_corpus(kT)), kOneSpam);
  // The same happens on a flip: the first attempt moves the pair and writes "h", and the retry
  // finds "h" and stops. A second move would show up in the pairs and in the generation.
  EXPECT_EQ(store.spam_train_body(kT, kA, kMsgA, SpamClass::Ham), TrainOutcome::already_trained());
  EXPECT_EQ(pair(Keyspace::spam_token(kT, "s:pills")), kOneHam);
  EXPECT_EQ(pair(Keyspace::spam_account_token(kT, kA, "buy")), kOneHam);
  EXPECT_EQ(pair(Keyspace::spam_overlay_account(kT, kA)), kOneHam);
  EXPECT_EQ(
      fdb::from_le64(*fdb::read(db, [&](fdb::Transaction& tx) { return tx.get(Keyspace::spam_generation(kT)).get(); })),
      2);
  // The metric follows the outcome that is returned, not the rows that were written, so neither of
  // the two landed commits is counted.
  EXPECT_EQ(metrics::SPAM_TRAINED.load(), trained_before);
}

// The number is joined to the word, so each message has a feature of its own, such as s:number17,
// and also its own digest and mark.
std::string numbered_message(int i) { return "Subject: cheap offer number" + std::to_string(i) + "\r\n\r\nbody"; }

TEST_F(SpamTrain, ConcurrentTrainingsOfOneMessageCountItOnce) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::atomic<int> trained{0}, already{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // The barrier releases all threads together to make conflicts likely. The expected result
      // holds even if they happen to run one after another.
      start.arrive_and_wait();
      TrainOutcome o = train(kA, kMsgA, SpamClass::Spam);
      (o.kind == Outcome::Trained ? trained : already)++;
    });
  }
  for (auto& t : threads) t.join();
  // One thread commits the mark. The seven others then read it, on a first try or after a
  // conflict, and report already trained.
  EXPECT_EQ(trained.load(), 1);
  EXPECT_EQ(already.load(), kThreads - 1);
  EXPECT_EQ(tenant_tokens(), each(kFeaturesA, kOneSpam));
  EXPECT_EQ(generation(), 1);
}

TEST_F(SpamTrain, ConcurrentTrainingsOfDifferentMessagesAreAllCounted) {
  constexpr int kThreads = 6, kEach = 5;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> trained{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it while the
    // threads run.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i)
        if (train(kA, numbered_message(t * kEach + i), SpamClass::Spam).kind == Outcome::Trained) ++trained;
    });
  }
  for (auto& t : threads) t.join();
  // 6 threads with 5 messages each give the numbers 0 to 29 without overlap, as t * 5 + i. All 30
  // trainings update the same s:cheap and corpus rows, so a lost update would leave a count below
  // 30.
  constexpr uint64_t kN = kThreads * kEach;
  EXPECT_EQ(trained.load(), static_cast<int>(kN));
  Pairs tokens = tenant_tokens();
  EXPECT_EQ(tokens["s:cheap"], (Counts{kN, 0}));
  EXPECT_EQ(tokens["s:offer"], (Counts{kN, 0}));
  EXPECT_EQ(tokens["body"], (Counts{kN, 0}));
  // Number 17 is sent once, by thread 3 at i = 2, so its token stays at one while the shared ones
  // reach 30.
  EXPECT_EQ(tokens["s:number17"], kOneSpam);
  EXPECT_EQ(corpus(), (Counts{kN, 0}));
  EXPECT_EQ(generation(), static_cast<int64_t>(kN));
}

// Two flips at once over rows that only one of them still counts in: the
// conflict-checked reads make the second see the first's result.
TEST_F(SpamTrain, ConcurrentFlipsOverPrunedRowsDoNotWrap) {
  ASSERT_EQ(train(kA, kMsgA, SpamClass::Spam).kind, Outcome::Trained);
  // After this and the next training, the tenant's shared tokens hold {1, 0} although both
  // messages are marked as spam. The personal rows and the corpus were not cleared and hold the
  // full {2, 0}.
  clear_prefix(Keyspace::spam_token_prefix(kT));
  ASSERT_EQ(train(kA, kMsgB, SpamClass::Spam).kind, Outcome::Trained);
  std::barrier start(2);
  std::thread a([&] {
    start.arrive_and_wait();
    EXPECT_EQ(train(kA, kMsgA, SpamClass::Ham).kind, Outcome::Trained);
  });
  std::thread b([&] {
    start.arrive_and_wait();
    EXPECT_EQ(train(kA, kMsgB, SpamClass::Ham).kind, Outcome::Trained);
  });
  a.join();
  b.join();
  // The first flip takes a shared token from {1, 0} to {0, 1}. The second must see the zero and
  // only add, which gives {0, 2}. Had both acted on {1, 0}, the spam side would have been lowered
  // twice.
  Pairs want = each({"buy", "d:example.com", "s:cheap", "s:pills"}, Counts{0, 2});
  want["now"] = kOneHam;
  want["later"] = kOneHam;
  EXPECT_EQ(tenant_tokens(), want);
  EXPECT_EQ(personal_tokens(kA), want);
  EXPECT_EQ(corpus(), (Counts{0, 2}));
  EXPECT_EQ(generation(), 4);
}

// The keys are spelled out by hand here. The other tests build them with Keyspace, as the helpers
// do, and would not notice if the layout of stored rows changed.
TEST_F(SpamTrain, RowsAreTheDocumentedKeys) {
  ASSERT_EQ(train(kA, kMsgA, SpamClass::Spam).kind, Outcome::Trained);
  // Each literal with zero bytes needs its exact length, or it would be cut at the first one: "t",
  // a zero byte and "acme" make 6.
  const std::string T = std::string("t\0acme", 6);
  const std::string A = T + std::string("\0acct\0", 6) + kA;
  const std::string digest = BlobId::for_bytes(kMsgA).raw();
  // The personal rows sit below the account's prefix and the shared ones directly below the
  // tenant's. That is why clearing the tenant's tokens leaves an account's own tokens in place.
  EXPECT_EQ(get_raw(A + std::string("\0spam\0mark\0", 11) + digest), "s");
  EXPECT_EQ(pair(T + std::string("\0spam\0tok\0", 10) + "s:cheap"), kOneSpam);
  EXPECT_EQ(pair(A + std::string("\0spam\0tok\0", 10) + "d:example.com"), kOneSpam);
  EXPECT_EQ(pair(T + std::string("\0spam\0meta\0msgs", 15)), kOneSpam);
  EXPECT_EQ(pair(T + std::string("\0spam\0accts\0", 12) + kA), kOneSpam);
  EXPECT_EQ(counter(T + std::string("\0spam\0meta\0gen", 14)), 1);
}

}  // namespace
}  // namespace tolvin::store
