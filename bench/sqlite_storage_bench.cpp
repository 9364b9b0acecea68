// The embedded engine's storage steps measured on raw SQLite, with the
// engine's tables (kv WITHOUT ROWID, commits, meta) and the migration's write
// pattern: one writer committing batches of messages (a body under its digest,
// six small rows under the account's keys and one of 200-2,000 bytes, a commit
// record, the version), each commit synced (WAL, synchronous=FULL), while
// reader threads read each batch's bodies back one message a read
// transaction, as verification does. Variants:
//  - where checkpoints run: on the committing thread once the log holds 8,192
//    frames (as the engine does now), or on a thread of their own;
//  - the page size; the page cache size; mmap of the database file (on every
//    connection, or on the readers alone as the engine does);
//  - bodies in a value log beside the index: appended, synced before the
//    commit that points at them, read back with one pread (no compaction);
//  - bodies in a rowid table of their own inside the same file, the index
//    row holding its id (ids ascend, so that table is only appended to);
//  - the engine's own shape of that: every value longer than a threshold in
//    a table `large`, the kv row pointing at it in a column of its own,
//    triggers deleting what a row stops pointing at, reads through a join.
// Prints messages/s written and read back, read and write system calls and
// bytes per message (from /proc/self/io) and the writer's time in checkpoints.
// Rounds interleave the variants; each variant starts from an empty directory.
// Usage: sqlite_storage_bench [--dir DIR] [--messages N] [--batch N] [--readers N] [--rounds N] [--only NAME,...]
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Variant {
  std::string name;
  int page_size = 4096;
  int cache_kb = 16384;
  long long mmap_bytes = 0;
  bool checkpoint_thread = false;
  bool value_log = false;
  bool side_table = false;  // large values in a rowid table of their own, the index row pointing at it
  bool reader_mmap = false;  // mmap_bytes on the reader connections only
  std::size_t large_over = 0;  // >0: the engine's large-value table for values longer than this
};

struct Result {
  double write_secs = 0, read_secs = 0, checkpoint_secs = 0;
  long long syscr = 0, syscw = 0, write_bytes = 0;
  int checkpoints = 0;
};

[[noreturn]] void die(sqlite3* db, const char* what) {
  std::fprintf(stderr, "sqlite: %s: %s\n", what, db ? sqlite3_errmsg(db) : "");
  std::exit(1);
}

void exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) die(db, sql.c_str());
}

sqlite3* open_conn(const std::string& path, const Variant& v, bool reader = false) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK)
    die(db, "open");
  sqlite3_busy_timeout(db, 60'000);
  exec(db, "PRAGMA page_size=" + std::to_string(v.page_size));
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "PRAGMA synchronous=FULL");
  exec(db, "PRAGMA cache_size=-" + std::to_string(v.cache_kb));
  exec(db, "PRAGMA mmap_size=" + std::to_string(!v.reader_mmap || reader ? v.mmap_bytes : 0));
  // The engine checkpoints by itself.
  sqlite3_wal_autocheckpoint(db, 0);
  return db;
}

struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) die(db, sql);
  }
  ~Stmt() { sqlite3_finalize(s); }
  Stmt& blob(int i, std::string_view b) {
    sqlite3_bind_blob(s, i, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
    return *this;
  }
  Stmt& i64(int i, long long v) {
    sqlite3_bind_int64(s, i, v);
    return *this;
  }
  int step() { return sqlite3_step(s); }
  void done(sqlite3* db, const char* what) {
    if (step() != SQLITE_DONE) die(db, what);
    sqlite3_reset(s);
  }
};

std::map<std::string, long long> proc_io() {
  std::map<std::string, long long> out;
  std::ifstream f("/proc/self/io");
  std::string k;
  long long v;
  while (f >> k >> v) out[k] = v;
  return out;
}

// Body sizes spread like mail: mostly a few KB, a tail to 60 KB; about 23 KB on average.
std::vector<std::string> make_bodies(std::size_t n) {
  std::mt19937_64 gen(65);
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = std::uniform_real_distribution<double>(0, 1)(gen);
    const std::size_t size = static_cast<std::size_t>(2048.0 * std::pow(30.0, u));
    std::string b(size, '\0');
    for (auto& c : b) c = static_cast<char>('a' + gen() % 26);
    out.push_back(std::move(b));
  }
  return out;
}

std::string digest_key(std::size_t i) {
  std::mt19937_64 g(i * 7919 + 1);
  char buf[64];
  std::snprintf(buf, sizeof buf, "b/%016llx%016llx", static_cast<unsigned long long>(g()),
                static_cast<unsigned long long>(g()));
  return buf;
}

std::string row_key(std::size_t i, int kind) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "m/acct%03zu/%010zu/%d", i % 8, i, kind);
  return buf;
}

Result run(const Variant& v, const std::string& dir, const std::vector<std::string>& bodies, std::size_t batch,
           int readers) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = dir + "/cell.sqlite";
  sqlite3* w = open_conn(path, v);
  exec(w, v.large_over ? "CREATE TABLE kv(key BLOB PRIMARY KEY, value BLOB NOT NULL, large INTEGER) WITHOUT ROWID;"
                         "CREATE TABLE large(id INTEGER PRIMARY KEY, value BLOB NOT NULL);"
                         "CREATE TRIGGER large_cleared AFTER DELETE ON kv WHEN old.large IS NOT NULL"
                         " BEGIN DELETE FROM large WHERE id = old.large; END;"
                         "CREATE TRIGGER large_replaced AFTER UPDATE OF large ON kv"
                         " WHEN old.large IS NOT NULL AND old.large IS NOT new.large"
                         " BEGIN DELETE FROM large WHERE id = old.large; END"
                       : "CREATE TABLE kv(key BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID");
  exec(w,
       "CREATE TABLE commits(version INTEGER PRIMARY KEY, wall_ms INTEGER NOT NULL, ranges BLOB NOT NULL);"
       "CREATE TABLE meta(id INTEGER PRIMARY KEY, version INTEGER NOT NULL);"
       "CREATE TABLE vals(id INTEGER PRIMARY KEY, value BLOB NOT NULL);"
       "INSERT INTO meta VALUES(0, 0)");
  int vlog = -1;
  if (v.value_log) vlog = ::open((dir + "/values.log").c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
  std::atomic<int> frames{0};
  sqlite3_wal_hook(
      w, [](void* p, sqlite3*, const char*, int n) {
        static_cast<std::atomic<int>*>(p)->store(n);
        return SQLITE_OK;
      },
      &frames);
  constexpr int kCheckpointFrames = 8192;
  Result r;
  auto checkpoint = [&](sqlite3* c) {
    auto t = Clock::now();
    sqlite3_wal_checkpoint_v2(c, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    sqlite3_busy_timeout(c, 200);
    sqlite3_wal_checkpoint_v2(c, "main", SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    sqlite3_busy_timeout(c, 60'000);
    ++r.checkpoints;
    return std::chrono::duration<double>(Clock::now() - t).count();
  };

  // Batches committed so far; readers read each one's bodies back.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t committed = 0;
  bool writing = true;
  std::atomic<std::size_t> next_read{0};
  std::vector<std::string> pointers(bodies.size());  // value log: offset and length per message

  std::thread ckpt;
  std::atomic<bool> ckpt_stop{false};
  if (v.checkpoint_thread)
    ckpt = std::thread([&] {
      sqlite3* c = open_conn(path, v);
      exec(c, "PRAGMA cache_size=16");
      while (!ckpt_stop.load()) {
        if (frames.load() >= kCheckpointFrames) {
          frames.store(0);
          checkpoint(c);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
      sqlite3_close(c);
    });

  std::vector<std::thread> pool;
  std::atomic<long long> read_bytes{0};
  auto t_read0 = Clock::now();
  for (int t = 0; t < readers; ++t)
    pool.emplace_back([&] {
      sqlite3* c = open_conn(path, v, true);
      Stmt get(c, v.large_over ? "SELECT ifnull(large.value, kv.value) FROM kv LEFT JOIN large ON large.id = kv.large"
                                 " WHERE kv.key = ?"
                               : "SELECT value FROM kv WHERE key=?");
      Stmt side(c, "SELECT value FROM vals WHERE id=?");
      std::string buf;
      for (;;) {
        std::size_t i = next_read.fetch_add(1);
        if (i >= bodies.size()) break;
        {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return committed > i || !writing; });
        }
        exec(c, "BEGIN");
        const std::string key = digest_key(i);
        get.blob(1, key);
        if (get.step() != SQLITE_ROW) die(c, "a body is missing");
        const auto* p = static_cast<const char*>(sqlite3_column_blob(get.s, 0));
        const int n = sqlite3_column_bytes(get.s, 0);
        if (v.value_log) {
          long long off, len;
          std::memcpy(&off, p, 8);
          std::memcpy(&len, p + 8, 8);
          buf.resize(static_cast<std::size_t>(len));
          if (::pread(vlog, buf.data(), buf.size(), off) != len) die(nullptr, "value log read");
          read_bytes += len;
        } else if (v.side_table) {
          long long id;
          std::memcpy(&id, p, 8);
          sqlite3_reset(get.s);
          side.i64(1, id);
          if (side.step() != SQLITE_ROW) die(c, "a side value is missing");
          read_bytes += sqlite3_column_bytes(side.s, 0);
          sqlite3_reset(side.s);
        } else {
          read_bytes += n;
        }
        sqlite3_reset(get.s);
        exec(c, "COMMIT");
      }
      sqlite3_close(c);
    });

  const auto io0 = proc_io();
  const auto t0 = Clock::now();
  {
    Stmt put(w, v.large_over ? "INSERT INTO kv(key, value, large) VALUES(?1, ?2, ?3)"
                               " ON CONFLICT(key) DO UPDATE SET value = excluded.value, large = excluded.large"
                             : "INSERT OR REPLACE INTO kv(key, value) VALUES(?, ?)");
    Stmt put_large(w, v.large_over ? "INSERT INTO large(value) VALUES(?)" : "SELECT 1");
    // A value as the engine stores it: inline, or in `large` beyond the threshold.
    auto store = [&](const std::string& key, std::string_view value) {
      if (v.large_over && value.size() > v.large_over) {
        put_large.blob(1, value).done(w, "large value");
        put.blob(1, key).blob(2, std::string_view("", 0)).i64(3, sqlite3_last_insert_rowid(w)).done(w, "row");
      } else {
        put.blob(1, key).blob(2, value).done(w, "row");
      }
      sqlite3_clear_bindings(put.s);
    };
    Stmt side(w, "INSERT INTO vals(id, value) VALUES(?, ?)");
    Stmt rec(w, "INSERT INTO commits(version, wall_ms, ranges) VALUES(?, 0, ?)");
    Stmt ver(w, "UPDATE meta SET version=? WHERE id=0");
    const std::string small(150, 'r'), ranges(200, 'c');
    std::mt19937_64 mid_sizes(20);
    long long version = 0, vlog_end = 0;
    for (std::size_t at = 0; at < bodies.size(); at += batch) {
      const std::size_t end = std::min(bodies.size(), at + batch);
      if (v.value_log) {
        // The batch's bodies appended and synced before the commit that points at them.
        std::string joined;
        for (std::size_t i = at; i < end; ++i) {
          char ptr[16];
          long long off = vlog_end + static_cast<long long>(joined.size()), len = static_cast<long long>(bodies[i].size());
          std::memcpy(ptr, &off, 8);
          std::memcpy(ptr + 8, &len, 8);
          pointers[i].assign(ptr, 16);
          joined += bodies[i];
        }
        if (::write(vlog, joined.data(), joined.size()) != static_cast<ssize_t>(joined.size())) die(nullptr, "append");
        ::fdatasync(vlog);
        vlog_end += static_cast<long long>(joined.size());
      }
      exec(w, "BEGIN IMMEDIATE");
      for (std::size_t i = at; i < end; ++i) {
        if (v.value_log) {
          put.blob(1, digest_key(i)).blob(2, pointers[i]).done(w, "pointer");
        } else if (v.side_table) {
          const long long id = static_cast<long long>(i) + 1;
          side.i64(1, id).blob(2, bodies[i]).done(w, "side value");
          put.blob(1, digest_key(i)).blob(2, std::string_view(reinterpret_cast<const char*>(&id), 8)).done(w, "pointer");
        } else {
          store(digest_key(i), bodies[i]);
        }
        for (int k = 0; k < 6; ++k) store(row_key(i, k), small);
        const std::string mid(200 + mid_sizes() % 1801, 'm');
        store(row_key(i, 6), mid);
        rec.i64(1, ++version).blob(2, ranges).done(w, "record");
      }
      ver.i64(1, version).done(w, "version");
      exec(w, "COMMIT");
      {
        std::lock_guard lk(mu);
        committed = end;
      }
      cv.notify_all();
      if (!v.checkpoint_thread && frames.load() >= kCheckpointFrames) {
        frames.store(0);
        r.checkpoint_secs += checkpoint(w);
      }
    }
  }
  r.write_secs = std::chrono::duration<double>(Clock::now() - t0).count();
  {
    std::lock_guard lk(mu);
    writing = false;
  }
  cv.notify_all();
  for (auto& t : pool) t.join();
  r.read_secs = std::chrono::duration<double>(Clock::now() - t_read0).count();
  ckpt_stop = true;
  if (ckpt.joinable()) ckpt.join();
  const auto io1 = proc_io();
  r.syscr = io1.at("syscr:") - io0.at("syscr:");
  r.syscw = io1.at("syscw:") - io0.at("syscw:");
  r.write_bytes = io1.at("write_bytes:") - io0.at("write_bytes:");
  sqlite3_close(w);
  if (vlog >= 0) ::close(vlog);
  fs::remove_all(dir);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = (fs::temp_directory_path() / "tolvin-sqlite-storage-bench").string();
  std::size_t messages = 10000, batch = 58;
  int readers = 2, rounds = 2;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    auto num = [&] { return std::strtoul(argv[++i], nullptr, 10); };
    if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) dir = argv[++i];
    else if (!std::strcmp(argv[i], "--messages") && i + 1 < argc) messages = num();
    else if (!std::strcmp(argv[i], "--batch") && i + 1 < argc) batch = std::max<std::size_t>(1, num());
    else if (!std::strcmp(argv[i], "--readers") && i + 1 < argc) readers = static_cast<int>(num());
    else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = static_cast<int>(num());
    else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = "," + std::string(argv[++i]) + ",";
    else {
      std::fprintf(stderr,
                   "usage: sqlite_storage_bench [--dir DIR] [--messages N] [--batch N] [--readers N] [--rounds N] "
                   "[--only NAME,...]\n");
      return 2;
    }
  }
  std::vector<Variant> variants = {
      {"now (4 KB pages, 16 MB cache, inline checkpoints)"},
      {"checkpoint thread", 4096, 16384, 0, true},
      {"16 KB pages", 16384, 16384, 0, false},
      {"64 KB pages", 65536, 16384, 0, false},
      {"256 MB cache", 4096, 262144, 0, false},
      {"mmap 4 GB", 4096, 16384, 4LL << 30, false},
      {"thread + 16 KB pages + mmap", 16384, 16384, 4LL << 30, true},
      {"value log", 4096, 16384, 0, false, true},
      {"large values in a rowid table", 4096, 16384, 0, false, false, true},
      {"rowid table + thread + mmap", 4096, 16384, 4LL << 30, true, false, true},
      {"value log + thread + mmap", 4096, 16384, 4LL << 30, true, true},
      // The engine: checkpoints on their own thread, then mmap on its readers
      // (2 GB, SQLite's cap), then values over a threshold in `large`.
      {"engine: checkpoint thread", 4096, 16384, 0, true},
      {"engine + mmap on readers", 4096, 16384, 2147418112, true, false, false, true},
      {"engine + mmap readers + large > 128 B", 4096, 16384, 2147418112, true, false, false, true, 128},
      {"engine + mmap readers + large > 256 B", 4096, 16384, 2147418112, true, false, false, true, 256},
      {"engine + mmap readers + large > 1,000 B", 4096, 16384, 2147418112, true, false, false, true, 1000},
      {"engine + mmap readers + large > 2,000 B", 4096, 16384, 2147418112, true, false, false, true, 2000},
  };
  std::vector<Variant> chosen;
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (only.empty() || only.find("," + std::to_string(i) + ",") != std::string::npos) chosen.push_back(variants[i]);
  const auto bodies = make_bodies(messages);
  double total = 0;
  for (const auto& b : bodies) total += static_cast<double>(b.size());
  std::printf("SQLite storage steps: %zu messages (%.0f MB of bodies, %.1f KB each on average), %zu a transaction, "
              "%d reader(s), %d round(s), SQLite %s\n",
              messages, total / 1e6, total / 1024 / static_cast<double>(messages), batch, readers, rounds,
              sqlite3_libversion());
  std::map<std::string, std::vector<Result>> all;
  for (int round = 1; round <= rounds; ++round)
    for (const auto& v : chosen) {
      Result r = run(v, dir, bodies, batch, readers);
      all[v.name].push_back(r);
      const double n = static_cast<double>(messages);
      std::printf("round %d  %-48s %7.0f msgs/s written  %7.0f read back  %6.1f read calls  %5.1f write calls  "
                  "%6.1f KB written per message  %2d checkpoints, %5.2f s of them on the writer\n",
                  round, v.name.c_str(), n / r.write_secs, n / r.read_secs, static_cast<double>(r.syscr) / n,
                  static_cast<double>(r.syscw) / n, static_cast<double>(r.write_bytes) / 1024 / n, r.checkpoints,
                  r.checkpoint_secs);
      std::fflush(stdout);
    }
  std::printf("\nmedian over rounds, writes against \"%s\":\n", chosen.front().name.c_str());
  auto median = [](std::vector<double> x) {
    std::sort(x.begin(), x.end());
    return x.size() % 2 ? x[x.size() / 2] : (x[x.size() / 2 - 1] + x[x.size() / 2]) / 2;
  };
  double base = 0;
  for (const auto& v : chosen) {
    std::vector<double> wr, rd, calls;
    for (const auto& r : all[v.name]) {
      wr.push_back(static_cast<double>(messages) / r.write_secs);
      rd.push_back(static_cast<double>(messages) / r.read_secs);
      calls.push_back(static_cast<double>(r.syscr) / static_cast<double>(messages));
    }
    const double m = median(wr);
    if (base == 0) base = m;
    std::printf("  %-48s %7.0f msgs/s written (%.2f x)  %7.0f read back  %6.1f read calls per message\n",
                v.name.c_str(), m, m / base, median(rd), median(calls));
  }
  return 0;
}
