#pragma once
// Removing an account for good, in an order that keeps every body reference
// count, quota and counter exact: fence, token withdrawal, one transaction
// per message, recovery records, staged uploads, calendar and address-book
// collections, a check that nothing holding a reference or quota is left,
// one range clear of the account's keys, and the registry rows last. Every
// stage can be repeated, so a run that stopped is continued by running it
// again. The stages are shared with the account delete program.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::admin::purge {

struct PurgeReport {
  uint64_t purged = 0;          // messages the store's purge removed
  uint64_t already_absent = 0;  // listed messages gone when their purge ran
  uint64_t dav_collections = 0; // collection removals that succeeded
  bool operator==(const PurgeReport&) const = default;
};

// What still holds body references or quota under an account.
struct Residual {
  uint64_t messages = 0;          // message keys listed
  uint64_t bytes = 0;             // the quota counter
  uint64_t recovery_records = 0;  // recovery rows left (the release sweep takes every one that decodes)
  uint64_t uploads = 0;           // staged upload rows not reclaimed, or that do not decode
  bool empty() const { return messages == 0 && bytes == 0 && recovery_records == 0 && uploads == 0; }
  bool operator==(const Residual&) const = default;
};

class PurgeError : public tolvin::Error {
 public:
  enum class Kind { Lookup, Fence, Tokens, Purge, Recovery, Uploads, Dav, Residual, RangeClear, Provisioning };

  static PurgeError lookup(std::string text) { return {Kind::Lookup, "lookup failed: " + text}; }
  static PurgeError fence(std::string text) { return {Kind::Fence, "cannot fence the account: " + text}; }
  static PurgeError tokens(std::string text) {
    return {Kind::Tokens, "cannot withdraw the account's one-time tokens: " + text};
  }
  static PurgeError purge(std::string_view mailbox, uint64_t uid, std::string_view text);
  static PurgeError recovery(std::string text) { return {Kind::Recovery, "cannot release recovery records: " + text}; }
  static PurgeError uploads(std::string text) { return {Kind::Uploads, "cannot reclaim staged uploads: " + text}; }
  static PurgeError dav(std::string text) { return {Kind::Dav, "cannot remove a DAV collection: " + text}; }
  static PurgeError residual(const Residual& left);
  static PurgeError range_clear(std::string text) { return {Kind::RangeClear, "range clear failed: " + text}; }
  static PurgeError provisioning(std::string text) {
    return {Kind::Provisioning, "cannot remove provisioning rows: " + text};
  }

  Kind kind() const noexcept { return kind_; }

 private:
  PurgeError(Kind kind, std::string text) : tolvin::Error(std::move(text)), kind_(kind) {}
  Kind kind_;
};

// The account's key range: its account key followed by 00, to the same key
// followed by 01 (exclusive). Nothing of any other account lies inside.
std::pair<std::string, std::string> account_range(std::string_view tenant, std::string_view account);

// A read of the residual check that failed, and where.
class ResidualReadError : public tolvin::Error {
 public:
  enum class Step { Quota, Mailboxes, Uids, Holders };
  ResidualReadError(Step step, std::string mailbox, const tolvin::store::StoreError& error)
      : tolvin::Error(error.what()), step_(step), mailbox_(std::move(mailbox)) {}
  Step step() const noexcept { return step_; }
  // The mailbox whose uids could not be listed (Uids only).
  const std::string& mailbox() const noexcept { return mailbox_; }

 private:
  Step step_;
  std::string mailbox_;
};

// Reads what is left under the account: the quota counter, the uids of its
// first `mailbox_limit` mailboxes, its recovery rows and the staged uploads
// that still hold a reference. Throws ResidualReadError.
Residual residual_check(const tolvin::store::Store& store, std::string_view tenant, std::string_view account,
                        uint64_t mailbox_limit);

// Releases every recovery record of the account with the body reference it
// holds (those that do not decode stay, and the residual check counts them).
// Returns the number released; StoreError on failure.
uint64_t release_recovery_records(const tolvin::store::Store& store, std::string_view tenant, std::string_view account);
// Gives back every staged upload of the account not yet reclaimed, due or
// not. Returns the number reclaimed; StoreError on failure.
uint64_t reclaim_uploads(const tolvin::store::Store& store, std::string_view tenant, std::string_view account);

// Clears the account's key range in one transaction. fdb::Error when the
// retry loop gives up.
void clear_account_range(const tolvin::store::Store& store, std::string_view tenant, std::string_view account);

// Removes the account completely (or, with keep_address, all but its
// registry rows, which stay fenced). `tenant` and `account` are the segments
// of its store keys (the account's canonical address), `account_id` its
// registry id. Stops at the first failure with a PurgeError; prints nothing.
// An id with no registry record is refused (Fence) before anything is
// removed: nothing would keep mail and logins away from the account.
PurgeReport delete_account_fully(const tolvin::store::Store& store,
                                 const tolvin::admin::provision::ProvisionRegistry& registry,
                                 std::string_view tenant, std::string_view account, std::string_view account_id,
                                 bool keep_address);

}  // namespace tolvin::admin::purge
