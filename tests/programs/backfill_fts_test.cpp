// tolvin-backfill-fts run as a program over a real cell and S3 server. The
// rows each message must end with are worked out here from the stored bodies
// with the analysis the index uses.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "backfill_cell.hpp"
#include "tolvin/backfill/fts_text.hpp"
#include "tolvin/store/fts.hpp"
#include "runs.hpp"

// The program pages through the cell and retries its commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("BackfillFts.*");
// Off the cluster: it counts split points, which a cluster samples from its shard sizes.
TOLVIN_NOT_ON_CLUSTER("BackfillFts.OptionsAsRead");

namespace tolvin::test::backfill {
namespace {

const std::string kProgram = "tolvin-backfill-fts";

std::string fti_prefix(const std::string& tenant, const std::string& account) {
  return Keyspace::account(tenant, account) + std::string("\0fti\0", 5);
}
std::string ftf_prefix(const std::string& tenant, const std::string& account) {
  return Keyspace::account(tenant, account) + std::string("\0ftf\0", 5);
}

// The full-text rows of every account of the cell, as they are.
Rows index_rows(Cell& c) {
  Rows out;
  std::set<std::pair<std::string, std::string>> accounts;
  for (const auto& m : c.messages_) accounts.emplace(m.tenant, m.account);
  for (const auto& [t, a] : accounts) {
    out.merge(c.prefixed(fti_prefix(t, a)));
    out.merge(c.prefixed(ftf_prefix(t, a)));
  }
  return out;
}

// What they must be: each message's terms, its postings and its forward row,
// plus the rows given (which belong to no message of the cell).
Rows expected_rows(const Cell& c, Rows extra = {}) {
  for (const auto& m : c.messages_) {
    const std::vector<std::string> terms = store::fts::tokenize(tolvin::backfill::fts_text::searchable_text(m.body));
    std::string joined;
    for (const auto& t : terms) {
      extra[Keyspace::fts_posting(m.tenant, m.account, t, m.mailbox, m.uid)] = "";
      joined += (joined.empty() ? "" : std::string(1, '\0')) + t;
    }
    if (!terms.empty()) extra[Keyspace::fts_forward(m.tenant, m.account, m.mailbox, m.uid)] = joined;
  }
  return extra;
}

// Log lines without their timestamps.
std::vector<std::string> events(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line.substr(line.find(' ') + 1));
  return lines;
}

std::string summary(uint64_t mailboxes, uint64_t indexed, uint64_t errors) {
  return "done: " + std::to_string(mailboxes) + " mailboxes, 0 skipped (encrypted), " + std::to_string(indexed) +
         " messages indexed, " + std::to_string(errors) + " errors, Ns\n";
}

const std::string kStart = "walking 1 shard(s) of ~64 MiB, per-mailbox concurrency 32\n";

class BackfillFts : public BackfillCell {
 protected:
  // The rows of fill_standard that belong to no message: left alone.
  Rows foreign() {
    Rows out;
    for (const auto& [t, a] : std::vector<std::pair<std::string, std::string>>{
             {"acme", "ann@acme.test"}, {"acme", "bob@acme.test"}, {"zeta", "cy@zeta.test"}, {"zeta", "di@zeta.test"}})
      out[Keyspace::fts_posting(t, a, "oldterm", "Gone", 1)] = "";
    return out;
  }
};

TEST_F(BackfillFts, IndexesEveryMessageWithExactlyItsTerms) {
  fill_standard();
  // A message indexed earlier under a term it no longer yields, and one that
  // now yields no terms at all but still has rows.
  const Message stale = messages_[3];
  const std::string kept = store::fts::tokenize(tolvin::backfill::fts_text::searchable_text(stale.body)).front();
  put_raw(Keyspace::fts_forward(stale.tenant, stale.account, stale.mailbox, stale.uid),
          kept + std::string(1, '\0') + "zzstale");
  put_raw(Keyspace::fts_posting(stale.tenant, stale.account, "zzstale", stale.mailbox, stale.uid), "");
  const Message& empty = append("zeta", "cy@zeta.test", "INBOX", "X-Note: nothing here\r\n\r\n");
  ASSERT_TRUE(store::fts::tokenize(tolvin::backfill::fts_text::searchable_text(empty.body)).empty());
  put_raw(Keyspace::fts_forward(empty.tenant, empty.account, empty.mailbox, empty.uid), "oldword");
  put_raw(Keyspace::fts_posting(empty.tenant, empty.account, "oldword", empty.mailbox, empty.uid), "");

  const uint64_t n = messages_.size();
  RunResult r = run_program(kProgram, {});
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(secs_masked(r.err), kStart + summary(8, n, 0));
  EXPECT_EQ(r.out, "");
  const Rows want = expected_rows(*this, foreign());
  EXPECT_EQ(index_rows(*this), want);
  EXPECT_FALSE(get_raw(Keyspace::fts_posting(stale.tenant, stale.account, "zzstale", stale.mailbox, stale.uid)));
  EXPECT_FALSE(get_raw(Keyspace::fts_forward(empty.tenant, empty.account, empty.mailbox, empty.uid)));

  // A second run rewrites the same rows.
  r = run_program(kProgram, {"--concurrency", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(secs_masked(r.err), "walking 1 shard(s) of ~64 MiB, per-mailbox concurrency 2\n" + summary(8, n, 0));
  EXPECT_EQ(index_rows(*this), want);
}

TEST_F(BackfillFts, UnreadableBodiesAreReportedAndTheRestIndexed) {
  fill_standard(3);
  // An inline body that no longer matches its digest, and a record cut short.
  const Message* corrupt = nullptr;
  for (const auto& m : messages_)
    if (m.body.size() <= kInlineMax && m.tenant == "acme") corrupt = &m;
  ASSERT_NE(corrupt, nullptr);
  const store::BlobId id = store::BlobId::for_bytes(corrupt->body);
  put_raw(Keyspace::blob_data(id.bytes()), corrupt->body + "tampered");
  const Message& short_one = messages_.back();
  const std::string record_key = Keyspace::message(short_one.tenant, short_one.account, short_one.mailbox, short_one.uid);
  put_raw(record_key, get_raw(record_key)->substr(0, 39));

  RunResult r = run_program(kProgram, {"--concurrency", "1"});
  EXPECT_EQ(r.status, 1) << r.err;
  const uint64_t n = messages_.size();
  EXPECT_EQ(secs_masked(r.err), "walking 1 shard(s) of ~64 MiB, per-mailbox concurrency 1\n" + summary(8, n - 2, 2));
  EXPECT_EQ(events(r.out),
            (std::vector<std::string>{
                " WARN tolvin_backfill_fts: fetch failed error=corruption detected: inline blob sha256 " + id.hex() +
                    " account=" + corrupt->account + " mailbox=" + corrupt->mailbox +
                    " uid=" + std::to_string(corrupt->uid),
                " WARN tolvin_backfill_fts: fetch failed error=fdb: corrupt message meta account=" +
                    short_one.account + " mailbox=" + short_one.mailbox + " uid=" + std::to_string(short_one.uid)}));
  // Every other message has its rows; the two have none.
  std::vector<Message> readable;
  for (const auto& m : messages_)
    if (&m != corrupt && &m != &short_one) readable.push_back(m);
  Cell& self = *this;
  std::swap(self.messages_, readable);
  const Rows want = expected_rows(*this, foreign());
  std::swap(self.messages_, readable);
  EXPECT_EQ(index_rows(*this), want);
}

TEST_F(BackfillFts, OptionsAsRead) {
  fill_standard(3);
  const Rows before = index_rows(*this);
  struct Case {
    std::vector<std::string> args;
    std::string start;
  };
  const std::vector<Case> cases = {
      {{"--concurrency", "0"}, "walking 1 shard(s) of ~64 MiB, per-mailbox concurrency 1\n"},
      {{"--concurrency", "+5"}, "walking 1 shard(s) of ~64 MiB, per-mailbox concurrency 5\n"},
      {{"--concurrency", "99999"}, "walking 1 shard(s) of ~64 MiB, per-mailbox concurrency 256\n"},
      {{"--shard-bytes", "1000000"}, "walking 1 shard(s) of ~0 MiB, per-mailbox concurrency 32\n"},
  };
  // What used to become a default without a word is refused before the walk.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--concurrency", "-7"},
                                                                {"--concurrency", "abc"},
                                                                {"--concurrency", "-"},
                                                                {"--concurrency"},
                                                                {"--concurrency", "--dry-run"},
                                                                {"--shard-bytes", "-1048576"}}) {
    RunResult r = run_program(kProgram, args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.err.find("walking"), std::string::npos) << r.err;
  }
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--dry-run");
    SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
    RunResult r = run_program(kProgram, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(secs_masked(r.err), c.start + summary(8, 0, 0));
  }
  // Shards of 1 byte: the split still works.
  RunResult r = run_program(kProgram, {"--shard-bytes", "1", "--dry-run"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find(" shard(s) of ~0 MiB, per-mailbox concurrency 32\n"), std::string::npos) << r.err;
  // Shards that small cut mailboxes: each is counted once per shard it has keys in.
  uint64_t hits = 0;
  const Rows all = rows(Keyspace::all_tenants_prefix(), "t\x01");
  for (const auto& shard : store_->mailbox_scan_shards(1)) {
    std::set<std::tuple<std::string, std::string, std::string>> in;
    for (auto it = all.lower_bound(shard.begin); it != all.end() && it->first < shard.end; ++it)
      if (auto t = Keyspace::parse_mailbox_key(it->first)) in.emplace(t->tenant, t->account, t->mailbox);
    hits += in.size();
  }
  EXPECT_GT(hits, 8u);
  EXPECT_TRUE(secs_masked(r.err).ends_with(summary(hits, 0, 0))) << r.err;
  EXPECT_EQ(index_rows(*this), before);
}

TEST_F(BackfillFts, FaultsAndAKilledRunEndWithTheRowsOfACleanRun) {
  // Messages are indexed many to a transaction: enough of them for several.
  const int archived = 4 * static_cast<int>(store::Store::kFtsBatchMessages);
  for (int i = 0; i < archived; ++i)
    append("acme", "ann@acme.test", "Archive",
           conversation_message("acme.test", 100 + i / 4, i % 4, 2500 + 40 * (i % 24)));
  fill_standard(3);
  const Rows want = expected_rows(*this, foreign());
  RunResult r = run_program(kProgram, {}, "not_committed:0.05,commit_unknown_result:0.05,too_old:0.05,short_reply:0.3,commit_unknown_lost:0.05");
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(index_rows(*this), want);

  // Start over from no rows, kill the run part-way, and run again.
  const Rows all = expected_rows(*this);
  for (auto it = all.begin(); it != all.end();) {
    auto stop = it;
    for (int n = 0; stop != all.end() && n < 10000; ++n) ++stop;
    fdb::run(db, [&](fdb::Transaction& tx) {
      for (auto at = it; at != stop; ++at) tx.clear(at->first);
    });
    it = stop;
  }
  const std::string archive = ftf_prefix("acme", "ann@acme.test") + "Archive";
  test_support::ChildOptions o;
  o.env = env();
  {
    test_support::Child child(program_path(kProgram), {"--concurrency", "1"}, o);
    ASSERT_TRUE(eventually([&] { return prefixed(archive).size() >= 5; }));
    child.kill_now();
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
  }
  EXPECT_LT(prefixed(archive).size(), static_cast<size_t>(archived)) << "the run ended before it was killed";
  r = run_program(kProgram, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(index_rows(*this), want);
}

}  // namespace
}  // namespace tolvin::test::backfill
