/*
 * Gives stored messages that have no internal date one taken from their Date: header. program has
 * walk::backfill_main open the store, and run hands the walk a job whose worker calls
 * stamp_mailbox for one mailbox at a time. Those calls run on worker threads and share one Stats,
 * so its counters are changed with fetch_add. A store failure on one message is counted and logged
 * and the loop goes on, but an error count above zero makes run return 1.
 */
#include "tolvin/backfill/internaldate.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tolvin/backfill/date_header.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/logsafe.hpp"
#include "tolvin/store/error.hpp"

namespace tolvin::backfill::internaldate {

namespace store = tolvin::store;
namespace log = tolvin::log;
using tolvin::logsafe::Addr;

namespace {

// The uid is logged only when the caller has one: a failed listing concerns the mailbox as a
// whole. Testing the optional, not the number, keeps a uid of 0 in the log.
void warn(std::string_view message, const std::string& error, std::string_view account, std::string_view mailbox,
          std::optional<uint64_t> uid = std::nullopt) {
  log::Fields fields{log::field("error", error), log::field("account", Addr(account)), log::field("mailbox", mailbox)};
  if (uid) fields.push_back(log::field("uid", *uid));
  log::warn(kTarget, message, std::move(fields));
}

std::string one_decimal(double secs) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", secs);
  return buf;
}

}  // namespace

void stamp_mailbox(const store::Store& st, std::string_view tenant, std::string_view account,
                   std::string_view mailbox, bool dry_run, Stats& stats) {
  // Counted once per mailbox, where stamped, already_dated and no_date_header count messages.
  if (!st.body_searchable(tenant, account)) {
    stats.encrypted.fetch_add(1);
    return;
  }
  std::vector<uint64_t> uids;
  try {
    uids = st.list_uids(tenant, account, mailbox);
  } catch (const store::StoreError& e) {
    stats.errors.fetch_add(1);
    warn("list_uids failed", e.what(), account, mailbox);
    return;
  }
  // The record is read before the body, so a message that already has a date costs no body fetch.
  for (uint64_t uid : uids) {
    std::optional<store::MessageRecord> record;
    try {
      record = st.message_record(tenant, account, mailbox, uid);
    } catch (const store::StoreError& e) {
      stats.errors.fetch_add(1);
      warn("meta read failed", e.what(), account, mailbox, uid);
      continue;
    }
    if (!record) continue;  // removed since the listing
    // Tests for presence, not for a nonzero value: a stored date of 0 counts as dated and is kept.
    if (record->internal_date) {
      stats.already_dated.fetch_add(1);
      continue;
    }
    std::optional<std::string> body;
    try {
      body = st.fetch(tenant, account, mailbox, uid);
    } catch (const store::StoreError& e) {
      stats.errors.fetch_add(1);
      warn("fetch failed", e.what(), account, mailbox, uid);
      continue;
    }
    if (!body) continue;
    // Seconds since 1970 in UTC, with the zone taken off: "1 Jan 2024 02:00:00 +0200" is day
    // 19723, so 19723 * 86400 + 7200 - 7200 = 1704067200.
    const std::optional<int64_t> date = date::date_header_secs(*body);
    if (!date) {
      stats.no_date_header.fetch_add(1);
      continue;
    }
    // Stops just short of the write, so the count is of undated messages with a usable header,
    // even if another writer dates one meanwhile.
    if (dry_run) {
      stats.stamped.fetch_add(1);
      continue;
    }
    try {
      // Dated by another writer since the read: left as that writer dated it.
      if (st.stamp_internaldate(tenant, account, mailbox, uid, *date))
        stats.stamped.fetch_add(1);
      else
        stats.already_dated.fetch_add(1);
    } catch (const store::StoreError& e) {
      stats.errors.fetch_add(1);
      warn("stamp failed", e.what(), account, mailbox, uid);
    }
  }
}

int run(const store::Store& st, const Options& o, Stats& stats, const walk::Output& output) {
  // A dry run starts the workers too: it reads and parses everything.
  walk::Settings settings{o.concurrency, o.chunk, true};
  walk::Job job;
  job.target = kTarget;
  job.mailboxes = &stats.mailboxes;
  // The walk adds to this same counter when a worker throws or a shard walk fails, so those
  // failures also reach the return value.
  job.errors = &stats.errors;
  job.worker = [&](const walk::MailboxTriple& m) {
    stamp_mailbox(st, m.tenant, m.account, m.mailbox, o.dry_run, stats);
  };
  job.failed = [](const walk::MailboxTriple& m, const std::string& error) {
    warn("internal-date backfill failed for a mailbox", error, m.account, m.mailbox);
  };
  job.start_line = [&](std::size_t shards) {
    return fmt::format("walking {} shard(s) of ~{} MiB, per-mailbox concurrency {}{}\n", shards,
                       o.shard_bytes / 1'048'576, o.concurrency, o.dry_run ? " (DRY RUN)" : "");
  };
  job.progress_line = [&](double secs) {
    return fmt::format("  \u2026 mailboxes={} stamped={} already_dated={} no_date_header={} errors={} ({}s)\n",
                       stats.mailboxes.load(), stats.stamped.load(), stats.already_dated.load(),
                       stats.no_date_header.load(), stats.errors.load(), walk::whole_secs(secs));
  };
  job.summary_line = [&](double secs) {
    return fmt::format(
        "{} {} mailbox(es); {} stamped, {} already dated, {} without a usable Date: header, {} encrypted "
        "mailbox(es) skipped, {} error(s) in {}s\n",
        o.dry_run ? "WOULD stamp over" : "walked", stats.mailboxes.load(), stats.stamped.load(),
        stats.already_dated.load(), stats.no_date_header.load(), stats.encrypted.load(), stats.errors.load(),
        one_decimal(secs));
  };
  job.output = output;
  return walk::run(st, o.shard_bytes, settings, job);
}

int program(const Options& o) {
  Stats stats;
  walk::Output output;
  output.summary = stdout;  // the summary goes to standard output, the rest to standard error
  return walk::backfill_main([](store::Store&) {}, [&](const store::Store& st) { return run(st, o, stats, output); });
}

}  // namespace tolvin::backfill::internaldate
