#include <fmt/format.h>

#include <deque>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "engine/common.hpp"
#include "engine/pool.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/logsafe.hpp"
#include "tolvin/core/stop_point.hpp"
#include "tolvin/migrate/engine.hpp"
#include "tolvin/migrate/metrics.hpp"
#include "tolvin/migrate/resume.hpp"
#include "tolvin/migrate/stop.hpp"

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

namespace {

Finding gone_notice(const AccountJob& job, const FolderMapping& mapping, const store::TokenEntry& mark, uint64_t v,
                    uint64_t uid) {
  Finding f = Finding::make(Discrepancy::GoneFromSource, job.dest, mapping.source).dest(mark.mailbox, mark.uid);
  f.source_uid = uid;
  f.source_uidvalidity = v;
  f.detail = "the source no longer holds this message; its copy stays in the cell";
  return f;
}

}  // namespace

namespace detail {

namespace {

// Counts the batch in flight once its transaction is through (and offers
// its messages to the classifier when the run trains); throws its error.
void settle_pending(const Migrator& migrator, Migrator::Pending& pending, const FolderMapping& mapping,
                    FolderReport& folder, AccountReport& report) {
  if (!pending.committing.valid()) return;
  std::vector<Migrator::Pending::Source> sources = std::move(pending.committing_sources);
  pending.committing_sources.clear();
  const std::vector<store::AppendOutcome> outcomes = pending.committing.get();
  const MigrateOptions& o = migrator.options();
  uint64_t bytes = 0;
  for (const auto& source : sources) bytes += source.bytes;
  if (pending.progress) pending.progress->advance(std::min(sources.size(), outcomes.size()), bytes);
  for (size_t i = 0; i < sources.size() && i < outcomes.size(); ++i) {
    if (std::holds_alternative<store::Duplicate>(outcomes[i])) {
      ++folder.skipped_existing;
      metrics::add(metrics::MESSAGES_SKIPPED);
    } else {
      ++folder.migrated;
      folder.bytes += sources[i].bytes;
      metrics::add(metrics::MESSAGES_IMPORTED);
      metrics::add(metrics::BYTES_IMPORTED, sources[i].bytes);
    }
    if (o.training.train_spam)
      training::offer(migrator.store(), pending.where.tenant, pending.where.account, mapping.role, sources[i].flags,
                      sources[i].body, o.training, report.training);
  }
}

// Settles the batch in flight and hands what is pending to the workers as
// the next one.
void start_pending(const Migrator& migrator, Migrator::Pending& pending, const FolderMapping& mapping,
                   FolderReport& folder, AccountReport& report) {
  if (pending.items.empty()) return settle_pending(migrator, pending, mapping, folder, report);
  auto items = std::make_shared<std::vector<store::BatchAppend>>(std::move(pending.items));
  std::vector<Migrator::Pending::Source> sources = std::move(pending.sources);
  pending.items.clear();
  pending.sources.clear();
  pending.inline_bytes = 0;
  try {
    settle_pending(migrator, pending, mapping, folder, report);
  } catch (...) {
    for (const auto& item : *items) pending.store.discard_prepared(item.prepared);
    throw;
  }
  const store::Store& st = pending.store;
  const Coords& where = pending.where;
  // The store takes the bodies from here on, also when it fails.
  pending.committing = pending.pool.submit(
      [&st, &where, items] {
        return detail::destination([&] { return st.append_batch(where.tenant, where.account, *items); });
      },
      true);
  pending.committing_sources = std::move(sources);
  core::stop_point("migrate.committing");
}

}  // namespace

void append_pending(const Migrator& migrator, Migrator::Pending& pending, const FolderMapping& mapping,
                    FolderReport& folder, AccountReport& report) {
  start_pending(migrator, pending, mapping, folder, report);
  settle_pending(migrator, pending, mapping, folder, report);
}

void add_pending(const Migrator& migrator, Migrator::Pending& pending, const FolderMapping& mapping,
                 FolderReport& folder, AccountReport& report, store::PreparedBody prepared,
                 store::AppendRequest request, uint64_t bytes, const std::vector<std::string>& flags,
                 std::string&& body) {
  if (!store::append_batch_fits(pending.items.size(), pending.inline_bytes, prepared)) {
    try {
      start_pending(migrator, pending, mapping, folder, report);
    } catch (...) {
      migrator.store().discard_prepared(prepared);
      throw;
    }
  }
  Migrator::Pending::Source source;
  source.bytes = bytes;
  if (migrator.options().training.train_spam) {
    source.flags = flags;
    source.body = std::move(body);
  }
  if (prepared.inline_body) pending.inline_bytes += prepared.size;
  const auto now = std::chrono::steady_clock::now();
  if (pending.items.empty()) pending.since = now;
  pending.items.push_back(store::BatchAppend{mapping.dest, std::move(prepared), std::move(request)});
  pending.sources.push_back(std::move(source));
  if (now - pending.since >= Migrator::Pending::kPendingAge) start_pending(migrator, pending, mapping, folder, report);
}

}  // namespace detail

namespace {

// One fetched batch on its way into the pending appends: its messages, those
// the destination already holds, and the bodies being made ready for the
// others. Bodies made ready and never taken go to the body collection; every
// worker is done with the batch before it goes away.
struct Started {
  const store::Store& store;
  std::vector<FetchItem> bodies;
  std::vector<FetchItem*> items;
  std::vector<std::optional<uint64_t>> taken;
  std::vector<std::future<store::PreparedBody>> ready;

  uint64_t bytes = 0;  // the bodies' length

  Started(const store::Store& st, std::vector<FetchItem> fetched) : store(st), bodies(std::move(fetched)) {
    for (const FetchItem& item : bodies)
      if (item.body) bytes += item.body->size();
  }
  ~Started() {
    for (auto& f : ready) {
      if (!f.valid()) continue;
      try {
        store.discard_prepared(f.get());
      } catch (...) {
      }
    }
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
};

// Finds the batch's messages that the destination mailbox already holds and
// starts making the others' bodies ready on the run's workers, so that the
// object-store writes overlap one another, the transactions and the batch
// before this one.
std::unique_ptr<Started> begin_batch(const Migrator& m, std::vector<FetchItem> fetched, const FolderMapping& mapping,
                                     const Coords& where, uint64_t uidvalidity, Migrator::Present& present) {
  const store::Store& st = m.store();
  auto batch = std::make_unique<Started>(st, std::move(fetched));
  for (FetchItem& item : batch->bodies)
    if (item.uid && item.body) batch->items.push_back(&item);
  const std::vector<FetchItem*>& items = batch->items;
  const std::string& job_name = m.options().job;
  const std::string prefix = resume::folder_prefix(job_name, mapping.source, uidvalidity);
  // Messages already in the mailbox are found before any body is made
  // ready, so that they cost no object-store write.
  batch->taken.resize(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    batch->taken[i] = detail::take_present(
        st, where, mapping.dest, prefix, resume::token(job_name, mapping.source, uidvalidity, *items[i]->uid),
        *items[i], present);
    if (present.by_digest.empty()) break;
  }
  // The bodies are planned here (sealed and named), the objects among them
  // marked for the body collection in one transaction, and then put side by
  // side on the workers. A body that cannot be planned fails at its turn.
  std::vector<std::optional<store::PreparedBody>> planned(items.size());
  std::vector<std::exception_ptr> failed(items.size());
  std::vector<store::BlobId> objects;
  for (size_t i = 0; i < items.size(); ++i) {
    if (batch->taken[i]) continue;
    try {
      planned[i] = detail::destination([&] { return st.plan_body(where.tenant, where.account, mapping.dest, *items[i]->body); });
      if (!planned[i]->inline_body) objects.push_back(planned[i]->blob_id);
    } catch (...) {
      failed[i] = std::current_exception();
    }
  }
  const uint64_t due = objects.empty() ? 0 : detail::destination([&] { return st.mark_puts(objects); });
  batch->ready.resize(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (batch->taken[i]) continue;
    const std::string* body = &*items[i]->body;
    batch->ready[i] = m.pool().submit(
        [&st, &where, &mapping, due, body, error = failed[i], p = std::move(planned[i])]() mutable -> store::PreparedBody {
          if (error) std::rethrow_exception(error);
          if (!p->inline_body) {
            p->gc_due = due;
            detail::destination([&] { st.put_body(where.tenant, where.account, mapping.dest, *p, *body); });
          }
          return std::move(*p);
        });
  }
  return batch;
}

// Takes a started batch in the source's order into the pending appends; a
// message the destination already held gets its flags brought into line.
void finish_batch(const Migrator& m, Started& batch, const AccountJob& job, const FolderMapping& mapping,
                  const Coords& where, uint64_t uidvalidity, Migrator::Pending& pending, FolderReport& folder,
                  AccountReport& report, std::vector<Finding>& findings) {
  const MigrateOptions& o = m.options();
  for (size_t next = 0; next < batch.items.size(); ++next) {
    FetchItem& item = *batch.items[next];
    SplitFlags flags = storable_flags(item.flags);
    for (const std::string& bad : flags.unstorable) {
      Finding f = Finding::make(Discrepancy::FlagNotStorable, job.dest, mapping.source).dest(mapping.dest, {});
      f.source_uid = *item.uid;
      f.source_uidvalidity = uidvalidity;
      f.expected = bad;
      findings.push_back(std::move(f));
      ++folder.discrepancies;
    }
    if (batch.taken[next]) {
      if (job.progress) job.progress->advance(1, item.body->size());
      detail::align_flags(m.store(), where, mapping.dest, *batch.taken[next], flags.storable);
      ++folder.skipped_existing;
      metrics::add(metrics::MESSAGES_SKIPPED);
      if (o.training.train_spam) {
        // Offered in the source's order, after the messages before it.
        detail::append_pending(m, pending, mapping, folder, report);
        training::offer(m.store(), where.tenant, where.account, mapping.role, item.flags, *item.body, o.training,
                        report.training);
      }
    } else {
      store::AppendRequest request;
      request.flags = std::move(flags.storable);
      request.internal_date = item.internal_date;
      request.token = resume::token(o.job, mapping.source, uidvalidity, *item.uid);
      const uint64_t bytes = item.body->size();
      detail::add_pending(m, pending, mapping, folder, report, batch.ready[next].get(), std::move(request), bytes,
                          item.flags, std::move(*item.body));
    }
    std::string().swap(*item.body);
  }
  // The offer needs the bodies: a training run holds none past its batch.
  if (o.training.train_spam) detail::append_pending(m, pending, mapping, folder, report);
}

}  // namespace

void Migrator::migrate_folder(ImapSource& source, const AccountJob& job, const FolderMapping& mapping,
                              const Coords& where, AccountReport& report, std::vector<Finding>& findings) const {
  const imap::ExamineResult examined = source.examine(mapping.source);
  const uint64_t uidvalidity = examined.uidvalidity;
  const uint64_t last = last_uid(source, examined);
  AccountProgress* progress = job.progress;
  if (progress) progress->folder_started(Phase::Copy, mapping.source, examined.exists);
  const std::string prefix = resume::folder_prefix(options_.job, mapping.source, uidvalidity);

  FolderReport folder;
  folder.source_folder = mapping.source;
  folder.dest_mailbox = mapping.dest;
  folder.source_uidvalidity = uidvalidity;

  // Marks of the folder under another UIDVALIDITY: the source rebuilt the
  // folder since it was copied. Its messages are found again by content;
  // the old marks go once this copy is through.
  const std::string all_marks = resume::folder_marks_prefix(options_.job, mapping.source);
  const std::string own = resume::hex16(uidvalidity);
  std::vector<store::TokenEntry> old_marks = detail::destination(
      [&] { return store_->list_append_tokens_between(where.tenant, where.account, all_marks, "", own); });
  for (store::TokenEntry& m : detail::destination(
           [&] { return store_->list_append_tokens_between(where.tenant, where.account, all_marks, own + ";", ""); }))
    old_marks.push_back(std::move(m));
  std::erase_if(old_marks, [](const store::TokenEntry& m) { return !resume::place_of_token(m.token); });
  if (!old_marks.empty()) {
    Finding f = Finding::make(Discrepancy::UidValidityChanged, job.dest, mapping.source).dest(mapping.dest, {});
    f.expected = std::to_string(resume::place_of_token(old_marks.front().token)->first);
    f.actual = std::to_string(uidvalidity);
    f.detail = "source folder was rebuilt since its copy; its messages are found in the cell by content and only "
               "those it does not hold are copied";
    findings.push_back(std::move(f));
  }

  const ThrottleConfig& tc = throttle_->config();
  const uint64_t window = detail::window_for(tc.uid_window, job.source.max_message_bytes);
  const uint64_t batch_bytes = detail::batch_bytes_for(tc.batch_bytes, job.source.max_message_bytes);
  Present present;
  Pending pending(*store_, where, *pool_);
  pending.progress = progress;
  uint64_t aligned = 0;

  try {
    for (uint64_t lo = 1;;) {
      stop::check();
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
      std::map<uint64_t, const store::TokenEntry*> copied;
      for (const auto& m : marks)
        if (auto uid = resume::uid_of_token(m.token)) copied.emplace(*uid, &m);
      if (options_.repair) {
        for (const auto& m : marks) {
          auto record = detail::destination(
              [&] { return store_->message_record(where.tenant, where.account, m.mailbox, m.uid); });
          if (record) continue;
          log::warn(detail::kTarget, "repair: mark points at a message that is gone; clearing",
                    {log::field("account", logsafe::Addr(job.dest)), log::field("mark", m.token),
                     log::field("mailbox", m.mailbox), log::field("uid", m.uid)});
          detail::destination([&] { store_->clear_append_token(where.tenant, where.account, m.token); });
          if (auto uid = resume::uid_of_token(m.token)) copied.erase(*uid);
        }
      }

      throttle_->acquire_messages(1);
      std::vector<FetchItem> meta = source.fetch_meta(lo, hi);
      folder.source_messages += meta.size();

      std::set<uint64_t> listed;
      std::vector<std::pair<uint64_t, uint64_t>> to_copy;
      std::unordered_map<uint64_t, uint64_t> listed_sizes;  // RFC822.SIZE as listed
      for (const FetchItem& item : meta) {
        if (!item.uid) continue;
        listed.insert(*item.uid);
        if (auto c = copied.find(*item.uid); c != copied.end()) {
          ++folder.skipped_existing;
          metrics::add(metrics::MESSAGES_SKIPPED);
          if (progress) progress->advance(1);
          // What changed at the source since the copy is brought over.
          if (!options_.dry_run && detail::align_flags(*store_, where, c->second->mailbox, c->second->uid,
                                                       storable_flags(item.flags).storable))
            ++aligned;
          continue;
        }
        const uint64_t size = item.size.value_or(0);
        if (size > options_.max_message_bytes) {
          Finding f =
              Finding::make(Discrepancy::SourceMessageTooLarge, job.dest, mapping.source).dest(mapping.dest, {});
          f.source_uid = *item.uid;
          f.source_uidvalidity = uidvalidity;
          f.expected = std::to_string(size);
          f.actual = std::to_string(options_.max_message_bytes);
          findings.push_back(std::move(f));
          ++folder.discrepancies;
          if (progress) progress->advance(1);
          continue;
        }
        to_copy.emplace_back(*item.uid, size);
        if (item.size) listed_sizes.emplace(*item.uid, *item.size);
      }
      // A dry run is through with what it would copy once it has listed it.
      if (options_.dry_run && progress) {
        uint64_t bytes = 0;
        for (const auto& [uid, size] : to_copy) bytes += size;
        progress->advance(to_copy.size(), bytes);
      }
      meta.clear();
      // Marks whose source message is no longer listed: expunged at the
      // source after the copy. The copy stays; the operator is told.
      for (const auto& [uid, m] : copied) {
        if (listed.count(uid) != 0) continue;
        if (detail::destination(
                [&] { return store_->message_record(where.tenant, where.account, m->mailbox, m->uid); }))
          findings.push_back(gone_notice(job, mapping, *m, uidvalidity, uid));
      }

      if (!options_.dry_run) {
        const auto batches = throttle::plan_batches(to_copy, tc.body_batch, batch_bytes);
        detail::BodyBatches stream(*throttle_, source, batches);
        // While one batch is taken into the appends, the bodies of the next
        // few are made ready (an object-store put waits on its own sync) and
        // the one after them is fetched. Those ahead hold at most
        // batch_bytes of bodies beside the one being fetched. The connection
        // is used by one fetch at a time, and a fetch's end is always waited
        // for before the connection is touched again.
        constexpr size_t kAhead = 4;
        std::future<std::vector<FetchItem>> fetching;
        struct Settle {
          std::future<std::vector<FetchItem>>& f;
          ~Settle() {
            if (f.valid()) f.wait();
          }
        } settle{fetching};
        size_t fetched = 0;
        auto fetch_next = [&] {
          ++fetched;
          fetching = pool_->submit([&stream] { return stream.next(); }, true);
        };
        std::deque<std::unique_ptr<Started>> started;
        uint64_t ahead_bytes = 0;
        // Bodies whose length is not the one the source announced: never
        // stored as sent; read again once the connection is free.
        std::vector<std::pair<uint64_t, uint64_t>> misread;  // (uid, announced)
        // The next batch is fetched while others are held only when it and
        // they stay within twice --batch-bytes: a large body is never held
        // beside another one.
        std::vector<uint64_t> planned;
        for (const auto& batch : batches) {
          uint64_t bytes = 0;
          for (uint64_t uid : batch)
            if (auto it = listed_sizes.find(uid); it != listed_sizes.end()) bytes = saturating_add(bytes, it->second);
          planned.push_back(bytes);
        }
        auto fetch_if_room = [&] {
          if (fetching.valid() || fetched >= batches.size()) return;
          if (ahead_bytes == 0 || saturating_add(ahead_bytes, planned[fetched]) <= 2 * batch_bytes) fetch_next();
        };
        auto take = [&] {
          std::vector<FetchItem> bodies = fetching.get();
          metrics::add(metrics::SOURCE_BODY_FETCHES, bodies.size());
          detail::set_aside_misread(bodies, listed_sizes, misread);
          started.push_back(begin_batch(*this, std::move(bodies), mapping, where, uidvalidity, present));
          ahead_bytes += started.back()->bytes;
          fetch_if_room();
        };
        if (!batches.empty()) fetch_next();
        for (size_t b = 0; b < batches.size(); ++b) {
          stop::check();
          if (started.empty()) {
            if (!fetching.valid()) fetch_next();
            take();
          }
          while (fetching.valid() && started.size() <= kAhead && ahead_bytes < batch_bytes &&
                 (started.size() < 2 ||
                  fetching.wait_for(std::chrono::seconds(0)) == std::future_status::ready))
            take();
          std::unique_ptr<Started> current = std::move(started.front());
          started.pop_front();
          finish_batch(*this, *current, job, mapping, where, uidvalidity, pending, folder, report, findings);
          ahead_bytes -= current->bytes;
          current.reset();
          fetch_if_room();
        }
        for (const auto& [uid, announced] : misread) {
          uint64_t sent = 0;
          auto again = detail::read_again(*this, job, source, mapping.source, uid, announced, sent);
          if (!again) {
            if (progress) progress->advance(1);
            continue;
          }
          std::vector<FetchItem> one;
          one.push_back(std::move(*again));
          auto batch = begin_batch(*this, std::move(one), mapping, where, uidvalidity, present);
          finish_batch(*this, *batch, job, mapping, where, uidvalidity, pending, folder, report, findings);
        }
      }
      if (final) break;
      lo = hi + 1;
    }
  } catch (const stop::Stopped&) {
    // A stop lets what is pending commit, and the folder reports what it did.
    try {
      detail::append_pending(*this, pending, mapping, folder, report);
    } catch (...) {
    }
    detail::close_folder(*store_, where, mapping, std::move(folder), report);
    throw;
  } catch (...) {
    // What was made ready before the failure is appended all the same, as
    // one append after another would have stored it before this point.
    try {
      detail::append_pending(*this, pending, mapping, folder, report);
    } catch (...) {
    }
    throw;
  }
  detail::append_pending(*this, pending, mapping, folder, report);

  if (!old_marks.empty() && !options_.dry_run) {
    // Every message the rebuilt folder still holds is named by a new mark
    // now; an old mark's message that none names is gone from the source.
    std::set<std::pair<std::string, uint64_t>> named;
    for (const store::TokenEntry& m :
         detail::destination([&] { return store_->list_append_tokens(where.tenant, where.account, prefix); }))
      named.emplace(m.mailbox, m.uid);
    for (const store::TokenEntry& m : old_marks) {
      const auto [v, uid] = *resume::place_of_token(m.token);
      if (named.count({m.mailbox, m.uid}) == 0 &&
          detail::destination([&] { return store_->message_record(where.tenant, where.account, m.mailbox, m.uid); }))
        findings.push_back(gone_notice(job, mapping, m, v, uid));
      detail::destination([&] { store_->clear_append_token(where.tenant, where.account, m.token); });
    }
  }
  if (aligned != 0)
    log::info(detail::kTarget, "flags of copied messages brought into line with the source",
              {log::field("account", logsafe::Addr(job.dest)), log::field("folder", mapping.source),
               log::field("messages", aligned)});

  detail::close_folder(*store_, where, mapping, std::move(folder), report);
  if (progress) progress->folder_done();
}

}  // namespace tolvin::migrate
