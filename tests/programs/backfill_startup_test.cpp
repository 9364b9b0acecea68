// The six backfills on an empty cell and on a cell that cannot be opened.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "harness.hpp"

namespace tolvin::test {
namespace {

struct Program {
  std::string name;
  std::string err;  // an empty cell's lines, seconds as "N"
  std::string out;
};

std::string masked(const std::string& s) { return std::regex_replace(s, std::regex("[0-9]+(\\.[0-9])?s"), "Ns"); }

const std::vector<Program> kPrograms = {
    {"tolvin-backfill-threads",
     "walking 1 shard(s) of ~64 MiB, 16 mailbox(es) at a time, 32 messages per txn\n"
     "done: 0 mailboxes, 0 messages scanned, 0 linked, 0 already linked, 0 unreadable, 0 errors in Ns\n",
     ""},
    {"tolvin-backfill-fts",
     "walking 1 shard(s) of ~64 MiB, per-mailbox concurrency 32\n"
     "done: 0 mailboxes, 0 skipped (encrypted), 0 messages indexed, 0 errors, Ns\n",
     ""},
    {"tolvin-backfill-internaldate", "walking 1 shard(s) of ~64 MiB, per-mailbox concurrency 32\n",
     "walked 0 mailbox(es); 0 stamped, 0 already dated, 0 without a usable Date: header, 0 encrypted mailbox(es) "
     "skipped, 0 error(s) in Ns\n"},
    {"tolvin-backfill-counts",
     "walking 1 shard(s) of ~64 MiB, recount concurrency 64\n"
     "done: 0 mailboxes seen, 0 counted (0 messages), 0 errors in Ns\n",
     ""},
    {"tolvin-backfill-domainids", "done: 0 domains scanned, 0 assigned, 0 already had an id, 0 errors\n", ""},
    {"tolvin-backfill-account-count", "", "counted 0 account(s) in Ns; stored /prov/stats/accounts (was absent)\n"},
};

TEST(BackfillStartup, AnEmptyCell) {
  for (const auto& p : kPrograms) {
    SCOPED_TRACE(p.name);
    EmbeddedCell cell;
    fdb::Database db = cell.open();  // the cell exists, empty
    (void)fdb::read(db, [](fdb::Transaction& tx) { return tx.get("x").get(); });
    // An argument no backfill takes is refused before the cell is read.
    RunResult refused = run(p.name, {"--ignored", "value"}, cell.env());
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(refused.err.starts_with("unknown option \"--ignored\"\nusage:\n")) << refused.err;
    EXPECT_EQ(refused.out, "");
    RunResult r = run(p.name, {}, cell.env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(masked(r.err), p.err);
    EXPECT_EQ(masked(r.out), p.out);
  }
}

TEST(BackfillStartup, ACellThatCannotBeOpened) {
  TempDir dir;
  for (const auto& p : kPrograms) {
    SCOPED_TRACE(p.name);
    EnvChanges env{{"FDB_CLUSTER_FILE", dir / "missing.cluster"}, {"TOLVIN_DATA_DIR", dir / "data"}};
    RunResult r = run(p.name, {}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace tolvin::test
