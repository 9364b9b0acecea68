#include <fmt/format.h>

#include <future>
#include <unordered_set>
#include <variant>

#include "engine/common.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/migrate/engine.hpp"
#include "tolvin/migrate/metrics.hpp"
#include "tolvin/migrate/resume.hpp"

namespace tolvin::migrate {

uint64_t last_uid(ImapSource& source, const imap::ExamineResult& examined) {
  // Without UIDNEXT the window 1..1 would stand for the whole folder and
  // everything above UID 1 would be left out while the run still passed.
  const uint64_t top = examined.uidnext > 0 ? examined.uidnext - 1 : source.highest_uid();
  return std::max<uint64_t>(top, 1);
}

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

void Migrator::copy_batch(std::vector<FetchItem>& bodies, const AccountJob& job, const FolderMapping& mapping,
                          const Coords& where, uint64_t uidvalidity, FolderReport& folder, AccountReport& report,
                          std::vector<Finding>& findings) const {
  std::vector<FetchItem*> items;
  for (FetchItem& item : bodies)
    if (item.uid && item.body) items.push_back(&item);
  auto prepare = [&](size_t i) {
    return detail::destination([&] { return store_->prepare_body(where.tenant, where.account, *items[i]->body); });
  };
  // Every body of the batch is made ready (sealed, and put into the object
  // store) at once, each on a thread of its own, so that the object-store
  // writes overlap one another and the transactions; the appends themselves
  // stay one after another, in the order the source returned the messages.
  std::vector<std::future<store::PreparedBody>> ready;
  ready.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) ready.push_back(std::async(std::launch::async, prepare, i));
  size_t next = 0;
  try {
    for (; next < items.size(); ++next) {
      FetchItem& item = *items[next];
      store::PreparedBody prepared = ready[next].get();
      SplitFlags flags = storable_flags(item.flags);
      for (const std::string& bad : flags.unstorable) {
        Finding f = Finding::make(Discrepancy::FlagNotStorable, job.dest, mapping.source).dest(mapping.dest, {});
        f.source_uid = *item.uid;
        f.source_uidvalidity = uidvalidity;
        f.expected = bad;
        findings.push_back(std::move(f));
        ++folder.discrepancies;
      }
      store::AppendRequest request;
      request.flags = std::move(flags.storable);
      request.internal_date = item.internal_date;
      request.token = resume::token(options_.job, mapping.source, uidvalidity, *item.uid);
      const std::string& body = *item.body;
      store::AppendOutcome outcome = detail::destination(
          [&] { return store_->append_prepared(where.tenant, where.account, mapping.dest, prepared, request); });
      if (std::holds_alternative<store::Duplicate>(outcome)) {
        ++folder.skipped_existing;
        metrics::add(metrics::MESSAGES_SKIPPED);
      } else {
        ++folder.migrated;
        folder.bytes += body.size();
        metrics::add(metrics::MESSAGES_IMPORTED);
        metrics::add(metrics::BYTES_IMPORTED, body.size());
      }
      if (options_.training.train_spam)
        training::offer(*store_, where.tenant, where.account, mapping.role, item.flags, body, options_.training,
                        report.training);
      std::string().swap(*item.body);
    }
  } catch (...) {
    // Bodies made ready for messages that will not be appended now go to
    // the body collection.
    for (size_t i = next + 1; i < ready.size(); ++i) {
      try {
        store_->discard_prepared(ready[i].get());
      } catch (...) {
      }
    }
    throw;
  }
}

void Migrator::migrate_folder(ImapSource& source, const AccountJob& job, const FolderMapping& mapping,
                              const Coords& where, AccountReport& report, std::vector<Finding>& findings) const {
  const imap::ExamineResult examined = source.examine(mapping.source);
  const uint64_t uidvalidity = examined.uidvalidity;
  const uint64_t last = last_uid(source, examined);
  const std::string prefix = resume::folder_prefix(options_.job, mapping.source, uidvalidity);

  FolderReport folder;
  folder.source_folder = mapping.source;
  folder.dest_mailbox = mapping.dest;
  folder.source_uidvalidity = uidvalidity;

  const ThrottleConfig& tc = throttle_->config();
  const uint64_t window = detail::window_for(tc.uid_window, job.source.max_message_bytes);
  const uint64_t batch_bytes = detail::batch_bytes_for(tc.batch_bytes, job.source.max_message_bytes);

  for (uint64_t lo = 1;;) {
    const uint64_t hi = std::min(last, saturating_add(lo, window - 1));
    const bool first = lo == 1, final = hi == last;

    // The marks of this window only: tokens end in the UID as 16 hex digits,
    // so one window's marks are one key range (the first and last windows
    // reach out to the ends of the folder's range). A folder of any size
    // thus never needs all its marks at once.
    std::vector<store::TokenEntry> marks = detail::destination([&] {
      return store_->list_append_tokens_between(where.tenant, where.account, prefix,
                                                first ? std::string() : resume::hex16(lo),
                                                final ? std::string() : resume::hex16(hi + 1));
    });
    std::unordered_set<uint64_t> copied;
    for (const auto& m : marks)
      if (auto uid = resume::uid_of_token(m.token)) copied.insert(*uid);
    if (options_.repair) {
      for (const auto& m : marks) {
        auto record = detail::destination(
            [&] { return store_->message_record(where.tenant, where.account, m.mailbox, m.uid); });
        if (record) continue;
        log::warn(detail::kTarget, "repair: mark points at a message that is gone; clearing",
                  {log::field("mark", m.token), log::field("mailbox", m.mailbox), log::field("uid", m.uid)});
        detail::destination([&] { store_->clear_append_token(where.tenant, where.account, m.token); });
        if (auto uid = resume::uid_of_token(m.token)) copied.erase(*uid);
      }
    }

    throttle_->acquire_messages(1);
    std::vector<FetchItem> meta = source.fetch_meta(lo, hi);
    folder.source_messages += meta.size();

    std::vector<std::pair<uint64_t, uint64_t>> to_copy;
    for (const FetchItem& item : meta) {
      if (!item.uid) continue;
      if (copied.count(*item.uid) != 0) {
        ++folder.skipped_existing;
        metrics::add(metrics::MESSAGES_SKIPPED);
        continue;
      }
      const uint64_t size = item.size.value_or(0);
      if (size > options_.max_message_bytes) {
        Finding f = Finding::make(Discrepancy::SourceMessageTooLarge, job.dest, mapping.source).dest(mapping.dest, {});
        f.source_uid = *item.uid;
        f.source_uidvalidity = uidvalidity;
        f.expected = std::to_string(size);
        f.actual = std::to_string(options_.max_message_bytes);
        findings.push_back(std::move(f));
        ++folder.discrepancies;
        continue;
      }
      to_copy.emplace_back(*item.uid, size);
    }
    meta.clear();

    if (!options_.dry_run) {
      const auto batches = throttle::plan_batches(to_copy, tc.body_batch, batch_bytes);
      auto fetch = [&](size_t b) {
        throttle_->acquire_messages(batches[b].size());
        return source.fetch_bodies(batches[b]);
      };
      // The next batch is fetched while this one is appended; the connection
      // is used by one side at a time, and the future's end is always waited
      // for before the connection is touched again.
      std::vector<FetchItem> bodies;
      if (!batches.empty()) bodies = fetch(0);
      for (size_t b = 0; b < batches.size(); ++b) {
        std::future<std::vector<FetchItem>> next;
        if (b + 1 < batches.size()) next = std::async(std::launch::async, fetch, b + 1);
        metrics::add(metrics::SOURCE_BODY_FETCHES, bodies.size());
        copy_batch(bodies, job, mapping, where, uidvalidity, folder, report, findings);
        if (next.valid()) bodies = next.get();
      }
    }
    if (final) break;
    lo = hi + 1;
  }

  detail::close_folder(*store_, where, mapping, std::move(folder), report);
}

}  // namespace tolvin::migrate
