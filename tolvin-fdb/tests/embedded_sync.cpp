// The commit path's shared state: group syncs of the log, the commit lock
// shared between engines, checkpoints, and the cell's file format.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "embedded/engine.hpp"
#include "embedded/shared.hpp"
#include "embedded_util.hpp"
#include "shared_file.hpp"

namespace tolvin::fdb {
namespace {

using embedded::Clock;
using embedded::SharedState;
using testing::TempDir;
using testing::value_of;

// Each of `threads` threads of each handle commits `each` transactions of its own keys.
void commit_from_threads(std::vector<Database>& handles, int threads, int each) {
  std::vector<std::thread> ts;
  for (size_t h = 0; h < handles.size(); ++h)
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&, h, t] {
        for (int i = 0; i < each; ++i)
          run(handles[h], [&](Transaction& tx) {
            const std::string k = "h" + std::to_string(h) + "/t" + std::to_string(t) + "/" + std::to_string(i);
            (void)tx.get(k + "/seen").get();
            tx.set(k, std::string(300, 'v'));
          });
      });
  for (auto& t : ts) t.join();
  for (size_t h = 0; h < handles.size(); ++h)
    for (int t = 0; t < threads; ++t)
      for (int i = 0; i < each; ++i)
        ASSERT_EQ(value_of(handles[0], "h" + std::to_string(h) + "/t" + std::to_string(t) + "/" + std::to_string(i)),
                  std::string(300, 'v'));
}

TEST(GroupSync, ALoneCommitterSyncsEachCommitOnce) {
  TempDir dir;
  Database db = Database::open_embedded(dir.path());
  const EmbeddedCounts before = embedded_counts();
  for (int i = 0; i < 20; ++i) run(db, [&](Transaction& tx) { tx.set("k" + std::to_string(i), "v"); });
  const EmbeddedCounts after = embedded_counts();
  EXPECT_EQ(after.commits - before.commits, 20u);
  EXPECT_EQ(after.batches - before.batches, 20u);
  EXPECT_EQ(after.syncs - before.syncs, 20u);
}

// Two handles on one cell have an engine each, as two processes would.
TEST(GroupSync, ConcurrentCommitsOfTwoEnginesShareSyncs) {
  TempDir dir;
  std::vector<Database> handles{Database::open_embedded(dir.path()), Database::open_embedded(dir.path())};
  const EmbeddedCounts before = embedded_counts();
  commit_from_threads(handles, 4, 40);
  const EmbeddedCounts after = embedded_counts();
  EXPECT_EQ(after.commits - before.commits, 320u);
  EXPECT_GT(after.syncs - before.syncs, 0u);
  EXPECT_LT(after.syncs - before.syncs, 320u);
}

using Shared = testing::SharedFile;

TEST_F(Shared, AHeldCommitLockTimesOutAtTheDeadline) {
  auto a = SharedState::open(path, wal);
  auto b = SharedState::open(path, wal);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->lock_commits(in(1000)));
  bool got = true;
  auto start = Clock::now();
  std::thread([&] { got = b->lock_commits(in(150)); }).join();
  EXPECT_FALSE(got);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
  a->unlock_commits();
  std::thread([&] {
    got = b->lock_commits(in(1000));
    if (got) b->unlock_commits();
  }).join();
  EXPECT_TRUE(got);
}

TEST_F(Shared, AProcessThatDiesHoldingTheLockHandsItOn) {
  auto mine = SharedState::open(path, wal);  // keeps the file in use meanwhile
  ASSERT_TRUE(mine);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto held = SharedState::open(path, wal);
    _exit(held && held->lock_commits(Clock::time_point::max()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(mine->lock_commits(in(2000)));
  mine->unlock_commits();
}

// A process stopped in the middle of a sync (Ctrl-Z, a debugger) keeps the
// sync's lock: a commit waiting for a sync makes its own after a second.
TEST_F(Shared, ACommitOutwaitsAStoppedSyncWithASyncOfItsOwn) {
  auto engine = SharedState::open(path, wal);
  ASSERT_TRUE(engine);
  // The stopped syncer's lock, on a file description of its own.
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = SharedState::kSyncByte;
  fl.l_len = 1;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
  const EmbeddedCounts before = embedded_counts();
  const auto start = Clock::now();
  auto waited = std::async(std::launch::async, [&] { engine->wait_durable(engine->next_sync()); });
  const bool returned = waited.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const auto took = Clock::now() - start;
  ::close(fd);  // lets a commit that still waits go on
  waited.get();
  ASSERT_TRUE(returned) << "the commit waited for the stopped sync";
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_EQ(embedded_counts().syncs - before.syncs, 1u);
}

TEST_F(Shared, AFileThatNoEngineHasOpenIsSetUpAfresh) {
  // A copy of the file taken while its lock is held, as a machine that went
  // down would leave it: the lock names a thread that holds nothing now.
  const std::string copy = dir.path() + "/copy";
  {
    auto a = SharedState::open(path, wal);
    ASSERT_TRUE(a && a->lock_commits(in(1000)));
    std::filesystem::copy_file(path, copy);
    a->unlock_commits();
  }
  auto b = SharedState::open(copy, wal);
  ASSERT_TRUE(b);
  bool got = false;
  std::thread([&] {
    got = b->lock_commits(in(2000));
    if (got) b->unlock_commits();
  }).join();
  EXPECT_TRUE(got);
}

TEST(Checkpoints, KeepTheLogBoundedAndTheDataWhole) {
  TempDir dir;
  const std::string wal = dir.path() + "/cell.sqlite-wal";
  constexpr int kCommits = 300;
  {
    embedded::Settings settings;
    settings.checkpoint_frames = 64;
    Database db = embedded::open(dir.path(), embedded::Faults{}, settings);
    const EmbeddedCounts before = embedded_counts();
    uintmax_t largest = 0;
    for (int i = 0; i < kCommits; ++i) {
      // Five or six pages a commit: about 1,700 frames in all.
      run(db, [&](Transaction& tx) { tx.set("big/" + std::to_string(i), std::string(20'000, 'a' + i % 26)); });
      largest = std::max(largest, std::filesystem::file_size(wal));
    }
    EXPECT_GE(embedded_counts().checkpoints - before.checkpoints, 5u);
    // The log starts again from its beginning after each checkpoint.
    EXPECT_LT(largest, 300u * 4120);
  }
  Database db = Database::open_embedded(dir.path());
  for (int i = 0; i < kCommits; ++i)
    ASSERT_EQ(value_of(db, "big/" + std::to_string(i)), std::string(20'000, 'a' + i % 26));
}

int user_version(const std::string& file) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr);
  int v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
  sqlite3_finalize(s);
  sqlite3_close(db);
  return v;
}

void make_file(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// The tables of a cell of the second format, as its engine made them.
constexpr const char* kSecondFormatTables =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE kv(key BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE commits(version INTEGER PRIMARY KEY, wall_ms INTEGER NOT NULL, ranges BLOB NOT NULL);"
    "CREATE TABLE meta(id INTEGER PRIMARY KEY, version INTEGER NOT NULL);";

TEST(Format, ACellOfTheFirstFormatKeepsItsDataAndIsBroughtUpToDate) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  const std::string file = dir.path() + "/cell.sqlite";
  make_file(file,
            "PRAGMA journal_mode=WAL;"
            "CREATE TABLE kv(key BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;"
            "INSERT INTO kv VALUES(CAST('old' AS BLOB), CAST('row' AS BLOB));"
            "PRAGMA user_version=1;");
  {
    Database db = Database::open_embedded(dir.path());
    EXPECT_EQ(value_of(db, "old"), "row");
    run(db, [](Transaction& tx) {
      tx.get("old").get();
      tx.set("new", "row");
    });
    EXPECT_EQ(value_of(db, "new"), "row");
  }
  EXPECT_EQ(user_version(file), 3);
}

// A cell written by the engine before long values had a table of their own:
// its rows stay inline and read as they are, new long values go out of line.
TEST(Format, ACellOfTheSecondFormatIsUpgradedInPlace) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  const std::string file = dir.path() + "/cell.sqlite";
  const std::string old_long(5'000, 'o');  // CAST(replace(...)) below makes the same
  std::string rows;
  for (const char* key : {"long/1", "long/2", "long/3"})
    rows += std::string("INSERT INTO kv VALUES(CAST('") + key +
            "' AS BLOB), CAST(replace(hex(zeroblob(2500)), '0', 'o') AS BLOB));";
  make_file(file, std::string(kSecondFormatTables) +
                      "INSERT INTO meta(id, version) VALUES(0, 4000000);"
                      "INSERT INTO kv VALUES(CAST('short' AS BLOB), CAST('row' AS BLOB));" +
                      rows + "PRAGMA user_version=2;");
  const std::string new_long(7'000, 'n');
  {
    Database db = Database::open_embedded(dir.path());
    EXPECT_EQ(user_version(file), 3);
    EXPECT_EQ(value_of(db, "short"), "row");
    EXPECT_EQ(value_of(db, "long/1"), old_long);
    std::vector<KeyValue> rows = testing::read_all(db, "long/", "long0");
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& kv : rows) EXPECT_EQ(kv.value, old_long) << kv.key;
    // The inline rows count their whole length.
    auto splits = read(db, [](Transaction& tx) { return tx.get_range_split_points("long/", "long0", 6'000).get(); });
    EXPECT_EQ(splits.size(), 4u);
    // Versions go on from the cell's.
    int64_t version = 0;
    run(db, [&](Transaction& tx) {
      tx.atomic_op(std::string("stamp") + std::string(10, '\0') + std::string("\x05\0\0\0", 4), "",
                   MutationType::SetVersionstampedKey);
      tx.set("long/1", new_long);
      tx.clear("long/2");
      tx.set("long/4", new_long);
    });
    std::vector<KeyValue> stamp = testing::read_all(db, "stamp", "stamq");
    ASSERT_EQ(stamp.size(), 1u);
    for (char c : stamp[0].key.substr(5, 8)) version = version << 8 | static_cast<unsigned char>(c);
    EXPECT_GT(version, 4000000);
    EXPECT_EQ(value_of(db, "long/1"), new_long);
    EXPECT_EQ(value_of(db, "long/2"), "<absent>");
    EXPECT_EQ(value_of(db, "long/3"), old_long);
    EXPECT_EQ(value_of(db, "long/4"), new_long);
  }
  const testing::LargeRows large = testing::large_rows(dir.path());
  EXPECT_EQ(large.pointing, 2);
  EXPECT_EQ(large.stored, 2);
  EXPECT_EQ(large.left_behind, 0);
  // Opened again, as a cell of the new format: nothing to change.
  Database db = Database::open_embedded(dir.path());
  EXPECT_EQ(value_of(db, "long/3"), old_long);
  run(db, [&](Transaction& tx) { tx.clear_range("long/", "long0"); });
  EXPECT_EQ(testing::read_all(db, "long/", "long0").size(), 0u);
  EXPECT_EQ(testing::large_rows(dir.path()).stored, 0);
}

// A cell of the second format holding one short row, "short" = "row";
// returns its file.
std::string make_short_second_format_cell(const std::string& dir) {
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/cell.sqlite";
  make_file(file, std::string(kSecondFormatTables) +
                      "INSERT INTO meta(id, version) VALUES(0, 10);"
                      "INSERT INTO kv VALUES(CAST('short' AS BLOB), CAST('row' AS BLOB));"
                      "PRAGMA user_version=2;");
  return file;
}

// An engine of an older program with the cell open would go on in the format
// it knows (long values written after the upgrade would read as empty to it),
// so the upgrade waits until no other engine has the cell open.
TEST(Format, AnOlderCellIsNotUpgradedWhileAnotherEngineHasItOpen) {
  TempDir dir;
  const std::string file = make_short_second_format_cell(dir.path());
  {
    // What an engine of any version holds while it has the cell open.
    auto other = embedded::SharedState::open(dir.path() + "/cell.shared", file + "-wal");
    ASSERT_TRUE(other);
    try {
      Database::open_embedded(dir.path());
      ADD_FAILURE() << "opened";
    } catch (const OpenError& e) {
      EXPECT_EQ(std::string(e.what()), "cannot open the embedded cell " + dir.path() +
                                           ": it is in an older format and another program has it open; stop the "
                                           "programs of older versions so that this one can bring it up to date");
    }
    EXPECT_EQ(user_version(file), 2);
  }
  Database db = Database::open_embedded(dir.path());
  EXPECT_EQ(user_version(file), 3);
  EXPECT_EQ(value_of(db, "short"), "row");
  // Engines of this version open it beside each other once it is.
  Database second = Database::open_embedded(dir.path());
  run(second, [](Transaction& tx) { tx.set("long", std::string(5'000, 'l')); });
  EXPECT_EQ(value_of(db, "long"), std::string(5'000, 'l'));
}

// Programs of this version that open an older cell at once: the first brings
// it up to date before the others can open it, so none finds the others there
// and refuses.
TEST(Format, EnginesOpeningAnOlderCellTogetherAllOpenIt) {
  TempDir dir;
  const std::string file = make_short_second_format_cell(dir.path());
  constexpr int kOpeners = 6;
  std::vector<std::string> results(kOpeners);
  std::latch start(kOpeners);
  std::vector<std::thread> openers;
  for (int i = 0; i < kOpeners; ++i)
    openers.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        Database db = Database::open_embedded(dir.path());
        results[i] = value_of(db, "short");
      } catch (const std::exception& e) {
        results[i] = e.what();
      }
    });
  for (auto& t : openers) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, "row");
  EXPECT_EQ(user_version(file), 3);
}

TEST(Format, ANewerFormatIsRefused) {
  TempDir dir;
  std::filesystem::create_directories(dir.path());
  make_file(dir.path() + "/cell.sqlite", "PRAGMA journal_mode=WAL; PRAGMA user_version=4;");
  try {
    Database::open_embedded(dir.path());
    ADD_FAILURE() << "opened";
  } catch (const OpenError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open the embedded cell " + dir.path() + ": unsupported format 4");
  }
}

}  // namespace
}  // namespace tolvin::fdb
