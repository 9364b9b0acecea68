#include "tolvin/backfill/fts.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tolvin/backfill/fts_text.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/logsafe.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/fts.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::backfill::fts {

namespace store = tolvin::store;
namespace log = tolvin::log;
using tolvin::logsafe::Addr;

void index_mailbox(const store::Store& st, std::string_view tenant, std::string_view account,
                   std::string_view mailbox, Stats& stats) {
  if (!st.body_searchable(tenant, account)) {
    stats.skipped_encrypted.fetch_add(1);
    return;
  }
  std::vector<uint64_t> uids;
  try {
    uids = st.list_uids(tenant, account, mailbox);
  } catch (const store::StoreError& e) {
    stats.errors.fetch_add(1);
    log::warn(kTarget, "list_uids failed",
              {log::field("error", e.what()), log::field("account", Addr(account)), log::field("mailbox", mailbox)});
    return;
  }
  // Messages are indexed many to a transaction (each with all its rows in
  // one), as their bodies are read: once a transaction's worth is waiting,
  // one is written; what it could not hold waits for the next one.
  std::vector<store::Store::FtsMessage> batch;
  size_t batch_bytes = 0;
  // About the bytes of a message's rows: a posting key per term and the
  // forward row listing them (the store counts exactly).
  const size_t per_term = store::Keyspace::fts_posting(tenant, account, "", mailbox, 0).size() + 1;
  auto rows_bytes = [&](const std::vector<std::string>& terms) {
    size_t n = 0;
    for (const auto& t : terms) n += per_term + 2 * t.size();
    return n;
  };
  auto write_batch = [&](bool last) {
    std::vector<bool> written;
    size_t from = 0;
    while (from < batch.size()) {
      try {
        const size_t end = st.fts_index_batch(tenant, account, mailbox, batch, from, written, true);
        for (size_t i = from; i < end; ++i)
          if (written[i]) stats.indexed.fetch_add(1);
        from = end;
      } catch (const store::StoreError& e) {
        // Charged to the first message of the failed transaction; the others
        // are tried again with the next one.
        stats.errors.fetch_add(1);
        log::warn(kTarget, "fts_index failed",
                  {log::field("error", e.what()), log::field("account", Addr(account)),
                   log::field("mailbox", mailbox), log::field("uid", batch[from].uid)});
        ++from;
      }
      if (!last) break;
    }
    batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(from));
    batch_bytes = 0;
    for (const auto& m : batch) batch_bytes += rows_bytes(m.terms);
  };
  for (uint64_t uid : uids) {
    std::optional<std::string> body;
    try {
      body = st.fetch(tenant, account, mailbox, uid);
    } catch (const store::StoreError& e) {
      stats.errors.fetch_add(1);
      log::warn(kTarget, "fetch failed",
                {log::field("error", e.what()), log::field("account", Addr(account)), log::field("mailbox", mailbox),
                 log::field("uid", uid)});
      continue;
    }
    if (!body) continue;  // removed since the listing
    // An empty set too: it clears the rows of terms the message no longer yields.
    batch.push_back({uid, store::fts::tokenize(fts_text::searchable_text(*body))});
    body.reset();
    batch_bytes += rows_bytes(batch.back().terms);
    if (batch.size() >= store::Store::kFtsBatchMessages || batch_bytes >= store::Store::kFtsBatchBytes)
      write_batch(false);
  }
  write_batch(true);
}

int run(const store::Store& st, const Options& o, Stats& stats, const walk::Output& output) {
  walk::Settings settings{o.concurrency, o.chunk, !o.dry_run};
  walk::Job job;
  job.target = kTarget;
  job.mailboxes = &stats.mailboxes;
  job.errors = &stats.errors;
  job.worker = [&](const walk::MailboxTriple& m) { index_mailbox(st, m.tenant, m.account, m.mailbox, stats); };
  job.failed = [](const walk::MailboxTriple& m, const std::string& error) {
    log::warn(kTarget, "full-text backfill failed for a mailbox",
              {log::field("error", error), log::field("account", Addr(m.account)), log::field("mailbox", m.mailbox)});
  };
  job.start_line = [&](std::size_t shards) {
    return fmt::format("walking {} shard(s) of ~{} MiB, per-mailbox concurrency {}\n", shards,
                       o.shard_bytes / 1'048'576, o.concurrency);
  };
  job.progress_line = [&](double secs) {
    return fmt::format("  \u2026 mailboxes={} skipped(enc)={} messages_indexed={} errors={} ({}s)\n",
                       stats.mailboxes.load(), stats.skipped_encrypted.load(), stats.indexed.load(),
                       stats.errors.load(), walk::whole_secs(secs));
  };
  job.summary_line = [&](double secs) {
    return fmt::format("done: {} mailboxes, {} skipped (encrypted), {} messages indexed, {} errors, {}s\n",
                       stats.mailboxes.load(), stats.skipped_encrypted.load(), stats.indexed.load(),
                       stats.errors.load(), walk::whole_secs(secs));
  };
  job.output = output;
  return walk::run(st, o.shard_bytes, settings, job);
}

int program(const Options& o) {
  Stats stats;
  // No inline limit, at-rest provider or thread linking: nothing is stored.
  return walk::backfill_main([](store::Store&) {}, [&](const store::Store& st) { return run(st, o, stats); });
}

}  // namespace tolvin::backfill::fts
