#pragma once
// The on-disk import: one account's mail from a Maildir++ tree or mbox files
// into the store, resumable through one append token per message, and its
// verification, which finds every stored copy through that token.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvin/migrate/engine.hpp"
#include "tolvin/migrate/left_behind.hpp"
#include "tolvin/migrate/local_source.hpp"
#include "tolvin/migrate/settings.hpp"

namespace tolvin::migrate {

// The identity of one on-disk run: the --maildir or --mbox value and the
// --address value, both verbatim.
struct LocalJob {
  std::string source;
  std::string address;
};

// The source's operations, with a failure of the work itself (not one the
// source reports) as a Source error "listing task failed: ...",
// "enumeration task failed: ..." or "read task failed: ...".
std::vector<LocalFolder> folders_of(const SharedSource& source);
std::vector<LocalMessage> messages_of(const SharedSource& source, std::string_view folder);
// The number of messages a folder holds; its listing error as text.
FolderCount count_local_folder(const SharedSource& source, const std::string& folder);
std::string read_body(const SharedSource& source, const LocalMessage& message);

// One account: permit, destination, folders, plan, every planned folder in
// turn. Never fails: an account error is the report's error text (the plan
// is then empty), a failed folder a folder_not_migrated finding.
AccountOutcome import_local_account(const Migrator& migrator, const SharedSource& source, const LocalJob& job);
MappingPlan import_inner(const Migrator& migrator, const SharedSource& source, const LocalJob& job,
                         AccountReport& report, std::vector<Finding>& findings);

// One folder into one mailbox. On success one FolderReport is pushed and the
// account's totals grow; on failure nothing is added to the account report.
void import_folder(const Migrator& migrator, const SharedSource& source, const Coords& where, const LocalJob& job,
                   const FolderMapping& mapping, AccountReport& report, std::vector<Finding>& findings);

// Re-reads every message of the planned folders and compares it with the
// copy its mark points at.
void verify_local_account(const Migrator& migrator, const SharedSource& source, const LocalJob& job,
                          const std::vector<FolderMapping>& plan, AccountReport& report,
                          std::vector<Finding>& findings);

// The source the settings name (a Maildir++ root or mbox), with that name.
std::pair<SharedSource, std::string> local_source(const LocalSettings& local);

// import-local and verify-local: the exit status (0 only on "pass").
int cmd_import_local(const RunSettings& settings);

}  // namespace tolvin::migrate
