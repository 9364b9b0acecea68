/*
 * Links messages that have no thread row yet into threads, using the ids extracted from their
 * bodies. The walk calls link_mailbox on worker threads, one mailbox per call; it finds the
 * messages without a row, then reads and links them batch after batch. Only a StoreError from a
 * body fetch is caught there: other exceptions end that mailbox, and the walk counts one error and
 * calls job.failed. An error count above zero makes run return 1.
 */
#include "tolvin/backfill/threads.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "tolvin/core/log.hpp"
#include "tolvin/core/logsafe.hpp"
#include "tolvin/core/settings.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/thread.hpp"

namespace tolvin::backfill::threads {

namespace store = tolvin::store;
namespace log = tolvin::log;

void link_mailbox(const store::Store& st, std::string_view tenant, std::string_view account,
                  std::string_view mailbox, uint64_t batch, Stats& stats) {
  // A batch of 0 would never move `at` forward in the loop below, so it becomes 1.
  batch = std::clamp<uint64_t>(batch, 1, kMaxBatch);
  const std::vector<uint64_t> threaded_rows = st.thread_row_uids(tenant, account, mailbox);
  const std::set<uint64_t> threaded(threaded_rows.begin(), threaded_rows.end());
  const std::vector<uint64_t> uids = st.list_uids(tenant, account, mailbox);
  stats.messages.fetch_add(uids.size());
  stats.already.fetch_add(std::min(uids.size(), threaded.size()));

  std::vector<uint64_t> todo;
  for (uint64_t uid : uids)
    if (!threaded.contains(uid)) todo.push_back(uid);

  for (std::size_t at = 0; at < todo.size(); at += batch) {
    const std::vector<uint64_t> uids_of_batch(todo.begin() + static_cast<std::ptrdiff_t>(at),
                                              todo.begin() + static_cast<std::ptrdiff_t>(std::min(todo.size(), at + batch)));
    const auto rows = st.message_records_batch(tenant, account, mailbox, uids_of_batch);
    std::vector<store::thread::ThreadLinkEntry> items;
    for (std::size_t i = 0; i < uids_of_batch.size(); ++i) {
      if (!rows[i]) continue;  // gone or undecodable since the listing
      std::optional<std::string> body;
      try {
        body = st.fetch(tenant, account, mailbox, uids_of_batch[i]);
      } catch (const store::StoreError&) {
        // A failed read is treated like a missing body: it adds to unreadable, not to errors, so
        // it alone does not change what run returns.
        body.reset();
      }
      if (!body) {
        // Linked without its ids it would stay a thread of its own for good:
        // it is left for a run that can read it.
        stats.unreadable.fetch_add(1);
        continue;
      }
      // A message without an internal date is linked with 0 in its place.
      items.push_back(store::thread::ThreadLinkEntry{std::string(mailbox), store::thread::extract_ids(*body),
                                                     uids_of_batch[i], rows[i]->internal_date.value_or(0), 0});
    }
    stats.linked.fetch_add(st.link_existing(tenant, account, items));
  }
}

int run(const store::Store& st, const Options& o, Stats& stats, const walk::Output& output) {
  // A dry run starts no workers: mailboxes are still found and counted, but link_mailbox is not
  // called and the message counters stay at 0.
  walk::Settings settings{o.concurrency, o.chunk, !o.dry_run};
  walk::Job job;
  job.target = kTarget;
  job.mailboxes = &stats.mailboxes;
  job.errors = &stats.errors;
  job.worker = [&](const walk::MailboxTriple& m) {
    link_mailbox(st, m.tenant, m.account, m.mailbox, o.batch, stats);
  };
  job.failed = [](const walk::MailboxTriple& m, const std::string& error) {
    log::warn(kTarget, "thread backfill failed for a mailbox",
              {log::field("error", error), log::field("tenant", m.tenant),
               log::field("account", tolvin::logsafe::Addr(m.account)), log::field("mailbox", m.mailbox)});
  };
  job.start_line = [&](std::size_t shards) {
    return fmt::format("walking {} shard(s) of ~{} MiB, {} mailbox(es) at a time, {} messages per txn\n", shards,
                       static_cast<uint64_t>(o.shard_bytes) / 1'048'576, o.concurrency, o.batch);
  };
  // Called from the ticker's thread while workers are still counting; each load is separate, so
  // the numbers in one line may belong to slightly different moments.
  job.progress_line = [&](double secs) {
    return fmt::format("  \u2026 mailboxes={} messages={} linked={} already={} unreadable={} errors={} ({}s)\n",
                       stats.mailboxes.load(), stats.messages.load(), stats.linked.load(), stats.already.load(),
                       stats.unreadable.load(), stats.errors.load(), walk::whole_secs(secs));
  };
  job.summary_line = [&](double secs) {
    return fmt::format(
        "done: {} mailboxes, {} messages scanned, {} linked, {} already linked, {} unreadable, {} errors in {}s{}\n",
        stats.mailboxes.load(), stats.messages.load(), stats.linked.load(), stats.already.load(),
        stats.unreadable.load(), stats.errors.load(), walk::whole_secs(secs), o.dry_run ? " [DRY RUN]" : "");
  };
  job.output = output;
  return walk::run(st, o.shard_bytes, settings, job);
}

int program(const Options& o) {
  Stats stats;
  // The first function runs before the second, which gets the store as const, so these settings
  // have to be made here.
  return walk::backfill_main(
      [](store::Store& st) {
        st.with_inline_max(tolvin::core::settings::number(tolvin::core::settings::kBlobInlineMax));
        st.link_threads = true;
      },
      [&](const store::Store& st) { return run(st, o, stats); });
}

}  // namespace tolvin::backfill::threads
