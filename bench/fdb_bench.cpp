// Embedded engine against raw SQLite doing the same work with the same sync
// setting (WAL, synchronous=FULL):
//  - small transactions (1 read + 3 writes of 200-byte values) per second,
//    with 1 and 8 threads;
//  - range-read rows per second on one thread;
//  - an append-like transaction (4 reads, 14 writes, one ~4 KB value, each
//    writer its own keys) from 1 process with 8 threads and from 8 processes
//    with 1 thread each, repeated and interleaved.
// Usage: fdb_bench [--dir DIR] [--seconds N] [--rows N] [--only-processes]
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tolvin/fdb/fdb.hpp"

using namespace tolvin::fdb;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kKeys = 100'000;  // keyspace of the small transactions
constexpr size_t kValue = 200;

// Zero padding to ten digits makes byte order equal numeric order, which the range reads and their
// page boundaries rely on: 42 gives "bench/0000000042", 16 bytes.
std::string key_of(uint64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "bench/%010llu", static_cast<unsigned long long>(i));
  return buf;
}

std::string value_of(std::mt19937_64& rng) {
  std::string v(kValue, '\0');
  for (auto& c : v) c = static_cast<char>('a' + rng() % 26);
  return v;
}

// ROW and DONE are the successful results of a step, so they pass along with OK. Anything else
// ends the whole process, so callers have no error path of their own.
void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// ---- raw SQLite -----------------------------------------------------------

struct Raw {
  // One connection with its prepared statements. It is opened with NOMUTEX, so two threads must
  // not use it at once; raw_small gives each worker its own.
  sqlite3* db = nullptr;
  sqlite3_stmt *begin, *commit, *get, *put, *scan;

  explicit Raw(const std::string& path) {
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                          nullptr),
          db, "open");
    // Up to eight workers compete for SQLite's single write lock. Without a timeout a busy BEGIN
    // IMMEDIATE would fail at once, and check would end the run.
    sqlite3_busy_timeout(db, 60'000);
    // The table must exist before the statements below are prepared, because preparing resolves
    // its name. IF NOT EXISTS lets later connections to the same file run this too.
    check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-16384;"
                           "CREATE TABLE IF NOT EXISTS kv(key BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID",
                       nullptr, nullptr, nullptr),
          db, "schema");
    // IMMEDIATE takes the write lock before the read. A plain BEGIN would start as a reader, and
    // its first write could fail as busy without waiting if another connection had committed in
    // between.
    prepare("BEGIN IMMEDIATE", &begin);
    prepare("COMMIT", &commit);
    prepare("SELECT value FROM kv WHERE key = ?1", &get);
    prepare("INSERT INTO kv(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
            &put);
    prepare("SELECT key, value FROM kv WHERE key >= ?1 AND key < ?2 ORDER BY key", &scan);
  }
  ~Raw() {
    // Statements go first, since sqlite3_close refuses to close a connection that still has
    // unfinalized ones.
    for (auto* s : {begin, commit, get, put, scan}) sqlite3_finalize(s);
    sqlite3_close(db);
  }
  void prepare(const char* sql, sqlite3_stmt** s) { check(sqlite3_prepare_v2(db, sql, -1, s, nullptr), db, sql); }
  void step(sqlite3_stmt* s, const char* what) {
    int rc = sqlite3_step(s);
    // The reset makes the statement ready for its next use and, after an error, ends it. The
    // result to check is the one kept from the step.
    sqlite3_reset(s);
    check(rc, db, what);
  }

  // The same transaction as the engine's: 1 read, 3 writes, one commit.
  void small_txn(std::mt19937_64& rng) {
    step(begin, "begin");
    // Both sides are loaded with keys 0 to 99,999 before the runs, so this read finds a row and
    // the puts below overwrite rows instead of growing the table.
    std::string k = key_of(rng() % kKeys);
    sqlite3_bind_blob(get, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(get);
    check(rc, db, "get");
    // The column pointer is valid only until the statement is stepped or reset, so the value is
    // copied out before the reset below.
    std::string seen = rc == SQLITE_ROW ? std::string(static_cast<const char*>(sqlite3_column_blob(get, 0)),
                                                      sqlite3_column_bytes(get, 0))
                                        : std::string();
    sqlite3_reset(get);
    for (int i = 0; i < 3; ++i) {
      std::string w = key_of(rng() % kKeys);
      std::string v = value_of(rng);
      // TRANSIENT makes SQLite copy the bytes. The bindings outlive a reset, while w and v end
      // with this pass of the loop.
      sqlite3_bind_blob(put, 1, w.data(), static_cast<int>(w.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(put, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      step(put, "put");
    }
    step(commit, "commit");
  }
};

// ---- runs -----------------------------------------------------------------

template <class F>
double per_second(int threads, double seconds, F make_worker) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      // The worker is made inside its own thread, so generators and SQLite connections are not
      // shared. The clock is already running, so this setup counts in the measured time.
      auto work = make_worker(t);
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        work();
        ++n;
      }
      done += n;
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  // Taken after the joins, so a transaction still running when stop was set is in both the count
  // and the time.
  double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(done.load()) / dt;
}

double engine_small(Database& db, int threads, double seconds) {
  return per_second(threads, seconds, [&](int t) {
    // A fixed seed per thread gives the threads different key sequences that repeat from run to
    // run. The generator sits behind a pointer because the returned lambda is const and could not
    // advance a copy held by value.
    auto rng = std::make_shared<std::mt19937_64>(1000 + t);
    return [&db, rng] {
      run(db, [&](Transaction& tx) {
        auto seen = tx.get(key_of((*rng)() % kKeys)).get();
        for (int i = 0; i < 3; ++i) tx.set(key_of((*rng)() % kKeys), value_of(*rng));
      });
    };
  });
}

double raw_small(const std::string& path, int threads, double seconds) {
  return per_second(threads, seconds, [&](int t) {
    auto raw = std::make_shared<Raw>(path);
    auto rng = std::make_shared<std::mt19937_64>(2000 + t);
    return [raw, rng] { raw->small_txn(*rng); };
  });
}

void load_engine(Database& db, int rows, size_t value_size, const std::string& prefix) {
  std::mt19937_64 rng(7);
  // Rows go in by transactions of 2,000, the last one cut by the min below: 100,000 keys take 50
  // transactions, and 4,500 rows would take three, of 2,000, 2,000 and 500.
  for (int start = 0; start < rows; start += 2000)
    run(db, [&](Transaction& tx) {
      for (int i = start; i < std::min(rows, start + 2000); ++i)
        tx.set(prefix + key_of(i), std::string(value_size, static_cast<char>('a' + i % 26)));
    });
}

void load_raw(Raw& raw, int rows, size_t value_size, const std::string& prefix) {
  // One transaction covers the whole load; without it each put would commit by itself and wait for
  // its own sync. Keys and values follow the same formula as in load_engine, so both sides hold
  // equal data.
  check(sqlite3_exec(raw.db, "BEGIN", nullptr, nullptr, nullptr), raw.db, "begin");
  for (int i = 0; i < rows; ++i) {
    std::string k = prefix + key_of(i);
    std::string v(value_size, static_cast<char>('a' + i % 26));
    sqlite3_bind_blob(raw.put, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(raw.put, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    raw.step(raw.put, "put");
  }
  check(sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr), raw.db, "commit");
}

// Reads [r/, r0) page by page as a program must, a new transaction every
// few pages to stay inside the 5-second window.
double engine_scan(Database& db, int rows, int passes) {
  long seen = 0;
  auto t0 = Clock::now();
  for (int p = 0; p < passes; ++p) {
    std::string from = "r/";
    bool more = true;
    while (more) {
      // The position is kept in `from`, outside the transaction, so after 50 pages a new
      // transaction goes on exactly where the last one stopped.
      Transaction tx = db.create_transaction();
      for (int page = 0; page < 50 && more; ++page) {
        RangeOptions o;
        o.mode = StreamingMode::WantAll;
        RangeResult r = tx.get_range(from, "r0", o).get();
        seen += static_cast<long>(r.kvs.size());
        more = r.more;
        // A key plus one zero byte is the smallest key that sorts after it, so the next page
        // neither repeats the last row nor skips one. This needs a page with `more` set to hold at
        // least one row.
        if (more) from = r.kvs.back().key + std::string(1, '\0');
      }
    }
  }
  double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  if (seen != static_cast<long>(rows) * passes) std::fprintf(stderr, "engine scan saw %ld rows\n", seen);
  return static_cast<double>(seen) / dt;
}

double raw_scan(Raw& raw, int rows, int passes) {
  long seen = 0;
  auto t0 = Clock::now();
  for (int p = 0; p < passes; ++p) {
    check(sqlite3_exec(raw.db, "BEGIN", nullptr, nullptr, nullptr), raw.db, "begin");
    // '0' is the byte after '/', so the half-open range from "r/" to "r0" holds exactly the keys
    // that start with "r/". STATIC is enough here because string literals live as long as the
    // program.
    sqlite3_bind_blob(raw.scan, 1, "r/", 2, SQLITE_STATIC);
    sqlite3_bind_blob(raw.scan, 2, "r0", 2, SQLITE_STATIC);
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(1024);
    while (sqlite3_step(raw.scan) == SQLITE_ROW) {
      out.emplace_back(std::string(static_cast<const char*>(sqlite3_column_blob(raw.scan, 0)),
                                   sqlite3_column_bytes(raw.scan, 0)),
                       std::string(static_cast<const char*>(sqlite3_column_blob(raw.scan, 1)),
                                   sqlite3_column_bytes(raw.scan, 1)));
      // Rows are copied out as the engine's pages are, but dropped at 1,024 so memory stays
      // bounded. Of 500,000 rows, 488 full buffers are counted here and the last 288 rows after
      // the loop.
      if (out.size() == 1024) {
        seen += static_cast<long>(out.size());
        out.clear();
      }
    }
    seen += static_cast<long>(out.size());
    // Needed before the next pass, because SQLite rejects binding to a statement that has been
    // stepped and not reset.
    sqlite3_reset(raw.scan);
    check(sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr), raw.db, "commit");
  }
  double dt = std::chrono::duration<double>(Clock::now() - t0).count();
  if (seen != static_cast<long>(rows) * passes) std::fprintf(stderr, "raw scan saw %ld rows\n", seen);
  return static_cast<double>(seen) / dt;
}

// ---- append-like transactions across processes ------------------------------

// What one message append does: the token, uid counter and state reads, the
// body row, the record rows, the counters and the call marker.
void append_like(Transaction& tx, const std::string& w, uint64_t n, const std::string& body) {
  char seq[24];
  // Sixteen hex digits keep a writer's keys in the order of n. The writer name w begins or is part
  // of the keys, so writers with different names never touch the same key.
  std::snprintf(seq, sizeof seq, "%016" PRIx64, n);
  const std::string s = seq;
  (void)tx.get(w + "/tok/" + s).get();
  auto uid = tx.get(w + "/uidnext").get();
  // A plain read and write back, unlike the atomic adds here. A missing counter is decoded from an
  // empty string, so the first append needs no special case.
  tx.set(w + "/uidnext", le64(from_le64(uid.value_or("")) + 1));
  // Added before it is read, so the next read meets a write still pending in its own transaction.
  tx.atomic_add(w + "/state", 1);
  (void)tx.get(w + "/state").get();
  (void)tx.get(w + "/mark/" + s).get();
  tx.set("blobdata/" + w + "/" + s, body);
  tx.set(w + "/modseq/" + s, le64(static_cast<int64_t>(n)));
  tx.set(w + "/change/" + s, std::string(40, 'c'));
  tx.set(w + "/msg/" + s, std::string(48, 'm'));
  tx.set(w + "/flags/" + s, "\\Seen $Label");
  tx.set(w + "/tok/" + s, std::string(20, 't'));
  tx.atomic_add(w + "/quota", static_cast<int64_t>(body.size()));
  tx.atomic_add(w + "/count", 1);
  tx.atomic_add("blobref/" + w + "/" + s, 1);
  tx.set(w + "/mark/" + s, std::string(20, 'k'));
  tx.set(w + "/thread/" + s, std::string(16, 'h'));
  tx.set(w + "/audit/" + s, std::string(12, 'a'));
}

// On Linux the steady clock counts from one origin for all processes, so a start time taken here
// can be handed to a child as a number.
int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Runs `threads` writers from `start` (steady clock, ns) for `seconds`;
// returns the commits made.
long append_writers(Database& db, int threads, const std::string& name, int64_t start, double seconds) {
  std::atomic<long> done{0};
  std::vector<std::thread> ts;
  const auto begin = Clock::time_point(std::chrono::nanoseconds(start));
  // The end is counted from the shared start, not from when a thread wakes. A writer that is late
  // gets a shorter run instead of running on after the others.
  const auto end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      std::mt19937_64 rng(3000 + t);
      std::string body(4096, 'b');
      // The body is filled before the wait, so its cost stays out of the window, and every append
      // of this thread reuses it.
      for (auto& c : body) c = static_cast<char>('a' + rng() % 26);
      const std::string w = name + "-" + std::to_string(t);
      std::this_thread::sleep_until(begin);
      long n = 0;
      // Time is checked only between transactions, so the last one may commit a little after the
      // end and is still counted.
      while (Clock::now() < end) {
        run(db, [&](Transaction& tx) { append_like(tx, w, static_cast<uint64_t>(n), body); });
        ++n;
      }
      done += n;
    });
  for (auto& t : ts) t.join();
  return done.load();
}

struct Rate {
  double per_second = 0;
  // Stays 0 when no syncs were counted, which avoids a division by zero.
  double per_sync = 0;  // commits per fdatasync of the log
};

// 8 processes of this program, each one writer; the commits of all of them per second.
Rate append_processes(const std::string& self, const std::string& cell, int processes, double seconds,
                      int round) {
  const int64_t start = mono_ns() + 300'000'000;  // every child opened and waiting
  std::vector<std::pair<pid_t, int>> kids;
  for (int p = 0; p < processes; ++p) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    pid_t pid = fork();
    if (pid == 0) {
      // The child's standard output becomes the pipe, so the result line that main prints in
      // --writer mode reaches the parent.
      dup2(fds[1], 1);
      close(fds[0]);
      std::string name = "p" + std::to_string(round) + "-" + std::to_string(p);
      std::string st = std::to_string(start), sec = std::to_string(seconds);
      execl(self.c_str(), self.c_str(), "--writer", cell.c_str(), name.c_str(), st.c_str(), sec.c_str(),
            static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the flush of output buffers copied from the
      // parent, which could print its text twice, and the nonzero status makes the parent report a
      // failed writer.
      _exit(127);
    }
    // The parent must drop its copy of the write end. Otherwise a child that died without printing
    // would leave the read below waiting instead of seeing end of file.
    close(fds[1]);
    kids.emplace_back(pid, fds[0]);
  }
  long total = 0, syncs = 0;
  for (auto [pid, fd] : kids) {
    char buf[128] = {0};
    // Blocks until this child writes its line or exits. The children run side by side, so reading
    // them in turn does not slow them, and a short line waits in the pipe.
    ssize_t got = read(fd, buf, sizeof buf - 1);
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "writer process failed\n");
      std::exit(1);
    }
    long n = 0, s = 0, b = 0;
    std::sscanf(buf, "%ld %ld %ld", &n, &s, &b);
    total += n;
    syncs += s;
  }
  // The planned seconds are the divisor, as all writers share one window. With 4,000 commits and
  // 1,000 syncs over 2 seconds this gives 2,000 per second and 4 per sync.
  return {static_cast<double>(total) / seconds, syncs ? static_cast<double>(total) / syncs : 0};
}

void across_processes(const std::string& self, const std::string& dir, double seconds) {
  const std::string cell = dir + "/append-cell";
  // Emptied once, not per round, so later rounds run on a cell that holds the earlier rows. The
  // round number in the writer names, such as "t1-3" and "p1-3", keeps their keys apart.
  std::filesystem::remove_all(cell);
  std::printf("\nappend-like transactions (4 reads, 14 writes, one 4 KB value, own keys), commits per second\n");
  std::printf("(and commits per fdatasync of the log)\n");
  std::printf("%-6s %16s %8s %16s %8s %8s\n", "round", "1 proc x 8 thr", "/sync", "8 proc x 1 thr", "/sync",
              "ratio");
  double sum_threads = 0, sum_procs = 0;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    double threads, per_sync;
    {
      // The inner block ends this handle's life before the writer processes open the same cell.
      Database db = Database::open_embedded(cell);
      // The counts are not tied to one database, so the difference removes what earlier work in
      // this process added.
      EmbeddedCounts before = embedded_counts();
      long n = append_writers(db, 8, "t" + std::to_string(round), mono_ns() + 100'000'000, seconds);
      EmbeddedCounts after = embedded_counts();
      threads = static_cast<double>(n) / seconds;
      per_sync = after.syncs > before.syncs ? static_cast<double>(n) / static_cast<double>(after.syncs - before.syncs)
                                            : 0;
    }
    Rate procs = append_processes(self, cell, 8, seconds, round);
    std::printf("%-6d %16.0f %8.1f %16.0f %8.1f %8.2f\n", round + 1, threads, per_sync, procs.per_second,
                procs.per_sync, procs.per_second / threads);
    std::fflush(stdout);
    sum_threads += threads;
    sum_procs += procs.per_second;
  }
  // The mean ratio is the ratio of the sums, not the mean of the rounds' ratios. Threads at 1000,
  // 1000 and 2000 against processes at 2000, 1000 and 2000 give 5000/4000 = 1.25, where averaging
  // the ratios would give 1.33.
  std::printf("%-6s %16.0f %8s %16.0f %8s %8.2f\n", "mean", sum_threads / kRounds, "", sum_procs / kRounds, "",
              sum_procs / sum_threads);
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before the option loop, which would reject --writer. The arguments are the cell, the
  // name prefix, the start in nanoseconds, the seconds and optionally the threads.
  if ((argc == 6 || argc == 7) && std::string(argv[1]) == "--writer") {
    // One writer process of the across-processes run (with 1 thread unless
    // told; start 0 is now).
    Database db = Database::open_embedded(argv[2]);
    const int64_t start = std::atoll(argv[4]) == 0 ? mono_ns() : std::atoll(argv[4]);
    long n = append_writers(db, argc == 7 ? std::atoi(argv[6]) : 1, argv[3], start, std::atof(argv[5]));
    EmbeddedCounts c = embedded_counts();
    // append_processes parses this line by position, so the order of the numbers must match its
    // sscanf.
    std::printf("%ld %" PRIu64 " %" PRIu64 "\n", n, c.syncs, c.batches);
    return 0;
  }
  std::string dir;
  double seconds = 5;
  int scan_rows = 500'000;
  bool only_processes = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option given last without its value fails the i + 1 test, falls through to the final else
    // and prints the usage.
    if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (a == "--rows" && i + 1 < argc) scan_rows = std::atoi(argv[++i]);
    else if (a == "--only-processes") only_processes = true;
    else {
      std::fprintf(stderr, "usage: fdb_bench [--dir DIR] [--seconds N] [--rows N] [--only-processes]\n");
      return 2;
    }
  }
  // execl does not search PATH, and argv[0] may be a bare name, so the writers are started from
  // the resolved path of the running program.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  bool own_dir = dir.empty();
  if (own_dir) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fdb-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and tmpl
    // then holds the real name.
    if (!mkdtemp(tmpl.data())) return 1;
    dir = tmpl;
  }
  if (only_processes) {
    across_processes(self, dir, seconds);
    if (own_dir) std::filesystem::remove_all(dir);
    return 0;
  }
  const std::string cell = dir + "/cell";
  const std::string raw_path = dir + "/raw.sqlite";
  std::filesystem::remove_all(cell);
  std::filesystem::remove(raw_path);
  // The log and shared-memory files belong to the removed database and must not be left beside a
  // new one of the same name.
  std::filesystem::remove(raw_path + "-wal");
  std::filesystem::remove(raw_path + "-shm");

  Database db = Database::open_embedded(cell);
  Raw raw(raw_path);
  std::printf("fdb_bench in %s, %.1f s per run, WAL with synchronous=FULL on both sides\n\n", dir.c_str(), seconds);

  std::printf("loading %d keys of %zu bytes for the small transactions...\n", kKeys, kValue);
  load_engine(db, kKeys, kValue, "");
  load_raw(raw, kKeys, kValue, "");

  std::printf("\nsmall transactions (1 read + 3 writes of %zu-byte values), commits per second\n", kValue);
  std::printf("%-8s %14s %14s %8s\n", "threads", "engine", "raw sqlite", "ratio");
  for (int threads : {1, 8}) {
    // Alternate short runs so that both sides see the same disk weather.
    constexpr int kRounds = 3;
    double e = 0, r = 0;
    for (int round = 0; round < kRounds; ++round) {
      // Each of the three rounds runs for a third of the time and adds a third of its rate, so e
      // and r end as plain means: 300, 330 and 360 give 330.
      e += engine_small(db, threads, seconds / kRounds) / kRounds;
      r += raw_small(raw_path, threads, seconds / kRounds) / kRounds;
    }
    std::printf("%-8d %14.0f %14.0f %8.2f\n", threads, e, r, e / r);
    std::fflush(stdout);
  }

  std::printf("\nloading %d rows of 100 bytes for the range read...\n", scan_rows);
  // The "r/" prefix puts these rows outside the "bench/" keys of the small transactions, so the
  // scans count exactly scan_rows rows.
  load_engine(db, scan_rows, 100, "r/");
  load_raw(raw, scan_rows, 100, "r/");
  int passes = 3;
  engine_scan(db, scan_rows, 1);  // warm both caches
  raw_scan(raw, scan_rows, 1);
  double e = 0, r = 0;
  for (int round = 0; round < passes; ++round) {
    e += engine_scan(db, scan_rows, 1) / passes;
    r += raw_scan(raw, scan_rows, 1) / passes;
  }
  std::printf("\nrange read, one thread (want-all pages of ~80,000 bytes), rows per second\n");
  std::printf("%-8s %14s %14s %8s\n", "threads", "engine", "raw sqlite", "ratio");
  std::printf("%-8s %14.0f %14.0f %8.2f\n", "1", e, r, e / r);

  across_processes(self, dir, seconds);

  // Only a directory made by this run is removed; one given with --dir keeps its files.
  if (own_dir) std::filesystem::remove_all(dir);
  return 0;
}
