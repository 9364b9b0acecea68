#pragma once
// The database key layout of the whole system: segments joined by one 00
// byte, texts as given, integers big-endian, digests as raw bytes.
//
// Every text segment passes one check before it becomes part of a key: a text
// holding a 00 byte (it would read back as a segment boundary and land in
// another record's range) or a key longer than kMaxKeyBytes is refused with
// StoreError::Invalid. Digest arguments are raw bytes and are not checked.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvin::store {

using Hash32 = std::array<std::uint8_t, 32>;
using Hash16 = std::array<std::uint8_t, 16>;

// The database's key size limit.
inline constexpr std::size_t kMaxKeyBytes = 10000;

struct MailboxTriple {
  std::string tenant;
  std::string account;
  std::string mailbox;
  bool operator==(const MailboxTriple&) const = default;
};

struct SharedWithKey {
  std::string owner;
  std::string mailbox;
  bool operator==(const SharedWithKey&) const = default;
};

struct BlobGcKey {
  uint64_t due;
  Hash32 sha;
  bool operator==(const BlobGcKey&) const = default;
};

struct UploadDueKey {
  std::string tenant;
  std::string account;
  int64_t due;
  std::string upload_id;
  bool operator==(const UploadDueKey&) const = default;
};

struct ThreadMemberKey {
  int64_t order;
  uint64_t uid;
  std::string mailbox;
  bool operator==(const ThreadMemberKey&) const = default;
};

struct Keyspace {
  using sv = std::string_view;

  // Refuses a text segment holding a 00 byte (StoreError::Invalid).
  static void check_segment(sv text);

  // ---- range function and parsers
  static std::string prefix_end(sv prefix);
  static std::optional<MailboxTriple> parse_mailbox_key(sv key);
  static std::optional<SharedWithKey> parse_shared_with(sv key, std::size_t offset);
  static std::optional<BlobGcKey> parse_blob_gc(sv key);
  static std::optional<UploadDueKey> parse_upload_due(sv key);
  static std::optional<Hash32> parse_download_link(sv key);
  static std::optional<Hash32> parse_account_link(sv key);
  static std::optional<ThreadMemberKey> parse_thread_member(sv key, std::size_t offset);

  // ---- tenant and account
  static std::string tenant_root(sv tenant);
  static std::string tenant_prefix(sv tenant);
  static std::string all_tenants_prefix();
  static std::string account(sv tenant, sv account);
  static std::string account_mbox_prefix(sv tenant, sv account);
  static std::string mailbox(sv tenant, sv account, sv mailbox);
  static std::string state(sv tenant, sv account, sv name);
  static std::string quota(sv tenant, sv account);
  static std::string email_change(sv tenant, sv account, uint64_t seq, uint8_t sub);
  static std::string email_change_prefix(sv tenant, sv account);
  static std::string append_token(sv tenant, sv account, sv token);
  static std::string append_token_prefix(sv tenant, sv account, sv bytes);
  // Idempotency markers of appends, deliveries and DAV object writes: A 00
  // "apmark" 00 BE64 day (Unix seconds / 86400), 16 random bytes; value the
  // call's first outcome (for an append the append-token value of the message
  // it stored). One per call, written in the call's own transaction so that a
  // retry after a commit reported as unknown finds it.
  // A marker is needed only while its call may retry: markers of days before
  // yesterday are past that window and are cleared blindly by the next such
  // call on the account, by Store::clear_expired_append_markers (bulk jobs at
  // the end of each account) and by the deleted-message sweep.
  static std::string append_marker(sv tenant, sv account, uint64_t day, const Hash16& marker);
  static std::string append_marker_prefix(sv tenant, sv account);
  static std::string append_marker_day(sv tenant, sv account, uint64_t day);
  static std::string shared_with(sv tenant, sv account, sv owner, sv mailbox);
  static std::string shared_with_prefix(sv tenant, sv account);
  static std::string undelete(sv tenant, sv account, uint64_t first, uint64_t second);
  static std::string undelete_prefix(sv tenant, sv account);

  // ---- mailbox and message
  static std::string message(sv tenant, sv account, sv mailbox, uint64_t uid);
  static std::string message_uid_prefix(sv tenant, sv account, sv mailbox);
  static std::string uid_counter(sv tenant, sv account, sv mailbox);
  static std::string message_count(sv tenant, sv account, sv mailbox);
  static std::string message_flags(sv tenant, sv account, sv mailbox, uint64_t uid);
  static std::string message_modseq(sv tenant, sv account, sv mailbox, uint64_t uid);
  static std::string message_thread(sv tenant, sv account, sv mailbox, uint64_t uid);
  static std::string message_thread_prefix(sv tenant, sv account, sv mailbox);
  static std::string expunge_log(sv tenant, sv account, sv mailbox, uint64_t seq);
  static std::string mailbox_acl(sv tenant, sv account, sv mailbox, sv grantee);
  static std::string mailbox_acl_prefix(sv tenant, sv account, sv mailbox);
  // Never stored: the first key after every key of the mailbox.
  static std::string mailbox_scan_skip(sv tenant, sv account, sv mailbox);

  // ---- registry ("prov" 00)
  static std::string prov_addr(sv address);
  static std::string prov_account(sv tenant, sv address);
  static std::string prov_account_prefix(sv tenant);
  static std::string prov_account_id(sv id);
  static std::string prov_account_id_prefix();
  static std::string prov_tenant(sv tenant);
  static std::string prov_tenant_prefix();
  static std::string prov_tenant_name(sv name);
  static std::string prov_tenant_name_prefix();
  static std::string prov_migration(sv address);
  static std::string prov_migration_prefix();
  static std::string prov_group_prefix(sv tenant);
  static std::string prov_delegation_tenant_prefix(sv tenant);
  static std::string prov_sieve(sv owner);
  static std::string prov_sieve_active(sv owner);
  static std::string prov_sieve_script(sv owner, sv name);
  static std::string prov_sieve_script_prefix(sv owner);
  static std::string prov_token_prefix();  // no trailing 00
  static std::string prov_invite(const Hash32& code_hash);
  static std::string prov_invite_prefix();  // no trailing 00
  static std::string prov_cred(sv id);
  static std::string prov_totp(sv id);
  static std::string prov_totp_recovery_prefix(sv id);
  static std::string prov_recovery(sv id);
  static std::string prov_authfail(sv address);
  static std::string prov_session_prefix(sv id);
  static std::string app_password_prefix(sv id);
  static std::string prov_stats_accounts();

  // ---- domains
  static std::string domain(sv tenant, sv domain);
  static std::string domain_index(sv domain);
  static std::string domain_index_prefix();
  static std::string domain_by_id(sv id);

  // ---- cells (slash-joined)
  static std::string cell_record(sv cell_id);
  static std::string cell_record_prefix();
  static std::string cell_domain(sv domain);
  static std::string cell_map_sync();
  static std::string domain_pause(sv domain);
  static std::string domain_pause_prefix();

  // ---- webhook queue
  static std::string webhook_delivery(uint64_t due_ms, sv id);

  // ---- blobs
  static std::string blob(const Hash32& sha);
  static std::string blob_data(const Hash32& sha);
  // Collection markers: "blobgc" 00 BE64 due 00 sha32, empty value. Written
  // by the release of a body's last reference (due after the grace), and
  // before an object is put (Store::mark_puts; cleared by the commit that
  // references the body). Due, the sweep deletes the object unless a count
  // row names it.
  static std::string blob_gc(uint64_t due, const Hash32& sha);
  static std::string blob_gc_prefix();
  static std::string blob_gc_due_end(uint64_t t);
  // Idempotency markers of bodies stored by reference: "blobmark" 00 BE64 day,
  // 16 random bytes; empty value. The same window as the append's markers;
  // cleared by later stores and by Store::clear_expired_blob_markers.
  static std::string blob_marker(uint64_t day, const Hash16& marker);
  static std::string blob_marker_prefix();
  static std::string blob_marker_day(uint64_t day);

  // ---- uploads
  static std::string upload(sv tenant, sv account, sv upload_id);
  static std::string upload_staged(sv tenant, sv account);
  static std::string upload_due_prefix();
  static std::string upload_due_end(int64_t t_ms);

  // ---- outbound queue and acceptance audit
  static std::string queue_entry(uint64_t due, sv qid);
  static std::string queue_prefix();
  static std::string queue_inflight(sv qid);
  static std::string queue_inflight_prefix();
  static std::string queue_paused();
  static std::string dsn_due(sv id);
  static std::string dsn_due_prefix();
  static std::string audit(sv accept_id);

  // ---- download links
  static std::string download_link(const Hash32& id);
  static std::string download_links_prefix();
  static std::string download_links_end();
  static std::string account_link(sv tenant, sv account, uint64_t created_ms, const Hash32& id);
  static std::string account_links_prefix(sv tenant, sv account);  // no trailing 00
  static std::string download_audit_prefix(sv tenant, sv account, const Hash32& id);

  // ---- calendar alarms
  static std::string alarm_at(sv tenant, sv account, sv collection, sv object);
  static std::string alarm_due(int64_t t, sv tenant, sv account, sv collection, sv object);

  // ---- report summaries
  static std::string dmarc_report(sv tenant, sv domain, uint64_t begin, sv report_id);
  static std::string dmarc_domain_prefix(sv tenant, sv domain);
  static std::string tlsrpt_report(sv tenant, sv domain, uint64_t begin, sv report_id);
  static std::string tlsrpt_domain_prefix(sv tenant, sv domain);
  static std::string arf_complaint(sv tenant, sv domain, uint64_t arrival, sv report_id);
  static std::string arf_domain_prefix(sv tenant, sv domain);
  static std::string arf_tenant_prefix(sv tenant);

  // ---- DNS and operations
  static std::string dns_key(sv tenant, sv zone);
  static std::string dkim_key(sv tenant, sv domain);
  static std::string ops_blocklist_status();

  // ---- usage meters
  static std::string meter(sv tenant, sv meter_name, uint64_t day);
  static std::string meter_stock(sv tenant, uint64_t day);
  static std::string usage_period(sv tenant, sv period);

  // ---- calendars and contacts (kind is "cal" or "abook")
  static std::string dav_collection(sv tenant, sv account, sv kind, sv collection);
  static std::string dav_collection_prefix(sv tenant, sv account, sv kind);
  static std::string dav_object(sv tenant, sv account, sv kind, sv collection, sv name);
  static std::string dav_object_prefix(sv tenant, sv account, sv kind, sv collection);
  static std::string dav_object_chunk(sv tenant, sv account, sv kind, sv collection, sv name, uint32_t index);
  static std::string dav_object_chunk_prefix(sv tenant, sv account, sv kind, sv collection, sv name);
  static std::string dav_object_data_prefix(sv tenant, sv account, sv kind, sv collection);
  static std::string dav_change(sv tenant, sv account, sv kind, sv collection, uint64_t seq);
  static std::string dav_synctoken(sv tenant, sv account, sv kind, sv collection);
  static std::string dav_count(sv tenant, sv account, sv kind, sv collection);

  // ---- threads
  static std::string thread_msgid(sv tenant, sv account, const Hash16& msgid_hash);
  static std::string thread_member_prefix(sv tenant, sv account, sv thread_id);
  static std::string thread_member(sv tenant, sv account, sv thread_id, int64_t order, uint64_t uid, sv mailbox);
  static std::string thread_alias(sv tenant, sv account, sv thread_id);

  // ---- full-text search
  static std::string fts_posting(sv tenant, sv account, sv term, sv mailbox, uint64_t uid);
  static std::string fts_term_prefix(sv tenant, sv account, sv term);
  static std::string fts_forward(sv tenant, sv account, sv mailbox, uint64_t uid);

  // ---- spam
  static std::string spam_token(sv tenant, sv token);
  static std::string spam_token_prefix(sv tenant);
  static std::string spam_corpus(sv tenant);
  static std::string spam_generation(sv tenant);
  static std::string spam_overlay_account(sv tenant, sv account);
  static std::string spam_overlay_accounts_prefix(sv tenant);
  static std::string spam_account_token(sv tenant, sv account, sv token);
  static std::string spam_account_token_prefix(sv tenant, sv account);
  static std::string spam_mark(sv tenant, sv account, const Hash32& body_hash);
  static std::string correspondent_prefix(sv tenant, sv account);
};

}  // namespace tolvin::store
