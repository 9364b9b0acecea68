#include "tolvin/migrate/report.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tolvin/migrate/training.hpp"

namespace tolvin::migrate {

std::string_view json_name(Discrepancy kind) {
  switch (kind) {
    case Discrepancy::MissingAtDestination: return "missing_at_destination";
    case Discrepancy::MarkedButMissing: return "marked_but_missing";
    case Discrepancy::BodyChecksumMismatch: return "body_checksum_mismatch";
    case Discrepancy::FlagsMismatch: return "flags_mismatch";
    case Discrepancy::InternaldateMismatch: return "internaldate_mismatch";
    case Discrepancy::FolderMismatch: return "folder_mismatch";
    case Discrepancy::MessageCountMismatch: return "message_count_mismatch";
    case Discrepancy::UnreadableAtSource: return "unreadable_at_source";
    case Discrepancy::UnreadableAtDestination: return "unreadable_at_destination";
    case Discrepancy::UidValidityChanged: return "uid_validity_changed";
    case Discrepancy::SourceMessageTooLarge: return "source_message_too_large";
    case Discrepancy::FlagNotStorable: return "flag_not_storable";
    case Discrepancy::FolderNotMigrated: return "folder_not_migrated";
    case Discrepancy::AccountFailed: return "account_failed";
    case Discrepancy::GoneFromSource: return "gone_from_source";
    case Discrepancy::FolderRenamedAtSource: return "folder_renamed_at_source";
    case Discrepancy::FolderGoneFromSource: return "folder_gone_from_source";
    case Discrepancy::SourceCountMismatch: return "source_count_mismatch";
  }
  return "?";
}

bool is_discrepancy(Discrepancy kind) {
  switch (kind) {
    case Discrepancy::GoneFromSource:
    case Discrepancy::UidValidityChanged:
    case Discrepancy::FolderRenamedAtSource:
    case Discrepancy::FolderGoneFromSource: return false;
    default: return true;
  }
}

std::string_view text_form(Discrepancy kind) {
  return kind == Discrepancy::UidValidityChanged ? "uidvalidity_changed" : json_name(kind);
}

Finding Finding::make(Discrepancy kind, std::string_view account, std::string_view source_folder) {
  Finding f;
  f.kind = kind;
  f.account = account;
  f.source_folder = source_folder;
  return f;
}

Finding Finding::dest(std::string_view mailbox, std::optional<uint64_t> uid) && {
  dest_mailbox = mailbox;
  dest_uid = uid;
  return std::move(*this);
}

std::string Finding::line() const {
  std::string out = fmt::format("{} {}", text_form(kind), account);
  // An account's failure belongs to no folder.
  if (kind != Discrepancy::AccountFailed || !source_folder.empty()) out += " src=" + source_folder;
  if (source_uid) out += fmt::format("#{}", *source_uid);
  if (!dest_mailbox.empty()) {
    out += " dst=" + dest_mailbox;
    if (dest_uid) out += fmt::format("#{}", *dest_uid);
  }
  if (!expected.empty() || !actual.empty()) out += " expected=" + expected + " actual=" + actual;
  if (!detail.empty()) out += " (" + detail + ")";
  return out;
}

bool TrainingReport::empty() const { return spam == 0 && ham == 0 && already == 0 && declined == 0 && capped == 0; }

std::string TrainingReport::line(uint64_t cap) const {
  std::string out = fmt::format("trained {} spam / {} ham", spam, ham);
  if (!by_evidence.empty()) {
    out += " (";
    bool first = true;
    for (const auto& [key, n] : by_evidence) {
      if (!first) out += ", ";
      out += fmt::format("{}={}", key, n);
      first = false;
    }
    out += ")";
  }
  if (already != 0) out += fmt::format(", {} already known", already);
  if (capped != 0) out += fmt::format(", {} over the per-account cap of {}", capped, cap);
  if (declined != 0) out += fmt::format(", {} DECLINED ({})", declined, declined_reason);
  return out;
}

std::string account_verdict(const AccountReport& a, bool verified_run) {
  if (!verified_run || a.stopped) return "unverified";
  if (!a.error.empty() || a.discrepancies != 0 || a.verified != a.source_messages) return "fail";
  return "pass";
}

Finding account_failed(const AccountReport& account) {
  Finding f = Finding::make(Discrepancy::AccountFailed, account.dest_address, "");
  f.detail = account.error;
  return f;
}

uint64_t discrepancies_since(const std::vector<Finding>& findings, size_t from) {
  uint64_t n = 0;
  for (size_t i = from; i < findings.size(); ++i)
    if (is_discrepancy(findings[i].kind)) ++n;
  return n;
}

void MigrationReport::finalize(bool verified_run) {
  source_messages = migrated = skipped_existing = verified = bytes = 0;
  verified_reread = verified_by_earlier_mark = 0;
  training = TrainingReport{};
  uint64_t errors = 0, account_discrepancies = 0;
  for (const AccountReport& a : accounts) {
    source_messages += a.source_messages;
    migrated += a.migrated;
    skipped_existing += a.skipped_existing;
    verified += a.verified;
    bytes += a.bytes;
    verified_reread += a.verified_reread;
    verified_by_earlier_mark += a.verified_by_earlier_mark;
    training::merge(training, a.training);
    if (!a.error.empty()) ++errors;
    account_discrepancies += a.discrepancies;
  }
  discrepancy_count = errors + account_discrepancies;
  const auto listed = static_cast<uint64_t>(
      std::count_if(findings.begin(), findings.end(), [](const Finding& f) { return is_discrepancy(f.kind); }));
  findings_truncated = listed < discrepancy_count;
  if (!verified_run || interrupted)
    verdict = "unverified";
  else if (discrepancy_count != 0 || verified != source_messages)
    verdict = "fail";
  else
    verdict = "pass";
  // Says what this run read again, and what it took from an earlier one.
  if (!verified_run || (interrupted && verified == 0))
    verified_by.clear();
  else if (verified_by_earlier_mark == 0)
    verified_by = "re-read of both source and destination";
  else
    verified_by = fmt::format(
        "re-read of both source and destination for {} messages; for {} the stored copy was re-read and compared "
        "with the source digest an earlier verification of this job recorded, without fetching the source body "
        "again",
        verified_reread, verified_by_earlier_mark);
}

}  // namespace tolvin::migrate
