#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "engine/common.hpp"
#include "engine/pool.hpp"
#include "tolvin/migrate/engine.hpp"
#include "tolvin/migrate/metrics.hpp"
#include "tolvin/migrate/resume.hpp"
#include "tolvin/migrate/stop.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/blob.hpp"

namespace tolvin::migrate {

namespace verify {
std::string sha_hex(std::string_view bytes) { return store::BlobId::for_bytes(bytes).hex(); }
}  // namespace verify

namespace {

std::string date_text(std::optional<int64_t> t) { return t ? format_internaldate(*t) : std::string(); }

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// What the checks of one message found: its findings in the order raised,
// whether the copy is clean, and the mark of a copy found byte-exact.
struct Checked {
  std::vector<Finding> findings;
  bool clean = false;
  uint64_t bytes = 0;  // the source body's length
  std::optional<store::Store::TokenBinding> exact;
};

struct FolderPass {
  const Migrator& migrator;
  const AccountJob& job;
  const Coords& where;
  const FolderMapping& folder;
  uint64_t uidvalidity;
  std::vector<Finding>& findings;
  uint64_t listed = 0, verified = 0, raised = 0;
  // Of verified: re-read from both sides, or checked against the digest an
  // earlier verification recorded.
  uint64_t reread = 0, by_mark = 0;
  // Marks of copies found byte-exact, written together by keep_marks.
  std::vector<store::Store::TokenBinding> exact;
  // The marks being written on the run's workers.
  std::future<void> writing;
  // Messages without a mark of the current UIDVALIDITY (the source rebuilt
  // the folder) are looked for in the mailbox by content.
  std::string prefix;
  std::shared_ptr<Migrator::Present> present;
  // Bodies whose length is not the one announced, read again at the end of
  // their window: (uid, announced).
  std::vector<std::pair<uint64_t, uint64_t>> misread;

  Finding make(Discrepancy kind, std::string_view mailbox, std::optional<uint64_t> dest_uid,
               std::optional<uint64_t> source_uid) const {
    Finding f = Finding::make(kind, job.dest, folder.source).dest(mailbox, dest_uid);
    f.source_uid = source_uid;
    if (source_uid) f.source_uidvalidity = uidvalidity;
    return f;
  }

  Finding raise(Discrepancy kind, std::string_view mailbox, std::optional<uint64_t> dest_uid,
                std::optional<uint64_t> source_uid) {
    ++raised;
    return make(kind, mailbox, dest_uid, source_uid);
  }

  // Adds what one message's checks found, in the order of the messages.
  void take(Checked c, bool from_earlier_mark = false) {
    raised += c.findings.size();
    for (Finding& f : c.findings) findings.push_back(std::move(f));
    if (c.clean) {
      ++verified;
      ++(from_earlier_mark ? by_mark : reread);
    }
    if (c.exact) exact.push_back(std::move(*c.exact));
    if (job.progress) job.progress->advance(1, c.bytes);
  }

  // What the checks of some messages whose source bodies were fetched
  // found, in their order; where a mark cannot be read, the checks of the
  // messages before it and the error.
  struct Checks {
    std::vector<Checked> checked;
    std::exception_ptr failed;
  };

  // The checks of a fetched batch. They read the destination only, so
  // batches are checked side by side; the marks, records, flags and bodies
  // of the batch's copies are read together.
  Checks check(const std::vector<const FetchItem*>& items) const {
    const store::Store& st = migrator.store();
    const std::string& job_name = migrator.options().job;
    const size_t n = items.size();
    std::vector<std::string> src(n), tokens(n);
    for (size_t i = 0; i < n; ++i) {
      src[i] = verify::sha_hex(*items[i]->body);
      tokens[i] = resume::token(job_name, folder.source, uidvalidity, *items[i]->uid);
    }
    Checks out;
    size_t upto = n;  // the messages before the first whose mark cannot be read
    std::vector<std::optional<store::TokenTarget>> marks;
    try {
      marks = st.append_token_targets(where.tenant, where.account, tokens);
    } catch (const std::exception&) {
      // Read one by one, the checks go as far as the first mark that cannot be.
      marks.assign(n, std::nullopt);
      for (size_t i = 0; i < upto; ++i) try {
          marks[i] = detail::destination(
              [&] { return st.append_token_target(where.tenant, where.account, tokens[i]); });
        } catch (...) {
          out.failed = std::current_exception();
          upto = i;
        }
    }
    for (size_t i = 0; i < upto; ++i) try {
        if (!marks[i])
          if (auto uid = detail::take_present(st, where, folder.dest, prefix, tokens[i], *items[i], *present))
            marks[i] = store::TokenTarget{folder.dest, *uid};
      } catch (...) {
        out.failed = std::current_exception();
        upto = i;
      }
    std::vector<store::TokenTarget> named;
    for (size_t i = 0; i < upto; ++i)
      if (marks[i]) named.push_back(*marks[i]);
    std::optional<std::vector<store::StoredCopy>> copies;
    try {
      copies = st.read_copies(where.tenant, where.account, named);
    } catch (const std::exception&) {
      // Read one by one below, each copy with its own errors.
    }
    for (size_t i = 0, at = 0; i < upto; ++i) {
      const FetchItem& item = *items[i];
      const uint64_t uid = *item.uid;
      Checked c;
      c.bytes = item.body->size();
      if (!marks[i]) {
        Finding f = make(Discrepancy::MissingAtDestination, folder.dest, std::nullopt, uid);
        f.expected = src[i];
        c.findings.push_back(std::move(f));
      } else {
        const store::StoredCopy copy = copies ? std::move((*copies)[at++]) : read_copy(*marks[i]);
        check_copy(uid, src[i], c.bytes, item.flags, item.internal_date, *marks[i], copy, c);
        // The copy was found byte-exact: a later pass takes the source body
        // as read and does not fetch it again.
        if (c.clean)
          c.exact = store::Store::TokenBinding{
              resume::verified_token(job_name, folder.source, uidvalidity, uid, src[i]), marks[i]->mailbox,
              marks[i]->uid};
      }
      out.checked.push_back(std::move(c));
    }
    return out;
  }

  // Takes what check found, then throws its error.
  void take(Checks c) {
    for (Checked& one : c.checked) take(std::move(one));
    if (c.failed) std::rethrow_exception(c.failed);
  }

  // One copy read as fetch, get_flags and message_record read it, each in a
  // transaction of its own.
  store::StoredCopy read_copy(const store::TokenTarget& mark) const {
    const store::Store& st = migrator.store();
    store::StoredCopy c;
    try {
      std::optional<std::string> stored = st.fetch(where.tenant, where.account, mark.mailbox, mark.uid);
      c.present = stored.has_value();
      if (stored) {
        c.body_sha = verify::sha_hex(*stored);
        c.body_size = stored->size();
      }
    } catch (const std::exception& e) {
      c.present = true;
      c.body_error = e.what();
    }
    if (!c.present) return c;
    try {
      c.flags = st.get_flags(where.tenant, where.account, mark.mailbox, mark.uid).value_or(std::vector<std::string>{});
    } catch (const std::exception&) {
      c.flags.clear();
    }
    try {
      c.record = st.message_record(where.tenant, where.account, mark.mailbox, mark.uid);
    } catch (const std::exception&) {
      c.record.reset();
    }
    return c;
  }

  // Writes the marks of the copies found byte-exact so far, many to a
  // transaction, on the run's workers; with `all` false only once there are
  // enough of them, and without waiting. With `all` every mark is written
  // when it returns.
  void keep_marks(bool all) {
    constexpr size_t kMarks = 64;
    if (exact.size() >= kMarks || (all && !exact.empty())) {
      if (writing.valid()) writing.wait();
      auto some = std::make_shared<std::vector<store::Store::TokenBinding>>(std::move(exact));
      exact.clear();
      const store::Store& st = migrator.store();
      const Coords& w = where;
      writing = migrator.pool().submit([&st, &w, some] {
        for (size_t at = 0; at < some->size(); at += store::Store::kBindBatch) {
          const auto from = some->begin() + static_cast<std::ptrdiff_t>(at);
          const std::vector<store::Store::TokenBinding> part(
              from, from + static_cast<std::ptrdiff_t>(std::min(store::Store::kBindBatch, some->size() - at)));
          try {
            st.bind_append_tokens(w.tenant, w.account, part, true);
          } catch (...) {
            // Without the marks the next pass fetches those bodies again; nothing else.
          }
        }
      });
    }
    if (all && writing.valid()) writing.wait();
  }

  // The checks of the copy that mark names, as read back, against the
  // source's body digest and length, flags and date; `out.clean` when the
  // copy is clean.
  void check_copy(uint64_t uid, const std::string& src, uint64_t src_len, const std::vector<std::string>& flags,
                  const std::optional<int64_t>& internal_date, const store::TokenTarget& mark,
                  const store::StoredCopy& copy, Checked& out) const {
    const std::string& m_box = mark.mailbox;
    const uint64_t m_uid = mark.uid;
    bool clean = true;
    if (m_box != folder.dest) {
      Finding f = make(Discrepancy::FolderMismatch, m_box, m_uid, uid);
      f.expected = folder.dest;
      f.actual = m_box;
      out.findings.push_back(std::move(f));
      clean = false;
    }
    if (!copy.present) {
      // A lost copy is one finding: it has no flags or date to differ.
      out.findings.push_back(make(Discrepancy::MarkedButMissing, m_box, m_uid, uid));
      out.clean = false;
      return;
    }
    if (!copy.body_error.empty()) {
      Finding f = make(Discrepancy::UnreadableAtDestination, m_box, m_uid, uid);
      f.detail = copy.body_error;
      out.findings.push_back(std::move(f));
      clean = false;
    } else if (copy.body_sha != src) {
      Finding f = make(Discrepancy::BodyChecksumMismatch, m_box, m_uid, uid);
      f.expected = src;
      f.actual = copy.body_sha;
      f.detail = fmt::format("source {} bytes, destination {} bytes", src_len, copy.body_size);
      out.findings.push_back(std::move(f));
      clean = false;
    }
    const std::vector<std::string> source_flags = storable_flags(flags).storable;
    if (!flags_equal(source_flags, copy.flags)) {
      Finding f = make(Discrepancy::FlagsMismatch, m_box, m_uid, uid);
      f.expected = detail::joined_flags(source_flags);
      f.actual = detail::joined_flags(copy.flags);
      out.findings.push_back(std::move(f));
      clean = false;
    }
    const std::optional<int64_t> stored_date = copy.record ? copy.record->internal_date : std::nullopt;
    // A source that gave no internal date has nothing to compare: the store
    // stamps every message it keeps with one.
    if (internal_date && internal_date != stored_date) {
      Finding f = make(Discrepancy::InternaldateMismatch, m_box, m_uid, uid);
      f.expected = date_text(internal_date);
      f.actual = date_text(stored_date);
      out.findings.push_back(std::move(f));
      clean = false;
    }
    out.clean = clean;
  }
};

// One fetched batch being checked on the run's workers while the batch
// before it is taken. Its checks are done before the batch goes away.
struct CheckedBatch {
  std::vector<uint64_t> asked;
  std::vector<FetchItem> bodies;
  std::future<FolderPass::Checks> checks;
  std::vector<std::pair<uint64_t, uint64_t>> misread;

  CheckedBatch(const FolderPass& pass, std::vector<uint64_t> uids, std::vector<FetchItem> fetched,
               const std::unordered_map<uint64_t, uint64_t>& listed_sizes)
      : asked(std::move(uids)), bodies(std::move(fetched)) {
    detail::set_aside_misread(bodies, listed_sizes, misread);
    std::vector<const FetchItem*> items;
    for (const FetchItem& item : bodies)
      if (item.uid && item.body) items.push_back(&item);
    checks = pass.migrator.pool().submit([&pass, items = std::move(items)] { return pass.check(items); });
  }
  ~CheckedBatch() {
    if (checks.valid()) checks.wait();
  }
  CheckedBatch(const CheckedBatch&) = delete;
  CheckedBatch& operator=(const CheckedBatch&) = delete;

  // What the batch found, in order: the asked UIDs that did not come back,
  // then each message's checks in the server's order; a failed check (a mark
  // that cannot be read) is thrown there, after the messages before it.
  void take(FolderPass& pass, std::vector<Finding>& findings) {
    std::unordered_set<uint64_t> returned;
    for (const FetchItem& item : bodies)
      if (item.uid && item.body) returned.insert(*item.uid);
    for (const auto& [uid, announced] : misread) returned.insert(uid);
    pass.misread.insert(pass.misread.end(), misread.begin(), misread.end());
    for (uint64_t uid : asked)
      if (returned.count(uid) == 0) {
        findings.push_back(pass.raise(Discrepancy::UnreadableAtSource, pass.folder.dest, std::nullopt, uid));
        if (pass.job.progress) pass.job.progress->advance(1);
      }
    pass.take(checks.get());
  }
};

// One folder's pass; it writes the report only once it is through, so a
// failed attempt leaves nothing but the findings it raised.
void verify_folder(const Migrator& migrator, const AccountJob& job, const Coords& where, const FolderMapping& folder,
                   ImapSource& source, uint64_t window, uint64_t batch_bytes, uint64_t cap, AccountReport& report,
                   std::vector<Finding>& findings) {
  const store::Store& st = migrator.store();
  const ThrottleConfig& tc = migrator.throttle().config();
  const imap::ExamineResult examined = source.examine(folder.source);
  const uint64_t v = examined.uidvalidity;
  if (job.progress) job.progress->folder_started(Phase::Verify, folder.source, examined.exists);
  FolderReport* entry = nullptr;
  for (FolderReport& r : report.folders)
    if (r.source_folder == folder.source) {
      entry = &r;
      break;
    }
  if (entry && entry->source_uidvalidity != 0 && entry->source_uidvalidity != v) {
    Finding f = Finding::make(Discrepancy::UidValidityChanged, job.dest, folder.source).dest(folder.dest, {});
    f.expected = std::to_string(entry->source_uidvalidity);
    f.actual = std::to_string(v);
    f.detail = "source folder was rebuilt during the run; its messages are found in the cell by content";
    findings.push_back(std::move(f));
  }

  const std::string& job_name = migrator.options().job;
  const std::string verified_prefix = resume::verified_prefix(job_name, folder.source, v);
  FolderPass pass{migrator, job, where, folder, v, findings, 0, 0, 0, 0, 0, {}, {},
                  resume::folder_prefix(job_name, folder.source, v), std::make_shared<Migrator::Present>(), {}};
  const bool use_marks = !migrator.options().reread_all;
  // A pass that fails part-way keeps the marks of what it found byte-exact.
  struct KeepMarks {
    FolderPass& pass;
    ~KeepMarks() { pass.keep_marks(true); }
  } keep{pass};
  const uint64_t last = last_uid(source, examined);
  for (uint64_t lo = 1;;) {
    stop::check();
    const uint64_t hi = std::min(last, saturating_add(lo, window - 1));
    const bool first = lo == 1, final = hi == last;
    // Messages found byte-exact by an earlier pass: (body digest, copy).
    std::map<uint64_t, std::pair<std::string, store::TokenTarget>> known;
    if (use_marks)
      for (const store::TokenEntry& m : detail::destination([&] {
             return st.list_append_tokens_between(where.tenant, where.account, verified_prefix,
                                                  first ? std::string() : resume::hex16(lo),
                                                  final ? std::string() : resume::hex16(hi + 1));
           }))
        if (auto got = resume::verified_of_token(m.token))
          known[got->first] = {std::move(got->second), store::TokenTarget{m.mailbox, m.uid}};

    migrator.throttle().acquire_messages(1);
    std::vector<FetchItem> meta = source.fetch_meta(lo, hi);
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    std::unordered_map<uint64_t, uint64_t> listed_sizes;  // RFC822.SIZE as listed
    // The marks and copies of the messages found byte-exact before, read
    // together, a store batch at a time; where such a read fails, one by
    // one below.
    std::vector<std::string> known_tokens;
    std::vector<store::TokenTarget> known_copies;
    for (const FetchItem& item : meta)
      if (auto k = item.uid ? known.find(*item.uid) : known.end(); k != known.end()) {
        known_tokens.push_back(resume::token(job_name, folder.source, v, *item.uid));
        known_copies.push_back(k->second.second);
      }
    std::optional<std::vector<std::optional<store::TokenTarget>>> known_marks;
    if (!known_tokens.empty()) try {
        known_marks = st.append_token_targets(where.tenant, where.account, known_tokens);
      } catch (const std::exception&) {
        known_marks.reset();
      }
    std::vector<std::optional<store::StoredCopy>> known_read(known_copies.size());
    for (size_t at = 0; at < known_copies.size(); at += store::Store::kAppendBatchMessages) try {
        const auto from = known_copies.begin() + static_cast<std::ptrdiff_t>(at);
        const auto to = from + static_cast<std::ptrdiff_t>(
                                   std::min(store::Store::kAppendBatchMessages, known_copies.size() - at));
        std::vector<store::StoredCopy> got = st.read_copies(where.tenant, where.account, {from, to});
        for (size_t i = 0; i < got.size(); ++i) known_read[at + i] = std::move(got[i]);
      } catch (const std::exception&) {
        // Read one by one below.
      }
    size_t known_at = 0;
    for (const FetchItem& item : meta) {
      if (!item.uid) continue;
      ++pass.listed;
      if (item.size) listed_sizes.emplace(*item.uid, *item.size);
      if (auto k = known.find(*item.uid); k != known.end()) {
        // A source message never changes under its UID and UIDVALIDITY:
        // while its mark still names the copy that was found byte-exact,
        // the copy is checked against the digest that was read then.
        const size_t at = known_at++;
        const std::string& token = known_tokens[at];
        auto mark = known_marks ? (*known_marks)[at] : detail::destination([&] {
          return st.append_token_target(where.tenant, where.account, token);
        });
        if (mark && mark->mailbox == k->second.second.mailbox && mark->uid == k->second.second.uid) {
          Checked c;
          c.bytes = item.size.value_or(0);
          pass.check_copy(*item.uid, k->second.first, item.size.value_or(0), item.flags, item.internal_date, *mark,
                          known_read[at] ? std::move(*known_read[at]) : pass.read_copy(*mark), c);
          pass.take(std::move(c), true);
          continue;
        }
      }
      // A message over the cap was never copied (the copy reported it);
      // fetching it would end the whole account's verification. It counts
      // as listed and not verified.
      if (item.size.value_or(0) > cap) {
        if (job.progress) job.progress->advance(1);
        continue;
      }
      pairs.emplace_back(*item.uid, item.size.value_or(0));
    }
    meta.clear();
    const auto batches = throttle::plan_batches(pairs, tc.body_batch, batch_bytes);
    detail::BodyBatches stream(migrator.throttle(), source, batches);
    // While one batch's findings are taken, the next batch is already being
    // checked, and the one after it is on its way from the source.
    auto start = [&](size_t b) {
      std::vector<FetchItem> bodies = stream.next();
      metrics::add(metrics::SOURCE_BODY_FETCHES, bodies.size());
      return std::make_unique<CheckedBatch>(pass, batches[b], std::move(bodies), listed_sizes);
    };
    // Two batches side by side only while they stay within twice
    // --batch-bytes: a large body is held as fetched and as stored, never
    // beside another one.
    auto planned = [&](size_t b) {
      uint64_t bytes = 0;
      for (uint64_t uid : batches[b])
        if (auto it = listed_sizes.find(uid); it != listed_sizes.end()) bytes = saturating_add(bytes, it->second);
      return bytes;
    };
    std::unique_ptr<CheckedBatch> current;
    if (!batches.empty()) current = start(0);
    for (size_t b = 0; b < batches.size(); ++b) {
      stop::check();
      std::unique_ptr<CheckedBatch> following;
      const bool beside = b + 1 < batches.size() && saturating_add(planned(b), planned(b + 1)) <= 2 * batch_bytes;
      // A failed fetch of the next batch comes after what this one found.
      std::exception_ptr failed;
      try {
        if (beside) following = start(b + 1);
      } catch (...) {
        failed = std::current_exception();
      }
      current->take(pass, findings);
      pass.keep_marks(false);
      if (failed) std::rethrow_exception(failed);
      if (!beside && b + 1 < batches.size()) {
        current.reset();
        following = start(b + 1);
      }
      current = std::move(following);
    }
    // A body sent with another length than announced is read again; one
    // that still differs cannot be compared with anything.
    for (const auto& [uid, announced] : pass.misread) {
      uint64_t sent = 0;
      if (auto again = detail::read_again(migrator, job, source, folder.source, uid, announced, sent)) {
        pass.take(pass.check({&*again}));
        continue;
      }
      Finding f = pass.raise(Discrepancy::UnreadableAtSource, folder.dest, std::nullopt, uid);
      f.expected = std::to_string(announced);
      f.actual = std::to_string(sent);
      f.detail = fmt::format("the source announced {} bytes (RFC822.SIZE) and sent {}, also when read again; not "
                             "copied",
                             announced, sent);
      findings.push_back(std::move(f));
      if (job.progress) job.progress->advance(1);
    }
    pass.misread.clear();
    pass.keep_marks(true);
    if (final) break;
    lo = hi + 1;
  }

  // Fewer UIDs listed than the folder counts: the source hides mail, or
  // changed while it was read. Asked again after a new EXAMINE, the counts
  // that still differ are a finding.
  if (pass.listed < examined.exists) {
    const imap::ExamineResult again = source.examine(folder.source);
    uint64_t relisted = 0;
    const uint64_t top = last_uid(source, again);
    for (uint64_t lo = 1;;) {
      const uint64_t hi = std::min(top, saturating_add(lo, window - 1));
      migrator.throttle().acquire_messages(1);
      for (const FetchItem& item : source.fetch_meta(lo, hi))
        if (item.uid) ++relisted;
      if (hi == top) break;
      lo = hi + 1;
    }
    if (relisted < again.exists) {
      Finding f = Finding::make(Discrepancy::SourceCountMismatch, job.dest, folder.source).dest(folder.dest, {});
      f.expected = std::to_string(again.exists);
      f.actual = std::to_string(relisted);
      f.detail = fmt::format("the source counts {} messages in {} (EXISTS) but lists {} UIDs, also after selecting "
                             "it again; the messages it does not list cannot be copied or verified",
                             again.exists, core::quoted(folder.source), relisted);
      findings.push_back(std::move(f));
      ++pass.raised;
    }
  }

  uint64_t count = 0;
  try {
    count = st.message_count(where.tenant, where.account, folder.dest);
  } catch (const std::exception&) {
    count = 0;
  }
  if (pass.verified != pass.listed) {
    Finding f = Finding::make(Discrepancy::MessageCountMismatch, job.dest, folder.source).dest(folder.dest, {});
    f.expected = std::to_string(pass.listed);
    f.actual = std::to_string(pass.verified);
    f.detail = fmt::format("destination mailbox holds {} messages in total", count);
    findings.push_back(std::move(f));
    ++pass.raised;
  }
  if (entry) {
    entry->verified = pass.verified;
    entry->dest_messages = count;
    entry->discrepancies += pass.raised;
  } else {
    FolderReport r;
    r.source_folder = folder.source;
    r.dest_mailbox = folder.dest;
    r.source_uidvalidity = v;
    r.source_messages = pass.listed;
    r.verified = pass.verified;
    r.dest_messages = count;
    r.discrepancies = pass.raised;
    report.folders.push_back(std::move(r));
  }
  report.verified += pass.verified;
  report.verified_reread += pass.reread;
  report.verified_by_earlier_mark += pass.by_mark;
  report.discrepancies += pass.raised;
  metrics::add(metrics::MESSAGES_VERIFIED, pass.verified);
  metrics::add(metrics::DISCREPANCIES, pass.raised);
  if (job.progress) job.progress->folder_done();
}

}  // namespace

void verify_account(const Migrator& migrator, const AccountJob& job, const std::vector<FolderMapping>& folders,
                    AccountReport& report, std::vector<Finding>& findings) {
  Throttle::Permit permit = migrator.throttle().account_permit();
  const Coords where = migrator.coords(job.dest);
  ImapSource source = ImapSource::connect(job.source);
  const ThrottleConfig& tc = migrator.throttle().config();
  const uint64_t window = detail::window_for(tc.uid_window, job.source.max_message_bytes);
  const uint64_t batch_bytes = detail::batch_bytes_for(tc.batch_bytes, job.source.max_message_bytes);
  const uint64_t cap = migrator.options().max_message_bytes;

  const char* retrying = migrator.options().reread_all
                             ? "source error; backing off and retrying the folder's verification"
                             : "source error; backing off and retrying (messages already found byte-exact are not "
                               "fetched again)";
  for (const FolderMapping& folder : folders) {
    stop::check();
    const size_t raised_before = findings.size();
    try {
      detail::with_retries(migrator, job, source, folder.source, retrying, [&](ImapSource& src) {
        // What a failed attempt raised is raised again by this one.
        findings.resize(raised_before);
        verify_folder(migrator, job, where, folder, src, window, batch_bytes, cap, report, findings);
      });
    } catch (const stop::Stopped&) {
      // A folder's pass that was stopped part-way says nothing.
      findings.resize(raised_before);
      throw;
    } catch (const MigrateError&) {
      // What the last attempt found before it failed stays, and counts.
      report.discrepancies += discrepancies_since(findings, raised_before);
      throw;
    }
  }

  uint64_t total = report.left_at_source;
  for (const FolderReport& r : report.folders) total += r.source_messages;
  report.source_messages = total;
  source.logout();
  metrics::add(metrics::ACCOUNTS_VERIFIED);
}

}  // namespace tolvin::migrate
