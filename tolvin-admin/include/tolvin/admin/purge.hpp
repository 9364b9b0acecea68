#pragma once
// Removing an account for good, in an order that keeps every body reference
// count, quota and counter exact: fence, token withdrawal, one transaction
// per message, recovery records, staged uploads, grants (when asked),
// calendar and address-book collections, a check that nothing holding a
// reference or quota is left, one range clear of the account's keys, and the
// registry rows last. Every stage can be repeated, so a run that stopped is
// continued by running it again. Both the account delete program and the
// tenant purge run this one sequence (delete_account), each reporting its
// stages as they pass.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A read of the residual check or of the listing that failed, and where.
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

class PurgeError : public tolvin::Error {
 public:
  enum class Kind {
    Lookup, Fence, Tokens, Purge, Recovery, Uploads, GrantsTo, GrantsBy, Dav, Residual, RangeClear, Provisioning
  };

  // Where the sequence stopped, for a caller that words its own lines.
  struct Detail {
    std::string cause;     // the text of the error underneath
    bool vanished = false; // Fence: no registry record under the id
    std::string mailbox;   // Purge; Lookup of a mailbox's uids
    uint64_t uid = 0;      // Purge
    PurgeReport done;      // what was removed before the stop
    std::optional<ResidualReadError::Step> read_step;  // Lookup in the residual check
    tolvin::store::DavKind dav_kind = tolvin::store::DavKind::Calendar;  // Dav
    std::string collection;  // Dav
    Residual left;           // Residual
  };

  static PurgeError lookup(std::string text) { return {Kind::Lookup, "lookup failed: " + text}; }
  static PurgeError fence(std::string text) { return {Kind::Fence, "cannot fence the account: " + text}; }
  static PurgeError tokens(std::string text) {
    return {Kind::Tokens, "cannot withdraw the account's one-time tokens: " + text};
  }
  static PurgeError purge(std::string_view mailbox, uint64_t uid, std::string_view text);
  static PurgeError recovery(std::string text) { return {Kind::Recovery, "cannot release recovery records: " + text}; }
  static PurgeError uploads(std::string text) { return {Kind::Uploads, "cannot reclaim staged uploads: " + text}; }
  static PurgeError grants_to(std::string text) {
    return {Kind::GrantsTo, "cannot withdraw grants made to the account: " + text};
  }
  static PurgeError grants_by(std::string text) {
    return {Kind::GrantsBy, "cannot withdraw grants made by the account: " + text};
  }
  static PurgeError dav(std::string text) { return {Kind::Dav, "cannot remove a DAV collection: " + text}; }
  static PurgeError residual(const Residual& left);
  static PurgeError range_clear(std::string text) { return {Kind::RangeClear, "range clear failed: " + text}; }
  static PurgeError provisioning(std::string text) {
    return {Kind::Provisioning, "cannot remove provisioning rows: " + text};
  }

  Kind kind() const noexcept { return kind_; }
  const Detail& detail() const noexcept { return detail_; }
  PurgeError&& with(Detail detail) && {
    detail_ = std::move(detail);
    return std::move(*this);
  }

 private:
  PurgeError(Kind kind, std::string text) : tolvin::Error(std::move(text)), kind_(kind) {}
  Kind kind_;
  Detail detail_;
};

// The account's key range: its account key followed by 00, to the same key
// followed by 01 (exclusive). Nothing of any other account lies inside.
std::pair<std::string, std::string> account_range(std::string_view tenant, std::string_view account);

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

// What a run removes, where the caller listed it beforehand: the plan an
// operator was shown and confirmed.
struct Contents {
  std::vector<std::pair<std::string, std::vector<uint64_t>>> mailboxes;  // name, uids
  std::vector<std::pair<tolvin::store::DavKind, std::string>> collections;
  uint64_t messages = 0;
  uint64_t quota = 0;  // bytes; 0 when the counter cannot be read
};

// Lists the account's first `mailbox_limit` mailboxes with their uids, its
// calendar and address-book collections (a kind whose listing fails is left
// out) and its quota. Throws ResidualReadError (Mailboxes, Uids).
Contents list_contents(const tolvin::store::Store& store, std::string_view tenant, std::string_view account,
                       uint64_t mailbox_limit);

// What each stage has done, reported as it passes; any may be left empty.
struct Progress {
  std::function<void()> fenced;
  std::function<void()> tokens_revoked;
  std::function<void(const std::string& mailbox, uint64_t uids)> mailbox_purged;
  std::function<void(uint64_t released)> recovery_released;
  std::function<void(uint64_t reclaimed)> uploads_reclaimed;
  std::function<void(uint64_t revoked)> grants_to_revoked;
  std::function<void(uint64_t revoked)> grants_by_revoked;
  std::function<void(tolvin::store::DavKind kind, const std::string& name)> dav_removed;
  std::function<void()> range_cleared;
  std::function<void(bool existed)> rows_removed;
};

struct Steps {
  // All but the registry rows, which stay fenced.
  bool keep_address = false;
  // Grants made to and by the account. A tenant purge leaves them to the
  // range clears of the tenant's accounts, which hold every one of them.
  bool withdraw_grants = false;
  uint64_t mailbox_limit = 10000;
  // The mailboxes and collections to remove; without it they are listed as
  // the run reaches them.
  const Contents* planned = nullptr;
};

// Removes the account: fence, one-time tokens, every message, recovery
// records, staged uploads, grants (when asked), calendar and address-book
// collections, the residual check, the range clear, and the registry rows
// unless kept. `tenant` and `account` are the segments of its store keys
// (the account's canonical address), `account_id` its registry id. Stops at
// the first failure with a PurgeError whose detail says where; prints
// nothing itself. An id with no registry record is refused (Fence, vanished)
// before anything is removed: nothing would keep mail and logins away.
PurgeReport delete_account(const tolvin::store::Store& store,
                           const tolvin::admin::provision::ProvisionRegistry& registry, std::string_view tenant,
                           std::string_view account, std::string_view account_id, const Steps& steps,
                           const Progress& progress = {});

// delete_account with every mailbox and collection listed as it goes.
PurgeReport delete_account_fully(const tolvin::store::Store& store,
                                 const tolvin::admin::provision::ProvisionRegistry& registry,
                                 std::string_view tenant, std::string_view account, std::string_view account_id,
                                 bool keep_address);

}  // namespace tolvin::admin::purge
