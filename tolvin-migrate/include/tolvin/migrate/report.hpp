#pragma once
// The records of a migration run's report: per folder, per account and for
// the run, the findings and the spam-corpus tallies; the totals and verdict.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvin::migrate {

enum class Discrepancy {
  MissingAtDestination,
  MarkedButMissing,
  BodyChecksumMismatch,
  FlagsMismatch,
  InternaldateMismatch,
  FolderMismatch,
  MessageCountMismatch,
  UnreadableAtSource,
  UnreadableAtDestination,
  // A folder the source rebuilt (a new UIDVALIDITY) since it was copied: its
  // messages are found again by content. A notice: what the verification
  // then finds is what counts.
  UidValidityChanged,
  SourceMessageTooLarge,
  FlagNotStorable,
  FolderNotMigrated,
  // The account's work ended early (its source refused the login or could
  // not be reached, its destination is missing, its verification failed, the
  // run was stopped): its detail is the account's error text.
  AccountFailed,
  // A message copied earlier whose source message is gone (expunged, or its
  // folder rebuilt without it); the copy stays in the cell. A notice: it
  // does not count as a discrepancy.
  GoneFromSource,
  // Notices of folders: a source folder renamed since its copy (its messages
  // stay where they are, and new mail joins them), and one gone from the
  // source whose copies stay in the cell.
  FolderRenamedAtSource,
  FolderGoneFromSource,
  // The source listed fewer UIDs than its EXAMINE counted, also after the
  // folder was selected again: mail the source does not show may be missing.
  SourceCountMismatch,
};

// False for the kinds that are notices, not discrepancies.
bool is_discrepancy(Discrepancy kind);

// The JSON string of a kind ("uid_validity_changed").
std::string_view json_name(Discrepancy kind);
// The text form of a finding line: the JSON string, except
// "uidvalidity_changed".
std::string_view text_form(Discrepancy kind);

struct Finding {
  Discrepancy kind = Discrepancy::MissingAtDestination;
  std::string account;
  std::string source_folder;
  std::string dest_mailbox;
  std::optional<uint64_t> source_uid;
  std::optional<uint64_t> source_uidvalidity;
  std::optional<uint64_t> dest_uid;
  std::string expected;
  std::string actual;
  std::string detail;

  // A finding of the kind with the two texts; everything else empty.
  static Finding make(Discrepancy kind, std::string_view account, std::string_view source_folder);
  // Sets the destination mailbox and UID (absent when none is given).
  Finding dest(std::string_view mailbox, std::optional<uint64_t> uid) &&;
  // "<kind> <account> src=<folder>[#uid][ dst=<mailbox>[#uid]][ expected=.. actual=..][ (detail)]"
  std::string line() const;
  bool operator==(const Finding&) const = default;
};

struct TrainingReport {
  uint64_t spam = 0;
  uint64_t ham = 0;
  uint64_t spam_considered = 0;
  uint64_t ham_considered = 0;
  uint64_t already = 0;
  uint64_t declined = 0;
  std::string declined_reason;
  uint64_t capped = 0;
  std::map<std::string, uint64_t> by_evidence;  // keys in byte order

  // True when spam, ham, already, declined and capped are all 0.
  bool empty() const;
  // "trained 3 spam / 12 ham (answered=4, ...), 2 already known, ..."; cap is
  // the per-class limit in force.
  std::string line(uint64_t cap) const;
  bool operator==(const TrainingReport&) const = default;
};

struct FolderReport {
  std::string source_folder;
  std::string dest_mailbox;
  uint64_t source_uidvalidity = 0;
  uint64_t source_messages = 0;
  uint64_t migrated = 0;
  uint64_t skipped_existing = 0;
  uint64_t verified = 0;
  uint64_t dest_messages = 0;
  uint64_t bytes = 0;
  uint64_t discrepancies = 0;
  bool operator==(const FolderReport&) const = default;
};

struct SkippedFolder {
  std::string source_folder;
  std::string reason;
  bool operator==(const SkippedFolder&) const = default;
};

struct AccountReport {
  std::string source_user;
  std::string dest_address;
  std::string tenant_id;
  std::vector<FolderReport> folders;
  std::vector<SkippedFolder> skipped_folders;
  uint64_t source_messages = 0;
  uint64_t migrated = 0;
  uint64_t skipped_existing = 0;
  uint64_t verified = 0;
  uint64_t bytes = 0;
  uint64_t discrepancies = 0;
  TrainingReport training;
  std::string error;
  // Of `verified`: the messages whose source body and stored copy were both
  // read again by this run, and those whose source body was not fetched
  // again because an earlier verification of the job recorded its digest
  // (the stored copy is still read and compared with it).
  uint64_t verified_reread = 0;
  uint64_t verified_by_earlier_mark = 0;
  // Not serialised: messages of skipped folders that were left at the
  // source; they count in sourceMessages.
  uint64_t left_at_source = 0;
  // Not serialised: whether a signal stopped its work.
  bool stopped = false;
  // Not serialised: the planned folders whose copy failed for good, with the
  // messages they held when the account was planned (nullopt: not counted).
  std::vector<std::pair<std::string, std::optional<uint64_t>>> not_copied;
  bool operator==(const AccountReport&) const = default;
};

struct ThrottleReport {
  double rate_per_sec = 0;
  uint64_t account_concurrency = 0;
  uint64_t body_batch = 0;
  uint64_t batch_bytes = 0;
  uint64_t uid_window = 0;
  bool operator==(const ThrottleReport&) const = default;
};

// The findings a run's report keeps; the findings file holds them all.
inline constexpr size_t kReportFindings = 500;

struct MigrationReport {
  std::string tool = "tolvin-migrate";
  std::string version = "0.1.0";
  std::string job;
  std::string started_at;
  std::string finished_at;
  std::string source_host;
  uint16_t source_port = 0;
  std::string source_tls;
  ThrottleReport throttle;
  std::vector<AccountReport> accounts;
  uint64_t source_messages = 0;
  uint64_t migrated = 0;
  uint64_t skipped_existing = 0;
  uint64_t verified = 0;
  uint64_t bytes = 0;
  uint64_t discrepancy_count = 0;
  std::vector<Finding> findings;
  TrainingReport training;
  bool findings_truncated = false;
  std::string findings_file;
  std::string verdict;
  std::string verified_by;
  // Whether a signal stopped the run before its work was done.
  bool interrupted = false;
  uint64_t verified_reread = 0;           // totals over accounts (finalize)
  uint64_t verified_by_earlier_mark = 0;
  // Not serialised: the per-class training cap of the run, for the summary;
  // the name of the signal that stopped the run; the discrepancies the findings file
  // holds (written before the report is cut to 500).
  uint64_t training_cap = 500;
  std::string stopped_by;
  std::optional<uint64_t> findings_file_discrepancies;

  // Totals, the merged tally, the discrepancy count, the truncation flag and
  // the verdict ("unverified" unless verified or when interrupted; "fail" on
  // any discrepancy or a verified total other than the source total; else
  // "pass"). Notices are neither discrepancies nor held against the verdict.
  // When verified_by is set it is made to say how the messages were
  // verified.
  void finalize(bool verified_run);
  // The end-of-run text for a person; outside text has its control
  // characters escaped.
  std::string human_summary() const;
  bool operator==(const MigrationReport&) const = default;
};

// One account's verdict by the rules of the run's: "unverified" when the run
// does not verify or a signal stopped the account, "fail" on an account
// error, a discrepancy or a verified count short of the source count, else
// "pass".
std::string account_verdict(const AccountReport& account, bool verified_run);

// The finding that stands for an account's error, and the number of
// discrepancies among findings[from...].
Finding account_failed(const AccountReport& account);
uint64_t discrepancies_since(const std::vector<Finding>& findings, size_t from);

// The report as indented JSON (two spaces a level), without a final line feed.
std::string to_json(const MigrationReport& report);
// One finding as compact JSON, without a line feed.
std::string to_json(const Finding& finding);

}  // namespace tolvin::migrate
