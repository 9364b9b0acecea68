#pragma once
// The walk every mailbox backfill makes over a cell: the all-tenant range cut
// at the database's split points into shards, each shard read a few keys at a
// time and stepped past every mailbox it holds, and a worker run on each
// mailbox found, at most `concurrency` at once over the whole run. Also the
// pieces every such program shares: its settings, its progress ticker, its
// summary and exit status.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::backfill::walk {

using tolvin::store::MailboxTriple;

// Mailbox workers running at once: a larger --concurrency is cut to this. Each
// worker holds a thread of its own while it waits on the database or the
// object store; more than this buys nothing from one client.
inline constexpr uint64_t kMaxConcurrency = 256;
// Shards walked at once. A shard walk only reads a few keys per transaction
// and waits for permits, so a few walkers keep any number of workers fed; the
// other shards wait their turn in shard order.
inline constexpr std::size_t kMaxShardWalks = 16;

// ---- the settings

// Concurrency as used: at least 1, at most kMaxConcurrency.
uint64_t usable_concurrency(uint64_t asked);

// The settings of every mailbox backfill; each program has its own defaults.
struct Options {
  uint64_t concurrency = 1;  // as used: at least 1, at most kMaxConcurrency
  uint64_t chunk = 8;        // at least 1
  int64_t shard_bytes = 67'108'864;
  bool dry_run = false;
};

// ---- the walk

// The smallest key at or after `key` that may still begin a mailbox's rows.
// A key inside a tenant or an account but outside their mailbox rows jumps to
// where those begin ("t" 00 tenant 00 "acct" 00, A 00 "mbox" 00) or past the
// tenant or account; a tenant, account or mailbox segment that cannot name a
// mailbox (empty, not UTF-8) is jumped over whole. Any other key is returned
// as it is. Never skips a key that parse_mailbox_key accepts.
std::string mailbox_search_from(std::string_view key);

struct Settings {
  uint64_t concurrency = 1;  // cut to usable_concurrency
  uint64_t chunk = 1;        // keys per scan transaction; 0 reads as 1
  bool start_workers = true;  // false: mailboxes are counted only
};

// Where a run's own lines go, and how often progress is printed.
struct Output {
  std::FILE* lines = stderr;    // start and progress lines
  std::FILE* summary = stderr;  // the summary line
  std::chrono::milliseconds tick{10'000};
};

// What a program puts into the walk.
struct Job {
  std::string_view target;  // log target of the program's events
  std::atomic<uint64_t>* mailboxes = nullptr;
  std::atomic<uint64_t>* errors = nullptr;
  // Works one mailbox, counting into the program's own counters. An exception
  // escaping it (a StoreError or an internal fault) ends that mailbox: errors
  // + 1, then `failed` with the error's display text.
  std::function<void(const MailboxTriple&)> worker;
  std::function<void(const MailboxTriple&, const std::string& error)> failed;
  // The program's lines, each with its line feed.
  std::function<std::string(std::size_t shards)> start_line;
  std::function<std::string(double elapsed_secs)> progress_line;
  std::function<std::string(double elapsed_secs)> summary_line;
  Output output;
};

// Walks the shards: every shard's mailboxes counted (+1 each, a mailbox met
// by two shards twice) and, with start_workers, worked. A shard whose scan
// fails (or that ends by an internal fault) counts one error and logs "shard
// walk failed"; the other shards go on. Returns when every shard and every
// worker has ended.
//
// Threads: shard walks run on a pool of at most kMaxShardWalks threads, the
// workers on a pool of exactly `concurrency` threads, and a shard walk takes
// a permit (one of `concurrency`) before it hands a mailbox to the workers.
// A walk waiting for a permit thus holds only a walk thread, never one a
// worker needs, however many shards there are.
void walk_mailbox_shards(const tolvin::store::Store& store, const std::vector<tolvin::store::Shard>& shards,
                         const Settings& settings, const Job& job);

// The run after the store handle is built: start instant, progress ticker,
// shards, start line, walk, summary line. Returns the exit status: 1 when
// errors is above 0 (the caller then ends the process at once), else 0.
int run(const tolvin::store::Store& store, int64_t shard_bytes, const Settings& settings, const Job& job);

// A mailbox backfill's start-up and exit, run inside program_main after the
// command line was read and the log subscriber installed: the client
// network, the object store and the database from their defaults, the store
// handle as `configure` sets it, then `body`, which returns the exit status. A
// status of 1 (errors were counted; the summary is out) ends the process at
// once, without the orderly stop.
int backfill_main(const std::function<void(tolvin::store::Store&)>& configure,
                  const std::function<int(const tolvin::store::Store&)>& body);

// Seconds as "{:.0}" prints them: rounded to a whole number.
std::string whole_secs(double secs);
// Writes a line in one piece and flushes.
void write_line(std::FILE* out, std::string_view line);

}  // namespace tolvin::backfill::walk
