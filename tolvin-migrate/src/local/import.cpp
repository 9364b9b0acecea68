#include <deque>
#include <map>
#include <future>
#include <unordered_set>

#include <fmt/format.h>

#include "engine/common.hpp"
#include "engine/pool.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/logsafe.hpp"
#include "tolvin/migrate/left_behind.hpp"
#include "tolvin/migrate/local_import.hpp"
#include "tolvin/migrate/metrics.hpp"
#include "tolvin/migrate/resume.hpp"

namespace tolvin::migrate {
namespace {

constexpr const char* kDriver = "tolvin_migrate::local::driver";

// A source operation whose work failed without the source saying why (an
// exception that is not the source's own error) becomes a Source error.
template <class F>
auto bridge(const char* what, F&& f) -> std::invoke_result_t<F&> {
  try {
    return f();
  } catch (const MigrateError&) {
    throw;
  } catch (const std::exception& e) {
    throw MigrateError::source(fmt::format("{} task failed: {}", what, e.what()));
  }
}

std::string source_message(const LocalMessage& m) { return "source message " + m.key; }

// Bodies read and made ready (in the object store when not inline) ahead of
// the message being appended, on the run's workers: the object-store writes,
// and the marks each writes first, overlap one another and the transactions,
// which append in listing order. At most kReadAhead of them, and while more
// than one, at most the throttle's batch bytes.
constexpr size_t kReadAhead = 8;

struct Ready {
  std::string body;
  store::PreparedBody prepared;
};

}  // namespace

std::vector<LocalFolder> folders_of(const SharedSource& source) {
  return bridge("listing", [&] { return source->folders(); });
}

std::vector<LocalMessage> messages_of(const SharedSource& source, std::string_view folder) {
  return bridge("enumeration", [&] { return source->messages(folder); });
}

std::string read_body(const SharedSource& source, const LocalMessage& message) {
  return bridge("read", [&] { return source->read(message); });
}

void import_folder(const Migrator& migrator, const SharedSource& source, const Coords& where, const LocalJob& job,
                   const FolderMapping& mapping, AccountReport& report, std::vector<Finding>& findings) {
  const MigrateOptions& o = migrator.options();
  const store::Store& st = migrator.store();
  const std::string prefix = resume::local_folder_prefix(o.job, mapping.source);

  std::vector<store::TokenEntry> marks =
      detail::destination([&] { return st.list_append_tokens(where.tenant, where.account, prefix); });
  std::unordered_set<std::string> known;
  for (const auto& m : marks) known.insert(m.token);

  if (o.repair) {
    for (const auto& m : marks) {
      auto record = detail::destination([&] { return st.message_record(where.tenant, where.account, m.mailbox, m.uid); });
      if (record) continue;
      const log::Fields fields{log::field("mark", m.token), log::field("mailbox", m.mailbox), log::field("uid", m.uid)};
      if (o.dry_run) {
        // A dry run says what a repair would clear and clears nothing.
        log::warn(kDriver, "repair (dry run): mark points at a message that is gone; it would be cleared", fields);
      } else {
        log::warn(kDriver, "repair: mark points at a message that is gone; clearing", fields);
        detail::destination([&] { st.clear_append_token(where.tenant, where.account, m.token); });
      }
      known.erase(m.token);
    }
  }

  const std::vector<LocalMessage> messages = messages_of(source, mapping.source);
  FolderReport folder;
  folder.source_folder = mapping.source;
  folder.dest_mailbox = mapping.dest;
  folder.source_messages = messages.size();

  // What each message needs is known before any body is read: skipped by
  // its mark, refused for its size, or copied.
  enum class Step { Skip, TooLarge, Pass, Copy };
  std::vector<Step> steps(messages.size());
  std::vector<std::string> tokens(messages.size());
  std::vector<size_t> copies;
  for (size_t i = 0; i < messages.size(); ++i) {
    tokens[i] = resume::local_token(o.job, mapping.source, messages[i].key);
    if (known.count(tokens[i]) != 0) steps[i] = Step::Skip;
    else if (messages[i].size > o.max_message_bytes) steps[i] = Step::TooLarge;
    else if (o.dry_run) steps[i] = Step::Pass;
    else {
      steps[i] = Step::Copy;
      copies.push_back(i);
    }
  }

  std::deque<std::future<Ready>> ahead;
  std::deque<uint64_t> ahead_sizes;
  uint64_t ahead_bytes = 0;
  const uint64_t ahead_limit = migrator.throttle().config().batch_bytes;
  size_t launched = 0;
  auto room = [&] {
    if (launched >= copies.size() || ahead.size() >= kReadAhead) return false;
    return ahead.empty() || ahead_bytes + messages[copies[launched]].size <= ahead_limit;
  };
  auto launch = [&] {
    const LocalMessage& m = messages[copies[launched++]];
    ahead_sizes.push_back(m.size);
    ahead_bytes += m.size;
    migrator.throttle().acquire_messages(1);
    ahead.push_back(migrator.pool().submit([&source, &st, &where, &mapping, &m] {
      std::string body = read_body(source, m);
      metrics::add(metrics::SOURCE_BODY_FETCHES);
      store::PreparedBody prepared =
          detail::destination([&] { return st.prepare_body(where.tenant, where.account, mapping.dest, body); });
      return Ready{std::move(body), std::move(prepared)};
    }));
  };
  Migrator::Pending pending(st, where, migrator.pool());
  try {
    for (size_t i = 0; i < messages.size(); ++i) {
      const LocalMessage& m = messages[i];
      switch (steps[i]) {
        case Step::Skip:
          ++folder.skipped_existing;
          metrics::add(metrics::MESSAGES_SKIPPED);
          continue;
        case Step::TooLarge: {
          Finding f = Finding::make(Discrepancy::SourceMessageTooLarge, job.address, mapping.source).dest(mapping.dest, {});
          f.expected = std::to_string(m.size);
          f.actual = std::to_string(o.max_message_bytes);
          f.detail = source_message(m);
          findings.push_back(std::move(f));
          ++folder.discrepancies;
          continue;
        }
        case Step::Pass:
          continue;
        case Step::Copy:
          break;
      }
      while (room()) launch();
      Ready r = ahead.front().get();
      ahead.pop_front();
      ahead_bytes -= ahead_sizes.front();
      ahead_sizes.pop_front();

      SplitFlags flags = storable_flags(m.flags);
      for (const std::string& bad : flags.unstorable) {
        Finding f = Finding::make(Discrepancy::FlagNotStorable, job.address, mapping.source).dest(mapping.dest, {});
        f.expected = bad;
        f.detail = source_message(m);
        findings.push_back(std::move(f));
        ++folder.discrepancies;
      }
      store::AppendRequest request;
      request.flags = std::move(flags.storable);
      request.internal_date = m.internal_date;
      request.token = tokens[i];
      const uint64_t bytes = r.body.size();
      detail::add_pending(migrator, pending, mapping, folder, report, std::move(r.prepared), std::move(request), bytes,
                          m.flags, std::move(r.body));
      // The offer needs the bodies: a training run holds none past its message.
      if (o.training.train_spam) detail::append_pending(migrator, pending, mapping, folder, report);
    }
    detail::append_pending(migrator, pending, mapping, folder, report);
  } catch (...) {
    // Bodies made ready for messages that will not be appended now go to
    // the body collection; what was made ready before the failure is
    // appended all the same, as one append after another would have.
    for (auto& f : ahead) {
      try {
        st.discard_prepared(f.get().prepared);
      } catch (...) {
      }
    }
    try {
      detail::append_pending(migrator, pending, mapping, folder, report);
    } catch (...) {
    }
    throw;
  }

  detail::close_folder(st, where, mapping, std::move(folder), report);
}

FolderCount count_local_folder(const SharedSource& source, const std::string& folder) {
  try {
    return {messages_of(source, folder).size(), {}};
  } catch (const MigrateError& e) {
    return {std::nullopt, e.what()};
  }
}

MappingPlan import_inner(const Migrator& migrator, const SharedSource& source, const LocalJob& job,
                         AccountReport& report, std::vector<Finding>& findings) {
  Throttle::Permit permit = migrator.throttle().account_permit();
  const Coords where = migrator.coords(job.address);
  report.tenant_id = where.tenant;
  std::vector<ListItem> list;
  for (const LocalFolder& f : folders_of(source)) list.push_back(f.as_list_item());
  MappingPlan plan = plan_folders(list, migrator.options().mapping);
  for (const auto& [name, reason] : plan.skipped) report.skipped_folders.push_back({name, reason.to_string()});
  report_left_behind(plan, job.address, [&](const std::string& name) { return count_local_folder(source, name); },
                     report, findings);
  for (const FolderMapping& folder : plan.folders) {
    const size_t before = findings.size();
    try {
      import_folder(migrator, source, where, job, folder, report, findings);
    } catch (const MigrateError& e) {
      log::error(kDriver, "folder import failed",
                 {log::field("account", logsafe::Addr(job.address)), log::field("folder", folder.source),
                  log::field("error", e.what())});
      // What the folder found before it failed stays, and counts.
      report.discrepancies += discrepancies_since(findings, before);
      Finding f = Finding::make(Discrepancy::FolderNotMigrated, job.address, folder.source).dest(folder.dest, {});
      f.detail = e.what();
      findings.push_back(std::move(f));
      ++report.discrepancies;
      report.not_copied.emplace_back(folder.source, count_local_folder(source, folder.source).messages);
    }
  }
  metrics::add(metrics::ACCOUNTS_DONE);
  return plan;
}

AccountOutcome import_local_account(const Migrator& migrator, const SharedSource& source, const LocalJob& job) {
  AccountOutcome out;
  out.report.source_user = job.source;
  out.report.dest_address = job.address;
  try {
    out.plan = import_inner(migrator, source, job, out.report, out.findings);
  } catch (const MigrateError& e) {
    out.report.error = e.what();
    out.plan = MappingPlan{};
  }
  return out;
}

void verify_local_account(const Migrator& migrator, const SharedSource& source, const LocalJob& job,
                          const std::vector<FolderMapping>& plan, AccountReport& report,
                          std::vector<Finding>& findings) {
  Throttle::Permit permit = migrator.throttle().account_permit();
  const Coords where = migrator.coords(job.address);
  const store::Store& st = migrator.store();
  const std::string& job_name = migrator.options().job;

  // The on-disk marks of the account under every job, by the part of the
  // token that names the message (the same under any job): a message this
  // job has no mark for may have been imported under another --job, and is
  // then checked where that mark points instead of being called missing.
  // Read once, and only when such a message comes up.
  std::optional<std::multimap<std::string, store::TokenEntry>> any_job;
  auto message_part = [](std::string_view token) { return std::string(token.substr(token.rfind(':') + 1)); };
  auto other_job_mark = [&](const std::string& token, const std::string& dest) -> std::optional<store::TokenTarget> {
    if (!any_job) {
      any_job.emplace();
      for (store::TokenEntry& m :
           detail::destination([&] { return st.list_append_tokens(where.tenant, where.account, "l1:"); }))
        any_job->emplace(message_part(m.token), std::move(m));
    }
    std::optional<store::TokenTarget> found;
    auto [from, to] = any_job->equal_range(message_part(token));
    for (auto it = from; it != to; ++it) {
      if (it->second.token == token) continue;
      if (!found || it->second.mailbox == dest) found = store::TokenTarget{it->second.mailbox, it->second.uid};
      if (it->second.mailbox == dest) break;
    }
    return found;
  };

  for (const FolderMapping& folder : plan) {
    const detail::CountIfFailed count_if_failed(findings, report.discrepancies);
    const std::vector<LocalMessage> messages = messages_of(source, folder.source);
    uint64_t verified = 0, raised = 0, by_other_job = 0;
    auto raise = [&](Discrepancy kind, std::string_view mailbox, std::optional<uint64_t> uid) {
      ++raised;
      return Finding::make(kind, job.address, folder.source).dest(mailbox, uid);
    };
    for (const LocalMessage& m : messages) {
      migrator.throttle().acquire_messages(1);
      std::string body;
      try {
        body = read_body(source, m);
      } catch (const MigrateError& e) {
        Finding f = raise(Discrepancy::UnreadableAtSource, folder.dest, std::nullopt);
        f.detail = m.key + ": " + e.what();
        findings.push_back(std::move(f));
        continue;
      }
      const std::string src = verify::sha_hex(body);
      const std::string token = resume::local_token(job_name, folder.source, m.key);
      auto mark = detail::destination([&] { return st.append_token_target(where.tenant, where.account, token); });
      if (!mark && (mark = other_job_mark(token, folder.dest))) ++by_other_job;
      if (!mark) {
        Finding f = raise(Discrepancy::MissingAtDestination, folder.dest, std::nullopt);
        f.expected = src;
        f.detail = source_message(m);
        findings.push_back(std::move(f));
        continue;
      }
      const std::string& box = mark->mailbox;
      const uint64_t uid = mark->uid;
      bool clean = true;
      auto add = [&](Finding f) {
        findings.push_back(std::move(f));
        clean = false;
      };
      if (box != folder.dest) {
        Finding f = raise(Discrepancy::FolderMismatch, box, uid);
        f.expected = folder.dest;
        f.actual = box;
        f.detail = source_message(m);
        add(std::move(f));
      }
      try {
        std::optional<std::string> stored = st.fetch(where.tenant, where.account, box, uid);
        if (!stored) {
          // A lost copy is one finding: it has no flags or date to differ.
          Finding f = raise(Discrepancy::MarkedButMissing, box, uid);
          f.detail = source_message(m);
          add(std::move(f));
          continue;
        }
        if (const std::string dst = verify::sha_hex(*stored); dst != src) {
          Finding f = raise(Discrepancy::BodyChecksumMismatch, box, uid);
          f.expected = src;
          f.actual = dst;
          f.detail = fmt::format("source message {} is {} bytes, destination {} bytes", m.key, body.size(), stored->size());
          add(std::move(f));
        }
      } catch (const std::exception& e) {
        Finding f = raise(Discrepancy::UnreadableAtDestination, box, uid);
        f.detail = e.what();
        add(std::move(f));
      }
      std::vector<std::string> stored_flags;
      try {
        stored_flags = st.get_flags(where.tenant, where.account, box, uid).value_or(std::vector<std::string>{});
      } catch (const std::exception&) {
      }
      const std::vector<std::string> want = storable_flags(m.flags).storable;
      if (!flags_equal(want, stored_flags)) {
        Finding f = raise(Discrepancy::FlagsMismatch, box, uid);
        f.expected = detail::joined_flags(want);
        f.actual = detail::joined_flags(stored_flags);
        f.detail = source_message(m);
        add(std::move(f));
      }
      std::optional<int64_t> stored_date;
      try {
        if (auto rec = st.message_record(where.tenant, where.account, box, uid)) stored_date = rec->internal_date;
      } catch (const std::exception&) {
      }
      // A source message without a date was stamped with the time of its
      // writing, which the source cannot know: any stored date is its own.
      if (m.internal_date && m.internal_date != stored_date) {
        Finding f = raise(Discrepancy::InternaldateMismatch, box, uid);
        f.expected = std::to_string(*m.internal_date);
        f.actual = stored_date ? std::to_string(*stored_date) : std::string();
        f.detail = source_message(m);
        add(std::move(f));
      }
      if (clean) ++verified;
    }
    if (by_other_job != 0)
      log::warn(kDriver,
                "messages carry the marks of another --job, not of this one; they were checked where those marks "
                "point (import-local under this --job would copy them again)",
                {log::field("account", logsafe::Addr(job.address)), log::field("folder", folder.source),
                 log::field("job", job_name), log::field("messages", by_other_job)});
    uint64_t dest_count = 0;
    try {
      dest_count = st.message_count(where.tenant, where.account, folder.dest);
    } catch (const std::exception&) {
    }
    if (verified != messages.size()) {
      Finding f = raise(Discrepancy::MessageCountMismatch, folder.dest, std::nullopt);
      f.expected = std::to_string(messages.size());
      f.actual = std::to_string(verified);
      f.detail = fmt::format("destination mailbox holds {} messages in total", dest_count);
      findings.push_back(std::move(f));
    }
    FolderReport* existing = nullptr;
    for (FolderReport& r : report.folders)
      if (r.source_folder == folder.source) {
        existing = &r;
        break;
      }
    if (existing) {
      existing->verified = verified;
      existing->dest_messages = dest_count;
      existing->discrepancies += raised;
    } else {
      FolderReport r;
      r.source_folder = folder.source;
      r.dest_mailbox = folder.dest;
      r.source_messages = messages.size();
      r.verified = verified;
      r.dest_messages = dest_count;
      r.discrepancies = raised;
      report.folders.push_back(std::move(r));
    }
    report.verified += verified;
    report.verified_reread += verified;
    report.discrepancies += raised;
    metrics::add(metrics::MESSAGES_VERIFIED, verified);
    metrics::add(metrics::DISCREPANCIES, raised);
  }
  uint64_t total = report.left_at_source;
  for (const FolderReport& r : report.folders) total += r.source_messages;
  report.source_messages = total;
  metrics::add(metrics::ACCOUNTS_VERIFIED);
}

}  // namespace tolvin::migrate
