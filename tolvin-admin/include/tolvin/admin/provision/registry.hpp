#pragma once
// The registry of tenants, accounts, addresses, migrations, tokens and
// invitations. Built once per program and shared: copies share everything.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvin/admin/directory.hpp"
#include "tolvin/admin/group.hpp"
#include "tolvin/admin/invite.hpp"
#include "tolvin/admin/provision/error.hpp"
#include "tolvin/admin/provision/records.hpp"
#include "tolvin/admin/webhooks.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::admin {
class CredCache;  // verified-credential cache (credcache.hpp)
}

namespace tolvin::admin::provision {

// One page of a tenant's accounts.
struct Page {
  std::vector<AccountRecord> items;
  std::optional<std::string> next;  // absent: the listing is complete
};

struct MigrationPage {
  std::vector<MigrationRecord> items;
  std::optional<std::string> next;
};

struct TenantPage {
  std::vector<TenantRecord> items;
  std::optional<std::string> next;
  // The ids (key segments) of the page's rows whose value does not decode.
  std::vector<std::string> undecodable;
};

// The tenant and account segments of an account's mailbox keys.
struct MailboxCoords {
  std::string tenant_id;
  std::string account;  // the canonical address
  bool operator==(const MailboxCoords&) const = default;
};

struct CreatedInvite {
  std::string code;  // shown once, stored nowhere
  invite::InviteRecord record;
};

// A stored invitation with its key.
struct StoredInvite {
  std::string key;
  invite::InviteRecord record;
};

// What set_password did: the credential stored, or nothing because the
// account record was gone when it looked again.
enum class PasswordSet { Done, AccountGone };

// An account's second factor as its enrolment record says: none (no record,
// or one that does not decode), started but not confirmed, or confirmed.
enum class TotpState { None, Pending, Confirmed };

// One named Sieve script of an address, and whether it is the active one.
struct SieveScriptEntry {
  std::string name;
  bool active = false;
  bool operator==(const SieveScriptEntry&) const = default;
};

// Active, locked and maintenance accounts take new mail; suspended and
// deleted ones do not.
bool receives_mail(AccountStatus status);

// The text with every control character (below U+0020, U+007F to U+009F)
// removed; bytes that are not UTF-8 become U+FFFD.
std::string clean_migration_text(std::string_view text);

class ProvisionRegistry {
 public:
  // No I/O, cannot fail. The credential cache comes from CredCache::from_env
  // (absent when turned off); the other attachments start absent.
  explicit ProvisionRegistry(fdb::Database db);

  // Copies with one attachment set; the handle itself never changes.
  ProvisionRegistry with_cred_cache(std::shared_ptr<CredCache> cache) const;
  ProvisionRegistry with_directory(std::shared_ptr<const Directory> directory) const;
  ProvisionRegistry with_webhooks(std::shared_ptr<const webhooks::WebhookRegistry> hooks) const;

  const std::shared_ptr<CredCache>& cred_cache() const { return cred_cache_; }
  const std::shared_ptr<const Directory>& directory() const { return directory_; }
  const std::shared_ptr<const webhooks::WebhookRegistry>& webhooks() const { return webhooks_; }
  fdb::Database& db() const { return *db_; }

  // ---- tenants
  // A new tenant (random id, status active); Conflict when the name is taken.
  TenantRecord create_tenant(std::string_view name, std::string_view plan_id, std::string_view home_cell) const;
  std::optional<std::string> tenant_id_by_name(std::string_view name) const;
  std::optional<TenantRecord> get_tenant(std::string_view tenant_id) const;
  TenantPage list_tenants(const std::optional<std::string>& cursor, uint32_t limit) const;

  // ---- accounts
  AccountRecord create_account_full(std::string_view tenant_id, std::string_view local_part, std::string_view domain,
                                    std::string_view domain_id, std::string_view display_name,
                                    const std::vector<std::string>& aliases, uint64_t quota_bytes) const;
  std::optional<AccountRecord> account_by_id(std::string_view id) const;
  std::optional<AccountRecord> account_by_address(std::string_view address) const;
  // The account's coordinates; absent without an account (a group's address
  // included). Invalid for an account whose status does not receive mail.
  std::optional<MailboxCoords> mailbox_coords(std::string_view address) const;
  // The account a delivery to the address reaches: the address's own
  // account (no detail), else for a plus-addressed form the base address's
  // account with the detail. An error of the first lookup is returned
  // without trying the base address.
  std::optional<std::pair<AccountRecord, std::optional<std::string>>> account_for_delivery(
      std::string_view address) const;
  // Limit 0 reads as 1, above 200 as 200. Pass `next` back for the next page.
  Page list_accounts(std::string_view tenant_id, const std::optional<std::string>& cursor, uint32_t limit) const;
  // The number of id-index entries, one per account created.
  uint64_t count_accounts_by_index() const;
  // The global account counter as stored; nothing when it is missing,
  // shorter than 8 bytes or negative.
  std::optional<uint64_t> account_count() const;
  // Sets the global account counter to `count` (a plain set, in a transaction
  // that reads what it replaces) and gives the value it replaced: its first 8
  // bytes as a signed number, nothing when it was missing or shorter.
  std::optional<int64_t> recount_accounts(uint64_t count) const;
  // Rewrites the whole record with the new status under its account key and
  // every address entry, in one transaction; Invalid for an unknown id.
  AccountRecord set_account_status(std::string_view account_id, AccountStatus status) const;
  // The same, nullopt (nothing written) when no record is found under the id.
  std::optional<AccountRecord> try_set_account_status(std::string_view account_id, AccountStatus status) const;
  // The entry under the lower-cased address: an account or a group; nullopt
  // without one. An entry that does not decode is Invalid.
  std::optional<group::AddressEntry> resolve_address(std::string_view address) const;
  // Removes the account's registry rows (address entries and the rows kept
  // per address, the account record, id index, credentials, second factors,
  // app passwords, sessions, spam marker) and lowers the account counter,
  // all in one transaction that first re-reads the id index row: false, and
  // nothing written, when that row (or the record under the id) is gone, so
  // the counter drops once however often this runs. An address entry that
  // now names another account is left to it.
  bool delete_account(std::string_view account_id) const;
  bool ldap_owns(std::string_view address) const;

  // ---- credentials and second factors
  // Hashes the password once (Argon2id on the hashing pool), then in one
  // transaction stores the hash as the account's credential, clears the
  // failed-login rows of its address and aliases and removes every app
  // password and session of the account. Invalid for a password under 8
  // bytes or an address a directory owns.
  PasswordSet set_password(std::string_view account_id, std::string_view password) const;
  // Whether the account has a credential record.
  bool has_password(std::string_view account_id) const;
  TotpState totp_state(std::string_view account_id) const;
  // The account's unused recovery codes, counted to the end of their range
  // (pages of snapshot reads, one transaction each).
  uint64_t totp_recovery_remaining(std::string_view account_id) const;
  // Clears the enrolment record and every recovery code in one transaction.
  void totp_disable(std::string_view account_id) const;

  // ---- Sieve rows of an address (lower-cased here) and the recovery record
  // Stores a named script; when it is the active one, its text becomes the
  // address's single Sieve record too, in the same transaction.
  void sieve_put_script(std::string_view address, std::string_view name, std::string_view text) const;
  // With a name: makes that stored script the active one and copies its text
  // into the single record; false, nothing written, when no such script is
  // stored. Without: clears the active name and the single record.
  bool sieve_set_active(std::string_view address, const std::optional<std::string>& name) const;
  // The single Sieve record (the active script's text); absent when there is
  // none or it is not UTF-8.
  std::optional<std::string> get_sieve(std::string_view address) const;
  // Every named script in key order, with the active mark; names that are
  // not UTF-8 are left out. One transaction.
  std::vector<SieveScriptEntry> sieve_list_scripts(std::string_view address) const;
  // One named script's text; absent when there is none or it is not UTF-8.
  std::optional<std::string> sieve_get_script(std::string_view address, std::string_view name) const;
  // The active script's name, as stored.
  std::optional<std::string> sieve_active_name(std::string_view address) const;
  // The account's recovery record; absent without one. A value that does not
  // decode is Invalid.
  std::optional<RecoveryRecord> recovery_record(std::string_view account_id) const;

  // ---- migrations
  std::optional<MigrationRecord> get_migration(std::string_view address) const;
  // Writes the record and the account's coexistence state together; refused
  // with Conflict when the account is gone or was replaced meanwhile.
  MigrationRecord commit_migration(MigrationRecord record, AccountRecord account) const;
  MigrationPage list_migrations(const std::optional<std::string>& cursor, uint32_t limit) const;
  // Records a phase for the account of the address (any case): the record
  // found or a new one, the watermark when given, a history entry with the
  // cleaned note (at most 200 characters; the newest 32 entries kept).
  // Invalid "unknown account: ..." without an account.
  MigrationRecord set_migration(std::string_view address, MigrationPhase phase, std::optional<uint64_t> watermark,
                                std::string_view note) const;
  // Replaces the relay and provenance settings of the record (control
  // characters removed; relay target and host lower-cased); nullopt, nothing
  // written, without an account. Invalid without a record, and for a relay
  // target check_relay_target refuses.
  std::optional<MigrationRecord> set_migration_endpoints(std::string_view address, std::string_view relay_to,
                                                         std::string_view relay_host, std::string_view source_host,
                                                         std::string_view source_user) const;
  // Raises the record's replayedThroughModseq to `through` (never lowers
  // it); nullopt, nothing written, without an account or record.
  std::optional<MigrationRecord> set_replay_progress(std::string_view address, uint64_t through) const;
  // Whether the address, or the base of a plus-address, has an entry here
  // (an account, an alias, a group).
  bool hosts_address(std::string_view address) const;
  // Invalid for a non-empty relay target without an at sign, or one this
  // platform hosts.
  void check_relay_target(std::string_view relay_to) const;


  // ---- tokens
  // Withdraws every token record of the account, a page per transaction;
  // returns how many it cleared (a page rerun after an unknown commit result
  // counts only what was left). Database failures are reported (Fdb).
  uint64_t revoke_tokens_for(std::string_view account_id) const;

  // ---- invitations
  CreatedInvite create_invite(invite::InviteRecord prepared) const;
  std::vector<invite::InviteRecord> list_invites() const;
  // The record under the typed code's hash, its id as stored (even empty).
  std::optional<invite::InviteRecord> find_invite(std::string_view typed_code) const;
  bool revoke_invite(std::string_view typed_code) const;
  // Every stored invitation with this id (ASCII case ignored), in key order.
  std::vector<StoredInvite> invites_with_id(std::string_view id) const;
  // Removes the one invitation with this id. Several share it: refused with
  // Conflict listing them, nothing removed.
  bool revoke_invite_by_id(std::string_view id) const;

 private:
  std::shared_ptr<fdb::Database> db_;
  std::shared_ptr<CredCache> cred_cache_;
  std::shared_ptr<const Directory> directory_;
  std::shared_ptr<const webhooks::WebhookRegistry> webhooks_;
};

}  // namespace tolvin::admin::provision

namespace tolvin::admin {
using provision::ProvisionRegistry;
}
