#include "tolvin/backfill/walk.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/text.hpp"

namespace tolvin::backfill::walk {

namespace store = tolvin::store;
namespace log = tolvin::log;
using store::Keyspace;

// ---- the settings

uint64_t usable_concurrency(uint64_t asked) { return std::clamp<uint64_t>(asked, 1, kMaxConcurrency); }

// ---- where the next mailbox may begin

std::string mailbox_search_from(std::string_view key) {
  const std::string root = Keyspace::all_tenants_prefix();  // "t" 00
  auto here = [&] { return std::string(key); };
  // The end of every key that begins with the first n bytes of `key`, when
  // those n bytes are a whole segment (no 00 among them after the previous 00).
  auto past = [&](std::size_t n) { return std::string(key.substr(0, n)) + '\x01'; };
  auto named = [](std::string_view segment) { return !segment.empty() && tolvin::core::valid_utf8(segment); };

  if (!key.starts_with(root)) return here();
  // Tenant, account and mailbox segments in turn, each followed (but the
  // last) by the word that opens the rows holding the next level.
  const char* const words[] = {"acct", "mbox", nullptr};
  std::size_t at = root.size();
  for (const char* word : words) {
    const std::size_t end = key.find('\0', at);
    if (end == std::string_view::npos) return here();
    if (!named(key.substr(at, end - at))) return past(end);
    if (word == nullptr) return here();
    std::string rows = std::string(key.substr(0, end + 1)) + word + '\0';
    if (key < rows) return rows;
    // Past every key that begins with `rows`: past this tenant or account.
    if (!key.starts_with(rows)) return past(end);
    at = rows.size();
  }
  return here();
}

// ---- the walk

namespace {

// Permits of the run: taken by a shard walk, handed to the mailbox task,
// given back when that task ends. Never closed.
class Permits {
 public:
  explicit Permits(uint64_t n) : free_(n) {}
  void acquire() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t free_;
};

// The mailbox tasks one shard walk started and has not seen end.
class TaskSet {
 public:
  void add() {
    std::lock_guard lk(mu_);
    ++open_;
  }
  // Notifies under the lock: the walk may destroy the set as soon as it
  // sees the count fall.
  void done() {
    std::lock_guard lk(mu_);
    --open_;
    cv_.notify_all();
  }
  void wait_below(uint64_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_ < n; });
  }
  void wait_all() { wait_below(1); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t open_ = 0;
};

std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

struct Walk {
  const store::Store& store;
  const Settings& settings;
  const Job& job;
  tolvin::core::Runtime* workers;  // nullptr when no worker is started
  Permits permits;

  void mailbox_task(const MailboxTriple& mailbox) noexcept {
    try {
      job.worker(mailbox);
    } catch (...) {
      job.errors->fetch_add(1);
      try {
        job.failed(mailbox, what_of(std::current_exception()));
      } catch (...) {
      }
    }
  }

  void start(const MailboxTriple& mailbox, TaskSet& tasks) {
    permits.acquire();
    tasks.add();
    try {
      workers->spawn([this, mailbox, &tasks] {
        mailbox_task(mailbox);
        permits.release();
        tasks.done();
      });
    } catch (...) {
      permits.release();
      tasks.done();
      throw;
    }
  }

  void shard(const store::Shard& shard) noexcept {
    TaskSet tasks;
    const uint64_t chunk = std::max<uint64_t>(settings.chunk, 1);
    const uint64_t backlog = 2 * settings.concurrency;
    try {
      std::string cursor = shard.begin;
      for (;;) {
        store::MailboxPage page = store.scan_mailboxes_range(cursor, shard.end, chunk);
        for (const MailboxTriple& mailbox : page.mailboxes) {
          tasks.wait_below(backlog);
          job.mailboxes->fetch_add(1);
          if (!settings.start_workers) continue;
          start(mailbox, tasks);
        }
        if (!page.cursor) break;
        // Rows that belong to no mailbox (postings, change log, threads, the
        // tenant's own rows) are jumped over, not read chunk by chunk.
        std::string next = mailbox_search_from(*page.cursor);
        if (!(next < shard.end)) break;
        cursor = std::move(next);
      }
    } catch (...) {
      job.errors->fetch_add(1);
      log::warn(job.target, "shard walk failed", {log::field("error", what_of(std::current_exception()))});
    }
    tasks.wait_all();
  }
};

// Prints the progress line every tick until stopped.
class Ticker {
 public:
  Ticker(std::chrono::milliseconds tick, std::function<void()> print)
      : thread_([this, tick, print = std::move(print)] {
          std::unique_lock lk(mu_);
          while (!cv_.wait_for(lk, tick, [&] { return stopped_; })) {
            lk.unlock();
            print();
            lk.lock();
          }
        }) {}
  ~Ticker() { stop(); }
  void stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace

void walk_mailbox_shards(const store::Store& store, const std::vector<store::Shard>& shards,
                         const Settings& settings, const Job& job) {
  Settings s = settings;
  s.concurrency = usable_concurrency(settings.concurrency);
  std::unique_ptr<tolvin::core::Runtime> workers;
  if (s.start_workers) workers = std::make_unique<tolvin::core::Runtime>(static_cast<unsigned>(s.concurrency));
  Walk walk{store, s, job, workers.get(), Permits(s.concurrency)};
  {
    tolvin::core::Runtime walkers(static_cast<unsigned>(std::clamp<std::size_t>(shards.size(), 1, kMaxShardWalks)));
    std::vector<std::future<void>> ended;
    ended.reserve(shards.size());
    for (const store::Shard& shard : shards) ended.push_back(walkers.spawn([&walk, &shard] { walk.shard(shard); }));
    for (auto& f : ended) f.wait();
  }
}

int backfill_main(const std::function<void(store::Store&)>& configure,
                  const std::function<int(const store::Store&)>& body) {
  tolvin::fdb::Network network;
  store::BlobStore blob = store::BlobStore::connect(store::BlobConfig::from_env());
  tolvin::fdb::Database db = tolvin::fdb::Database::open();
  store::Store st(db, std::move(blob));
  configure(st);
  if (body(st) != 0) tolvin::core::exit_now(1);
  return 0;
}

std::string whole_secs(double secs) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", secs);
  return buf;
}

void write_line(std::FILE* out, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

int run(const store::Store& store, int64_t shard_bytes, const Settings& settings, const Job& job) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  auto elapsed = [start] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  Ticker ticker(job.output.tick, [&] { write_line(job.output.lines, job.progress_line(elapsed())); });
  const std::vector<store::Shard> shards = store.mailbox_scan_shards(shard_bytes);
  write_line(job.output.lines, job.start_line(shards.size()));
  walk_mailbox_shards(store, shards, settings, job);
  ticker.stop();
  write_line(job.output.summary, job.summary_line(elapsed()));
  return job.errors->load() == 0 ? 0 : 1;
}

}  // namespace tolvin::backfill::walk
