// tolvin-spam-ops run as a program against temporary embedded cells and a
// real S3 server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "faults.hpp"
#include "harness.hpp"
#include "program_s3.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/spam.hpp"
#include "tolvin/store/store.hpp"
#include "runs.hpp"

// The program pages through the cell and retries its commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("SpamOps.*");

namespace {

using namespace tolvin;
using store::Counts;
using store::Keyspace;
using store::SpamClass;
using test::EmbeddedCell;
using test::EnvChanges;
using test::RunResult;
using Rows = std::map<std::string, std::string>;

const std::string kProgram = "tolvin-spam-ops";

const std::string kUsage =
    "usage:\n"
    "  tolvin-spam-ops stats   --tenant <id> [--min-corpus 50]\n"
    "  tolvin-spam-ops prune   --tenant <id> [--min-total 2] [--apply]\n"
    "  tolvin-spam-ops rebuild --tenant <id> [--apply]\n"
    "  tolvin-spam-ops forget  --tenant <id> --account <addr> [--older-than-days 730] [--apply]\n"
    "\n"
    "rebuild reconstructs the corpus from the per-message training marks \xE2\x80\x94\n"
    "the evidence users actually gave us \xE2\x80\x94 and replaces the token counts\n"
    "with it. Dry run by default; read the GONE count before applying.\n"
    "\n"
    "forget drops correspondents (the reply-tracking set) last written to\n"
    "before the cutoff. Safe: the only consequence is that a message which\n"
    "would have escaped spam filing may now be scored on its merits.\n";

const std::string kDryRebuild = "\nDRY RUN: nothing written. Re-run with --apply to replace the corpus.\n";
const std::string kApplied =
    "\nAPPLIED. The generation was bumped last, so every frontend picks the\n"
    "rebuilt corpus up on its next refresh.\n";

// Uses the store's own encoder, so fixture rows have the same layout as rows written by training.
std::string counts(uint64_t spam, uint64_t ham) { return Counts{spam, ham}.encode(); }

// Most significant byte first, as correspondent timestamps are stored: be64(1000) ends in the
// bytes 03 E8. Generation rows use fdb::le64 instead, so the two helpers cannot be exchanged.
std::string be64(uint64_t v) {
  std::string s;
  for (int i = 7; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// The corpus report of a loaded model, written out from its rules.
std::string report(const std::string& tenant, uint64_t generation, uint64_t spam, uint64_t ham, uint64_t vocabulary,
                   uint64_t min = 50) {
  // The percentage is an integer division that rounds down: 199,999 rows give 99%, not 100%.
  std::string s = "tenant        " + tenant + "\n" + "generation    " + std::to_string(generation) + "\n" +
                  "corpus        " + std::to_string(spam) + " spam / " + std::to_string(ham) + " ham\n" +
                  "vocabulary    " + std::to_string(vocabulary) + " of 200000 (" +
                  std::to_string(vocabulary * 100 / 200000) + "%)\n";
  const bool usable = spam >= min && ham >= min;
  s += "usable at " + std::to_string(min) + "  " + (usable ? "yes" : "no") + "\n";
  // Both classes must reach the minimum. A class that already has enough shows 0, which also keeps
  // the unsigned subtraction from wrapping. With 1 spam, 0 ham and a minimum of 50 the line asks
  // for 49 spam and 50 ham.
  if (!usable)
    s += "still needs   " + std::to_string(spam >= min ? 0 : min - spam) + " spam / " +
         std::to_string(ham >= min ? 0 : min - ham) + " ham (--min-corpus " + std::to_string(min) + ")\n";
  return s;
}

// Takes the place of the whole report once the tenant has more rows than the cap, so the
// generation, corpus and usability lines are absent.
std::string over_cap(const std::string& tenant, uint64_t rows) {
  return "tenant        " + tenant + "\n" + "vocabulary    " + std::to_string(rows) +
         " \xE2\x80\x94 OVER the 200000 cap; no model is being built for this tenant and the previous one is still "
         "in force. Prune.\n";
}

// The empty line ends the headers. Subject and body both contribute features, so tests can vary
// either one.
std::string message(const std::string& subject, const std::string& body) {
  return "From: Someone <someone@sender.example>\r\nSubject: " + subject + "\r\n\r\n" + body;
}

// Zero padding gives the names a fixed width, so byte order equals numeric order: token(1) is
// "w0000001" and sorts before token(10).
std::string token(uint64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "w%07llu", static_cast<unsigned long long>(i));
  return buf;
}

// Fixture that gives each test its own embedded cell and its own bucket on a shared S3 server.
// Tests prepare rows through store_ or with raw writes, run the program as a separate process
// through ops(), and then read the cell again to see what it changed. The store and the program
// are configured from the same blob_config_, so the program can read the bodies that train()
// stored.
class SpamOps : public ::testing::Test {
 protected:
  // Order matters here: the bucket name goes into the configuration, the store connects with that
  // configuration, and the bucket has to exist before any body is put into it.
  SpamOps() : s3_(test::shared_s3()) {
    bucket_ = test::fresh_bucket("spamops");
    blob_config_ = config_for(s3_);
    store_ = std::make_unique<store::Store>(db, store::BlobStore::connect(blob_config_));
    store_->blob()->ensure_bucket();
    store_->spam_mode = store::SpamMode::Observe;
  }

  // The server is a parameter so that a test can direct the fixture to a server of its own while
  // keeping the bucket name.
  store::BlobConfig config_for(store::blobtest::S3Server& server) const { return server.config(bucket_); }

  // Built anew on each call from the current blob_config_, so a test that replaces the
  // configuration also changes what later runs of the program see.
  EnvChanges env() const {
    EnvChanges e = cell.env();
    test::add_s3_env(e, blob_config_);
    return e;
  }
  RunResult ops(const std::vector<std::string>& args) const { return test::run(kProgram, args, env()); }

  // Goes around the store's own logic, which lets tests plant malformed values, orphaned marks and
  // totals that no training produced.
  void put_raw(const std::string& key, const std::string& value) {
    fdb::run(db, [&](fdb::Transaction& tx) { tx.set(key, value); });
  }
  std::optional<std::string> get(const std::string& key) {
    return fdb::read(db, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
  }
  // Writes token(0) up to token(n - 1) in batches, because FoundationDB limits the size and the
  // duration of a transaction. For n = 199,999 that is eight transactions, the last one with
  // 24,999 rows.
  void fill(const std::string& prefix, uint64_t n, const std::string& value) {
    constexpr uint64_t kBatch = 25'000;
    for (uint64_t at = 0; at < n; at += kBatch)
      fdb::run(db, [&](fdb::Transaction& tx) {
        for (uint64_t i = at; i < std::min(n, at + kBatch); ++i) tx.set(prefix + token(i), value);
      });
  }
  Rows prefixed(const std::string& prefix) {
    Rows out;
    const std::string end = Keyspace::prefix_end(prefix);
    std::string from = prefix;
    // Page by page, so that large fixtures are read within the time limit.
    for (;;) {
      auto page = fdb::read(db, [&](fdb::Transaction& tx) { return store::range_kv(tx, from, end, 20'000, true); });
      for (auto& [k, v] : page) out[k] = v;
      if (page.size() < 20'000) return out;
      // The last key plus a NUL byte is the smallest key that sorts after it, so the next page
      // neither repeats nor misses a row. When the row count is an exact multiple of 20,000, one
      // more empty page is read, and the loop returns before back() is called on it.
      from = page.back().first + std::string(1, '\0');
    }
  }
  // The NUL after the root ends the match there, so keys whose root merely begins with the same
  // bytes are left out.
  Rows tenant_rows(const std::string& tenant) { return prefixed(Keyspace::tenant_root(tenant) + std::string(1, '\0')); }

  // A tenant and accounts in the registry; returns their addresses.
  std::pair<std::string, std::vector<std::string>> tenant_with_accounts(const std::vector<std::string>& locals) {
    admin::provision::ProvisionRegistry reg(db);
    const std::string tenant = reg.create_tenant("acme-" + store::blobtest::random_token(6), "plan", "cell").id;
    std::vector<std::string> addresses;
    for (const auto& l : locals)
      addresses.push_back(reg.create_account_full(tenant, l, "Acme.Example", "", "", {}, 0).address);
    return {tenant, addresses};
  }
  // Trains first and then stores the body, either as a row in the cell or as an object in the
  // bucket, under the id derived from its bytes. A later rebuild needs that body to recount the
  // message. The ASSERT leaves only this helper when it fails; the calling test continues.
  void train(const std::string& tenant, const std::string& account, const std::string& body, SpamClass verdict,
             bool keep_inline) {
    ASSERT_EQ(store_->spam_train_body(tenant, account, body, verdict).kind, store::TrainOutcome::Kind::Trained);
    if (keep_inline) put_raw(Keyspace::blob_data(store::BlobId::for_bytes(body).bytes()), body);
    else store_->blob()->put(body);
  }

  // Members are initialised in declaration order, so the cell has to stay above db, which is
  // opened from it. Destruction runs the other way, so store_ goes before the database it was
  // built on.
  EmbeddedCell cell;
  fdb::Database db = cell.open();
  store::blobtest::S3Server& s3_;
  std::string bucket_;
  store::BlobConfig blob_config_;
  std::unique_ptr<store::Store> store_;
};

TEST_F(SpamOps, UsageErrorsExitTwoWithoutTouchingTheDatabase) {
  // With one sighting this row is below the default prune threshold of 2. If one of the bad prune
  // commands with --apply were carried out after all, the row would vanish and the final
  // comparison would fail.
  put_raw(Keyspace::spam_token("t", "rare"), counts(1, 0));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The subcommand has to come first, so a leading "--tenant" is reported as an unknown option. No
  // arguments at all give the bare usage without a problem line. The value 18446744073709551616 is
  // 2^64, one more than a 64-bit number can hold, and is refused rather than wrapped to 0.
  const std::vector<Case> cases = {
      {{}, kUsage},
      {{"stat", "--tenant", "t"}, "unknown subcommand \"stat\"\n" + kUsage},
      {{"STATS", "--tenant", "t"}, "unknown subcommand \"STATS\"\n" + kUsage},
      {{"--tenant", "t", "stats"}, "unknown option \"--tenant\"\n" + kUsage},
      {{""}, "unknown subcommand \"\"\n" + kUsage},
      {{"forget", "--account", "a@b.c"}, "--tenant is required\n" + kUsage},
      {{"stats", "--tenant"}, "--tenant is required\n" + kUsage},
      {{"prune", "--apply"}, "--tenant is required\n" + kUsage},
      {{"forget", "--tenant", "t"}, "--account is required for forget\n" + kUsage},
      {{"forget", "--tenant", "t", "--apply", "--account"}, "--account needs a value\n" + kUsage},
      // A flag standing where a value belongs is no value and no flag.
      {{"prune", "--tenant", "t", "--min-total", "--apply"}, "--min-total needs a value\n" + kUsage},
      {{"prune", "--tenant", "--apply"}, "--tenant is required\n" + kUsage},
      {{"stats", "--tenant", "one", "--tenant", "two"}, "--tenant is given more than once\n" + kUsage},
      {{"stats", "--tenant", "t", "--apply"}, "--apply is not an option of stats\n" + kUsage},
      {{"prune", "--tenant", "t", "--aply"}, "unknown option \"--aply\"\n" + kUsage},
      {{"forget", "--tenant", "t", "--account", "--older-than-days", "3", "--apply"},
       "--account needs a value\n" + kUsage},
      // A number that does not parse is refused, not replaced by the default.
      {{"prune", "--tenant", "t", "--min-total", "abc", "--apply"},
       "--min-total needs a whole number, not \"abc\"\n" + kUsage},
      {{"prune", "--tenant", "t", "--min-total", "-1", "--apply"},
       "--min-total needs a whole number, not \"-1\"\n" + kUsage},
      {{"prune", "--tenant", "t", "--apply", "--min-total", "18446744073709551616"},
       "--min-total needs a whole number, not \"18446744073709551616\"\n" + kUsage},
      {{"stats", "--tenant", "t", "--min-corpus", "0x10"}, "--min-corpus needs a whole number, not \"0x10\"\n" + kUsage},
      {{"forget", "--tenant", "t", "--account", "a@b.c", "--older-than-days", "1e3", "--apply"},
       "--older-than-days needs a whole number, not \"1e3\"\n" + kUsage},
      {{"prune", "--tenant", "t", "--min-total", "", "--apply"}, "--min-total needs a whole number, not \"\"\n" + kUsage},
  };
  const Rows before = tenant_rows("t");
  for (const Case& c : cases) {
    RunResult r = ops(c.args);
    std::string shown;
    // The brackets make empty arguments and argument boundaries visible in a failure message: {""}
    // is shown as "[]".
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
  EXPECT_EQ(tenant_rows("t"), before);
}

TEST_F(SpamOps, DatabaseThatCannotBeOpened) {
  test::TempDir dir;
  EnvChanges e = env();
  // The path reaches the error line; its escape sequence must not reach the terminal.
  e["FDB_CLUSTER_FILE"] = dir / "missing\x1b[2J\xe2\x80\xae.cluster";
  RunResult r = test::run(kProgram, {"stats", "--tenant", "t"}, e);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("fdb: ", 0), 0u) << r.err;
  // The bytes E2 80 AE are U+202E, the right-to-left override. It is no ASCII control byte, so
  // this shows that escaping looks at decoded characters. The printable rest of the escape
  // sequence, "[2J", stays as it is.
  EXPECT_NE(r.err.find("missing\\u{1b}[2J\\u{202e}.cluster"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
}

TEST_F(SpamOps, StatsOfATenantThatNeverTrained) {
  struct Case {
    std::vector<std::string> extra;
    uint64_t min;
  };
  // A minimum of 0 is raised to 1; otherwise a tenant with an empty corpus would count as usable.
  // A leading plus sign is accepted as part of the number. In all three cases the corpus is not
  // usable, and the exit status is still 0.
  const std::vector<Case> cases = {
      {{}, 50}, {{"--min-corpus", "0"}, 1}, {{"--min-corpus", "+3"}, 3},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"stats", "--tenant", "fresh"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = ops(args);
    EXPECT_EQ(r.status, 0) << c.min;
    EXPECT_EQ(r.out, report("fresh", 0, 0, 0, 0, c.min)) << c.min;
    EXPECT_EQ(r.err, "") << c.min;
  }
}

TEST_F(SpamOps, StatsFollowTraining) {
  const std::string t = "trained";
  const std::string spam1 = message("cheap pills", "buy now"), ham1 = message("team lunch", "see you at noon");
  train(t, "ann@acme.example", spam1, SpamClass::Spam, true);
  // A set, because the vocabulary counts distinct features: one that occurs twice in a message, or
  // in both messages, has a single row.
  std::set<std::string> vocabulary;
  for (const auto& f : store::spam::features(spam1)) vocabulary.insert(f);
  EXPECT_EQ(ops({"stats", "--tenant", t}).out, report(t, 1, 1, 0, vocabulary.size()));

  train(t, "bob@acme.example", ham1, SpamClass::Ham, true);
  for (const auto& f : store::spam::features(ham1)) vocabulary.insert(f);
  EXPECT_EQ(ops({"stats", "--tenant", t}).out, report(t, 2, 1, 1, vocabulary.size()));

  // A changed verdict moves the message and bumps the generation again.
  train(t, "ann@acme.example", spam1, SpamClass::Ham, true);
  // The corpus goes from 1 spam / 1 ham to 0 / 2 rather than 1 / 2, so the old verdict is taken
  // back. The feature rows remain, and the vocabulary keeps its size.
  EXPECT_EQ(ops({"stats", "--tenant", t, "--min-corpus", "1"}).out, report(t, 3, 0, 2, vocabulary.size(), 1));

  // Totals of exactly the minimum on both sides are usable.
  put_raw(Keyspace::spam_corpus(t), counts(7, 7));
  EXPECT_EQ(ops({"stats", "--tenant", t, "--min-corpus", "7"}).out, report(t, 3, 7, 7, vocabulary.size(), 7));
  // One above the totals: the report turns to "no" and asks for 1 more of each class.
  EXPECT_EQ(ops({"stats", "--tenant", t, "--min-corpus", "8"}).out, report(t, 3, 7, 7, vocabulary.size(), 8));
}

TEST_F(SpamOps, VocabularyPercentAndTheCap) {
  const std::string t = "big";
  const std::string tp = Keyspace::spam_token_prefix(t);
  // One row below the cap, so a normal report is still expected, with 199,999 * 100 / 200,000
  // rounded down to 99%.
  fill(tp, 199'999, counts(1, 0));
  EXPECT_EQ(ops({"stats", "--tenant", t}).out, report(t, 0, 0, 0, 199'999));
  put_raw(tp + token(199'999), counts(5, 5));
  put_raw(tp + token(200'000), counts(0, 1));
  RunResult over = ops({"stats", "--tenant", t});
  EXPECT_EQ(over.status, 0);
  EXPECT_EQ(over.out, over_cap(t, 200'001));

  // Over the cap, prune still runs: 199,999 + 1 rows below 2 go, in many
  // transactions; the row with 10 sightings stays.
  put_raw(Keyspace::spam_account_token(t, "ann@acme.example", token(1)), counts(1, 0));
  RunResult pruned = ops({"prune", "--tenant", t, "--apply"});
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  // The heading describes the state before the deletion, so it still reports 200,001 rows. The
  // 200,000 pruned ones are the 199,999 with counts (1, 0) and the one with (0, 1).
  EXPECT_EQ(pruned.out, over_cap(t, 200'001) + "\npruned 200000 features (total sightings < 2)\n");
  EXPECT_EQ(prefixed(tp), (Rows{{tp + token(199'999), counts(5, 5)}}));
  EXPECT_EQ(get(Keyspace::spam_account_token(t, "ann@acme.example", token(1))), counts(1, 0));
  // Back under the cap, the normal report returns. Generation 0 shows that prune does not bump it.
  EXPECT_EQ(ops({"stats", "--tenant", t}).out, report(t, 0, 0, 0, 1));
}

TEST_F(SpamOps, LongScansSurviveAnEngineThatFailsHalfItsReads) {
  // Every read fails with transaction_too_old half of the time: a scan that
  // needed all of its many replies inside one transaction would never
  // finish; one that continues after the last key in a fresh transaction does.
  const std::string t = "flaky";
  const std::string ann = "ann@acme.example";
  const std::string tp = Keyspace::spam_token_prefix(t);
  const std::string cp = Keyspace::correspondent_prefix(t, ann);
  // Row counts are chosen so that both scans need many replies. The correspondents are stamped
  // 1,000 seconds after the epoch, far beyond the default cutoff of 730 days, so all 15,000 must
  // go.
  fill(tp, 40'000, counts(1, 0));
  put_raw(Keyspace::spam_token(t, "zz-kept"), counts(2, 0));
  fill(cp, 15'000, be64(1'000));
  EnvChanges e = env();
  e["TOLVIN_FDB_FAULTS"] = test_support::with_run_faults("too_old:0.5");

  RunResult pruned = test::run(kProgram, {"prune", "--tenant", t, "--apply"}, e);
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  // The exact count matters as much as the remaining rows: a page that was deleted and counted
  // again after a retry would push the figure above 40,000.
  EXPECT_EQ(pruned.out, report(t, 0, 0, 0, 40'001) + "\npruned 40000 features (total sightings < 2)\n");
  EXPECT_EQ(prefixed(tp), (Rows{{Keyspace::spam_token(t, "zz-kept"), counts(2, 0)}}));

  RunResult forgot = test::run(kProgram, {"forget", "--tenant", t, "--account", ann, "--apply"}, e);
  EXPECT_EQ(forgot.status, 0) << forgot.err;
  EXPECT_EQ(forgot.out, report(t, 0, 0, 0, 1) + "forgot 15000 correspondents of " + ann + "\n");
  EXPECT_TRUE(prefixed(cp).empty());
}

TEST_F(SpamOps, PruneThresholds) {
  const std::string t = "p";
  struct Case {
    std::vector<std::string> extra;
    uint64_t min;
  };
  // A threshold of 0 is treated as 1, so it drops tokens without any sighting. At 11 the token
  // "ten", with 4 + 6 sightings, falls just below the limit.
  const std::vector<Case> cases = {
      {{}, 2}, {{"--min-total", "0"}, 1}, {{"--min-total", "+3"}, 3}, {{"--min-total", "11"}, 11},
  };
  // In "huge" a plain 64-bit sum would wrap: UINT64_MAX + 5 becomes 4, and the token would be
  // dropped at a threshold of 11. It has to be kept in all four cases.
  const std::map<std::string, Counts> tokens = {
      {"zero", {0, 0}}, {"one", {1, 0}}, {"two", {1, 1}}, {"three", {0, 3}}, {"ten", {4, 6}},
      {"huge", {UINT64_MAX, 5}}};
  for (const Case& c : cases) {
    fdb::run(db, [&](fdb::Transaction& tx) {
      // Clears everything under the tenant root, so rows pruned in one case are present again in
      // the next.
      tx.clear_range(Keyspace::tenant_root(t), Keyspace::prefix_end(Keyspace::tenant_root(t)));
    });
    for (const auto& [tok, n] : tokens) put_raw(Keyspace::spam_token(t, tok), n.encode());
    put_raw(Keyspace::spam_token(t, "short"), std::string("\x01", 1));  // 1 sighting
    put_raw(Keyspace::spam_account_token(t, "ann@acme.example", "one"), counts(1, 0));
    put_raw(Keyspace::spam_corpus(t), counts(0, 0));
    put_raw(Keyspace::spam_generation(t), fdb::le64(4));
    const Rows before = tenant_rows(t);
    std::vector<std::string> args = {"prune", "--tenant", t};
    args.insert(args.end(), c.extra.begin(), c.extra.end());

    RunResult dry = ops(args);
    EXPECT_EQ(dry.status, 0);
    // The vocabulary of 7 is the six tokens of the map plus "short"; the per-account row is not
    // counted. The heading is the same for the dry run and the applied one, since it is made
    // before anything is dropped.
    EXPECT_EQ(dry.out, report(t, 4, 0, 0, 7) + "\nDRY RUN: would drop features with fewer than " +
                           std::to_string(c.min) + " total sightings. Re-run with --apply to do it.\n");
    EXPECT_EQ(tenant_rows(t), before);

    args.push_back("--apply");
    Rows want = before;
    uint64_t dropped = 0;
    for (const auto& [k, v] : before) {
      // The per-account, corpus and generation rows stay in the expected set, so the comparison at
      // the end also proves that prune leaves them alone.
      if (k.rfind(Keyspace::spam_token_prefix(t), 0) != 0) continue;
      const Counts n = Counts::decode(v);
      // Tests spam + ham < min without forming the sum; the first condition keeps the subtraction
      // from going below zero. With min = 3, counts (1, 1) are rare since 1 < 2, and (0, 3) are
      // not since 3 < 3 is false. The four cases drop 1, 3, 4 and 6 tokens.
      const bool rare = n.spam < c.min && n.ham < c.min - n.spam;
      if (rare) {
        want.erase(k);
        ++dropped;
      }
    }
    RunResult r = ops(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, report(t, 4, 0, 0, 7) + "\npruned " + std::to_string(dropped) + " features (total sightings < " +
                         std::to_string(c.min) + ")\n");
    EXPECT_EQ(tenant_rows(t), want) << c.min;
  }
}

TEST_F(SpamOps, ForgetCorrespondents) {
  const std::string t = "f";
  const std::string ann = "ann@acme.example";
  // The program reads the clock itself, somewhat later than this. The ages below therefore keep a
  // wide distance from the cutoffs: 800 days against 730, 10 days against 5, and a future stamp
  // almost 28 hours ahead for the cutoff of 0 days.
  const uint64_t now = core::now_secs();
  const std::string prefix = Keyspace::correspondent_prefix(t, ann);
  // The last two values are 7 and 9 bytes long instead of 8. Their leading bytes are zero, so a
  // lenient decoder would take them for very old stamps; they are expected to stay in all cases.
  const Rows rows = {
      {prefix + "old@peer.example", be64(now - 800 * 86400)},
      {prefix + "ancient@peer.example", be64(0)},
      {prefix + "recent@peer.example", be64(now - 10 * 86400)},
      {prefix + "future@peer.example", be64(now + 100'000)},
      {prefix + "seven@peer.example", be64(0).substr(1)},
      {prefix + "nine@peer.example", be64(0) + "x"},
  };
  struct Case {
    std::string account;
    std::vector<std::string> extra;
    std::set<std::string> gone;
    std::string days;
  };
  // The account is matched in lower case, and the output shows it that way too. The last case uses
  // the largest 64-bit number of days. Multiplied by 86,400 with wraparound, it would move the
  // cutoff one day into the future and drop all three past rows; the right result is to drop none,
  // not even the stamp of 0.
  const std::vector<Case> cases = {
      {ann, {}, {"old@peer.example", "ancient@peer.example"}, "730"},
      {"Ann@Acme.EXAMPLE", {}, {"old@peer.example", "ancient@peer.example"}, "730"},
      {ann, {"--older-than-days", "0"}, {"old@peer.example", "ancient@peer.example", "recent@peer.example"}, "0"},
      {ann, {"--older-than-days", "5"}, {"old@peer.example", "ancient@peer.example", "recent@peer.example"}, "5"},
      {ann, {"--older-than-days", "18446744073709551615"}, {}, "18446744073709551615"},
  };
  for (const Case& c : cases) {
    fdb::run(db, [&](fdb::Transaction& tx) {
      // Restores all six rows, since the applied run of the previous case may have removed some.
      tx.clear_range(prefix, Keyspace::prefix_end(prefix));
      for (const auto& [k, v] : rows) tx.set(k, v);
    });
    std::vector<std::string> args = {"forget", "--tenant", t, "--account", c.account};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult dry = ops(args);
    EXPECT_EQ(dry.status, 0);
    EXPECT_EQ(dry.out, report(t, 0, 0, 0, 0) + "DRY RUN: would forget correspondents of " + ann +
                           " last written to more than " + c.days + " days ago. Re-run with --apply to do it.\n");
    EXPECT_EQ(prefixed(prefix), rows);

    args.push_back("--apply");
    RunResult r = ops(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string want_out = report(t, 0, 0, 0, 0) + "forgot " + std::to_string(c.gone.size()) +
                           " correspondents of " + ann + "\n";
    // This explanation appears when correspondents exist but none is old enough. An account with
    // no stored rows gets a different one, checked after the loop.
    if (c.gone.empty())
      want_out += "nothing matched: no correspondent of " + ann + " was last written more than " + c.days +
                  " days ago\n";
    EXPECT_EQ(r.out, want_out) << c.account << " " << c.days;
    Rows want = rows;
    for (const auto& g : c.gone) want.erase(prefix + g);
    EXPECT_EQ(prefixed(prefix), want) << c.account << " " << c.days;
  }
  // Zero forgotten is still exit status 0. The extra line names the account and the tenant, so a
  // mistyped address can be told apart from a cutoff that matched nothing.
  RunResult nobody = ops({"forget", "--tenant", t, "--account", "Nobody@Acme.Example", "--apply"});
  EXPECT_EQ(nobody.status, 0);
  EXPECT_EQ(nobody.out, report(t, 0, 0, 0, 0) + "forgot 0 correspondents of nobody@acme.example\n" +
                            "nothing matched: no correspondents are stored for nobody@acme.example in tenant f\n");
}

// The rebuild report lines for the given counters, without unreadable.
std::string rebuild_lines(size_t accounts, uint64_t marks, uint64_t rebuilt, uint64_t gone, uint64_t features,
                          uint64_t overlays, uint64_t spam, uint64_t ham) {
  // Expects marks to equal rebuilt plus gone when nothing else went wrong. Marks of an unknown
  // shape are reported on their own line and not included in the total.
  return "\naccounts      " + std::to_string(accounts) + "\n" + "marks         " + std::to_string(marks) + "\n" +
         "rebuilt       " + std::to_string(rebuilt) + "\n" + "gone          " + std::to_string(gone) +
         " (message deleted; judgement unrecoverable)\n" + "features      " + std::to_string(features) + "\n" +
         "overlays      " + std::to_string(overlays) + " account(s) with a personal corpus\n" + "corpus        " +
         std::to_string(spam) + " spam / " + std::to_string(ham) + " ham\n";
}

TEST_F(SpamOps, RebuildDryRunAndApplyAgreeAndReproduceTraining) {
  auto [t, accounts] = tenant_with_accounts({"Ann", "bob", "cy"});
  const std::string ann = accounts[0], bob = accounts[1];
  ASSERT_EQ(ann, "ann@acme.example");
  // The messages have to differ, because a body's id comes from its bytes. Message a is trained by
  // two accounts and counts once for each.
  const std::string a = message("cheap pills", "buy now"), b = message("team lunch", "see you at noon"),
                    c = message("invoice", "please pay the invoice");
  // The flags spread the bodies over both places: c is only in the cell, b is only in the bucket,
  // and a is in both. The rebuild has to look in each of them to reach four recounted marks.
  train(t, ann, a, SpamClass::Spam, true);
  train(t, ann, b, SpamClass::Ham, false);
  train(t, bob, a, SpamClass::Spam, false);
  train(t, bob, c, SpamClass::Spam, true);
  // A mark whose body is gone, and one of a shape nobody writes.
  put_raw(Keyspace::spam_mark(t, bob, store::BlobId::for_bytes("deleted").bytes()), "h");
  put_raw(Keyspace::spam_mark(t, bob, store::BlobId::for_bytes("odd").bytes()), "?");
  std::set<std::string> vocabulary;
  for (const auto* m : {&a, &b, &c})
    for (const auto& f : store::spam::features(*m)) vocabulary.insert(f);

  Rows trained = tenant_rows(t);
  const std::string head = report(t, 4, 3, 1, vocabulary.size());
  // Three accounts, although "cy" has no marks. The five marks are the four trainings plus the one
  // without a body. Two accounts have a personal corpus. The 3 spam are a for ann, a for bob and c
  // for bob; the 1 ham is b for ann.
  const std::string lines = rebuild_lines(3, 5, 4, 1, vocabulary.size(), 2, 3, 1);
  const std::string unreadable = "unreadable    1 \xE2\x80\x94 a mark in a shape we do not understand\n";
  // Puts the extra line directly before the features line, where the program prints it, so
  // rebuild_lines can stay the same for tests without such marks.
  auto with_unreadable = [&](const std::string& s) {
    const std::string at = "features      ";
    std::string out = s;
    out.insert(out.find(at), unreadable);
    return out;
  };

  RunResult dry = ops({"rebuild", "--tenant", t});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, head + with_unreadable(lines) + kDryRebuild);
  EXPECT_EQ(tenant_rows(t), trained);

  // Spoil the counts; the applied rebuild puts back what training wrote.
  put_raw(Keyspace::spam_token(t, "s:cheap"), counts(90, 90));
  put_raw(Keyspace::spam_token(t, "noise"), counts(1, 0));
  RunResult applied = ops({"rebuild", "--tenant", t, "--apply"});
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(applied.out, report(t, 4, 3, 1, vocabulary.size() + 1) + with_unreadable(lines) + kApplied);
  Rows rebuilt = tenant_rows(t);
  EXPECT_EQ(get(Keyspace::spam_generation(t)), fdb::le64(5));
  // The generation is the one row that is meant to differ, 4 before and 5 after. With it taken out
  // of both sides, tokens, per-account rows, marks and corpus must match the trained state
  // exactly, and "noise" must be gone.
  trained.erase(Keyspace::spam_generation(t));
  rebuilt.erase(Keyspace::spam_generation(t));
  EXPECT_EQ(rebuilt, trained);
}

TEST_F(SpamOps, RebuildWithTheObjectStoreStoppedKeepsTheCorpus) {
  // The shared server is used by other tests and cannot be stopped, so this one starts its own.
  // The configuration is replaced before connecting, and env() then hands the new one to the
  // program.
  auto own = std::make_unique<store::blobtest::S3Server>();
  blob_config_ = config_for(*own);
  store_ = std::make_unique<store::Store>(db, store::BlobStore::connect(blob_config_));
  store_->blob()->ensure_bucket();
  store_->spam_mode = store::SpamMode::Observe;
  auto [t, accounts] = tenant_with_accounts({"ann"});
  const std::string a = message("cheap pills", "buy now"), b = message("team lunch", "see you at noon");
  // Message a stays readable because its body is in the cell; b exists only on the server that is
  // about to stop. Exactly one body is therefore out of reach.
  train(t, accounts[0], a, SpamClass::Spam, true);
  train(t, accounts[0], b, SpamClass::Ham, false);
  own->stop();
  const Rows before = tenant_rows(t);

  RunResult dry = ops({"rebuild", "--tenant", t});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("\nunavailable   1 \xE2\x80\x94 the body could not be read ("), std::string::npos) << dry.out;
  // An unreachable body must not be counted as deleted: "gone" means the judgement is lost for
  // good, while this one can be recounted once the server is back.
  EXPECT_NE(dry.out.find("\ngone          0 "), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find(kDryRebuild), std::string::npos) << dry.out;

  RunResult applied = ops({"rebuild", "--tenant", t, "--apply"});
  EXPECT_EQ(applied.status, 1);
  // The reason in parentheses comes from the failed connection and can vary, so only the text
  // around it is compared. The id must be that of b, the one body that needs the server.
  const std::string failed = "rebuild failed: blob: the body " + store::BlobId::for_bytes(b).hex() + " could not be read (";
  EXPECT_EQ(applied.err.rfind(failed, 0), 0u) << applied.err;
  EXPECT_NE(applied.err.find("); nothing was written\n"), std::string::npos) << applied.err;
  EXPECT_EQ(applied.out.find("APPLIED"), std::string::npos);
  // The dry run may skip an unreadable body and still succeed, but applying without it would
  // silently lose its counts, so the applied run has to stop before its first write.
  EXPECT_EQ(tenant_rows(t), before);
}

TEST_F(SpamOps, RebuildOfATenantWithoutAccounts) {
  admin::provision::ProvisionRegistry reg(db);
  const std::string t = reg.create_tenant("empty-" + store::blobtest::random_token(6), "plan", "cell").id;
  RunResult dry = ops({"rebuild", "--tenant", t});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, report(t, 0, 0, 0, 0) + rebuild_lines(0, 0, 0, 0, 0, 0, 0, 0) + kDryRebuild);

  // Nothing to lose: the empty corpus is written and the generation bumped.
  RunResult applied = ops({"rebuild", "--tenant", t, "--apply"});
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(applied.out, report(t, 0, 0, 0, 0) + rebuild_lines(0, 0, 0, 0, 0, 0, 0, 0) + kApplied);
  // The corpus row now exists with explicit zeros, and the missing generation is taken as 0 and
  // becomes 1.
  EXPECT_EQ(get(Keyspace::spam_corpus(t)), counts(0, 0));
  EXPECT_EQ(get(Keyspace::spam_generation(t)), fdb::le64(1));

  // Token rows with no account to recount them from are refused, not wiped.
  put_raw(Keyspace::spam_token(t, "kept"), counts(3, 0));
  const Rows before = tenant_rows(t);
  RunResult refused = ops({"rebuild", "--tenant", t, "--apply"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.rfind("rebuild failed: invalid argument: ", 0), 0u) << refused.err;
  // Covers the generation as well: a refused rebuild must not bump it, or frontends would reload
  // for no change.
  EXPECT_EQ(tenant_rows(t), before);
}

}  // namespace
