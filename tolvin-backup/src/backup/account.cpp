// One account restored into the scratch cluster and compared with the live
// cell; every difference the live change log does not explain is a finding.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "tolvin/backup/backup.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/codec.hpp"
#include "tolvin/store/keyspace.hpp"
#include "lines.hpp"

namespace tolvin::backup {

using tolvin::store::BlobId;
using tolvin::store::Hash32;
using tolvin::store::Keyspace;
using tolvin::store::MessageRecord;
using detail::seconds;

namespace {

using Key = std::pair<std::string, uint64_t>;

// A hash is raw bytes, so they are viewed as characters and passed with an explicit length; a zero
// byte inside does not end the text.
std::string hex(const Hash32& h) {
  return tolvin::core::hex(std::string_view(reinterpret_cast<const char*>(h.data()), h.size()));
}

// An absent date prints as None and a present one as Some(n), so a finding tells a missing date
// from a date of 0.
std::string date_text(const std::optional<int64_t>& d) { return d ? "Some(" + std::to_string(*d) + ")" : "None"; }

std::string flag_list(const std::vector<std::string>& flags) {
  std::string s = "[";
  for (size_t i = 0; i < flags.size(); ++i) s += (i ? ", " : "") + tolvin::core::quoted(flags[i]);
  return s + "]";
}

// Sorting and removing duplicates makes the later comparison ignore order and repeats: {b, a, b}
// becomes {a, b}. An absent flag list becomes an empty one, so "no flags stored" and "no flags"
// compare equal.
std::vector<std::string> normalised(std::optional<std::vector<std::string>> flags) {
  std::vector<std::string> f = flags.value_or(std::vector<std::string>{});
  std::sort(f.begin(), f.end());
  f.erase(std::unique(f.begin(), f.end()), f.end());
  return f;
}

// A message picked for comparison, with its restored metadata kept so that the body restore and
// the checks after it work from the same record.
struct Selected {
  std::string mailbox;
  uint64_t uid;
  MessageRecord record;
};

}  // namespace

// Works in two phases: the account's metadata is restored and sampled first, because only those
// records tell which body ranges to restore next. Then each sampled message is checked against
// live. With already_restored set, both restores and their wipes are skipped and scratch must
// already hold the metadata and the bodies. Differences go to ctx.findings; a throw means the
// comparison itself could not be carried out.
void verify_account(VerifyAccount& ctx, const std::string& tenant, const std::string& account, uint64_t max_messages,
                    bool already_restored) {
  auto record = [&](const std::string& mailbox, uint64_t uid, const char* kind, std::string detail) {
    ctx.findings.push_back({tenant, account, mailbox, uid, kind, std::move(detail)});
  };
  const KeyRange range = account_range(tenant, account);
  const std::string tag = "g2c-" + std::to_string(now_secs());

  if (!already_restored) {
    wipe(ctx.scratch_db, range);
    // Leftover keys would be counted and compared as if the backup had produced them, so the run
    // stops here instead.
    if (count_keys(ctx.scratch_db, range) != 0) throw tolvin::Error("scratch account range is not empty after wipe");
    ctx.totals.restore_seconds += seconds(ctx.target.restore(tag, {range}));
  }
  const uint64_t keys = count_keys(ctx.scratch_db, range);
  ctx.totals.restored_keys += keys;
  // Both early returns below leave totals.accounts untouched, since nothing was compared for this
  // account.
  if (keys == 0) {
    record("", 0, "empty_restore", "the restore produced no keys at all for this account");
    return;
  }
  const auto mailboxes = ctx.scratch.list_mailboxes(tenant, account);
  if (mailboxes.empty()) {
    record("", 0, "no_mailboxes", fmt::format("{} keys restored but no mailbox decoded from them", keys));
    return;
  }
  uint64_t restored_modseq = 0;
  if (auto v = get_raw(ctx.scratch_db, Keyspace::state(tenant, account, "Email"))) {
    // A short counter cannot place the restore point in the change log;
    // reading it as 0 would explain away every difference.
    if (v->size() < 8) throw tolvin::Error(fmt::format("restored Email counter is {} bytes, not 8", v->size()));
    // Only the first 8 bytes are decoded, as a little-endian number; longer values are accepted
    // and the rest ignored.
    restored_modseq = static_cast<uint64_t>(tolvin::fdb::from_le64(v->substr(0, 8)));
  }
  // Live is expected to have moved on since the restore point. The changes after it are sorted
  // into three sets by mailbox and uid, and a difference is excused only by the matching set. One
  // message may be in several of them.
  const auto changes = ctx.live.email_changes_since(tenant, account, restored_modseq, 200000);
  std::set<Key> created, updated, destroyed;
  // A flag change by a migration's re-sync has a kind of its own (4); it
  // explains a flag difference as an update does.
  for (const auto& c : changes) {
    if (c.kind == tolvin::store::kChangeCreated) created.insert({c.mailbox, c.uid});
    if (c.kind == tolvin::store::kChangeUpdated || c.kind == tolvin::store::kChangeFlags)
      updated.insert({c.mailbox, c.uid});
    if (c.kind == tolvin::store::kChangeDestroyed) destroyed.insert({c.mailbox, c.uid});
  }

  std::vector<Selected> selected;
  for (const auto& mb : mailboxes) {
    const auto uids = ctx.scratch.list_uids(tenant, account, mb);
    // Spreads the sample over the whole mailbox instead of taking its head. With 1000 uids and a
    // maximum of 300 the step is 3, giving positions 0, 3, 6 up to 897, where the taken limit ends
    // the loop. With 5 uids and a maximum of 10 the division gives 0, raised to 1, so all 5 are
    // taken. max_messages is a divisor and must be at least 1; it applies per mailbox, not per
    // account.
    const uint64_t step = std::max<uint64_t>(1, uids.size() / max_messages);
    uint64_t taken = 0;
    for (uint64_t pos = 0; pos < uids.size() && taken < max_messages; pos += step, ++taken) {
      const uint64_t uid = uids[pos];
      // A row that will not decode becomes a finding and still uses up one of the mailbox's places
      // in the sample.
      if (auto rec = ctx.scratch.message_record(tenant, account, mb, uid))
        selected.push_back({mb, uid, *rec});
      else
        record(mb, uid, "undecodable_meta", "restored meta row would not decode");
    }
    ++ctx.totals.mailboxes;
  }

  // Tells an account with no mail from one whose mail did not come back. Live messages created
  // after the restore point are left out: if live holds uids 1, 2 and 3 and the log says 3 was
  // created since, live_count is 2 and a finding is made. At 0 the account counts as verified.
  if (selected.empty()) {
    uint64_t live_count = 0;
    for (const auto& mb : ctx.live.list_mailboxes(tenant, account))
      for (uint64_t uid : ctx.live.list_uids(tenant, account, mb))
        if (!created.count({mb, uid})) ++live_count;
    if (live_count > 0)
      record("", 0, "nothing_to_compare",
             fmt::format("{} mailbox(es) restored with no message rows, but live holds {} message(s) the restore "
                         "point should have contained",
                         mailboxes.size(), live_count));
    else
      ++ctx.totals.accounts;
    return;
  }

  if (!already_restored) {
    // One range per distinct body: a body shared by several messages is
    // restored once.
    std::vector<KeyRange> ranges;
    for (const auto& s : selected) ranges.push_back(blob_data_range(s.record.blob_id));
    // Equal ranges must be neighbours before unique can drop the repeats.
    std::sort(ranges.begin(), ranges.end());
    ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
    // A body left in scratch by an earlier run would otherwise be read below as if this backup
    // held it.
    for (const auto& r : ranges) wipe(ctx.scratch_db, r);
    ctx.totals.restore_seconds += seconds(ctx.target.restore(tag + "-body", ranges));
  }

  for (const auto& s : selected) {
    // Looks in scratch first and then in the mirror; got.source says which one answered, and
    // got.bytes is unset when neither has the body.
    const auto got = restored_body(ctx.scratch_db, ctx.mirror_dir, s.record.blob_id);
    const std::string want_hex = hex(s.record.blob_id);
    if (!got.bytes) {
      std::optional<std::string> live_body;
      try {
        live_body = ctx.live.fetch(tenant, account, s.mailbox, s.uid);
      } catch (const std::exception&) {
      }
      if (live_body)
        record(s.mailbox, s.uid, "body_not_in_backup",
               "sha256 " + want_hex +
                   " is referenced by the restored metadata and READABLE FROM LIVE, but is in neither the FDB backup "
                   "nor the blob mirror \xE2\x80\x94 the backup lost it");
      else
        record(s.mailbox, s.uid, "body_missing_in_live_too",
               "sha256 " + want_hex +
                   " is referenced by metadata but the bytes exist in neither the backup NOR the live store: "
                   "pre-existing loss in the source, faithfully reproduced");
      // Without bytes there is nothing to hash or compare, so the message's remaining checks are
      // skipped and it is not added to the totals.
      continue;
    }
    const std::string& body = *got.bytes;
    const BlobId body_id = BlobId::for_bytes(body);
    // The body's own hash must match its metadata before it is used as the reference for live. A
    // corrupt body would otherwise be reported a second time as a content difference.
    if (body_id.bytes() != s.record.blob_id) {
      record(s.mailbox, s.uid, "restored_body_corrupt",
             fmt::format("restored {} bytes from {} hash to {} but the metadata says {}", body.size(), got.source,
                         body_id.hex(), want_hex));
      continue;
    }
    // A wrong size is reported but does not end the checks: the hash already matched, so the bytes
    // are still fit to compare with live.
    if (body.size() != s.record.size)
      record(s.mailbox, s.uid, "size_mismatch",
             fmt::format("restored {} bytes, metadata says {}", body.size(), s.record.size));
    if (got.source == "inline")
      ++ctx.totals.inline_bodies;
    else
      ++ctx.totals.blob_mirror_bodies;
    ++ctx.totals.messages;
    ctx.totals.bytes += body.size();

    try {
      auto live_body = ctx.live.fetch(tenant, account, s.mailbox, s.uid);
      if (!live_body) {
        // Absence from live is explained only by a destroy in the change log.
        if (!destroyed.count({s.mailbox, s.uid}))
          record(s.mailbox, s.uid, "missing_from_live_unexplained",
                 fmt::format("present in the restore at modseq {} but absent from the live mailbox with no destroy "
                             "in the change log",
                             restored_modseq));
      } else if (*live_body != body) {
        // No change log entry excuses different bytes; an update accounts for flags, not for
        // content.
        record(s.mailbox, s.uid, "content_differs_from_live",
               "restored sha " + body_id.hex() + " vs live sha " + BlobId::for_bytes(*live_body).hex());
      }
    } catch (const tolvin::Error& e) {
      record(s.mailbox, s.uid, "live_fetch_error", e.what());
    }

    const auto live_rec = ctx.live.message_record(tenant, account, s.mailbox, s.uid);
    // A message gone from live has no record here and was already dealt with by the fetch above.
    if (live_rec && live_rec->internal_date != s.record.internal_date)
      record(s.mailbox, s.uid, "internaldate_differs",
             "restored " + date_text(s.record.internal_date) + " live " + date_text(live_rec->internal_date));

    const auto restored_flags = normalised(ctx.scratch.get_flags(tenant, account, s.mailbox, s.uid));
    const auto live_flags = normalised(ctx.live.get_flags(tenant, account, s.mailbox, s.uid));
    // Four conditions must hold: the flags differ, live still has the message, and the log shows
    // neither an update nor a destroy. Without the live_rec test, a vanished message whose flags
    // come back absent would be reported again as having lost them.
    if (restored_flags != live_flags && live_rec && !updated.count({s.mailbox, s.uid}) &&
        !destroyed.count({s.mailbox, s.uid}))
      record(s.mailbox, s.uid, "flags_differ_unexplained",
             "restored " + flag_list(restored_flags) + " live " + flag_list(live_flags) +
                 ", no update in the change log");
  }
  // Counts accounts compared to the end, with or without findings.
  ++ctx.totals.accounts;
}

}  // namespace tolvin::backup
