#include "tolvin/backfill/counts.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "tolvin/core/log.hpp"
#include "tolvin/core/logsafe.hpp"
#include "tolvin/store/error.hpp"

namespace tolvin::backfill::counts {

namespace store = tolvin::store;
namespace log = tolvin::log;
using tolvin::logsafe::Addr;

namespace {

void recount_failed(const std::string& error, std::string_view tenant, std::string_view account,
                    std::string_view mailbox) {
  log::warn(kTarget, "recount failed",
            {log::field("error", error), log::field("tenant", tenant), log::field("account", Addr(account)),
             log::field("mailbox", mailbox)});
}

}  // namespace

void recount_mailbox(const store::Store& st, std::string_view tenant, std::string_view account,
                     std::string_view mailbox, Stats& stats) {
  try {
    // One transaction; a mailbox too large for one fails clearly, not for ever.
    const uint64_t n = st.recount(tenant, account, mailbox);
    stats.counted.fetch_add(1);
    stats.messages.fetch_add(n);
  } catch (const store::StoreError& e) {
    stats.errors.fetch_add(1);
    recount_failed(e.what(), tenant, account, mailbox);
  }
}

int run(const store::Store& st, const Options& o, Stats& stats, const walk::Output& output) {
  walk::Settings settings{o.concurrency, o.chunk, !o.dry_run};
  walk::Job job;
  job.target = kTarget;
  job.mailboxes = &stats.mailboxes;
  job.errors = &stats.errors;
  job.worker = [&](const walk::MailboxTriple& m) { recount_mailbox(st, m.tenant, m.account, m.mailbox, stats); };
  job.failed = [](const walk::MailboxTriple& m, const std::string& error) {
    recount_failed(error, m.tenant, m.account, m.mailbox);
  };
  job.start_line = [&](std::size_t shards) {
    return fmt::format("walking {} shard(s) of ~{} MiB, recount concurrency {}\n", shards, o.shard_bytes / 1'048'576,
                       o.concurrency);
  };
  job.progress_line = [&](double secs) {
    return fmt::format("  \u2026 mailboxes seen={} counted={} errors={} ({}s)\n", stats.mailboxes.load(),
                       stats.counted.load(), stats.errors.load(), walk::whole_secs(secs));
  };
  job.summary_line = [&](double secs) {
    return fmt::format("done: {} mailboxes seen, {} counted ({} messages), {} errors in {}s{}\n",
                       stats.mailboxes.load(), stats.counted.load(), stats.messages.load(), stats.errors.load(),
                       walk::whole_secs(secs), o.dry_run ? " [DRY RUN]" : "");
  };
  job.output = output;
  return walk::run(st, o.shard_bytes, settings, job);
}

int program(const Options& o) {
  Stats stats;
  return walk::backfill_main([](store::Store&) {}, [&](const store::Store& st) { return run(st, o, stats); });
}

}  // namespace tolvin::backfill::counts
