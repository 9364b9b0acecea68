// What a job's earlier runs copied, folder by folder, held against the
// folders the source lists now: folders renamed at the source keep their
// mail where it is, folders gone from the source are told of.
#include "engine/folders.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "engine/common.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/logsafe.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/migrate/resume.hpp"

namespace tolvin::migrate::detail {

namespace {

std::string shown(const std::optional<std::string>& name, const std::string& dest) {
  return name ? core::quoted(*name) : fmt::format("(the folder copied into {})", core::quoted(dest));
}

// The messages of marks that the cell still holds, by mailbox in chunks.
uint64_t held(const store::Store& st, const Coords& where, const std::vector<store::TokenEntry>& marks) {
  std::map<std::string, std::vector<uint64_t>> by_box;
  for (const store::TokenEntry& m : marks)
    if (resume::place_of_token(m.token)) by_box[m.mailbox].push_back(m.uid);
  uint64_t n = 0;
  constexpr size_t kChunk = 1000;
  for (auto& [box, uids] : by_box) {
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    for (size_t at = 0; at < uids.size(); at += kChunk) {
      const std::vector<uint64_t> chunk(uids.begin() + static_cast<std::ptrdiff_t>(at),
                                        uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), at + kChunk)));
      for (const auto& r : destination([&] { return st.message_records_batch(where.tenant, where.account, box, chunk); }))
        if (r) ++n;
    }
  }
  return n;
}

// Whether the folder, as the source lists it now, holds the messages that
// the marks of prefix (one folder under one UIDVALIDITY) name: at least one
// of its UIDs is marked, and every marked UID it lists has the internal date
// of the copy the mark names.
bool same_messages(const Migrator& m, ImapSource& source, const imap::ExamineResult& examined, const Coords& where,
                   const std::string& prefix, uint64_t window) {
  const store::Store& st = m.store();
  std::map<uint64_t, store::TokenEntry> marks;
  for (store::TokenEntry& t : destination([&] { return st.list_append_tokens(where.tenant, where.account, prefix); }))
    if (auto place = resume::place_of_token(t.token)) marks.emplace(place->second, std::move(t));
  if (marks.empty()) return false;
  std::map<std::string, std::vector<std::pair<uint64_t, std::optional<int64_t>>>> wanted;  // mailbox: (uid, date)
  const uint64_t last = last_uid(source, examined);
  for (uint64_t lo = 1;;) {
    const uint64_t hi = std::min(last, lo > UINT64_MAX - (window - 1) ? UINT64_MAX : lo + window - 1);
    m.throttle().acquire_messages(1);
    for (const FetchItem& item : source.fetch_meta(lo, hi)) {
      if (!item.uid) continue;
      auto it = marks.find(*item.uid);
      if (it != marks.end()) wanted[it->second.mailbox].emplace_back(it->second.uid, item.internal_date);
    }
    if (hi >= last) break;
    lo = hi + 1;
  }
  if (wanted.empty()) return false;
  constexpr size_t kChunk = 1000;
  for (const auto& [box, pairs] : wanted)
    for (size_t at = 0; at < pairs.size(); at += kChunk) {
      std::vector<uint64_t> uids;
      for (size_t i = at; i < std::min(pairs.size(), at + kChunk); ++i) uids.push_back(pairs[i].first);
      const auto records =
          destination([&] { return st.message_records_batch(where.tenant, where.account, box, uids); });
      for (size_t i = 0; i < uids.size() && i < records.size(); ++i) {
        const auto& date = pairs[at + i].second;
        if (records[i] && date && records[i]->internal_date && *records[i]->internal_date != *date) return false;
      }
    }
  return true;
}

// The marks of the gone folder go over to the renamed one: each of its
// resume marks is bound again under the new name, and the old marks, its
// verified marks and its record are cleared.
void move_marks(const Migrator& m, const Coords& where, const std::string& old_hash, const std::string& new_name,
                const std::string& old_record) {
  const store::Store& st = m.store();
  const std::string& job = m.options().job;
  const std::string old_marks = resume::marks_prefix_of_hash(old_hash);
  std::vector<store::Store::TokenBinding> part;
  auto flush = [&] {
    if (part.empty()) return;
    destination([&] { return st.bind_append_tokens(where.tenant, where.account, part); });
    part.clear();
  };
  for (const store::TokenEntry& t :
       destination([&] { return st.list_append_tokens(where.tenant, where.account, old_marks); })) {
    auto place = resume::place_of_token(t.token);
    if (!place) continue;
    part.push_back({resume::token(job, new_name, place->first, place->second), t.mailbox, t.uid});
    if (part.size() == store::Store::kBindBatch) flush();
  }
  flush();
  destination([&] {
    st.clear_append_tokens(where.tenant, where.account, old_marks);
    st.clear_append_tokens(where.tenant, where.account, resume::verified_prefix_of_hash(old_hash));
    st.clear_append_token(where.tenant, where.account, old_record);
  });
}

}  // namespace

JobFolders read_job_folders(const Migrator& m, const Coords& where) {
  JobFolders out;
  const store::Store& st = m.store();
  for (store::TokenEntry& t : destination([&] {
         return st.list_append_tokens(where.tenant, where.account, resume::folder_records_prefix(m.options().job));
       }))
    if (auto r = resume::folder_record_of(t.token)) {
      const std::string hash = r->folder_hash;
      out.by_hash.emplace(hash, JobFolders::Entry{std::move(*r), std::move(t.token), std::move(t.mailbox)});
    }
  return out;
}

JobFolders resolve_folders(const Migrator& m, const AccountJob& job, ImapSource& source, const Coords& where,
                           const std::vector<ListItem>& list, MappingPlan& plan, bool write,
                           std::vector<Finding>& findings) {
  const store::Store& st = m.store();
  const std::string& job_name = m.options().job;
  JobFolders folders = read_job_folders(m, where);
  if (folders.by_hash.empty()) return folders;
  const auto& explicit_map = m.options().mapping.folder_map;
  // A folder whose mail was pinned to a mailbox (it was renamed at the
  // source) goes on there, unless the operator maps it.
  for (FolderMapping& f : plan.folders) {
    auto it = folders.by_hash.find(resume::folder_hash(job_name, f.source));
    if (it != folders.by_hash.end() && it->second.record.pinned && explicit_map.count(f.source) == 0)
      f.dest = it->second.dest;
  }
  std::set<std::string> listed;
  for (const ListItem& item : list) listed.insert(resume::folder_hash(job_name, item.name));
  std::vector<const JobFolders::Entry*> gone;
  for (const auto& [hash, entry] : folders.by_hash)
    if (listed.count(hash) == 0) gone.push_back(&entry);
  if (gone.empty()) return folders;

  const ThrottleConfig& tc = m.throttle().config();
  const uint64_t window = window_for(tc.uid_window, job.source.max_message_bytes);
  std::set<const JobFolders::Entry*> renamed;
  for (FolderMapping& f : plan.folders) {
    if (renamed.size() == gone.size()) break;
    const std::string hash = resume::folder_hash(job_name, f.source);
    // Not new to the job: it has a record, or marks from before records were kept.
    if (folders.by_hash.count(hash) != 0 ||
        destination([&] { return st.first_append_token(where.tenant, where.account, resume::folder_marks_prefix(job_name, f.source)); }))
      continue;
    // Without the check the folder could be copied a second time: a source
    // that fails it fails the account, which a rerun resumes. A folder the
    // source refuses to select is the copy's to report.
    if (!source.usable()) throw MigrateError::source("no usable connection to the source");
    imap::ExamineResult examined;
    try {
      examined = source.examine(f.source);
    } catch (const MigrateError&) {
      if (!source.usable()) throw;
      continue;
    }
    for (const JobFolders::Entry* g : gone) {
      if (renamed.count(g) != 0) continue;
      const std::string prefix =
          resume::marks_prefix_of_hash(g->record.folder_hash) + resume::hex16(examined.uidvalidity) + ":";
      if (!destination([&] { return st.first_append_token(where.tenant, where.account, prefix); })) continue;
      if (!same_messages(m, source, examined, where, prefix, window)) continue;
      renamed.insert(g);
      const std::string planned = f.dest;
      if (explicit_map.count(f.source) == 0) f.dest = g->dest;
      const std::string old_name = shown(g->record.name, g->dest);
      Finding n = Finding::make(Discrepancy::FolderRenamedAtSource, job.dest, f.source).dest(f.dest, {});
      n.expected = g->record.name.value_or("");
      n.actual = f.source;
      n.detail = fmt::format(
          "source folder {} is now {} (UIDVALIDITY {} and its messages kept); nothing was copied again, its mail "
          "stays in {} and new mail goes there; --folder-map {} says so for later runs",
          old_name, core::quoted(f.source), examined.uidvalidity, core::quoted(f.dest),
          core::quoted(f.source + "=" + f.dest));
      findings.push_back(std::move(n));
      log::info(kTarget, "source folder renamed since its copy; its mail stays where it is",
                {log::field("account", logsafe::Addr(job.dest)), log::field("folder", f.source),
                 log::field("was", g->record.name.value_or("")), log::field("mailbox", f.dest)});
      if (write) {
        move_marks(m, where, g->record.folder_hash, f.source, g->token);
        const bool pin = f.dest != planned;
        // The record points at a message of the mailbox: the first mark's.
        if (auto first = destination([&] {
              return st.first_append_token(where.tenant, where.account, resume::folder_marks_prefix(job_name, f.source));
            })) {
          destination([&] {
            return st.bind_append_token(where.tenant, where.account, resume::folder_record(job_name, f.source, pin),
                                        first->mailbox, first->uid);
          });
          folders.by_hash[hash] = JobFolders::Entry{*resume::folder_record_of(resume::folder_record(job_name, f.source, pin)),
                                                   resume::folder_record(job_name, f.source, pin), first->mailbox};
        }
      }
      break;
    }
  }
  for (const JobFolders::Entry* g : gone) {
    if (renamed.count(g) != 0) continue;
    const auto marks = destination(
        [&] { return st.list_append_tokens(where.tenant, where.account, resume::marks_prefix_of_hash(g->record.folder_hash)); });
    const uint64_t n = held(st, where, marks);
    if (n == 0) continue;
    Finding f = Finding::make(Discrepancy::FolderGoneFromSource, job.dest, g->record.name.value_or(""))
                    .dest(g->dest, {});
    f.expected = std::to_string(n);
    f.detail = fmt::format("source folder {} is gone; its {} message{} copied earlier stay in {}",
                           shown(g->record.name, g->dest), n, n == 1 ? "" : "s", core::quoted(g->dest));
    findings.push_back(std::move(f));
  }
  return folders;
}

void record_folder(const Migrator& m, const Coords& where, const FolderMapping& folder, JobFolders& folders) {
  const std::string& job = m.options().job;
  const std::string hash = resume::folder_hash(job, folder.source);
  if (folders.by_hash.count(hash) != 0) return;
  const store::Store& st = m.store();
  auto first = destination(
      [&] { return st.first_append_token(where.tenant, where.account, resume::folder_marks_prefix(job, folder.source)); });
  if (!first) return;  // nothing copied, nothing to be gone
  const std::string token = resume::folder_record(job, folder.source, false);
  destination([&] { return st.bind_append_token(where.tenant, where.account, token, first->mailbox, first->uid); });
  folders.by_hash[hash] = JobFolders::Entry{*resume::folder_record_of(token), token, first->mailbox};
}

}  // namespace tolvin::migrate::detail
