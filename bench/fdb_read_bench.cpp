// The embedded engine's read path through the public API, one thread:
//  - whole-range reads paged to the end over a table of pending writes (sets,
//    clears, range clears and atomic adds among the committed rows), in the
//    want-all and the iterator mode, forward and reverse;
//  - short pages (a limit of 10) from random keys over the same view;
//  - key selectors with offsets resolved over the same view;
//  - point reads, half of them of pending writes;
//  - a program's typical read-modify-write (reads, writes, reads of its own
//    writes, a small range read), with and without its commit;
//  - a batch of 10,000 sets committed.
// Each case runs for the given time and prints "case<TAB>rate<TAB>unit";
// bench/run-read-bench runs two builds of it side by side.
// Usage: fdb_read_bench [--dir DIR] [--seconds N] [--rows N] [--only CASE]
#include <stdlib.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tolvin/fdb/fdb.hpp"

using namespace tolvin::fdb;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kValue = 100;
// One pending operation for every this many committed rows.
constexpr int kPendingEvery = 10;
// A transaction is replaced after this long, well inside the 5-second window.
constexpr auto kTransactionLife = std::chrono::milliseconds(1'000);

std::string row(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "t/%08d", i);
  return buf;
}

void seed(Database& db, int rows) {
  for (int start = 0; start < rows; start += 2'000)
    run(db, [&](Transaction& tx) {
      for (int i = start; i < std::min(rows, start + 2'000); ++i) tx.set(row(i), std::string(kValue, 'a' + i % 26));
    });
}

// Pending writes over the table: a set between rows, an overwrite, a clear, a
// short range clear and an atomic add, in turn.
void pending(Transaction& tx, int rows) {
  for (int i = 0, n = 0; i < rows; i += kPendingEvery, ++n) {
    switch (n % 5) {
      case 0: tx.set(row(i) + "+", std::string(kValue, 'p')); break;
      case 1: tx.set(row(i), std::string(kValue, 'q')); break;
      case 2: tx.clear(row(i)); break;
      case 3: tx.clear_range(row(i), row(i + 3)); break;
      case 4: tx.atomic_add(row(i), 1); break;
    }
  }
}

// Runs `op` (which returns the units it did) for `seconds`; units per second.
double measure(double seconds, const std::function<long()>& op) {
  long units = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  do units += op();
  while (Clock::now() < end);
  return static_cast<double>(units) / std::chrono::duration<double>(Clock::now() - start).count();
}

// A transaction with the pending writes, replaced once it has lived a while.
class Pending {
 public:
  Pending(Database& db, int rows) : db_(db), rows_(rows) {}
  Transaction& get() {
    if (!tx_ || Clock::now() - since_ > kTransactionLife) {
      tx_.emplace(db_.create_transaction());
      pending(*tx_, rows_);
      since_ = Clock::now();
    }
    return *tx_;
  }

 private:
  Database& db_;
  int rows_;
  std::optional<Transaction> tx_;
  Clock::time_point since_;
};

// The whole table page by page to its end; rows read.
long read_all(Transaction& tx, StreamingMode mode, bool reverse) {
  std::string from = "t/", to = "t0";
  long rows = 0;
  RangeOptions o;
  o.mode = mode;
  o.reverse = reverse;
  for (o.iteration = 1;; ++o.iteration) {
    RangeResult r = tx.get_range(from, to, o).get();
    rows += static_cast<long>(r.kvs.size());
    if (!r.more || r.kvs.empty()) return rows;
    if (reverse) to = r.kvs.back().key;
    else from = r.kvs.back().key + std::string(1, '\0');
  }
}

struct Case {
  const char* name;
  const char* unit;
  std::function<double(Database&, int rows, double seconds)> run;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"pages want-all over pending writes", "rows/s",
       [](Database& db, int rows, double s) {
         Pending p(db, rows);
         return measure(s, [&] { return read_all(p.get(), StreamingMode::WantAll, false); });
       }},
      {"pages want-all reverse over pending writes", "rows/s",
       [](Database& db, int rows, double s) {
         Pending p(db, rows);
         return measure(s, [&] { return read_all(p.get(), StreamingMode::WantAll, true); });
       }},
      {"pages iterator over pending writes", "rows/s",
       [](Database& db, int rows, double s) {
         Pending p(db, rows);
         return measure(s, [&] { return read_all(p.get(), StreamingMode::Iterator, false); });
       }},
      {"limit-10 pages over pending writes", "reads/s",
       [](Database& db, int rows, double s) {
         Pending p(db, rows);
         std::mt19937_64 rng(11);
         RangeOptions o;
         o.limit = 10;
         return measure(s, [&] {
           const int at = static_cast<int>(rng() % static_cast<uint64_t>(rows));
           o.reverse = rng() % 4 == 0;
           p.get().get_range(row(at), "t0", o).get();
           return 1L;
         });
       }},
      {"selectors over pending writes", "selectors/s",
       [](Database& db, int rows, double s) {
         Pending p(db, rows);
         std::mt19937_64 rng(12);
         static const int offsets[] = {1, 0, 2, -1, 6, -5, 1, 0};
         return measure(s, [&] {
           const int at = static_cast<int>(rng() % static_cast<uint64_t>(rows));
           KeySelector sel{row(at), rng() % 2 == 0, offsets[rng() % 8]};
           p.get().get_key(sel).get();
           return 1L;
         });
       }},
      {"point reads over pending writes", "reads/s",
       [](Database& db, int rows, double s) {
         Pending p(db, rows);
         std::mt19937_64 rng(13);
         return measure(s, [&] {
           // Every other key read is one the transaction wrote.
           const int at = static_cast<int>(rng() % static_cast<uint64_t>(rows / kPendingEvery)) * kPendingEvery;
           p.get().get(rng() % 2 ? row(at) : row(at + 1)).get();
           return 1L;
         });
       }},
      {"read-modify-write, body only", "transactions/s",
       [](Database& db, int rows, double s) {
         std::mt19937_64 rng(14);
         Transaction tx = db.create_transaction();
         return measure(s, [&] {
           const int at = static_cast<int>(rng() % static_cast<uint64_t>(rows - 20));
           auto v = tx.get(row(at)).get();
           tx.set(row(at), v.value_or("") + "x");
           tx.atomic_add(row(at + 1), 1);
           tx.get(row(at + 1)).get();
           tx.set(row(at) + "/log", std::string(40, 'l'));
           tx.clear(row(at + 2));
           RangeOptions o;
           o.limit = 16;
           tx.get_range(row(at), row(at + 20), o).get();
           tx.get(row(at) + "/log").get();
           tx.reset();
           return 1L;
         });
       }},
      {"read-modify-write, committed", "transactions/s",
       [](Database& db, int rows, double s) {
         std::mt19937_64 rng(15);
         return measure(s, [&] {
           const int at = static_cast<int>(rng() % static_cast<uint64_t>(rows - 20));
           run(db, [&](Transaction& tx) {
             auto v = tx.get(row(at)).get();
             tx.set(row(at), std::string(kValue, 'r'));
             tx.atomic_add(row(at + 1), 1);
             tx.get(row(at + 1)).get();
             tx.set(row(at) + "/log", std::string(40, 'l'));
             RangeOptions o;
             o.limit = 16;
             tx.get_range(row(at), row(at + 20), o).get();
           });
           return 1L;
         });
       }},
      {"batch of 10,000 sets committed", "sets/s",
       [](Database& db, int, double s) {
         int batch = 0;
         return measure(s, [&] {
           const std::string prefix = "b/" + std::to_string(batch++ % 4) + "/";
           run(db, [&](Transaction& tx) {
             for (int i = 0; i < 10'000; ++i) tx.set(prefix + row(i), std::string(60, 'b'));
           });
           return 10'000L;
         });
       }},
  };
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, only;
  double seconds = 2;
  int rows = 20'000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (a == "--rows" && i + 1 < argc) rows = std::atoi(argv[++i]);
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else {
      std::fprintf(stderr, "usage: fdb_read_bench [--dir DIR] [--seconds N] [--rows N] [--only CASE]\n");
      return 2;
    }
  }
  if (rows < 100) rows = 100;
  const bool own_dir = dir.empty();
  if (own_dir) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fdb-read-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    dir = tmpl;
  }
  const std::string cell = dir + "/cell";
  std::filesystem::remove_all(cell);
  int status = 0;
  {
    Database db = Database::open_embedded(cell);
    seed(db, rows);
    for (const Case& c : cases()) {
      if (!only.empty() && only != c.name) continue;
      try {
        std::printf("%s\t%.0f\t%s\n", c.name, c.run(db, rows, seconds), c.unit);
      } catch (const Error& e) {
        std::fprintf(stderr, "%s: %s\n", c.name, e.debug().c_str());
        status = 1;
      }
      std::fflush(stdout);
    }
  }
  if (own_dir) std::filesystem::remove_all(dir);
  return status;
}
