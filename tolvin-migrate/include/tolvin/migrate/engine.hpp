#pragma once
// The IMAP migration engine: the run-wide state, one account's copy task,
// the per-folder copy and the account's verification.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/migrate/error.hpp"
#include "tolvin/migrate/imap_client.hpp"
#include "tolvin/migrate/left_behind.hpp"
#include "tolvin/migrate/mapping.hpp"
#include "tolvin/migrate/progress.hpp"
#include "tolvin/migrate/report.hpp"
#include "tolvin/migrate/source.hpp"
#include "tolvin/migrate/throttle.hpp"
#include "tolvin/migrate/training.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::migrate {

struct MigrateOptions {
  std::string job = "default";  // the resume namespace
  MappingOptions mapping;
  TrainingOptions training;
  uint64_t max_message_bytes = 67108864;
  bool dry_run = false;
  bool repair = false;
  // Verification reads every source body again, even where an earlier
  // verification of the job recorded the digest of a byte-exact copy (the
  // verify subcommand).
  bool reread_all = false;
  // When set, every destination must be an account of this tenant: a slip in
  // the account list cannot copy one customer's mail into another's mailbox.
  std::optional<std::string> tenant;
};

// One account to work on.
struct AccountJob {
  SourceConfig source;
  std::string dest;  // the destination address as listed (any case)
  // Where the account's progress is told; none in runs nobody watches.
  AccountProgress* progress = nullptr;
};

// Where the store keeps an account: (tenant id, canonical address).
struct Coords {
  std::string tenant;
  std::string account;
  bool operator==(const Coords&) const = default;
};

struct AccountOutcome {
  AccountReport report;
  std::vector<Finding> findings;
  MappingPlan plan;
};

// The run-wide engine state, shared read-only by every account task.
class WorkerPool;

class Migrator {
 public:
  Migrator(MigrateOptions options, std::shared_ptr<store::Store> store, admin::ProvisionRegistry registry,
           std::shared_ptr<Throttle> throttle);

  const MigrateOptions& options() const { return options_; }
  const store::Store& store() const { return *store_; }
  const admin::ProvisionRegistry& registry() const { return registry_; }
  const Throttle& throttle() const { return *throttle_; }
  // The run's workers for the copies' side work, sized by the account
  // concurrency: bodies made ready, the next batch fetched, a batch committed.
  WorkerPool& pool() const { return *pool_; }

  // The destination's store coordinates. Config "destination account does
  // not exist: <addr>" when no account has that address; Destination for a
  // registry failure.
  Coords coords(std::string_view dest) const;

  // The copy of one account with its failure as the report's error text.
  AccountOutcome run_account(const AccountJob& job) const;
  // The copy of one account: permit, destination, source, plan, folders.
  MappingPlan run_account_inner(const AccountJob& job, AccountReport& report, std::vector<Finding>& findings) const;
  // The copy of one folder (resumable: messages whose resume mark exists
  // are skipped without fetching their bodies).
  void migrate_folder(ImapSource& source, const AccountJob& job, const FolderMapping& mapping,
                      const Coords& coords, AccountReport& report, std::vector<Finding>& findings) const;

  // The destination mailbox's messages that a copied message may already be.
  struct Present;
  // Messages of a folder made ready and waiting to be appended together.
  struct Pending;

 private:
  MigrateOptions options_;
  std::shared_ptr<store::Store> store_;
  admin::ProvisionRegistry registry_;
  std::shared_ptr<Throttle> throttle_;
  std::shared_ptr<WorkerPool> pool_;
};

// The folder plan of one account without copying anything; skipped
// folders that hold mail become findings.
MappingPlan plan_only(const Migrator& migrator, const AccountJob& job, AccountReport& report,
                      std::vector<Finding>& findings);

// The number of messages a folder holds, by EXAMINE; its error as text.
FolderCount count_folder(ImapSource& source, const std::string& folder);

// Re-reads every planned folder at the source and compares each message with
// its copy; differences become findings, failures MigrateError.
void verify_account(const Migrator& migrator, const AccountJob& job, const std::vector<FolderMapping>& folders,
                    AccountReport& report, std::vector<Finding>& findings);

// One account from start to end: copy (migrate) or plan, then verification
// (verify) while the account has no error. Never fails: an error of the
// account (a signal's stop included) is its report's error and one
// account_failed finding. Once a stop was asked for, an account is not
// started.
AccountOutcome account_task(const Migrator& migrator, const AccountJob& job, bool migrate, bool verify);

namespace verify {
// SHA-256 as 64 lower-case hex digits.
std::string sha_hex(std::string_view bytes);
}  // namespace verify

// The highest UID a pass over the folder reads: UIDNEXT - 1; when the source
// gave no UIDNEXT, the highest UID it holds; at least 1.
uint64_t last_uid(ImapSource& source, const imap::ExamineResult& examined);

}  // namespace tolvin::migrate
