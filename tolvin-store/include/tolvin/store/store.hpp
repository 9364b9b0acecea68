#pragma once
// The handle every program builds once over the cell's database and lends to
// its workers. Every operation runs its own transactions through the client's
// retry loop; a database error the loop does not absorb becomes StoreError::Fdb.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tolvin/fdb/batch.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/acl.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/codec.hpp"
#include "tolvin/store/dav.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/meter.hpp"
#include "tolvin/store/reports.hpp"
#include "tolvin/store/spam.hpp"
#include "tolvin/store/spam_model.hpp"
#include "tolvin/store/spamtrain.hpp"
#include "tolvin/store/release.hpp"
#include "tolvin/store/thread.hpp"
#include "tolvin/store/upload.hpp"

namespace tolvin::store {

// The largest message a program hands the store from outside (a submission
// read from standard input): 64 MiB, the migration's default cap for one
// message of a source.
inline constexpr size_t kMaxMessageBytes = 64 * 1024 * 1024;

namespace detail {
class PutMarks;
}

// Whole seconds since the epoch; 0 when the clock reads earlier.
uint64_t now_secs();

namespace push {
// The bus subject of an account's mailbox changes: "tolvin.mbox.v1." and the
// hex SHA-256 of tenant, 00, account. Every mailbox of the account shares it.
std::string subject(std::string_view tenant, std::string_view account);
}  // namespace push

struct AtRestError {
  bool permanent = false;
  std::string message;
};

// Seals bodies before they are stored (installed by the embedding service).
class AtRest {
 public:
  virtual ~AtRest() = default;
  // nullopt: store the body unchanged; bytes: store these instead.
  // Failure: throw AtRestError.
  virtual std::optional<std::string> plan(std::string_view tenant, std::string_view account,
                                          std::string_view body, const MessageIds& ids) = 0;
  virtual bool seals(std::string_view tenant, std::string_view account) = 0;
};

class WriteFence {
 public:
  virtual ~WriteFence() = default;
  virtual bool is_fenced(std::string_view tenant) = 0;
};

struct Planned {
  MessageIds ids;
  std::optional<std::string> stored;
};

namespace atrest {
// Throws AtRestError from the provider unchanged.
Planned plan_stored(AtRest* slot, std::string_view tenant, std::string_view account, std::string_view body,
                    bool extract_ids);
}

struct Appended {
  uint64_t uid = 0;
  uint64_t modseq = 0;
  BlobId blob_id{BlobId::Bytes{}};
  uint64_t size = 0;
  bool operator==(const Appended&) const = default;
};
struct Duplicate {
  std::string mailbox;
  uint64_t uid = 0;
  bool operator==(const Duplicate&) const = default;
};
using AppendOutcome = std::variant<Appended, Duplicate>;

struct Delivered {
  BlobId blob_id{BlobId::Bytes{}};
  uint64_t uid = 0;
  uint64_t change = 0;  // the account's change number after the delivery
  uint64_t size = 0;
};

struct AppendRequest {
  std::vector<std::string> flags;
  std::optional<int64_t> internal_date;
  std::optional<std::string> token;
  std::optional<std::string> accept_id;
};

// A body made ready for an append: sealed when the at-rest hook asks for it,
// and already in the object store when it is not kept inline. Lets a caller
// prepare the next message while the previous one's transaction commits.
struct PreparedBody {
  std::string stored;  // the bytes the store keeps inline; empty for a body put in the object store
  BlobId blob_id;
  uint64_t size = 0;
  bool inline_body = false;
  MessageIds ids;
  uint64_t body_size = 0;  // the length of the body as given
  // The due time of the GC marker written before the object was put (0 for
  // an inline body): the append's commit clears it.
  uint64_t gc_due = 0;
};

// One message of a batch append: its mailbox, its prepared body and its request.
struct BatchAppend {
  std::string mailbox;
  PreparedBody prepared;
  AppendRequest request;
};

struct TokenEntry {
  std::string token;
  std::string mailbox;
  uint64_t uid = 0;
  bool operator==(const TokenEntry&) const = default;
};

// A stored message as a verification reads it back (Store::read_copies):
// what fetch, get_flags and message_record give of it.
struct StoredCopy {
  // The mailbox holds a message under the uid (its record row is there).
  bool present = false;
  // Its record; nullopt when the row does not decode.
  std::optional<MessageRecord> record;
  // Its body as fetch reads it, found whole: the body's digest (hex) and
  // length; where fetch would throw, the text of its error instead.
  std::string body_sha;
  uint64_t body_size = 0;
  std::string body_error;
  // Its flags; none without a flags row.
  std::vector<std::string> flags;
};

// Whether one more prepared body still fits a batch that holds `count`
// messages and `inline_bytes` bytes of inline bodies.
bool append_batch_fits(std::size_t count, uint64_t inline_bytes, const PreparedBody& next);
// Whether a batch put of count objects of `bytes` bodies takes one of
// next_size bytes more.
bool dav_put_batch_fits(std::size_t count, uint64_t bytes, uint64_t next_size);

struct Shard {
  std::string begin;
  std::string end;
  bool operator==(const Shard&) const = default;
};
// The shards between the database's split points: points outside (begin,
// end) or equal to the previous boundary are dropped.
std::vector<Shard> shards_from_points(std::string_view begin, std::string_view end, std::vector<std::string> points);

// One mailbox of another account shared with an account: its owner's
// account segment and its name.
using SharedMailbox = SharedWithKey;

// One recovery record as a listing sees it: the numbers of its key.
struct DeletedEntry {
  uint64_t deleted_at = 0;
  uint64_t uid = 0;
  bool operator==(const DeletedEntry&) const = default;
};

struct MailboxPage {
  std::vector<MailboxTriple> mailboxes;
  std::optional<std::string> cursor;
};

class Store {
 public:
  // A handle without an object store: bodies that are not inline fail with Blob.
  explicit Store(fdb::Database db);
  Store(fdb::Database db, BlobStore blob);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  fdb::Database& db() const { return db_; }
  const BlobStore* blob() const { return blob_ ? &*blob_ : nullptr; }

  // ---- settings (set right after construction, then only read)
  // inline_max = min(max, 90000).
  Store& with_inline_max(uint64_t max);
  uint64_t inline_max() const { return inline_max_; }
  uint64_t blob_gc_grace_secs = 0;
  bool use_count_keys = false;
  // Unlinks purged messages from their threads too (the append reads it).
  bool link_threads = false;
  // Not zero: a purge keeps a recovery record instead of releasing the body.
  uint64_t undelete_window = 0;
  // A purge removes the message's full-text rows after its commit.
  bool fts_enabled = false;
  SpamMode spam_mode = SpamMode::Off;

  // ---- set-once hook slots; false when already filled
  bool install_at_rest(std::shared_ptr<AtRest> provider);
  bool install_fence(std::shared_ptr<WriteFence> fence);

  // Policy "451 4.3.2 ..." (temporary) when an installed fence fences the tenant.
  void fence_check(std::string_view tenant) const;
  // No bus is ever installed here, so this does nothing.
  void notify_push(std::string_view tenant, std::string_view account) const;

  // ---- append and deliveries
  AppendOutcome append_message(std::string_view tenant, std::string_view account, std::string_view mailbox,
                               std::string_view body, const AppendRequest& request) const;
  Delivered deliver_flagged(std::string_view tenant, std::string_view account, std::string_view mailbox,
                            std::string_view body, const std::vector<std::string>& flags,
                            std::optional<std::string_view> accept_id) const;
  Delivered deliver_accounted(std::string_view tenant, std::string_view account, std::string_view mailbox,
                              std::string_view body, const std::vector<std::string>& flags,
                              std::optional<std::string_view> accept_id) const;
  // append_message in two steps: prepare_body (fence check, sealing, the
  // object-store put) and append_prepared (checks and the transaction), each
  // in a "store.append" span of the message. A prepared body that is not
  // appended is given to discard_prepared: its object stays under the marker
  // its put wrote, for the body collection.
  PreparedBody prepare_body(std::string_view tenant, std::string_view account, std::string_view mailbox,
                            std::string_view body) const;
  AppendOutcome append_prepared(std::string_view tenant, std::string_view account, std::string_view mailbox,
                                const PreparedBody& prepared, const AppendRequest& request) const;
  void discard_prepared(const PreparedBody& prepared) const noexcept;
  // prepare_body in its steps, for a caller that makes many bodies ready at
  // once: plan_body (fence check, sealing, placement; nothing stored), then
  // mark_puts for those not kept inline (many in one transaction, its due
  // time put into each one's gc_due), then put_body for each (the object
  // put, from the body given to plan_body unless it was sealed; it writes
  // the body's mark itself when gc_due is 0).
  PreparedBody plan_body(std::string_view tenant, std::string_view account, std::string_view mailbox,
                         std::string_view body) const;
  void put_body(std::string_view tenant, std::string_view account, std::string_view mailbox,
                PreparedBody& prepared, std::string_view body) const;
  // The most messages, and inline body bytes, one batch append takes: well
  // inside the database's transaction size (a batch and its conflict ranges
  // stay under half of it) and its five seconds.
  static constexpr std::size_t kAppendBatchMessages = 64;
  static constexpr uint64_t kAppendBatchBytes = 4'000'000;
  // Appends several prepared messages of one account in one transaction,
  // each exactly as append_prepared would, in the order given (a later one
  // sees the earlier ones: a token used twice stores once), each with its own
  // resume token and its own idempotency marker, so that a commit reported
  // unknown and retried stores every message once. The checks of every
  // message come first: one refused fails the batch with nothing written,
  // and every body goes to discard_prepared. Invalid past the limits above.
  std::vector<AppendOutcome> append_batch(std::string_view tenant, std::string_view account,
                                          const std::vector<BatchAppend>& items) const;
  // Stores the body and adds one reference to it, once per call even when a
  // commit is retried after an unknown result.
  BlobId put_blob_referenced(std::string_view body) const;
  // Records, before their objects are put, that these bodies are about to
  // be: one GC marker each, in one transaction (shared with the marks other
  // threads write at the same moment), due after the longer of the store's
  // grace and kPutMarkerSecs. Returns the due time. The commit that
  // references a body clears its marker (Keyspace::blob_gc(due, sha)); an
  // object whose writer died before that commit stays marked, and the
  // collection deletes it once it is due and nothing references it.
  static constexpr uint64_t kPutMarkerSecs = 86400;
  uint64_t mark_puts(const std::vector<BlobId>& ids) const;
  // Clears the account's append markers that are past their retry window
  // (written before yesterday), in one blind transaction. Bulk jobs call it
  // at the end of each account; appends and the deleted-message sweep too.
  void clear_expired_append_markers(std::string_view tenant, std::string_view account) const;
  // The same for the markers of bodies stored by reference.
  void clear_expired_blob_markers() const;
  bool stamp_internaldate(std::string_view tenant, std::string_view account, std::string_view mailbox,
                          uint64_t uid, int64_t internal_date) const;

  // The records of several messages of one mailbox, read together in one
  // transaction (in several while reads of that many keep coming too late);
  // absent or undecodable records are nullopt. In uid order given.
  std::vector<std::optional<MessageRecord>> message_records_batch(std::string_view tenant, std::string_view account,
                                                                  std::string_view mailbox,
                                                                  const std::vector<uint64_t>& uids) const;
  // Links the stored messages among these that have no thread row yet (read
  // again in the linking transaction) into their conversations, in one
  // transaction whose change number (one "Email" step for the batch) numbers
  // their change entries. Returns how many it linked; 0, with nothing
  // written, when none is left or thread linking is off.
  uint64_t link_existing(std::string_view tenant, std::string_view account,
                         const std::vector<thread::ThreadLinkEntry>& entries) const;
  // The uids of the mailbox's thread rows in key order, read reply by reply in
  // separate transactions (as list_uids reads the records).
  std::vector<uint64_t> thread_row_uids(std::string_view tenant, std::string_view account,
                                        std::string_view mailbox) const;

  // ---- message reads
  std::optional<std::string> fetch(std::string_view tenant, std::string_view account, std::string_view mailbox,
                                   uint64_t uid) const;
  std::optional<MessageRecord> message_record(std::string_view tenant, std::string_view account,
                                              std::string_view mailbox, uint64_t uid) const;
  std::string read_blob(const BlobId& id) const;
  // As read_blob, but nullopt when the cell holds the body neither inline nor
  // as an object (Blob "object missing" from read_blob).
  std::optional<std::string> find_blob(const BlobId& id) const;
  uint64_t get_modseq(std::string_view tenant, std::string_view account, std::string_view mailbox,
                      uint64_t uid) const;
  uint64_t email_state(std::string_view tenant, std::string_view account) const;
  // Up to max(limit, 1) changes after `since`, in change order.
  std::vector<EmailChange> email_changes_since(std::string_view tenant, std::string_view account, uint64_t since,
                                               uint64_t limit) const;
  std::optional<TokenTarget> append_token_target(std::string_view tenant, std::string_view account,
                                                 std::string_view token) const;
  std::vector<TokenEntry> list_append_tokens(std::string_view tenant, std::string_view account,
                                             std::string_view prefix) const;
  // append_token_target for several tokens, read in one transaction with
  // every read in flight at once; in the order given.
  std::vector<std::optional<TokenTarget>> append_token_targets(std::string_view tenant, std::string_view account,
                                                               const std::vector<std::string>& tokens) const;
  // Several stored messages of one account read back at once, each as
  // fetch, get_flags and message_record would read it: the records and
  // flags of a mailbox's uids as two key ranges where the uids lie close
  // together (point reads where they do not), then the inline bodies by
  // digest, every read of a step in flight at once, in one transaction;
  // bodies in the object store after it, one by one. Each body is hashed
  // once, against its record's digest. In the order given; a database error
  // the client does not absorb is thrown (StoreError::Fdb) for them all.
  std::vector<StoredCopy> read_copies(std::string_view tenant, std::string_view account,
                                      const std::vector<TokenTarget>& copies) const;

  // The tokens t of the prefix's range with prefix + from <= t < prefix + to
  // (to empty: up to the range's end), in key order, read like the listing.
  std::vector<TokenEntry> list_append_tokens_between(std::string_view tenant, std::string_view account,
                                                     std::string_view prefix, std::string_view from,
                                                     std::string_view to) const;
  void clear_append_token(std::string_view tenant, std::string_view account, std::string_view token) const;
  // The first token (in key order) that begins with the prefix, read like
  // the listing; none when there is none.
  std::optional<TokenEntry> first_append_token(std::string_view tenant, std::string_view account,
                                               std::string_view prefix) const;
  // Clears every token that begins with the prefix (not empty: Invalid), in
  // one transaction: the marks of a folder whose copies are named by others
  // now.
  void clear_append_tokens(std::string_view tenant, std::string_view account, std::string_view prefix) const;
  // Points a token at a message already stored, in one transaction: Bound
  // when it wrote the token row; Taken when the token was already present
  // (its row is left as it is unless replace is set); NoMessage, writing
  // nothing, when the mailbox holds no message under that uid.
  enum class TokenBind { Bound, Taken, NoMessage };
  TokenBind bind_append_token(std::string_view tenant, std::string_view account, std::string_view token,
                              std::string_view mailbox, uint64_t uid, bool replace = false) const;
  // bind_append_token for several tokens of one account in one transaction
  // (at most kBindBatch; Invalid beyond), each as that call would bind it;
  // the results in the order given.
  struct TokenBinding {
    std::string token;
    std::string mailbox;
    uint64_t uid = 0;
  };
  static constexpr std::size_t kBindBatch = 256;
  std::vector<TokenBind> bind_append_tokens(std::string_view tenant, std::string_view account,
                                            const std::vector<TokenBinding>& bindings, bool replace = false) const;
  // Replaces a stored message's flags (checked as an append checks them)
  // and gives the message a new modification sequence with a flags (kind 4)
  // change entry. False, writing nothing, when there is no such message.
  bool replace_flags(std::string_view tenant, std::string_view account, std::string_view mailbox, uint64_t uid,
                     const std::vector<std::string>& flags) const;
  bool body_searchable(std::string_view tenant, std::string_view account) const;

  // ---- mailbox listing, counts and flags
  std::vector<std::string> list_mailboxes(std::string_view tenant, std::string_view account) const;
  std::vector<std::string> mailbox_names(std::string_view tenant, std::string_view account, uint64_t limit) const;
  std::vector<uint64_t> list_uids(std::string_view tenant, std::string_view account, std::string_view mailbox) const;
  uint64_t message_count(std::string_view tenant, std::string_view account, std::string_view mailbox) const;
  uint64_t recount(std::string_view tenant, std::string_view account, std::string_view mailbox) const;
  std::optional<std::vector<std::string>> get_flags(std::string_view tenant, std::string_view account,
                                                    std::string_view mailbox, uint64_t uid) const;
  uint64_t quota_used(std::string_view tenant, std::string_view account) const;

  // ---- shard scans of the mailbox keyspace
  std::vector<Shard> mailbox_scan_shards(int64_t chunk) const;
  MailboxPage scan_mailboxes_range(std::string_view begin, std::string_view end, uint64_t limit) const;
  MailboxPage scan_mailboxes(std::optional<std::string_view> cursor, uint64_t limit) const;

  // ---- usage meter
  // (day, count) of one meter over [from, to], ascending; undecodable cells skipped.
  std::vector<std::pair<uint64_t, int64_t>> list_meters(std::string_view tenant, meter::MeterKind kind, uint64_t from,
                                                        uint64_t to) const;
  // Replaces the day's sample without reading it.
  void put_stock_sample(std::string_view tenant, uint64_t day, const meter::StockSample& sample) const;
  std::vector<std::pair<uint64_t, meter::StockSample>> list_stock_samples(std::string_view tenant, uint64_t from,
                                                                          uint64_t to) const;
  // Writes the month once, under its one spelling ("2024-+5" is "2024-05"):
  // (the stored record, whether this call stored it).
  std::pair<meter::PeriodUsage, bool> freeze_period(std::string_view tenant, const meter::PeriodUsage& usage) const;

  // ---- report summary rows (listings in key order: domain, time, report id)
  void put_dmarc_summary(std::string_view tenant, std::string_view domain, const DmarcSummary& summary) const;
  std::vector<DmarcSummary> list_dmarc_summaries(std::string_view tenant, std::string_view domain) const;
  void put_tlsrpt_summary(std::string_view tenant, std::string_view domain, const TlsRptSummary& summary) const;
  std::vector<TlsRptSummary> list_tlsrpt_summaries(std::string_view tenant, std::string_view domain) const;
  void put_arf_complaint(std::string_view tenant, const ArfComplaint& complaint) const;
  std::vector<ArfComplaint> list_arf_complaints(std::string_view tenant,
                                                std::optional<std::string_view> domain) const;

  // ---- blob references, garbage collection and recovery records
  // The due time of a GC marker written now: the clock plus
  // blob_gc_grace_secs, saturating. Read once before a release transaction.
  uint64_t blob_gc_eligible_at() const;
  // Runs after the commit of a release (never for an attempt that did not
  // commit). Grace 0: settles the release's marker now, deleting the object
  // unless it is referenced again; otherwise counts the deferral. Never throws.
  void after_blob_release(const BlobRelease& release) const noexcept;
  // One bounded pass over the markers due at or before `now` (at most
  // max(limit, 1) of them, one read batch).
  BlobGcReport sweep_blob_gc(uint64_t now, uint64_t limit) const;
  // Marker keys due at or before `t`, or all of them.
  uint64_t blob_gc_pending(std::optional<uint64_t> t) const;
  // Takes objects that no row of the cell names (the caller found no count
  // row, holder or marker for them) into the collection: in one transaction
  // each one still without a count row gets a marker due at `now`, then each
  // marker is settled as the sweep settles it. A body referenced meanwhile
  // counts as cancelled; due counts the markers written. A run stopped
  // half-way leaves due markers for the next sweep.
  BlobGcReport collect_orphans(const std::vector<BlobId>& ids, uint64_t now) const;
  // Removes the account's recovery records older than `cutoff` or beyond the
  // newest `cap`, releasing each one's body reference in its transaction.
  // Returns the number of records handled.
  uint64_t sweep_deleted(std::string_view tenant, std::string_view account, uint64_t cutoff, uint64_t cap) const;
  // The account's recovery records, newest first, at most `limit` of them;
  // records whose key or value does not decode are left out. Read a reply
  // at a time, each in a snapshot transaction of its own, so an account of
  // any size is listed.
  std::vector<DeletedEntry> list_deleted(std::string_view tenant, std::string_view account, uint64_t limit) const;

  // ---- staged uploads and mailbox access lists
  // Withdraws one grant: clears its access-list row and the grantee's
  // shared-with row and bumps the owner's "Email" counter, in one transaction,
  // then notifies the owner. True when the access-list row existed. Policy for
  // a fenced tenant, Invalid for a segment holding a 00 byte; nothing changes.
  bool delete_acl(std::string_view tenant, std::string_view owner, std::string_view mailbox,
                  std::string_view grantee) const;
  // At most 128 grants of the mailbox, read in one transaction in key order;
  // rows that do not decode are left out (and warned about).
  std::vector<AclEntry> get_acl(std::string_view tenant, std::string_view account, std::string_view mailbox) const;
  // Withdraws every grant of the mailbox through delete_acl, 128 rows a
  // read, each continuing after the last row read; the grantee is taken from
  // the row's key, which is what names the grantee's shared row. Returns the
  // number withdrawn; stops at the first failure.
  uint64_t clear_acl(std::string_view tenant, std::string_view account, std::string_view mailbox) const;
  // At most `max` shared rows of the account, in key order, read in one
  // transaction; rows whose key does not parse are left out.
  std::vector<SharedMailbox> shared_with(std::string_view tenant, std::string_view account, uint64_t max) const;
  // Withdraws every grant made to the account (its canonical address as
  // grantee) through delete_acl, 512 shared rows a read, until a read holds
  // fewer. Returns the number withdrawn; stops at the first failure.
  uint64_t revoke_grants_to(std::string_view tenant, std::string_view account) const;
  // nullopt when absent or undecodable (left in place, nothing logged).
  std::optional<UploadRecord> get_upload(std::string_view tenant, std::string_view account,
                                         std::string_view id) const;
  // The body's reference count; 0 without a count row.
  uint64_t blob_refcount(const BlobId& sha) const;

  // ---- full-text rows and message purge
  // Terms written or cleared per transaction.
  static constexpr std::size_t kFtsChunk = 4096;
  // Indexes the message under this term set (sorted and deduplicated here
  // when it is not): clears the postings of terms it no longer has, then
  // writes the forward row and every posting, kFtsChunk terms a transaction.
  // An empty set also clears the forward row, so no forward row ever lists a
  // term without its posting. With present_only, every writing transaction
  // reads the message's record (conflict-tracked) and writes nothing once it
  // is absent: false then, true when the rows were written.
  bool fts_index(std::string_view tenant, std::string_view account, std::string_view mailbox, uint64_t uid,
                 const std::vector<std::string>& terms, bool present_only = false) const;
  // Indexes messages of one mailbox many to a transaction, each exactly as
  // fts_index would: in one transaction, as many messages from `from` on as
  // fit kFtsBatchMessages and kFtsBatchBytes (rows written or cleared),
  // at least one (fewer while attempts keep failing), each with all its rows (its forward row read and replaced
  // in that transaction, the postings of the terms it lists and no longer
  // has cleared), so a stopped run leaves every message with its old rows or
  // its new ones. The uids must ascend (Invalid otherwise): the batch's
  // records and forward rows are read as two ranges. written[i] tells
  // whether message i got its rows (false: with present_only, its record was
  // gone). Returns where the next call starts. On a failure nothing of this
  // call is written. The postings of one call share a single write conflict
  // range, from the least to the greatest posting key it writes or clears.
  struct FtsMessage {
    uint64_t uid = 0;
    std::vector<std::string> terms;
  };
  static constexpr std::size_t kFtsBatchMessages = 128;
  // Bytes of the keys and values written or cleared (the cluster's limit of
  // a transaction is 10,000,000, conflict ranges included).
  static constexpr std::size_t kFtsBatchBytes = 4'000'000;
  std::size_t fts_index_batch(std::string_view tenant, std::string_view account, std::string_view mailbox,
                              const std::vector<FtsMessage>& messages, std::size_t from, std::vector<bool>& written,
                              bool present_only = false) const;
  // Removes the message's posting rows and its forward row.
  void fts_unindex(std::string_view tenant, std::string_view account, std::string_view mailbox,
                   uint64_t uid) const;
  // The terms the forward row lists, in stored order (empty and non-UTF-8
  // entries dropped); nullopt without a forward row.
  std::optional<std::vector<std::string>> fts_forward_terms(std::string_view tenant, std::string_view account,
                                                            std::string_view mailbox, uint64_t uid) const;
  // Clears the message's postings of these terms, kFtsChunk a transaction.
  void fts_clear_stale(std::string_view tenant, std::string_view account, std::string_view mailbox, uint64_t uid,
                       const std::vector<std::string>& terms) const;
  // Removes one message for good. true: it existed and is gone; false: there
  // was no usable meta row and nothing changed. Policy for a fenced tenant.
  bool purge(std::string_view tenant, std::string_view account, std::string_view mailbox, uint64_t uid) const;

  // ---- calendar and address-book collections (dav.hpp)
  // Stores one document under its uid, in one transaction: the object row
  // (inline up to 65,536 bytes, else in chunk rows), a change row, the sync
  // token, count and the account's state counter. Refused, writing nothing,
  // when the collection row is absent or the condition fails. TooLarge past
  // 4,194,304 bytes; Invalid for an empty or non-UTF-8 collection name or uid
  // (and, as for every key, a 00 byte or an over-long key). A commit that
  // landed but reported failure is recognised on the retry by the call's
  // marker, so counters and change log advance once.
  PutOutcome dav_put_object(std::string_view tenant, std::string_view account, DavKind kind,
                            std::string_view collection, std::string_view uid, std::string_view body,
                            const PutCondition& condition) const;
  // dav_put_object for several objects of one account and kind, all in one
  // transaction, one after another as separate puts would store them (a
  // later object sees what the earlier ones wrote): the same rows, change
  // numbers and counters. Each object has its own outcome, or the error its
  // own put would throw (its refusal, size or name leaves the others to go
  // on). At most kDavPutBatchObjects objects and, for more than one,
  // kDavPutBatchBytes of bodies (Invalid beyond, nothing written); Policy for
  // a fenced tenant. Each object has its own marker, so a commit that landed
  // but reported failure stores it once; a batch whose attempts keep failing
  // goes on in halves.
  using DavPutResult = std::variant<PutOutcome, StoreError>;
  static constexpr std::size_t kDavPutBatchObjects = 64;
  static constexpr uint64_t kDavPutBatchBytes = 4'000'000;
  std::vector<DavPutResult> dav_put_batch(std::string_view tenant, std::string_view account, DavKind kind,
                                          const std::vector<DavPut>& puts) const;
  // The collections of one kind in name order, with their metadata and
  // counters. Each name costs one short transaction; rows below a
  // collection are never read.
  std::vector<DavCollection> dav_list_collections(std::string_view tenant, std::string_view account,
                                                  DavKind kind) const;
  uint64_t dav_sync_token(std::string_view tenant, std::string_view account, DavKind kind,
                          std::string_view collection) const;
  // The objects of a collection in uid order (empty for a missing one), read
  // across transactions: one reply of object rows each, and one per chunked
  // object to sum its chunk sizes.
  std::vector<DavObjectRef> dav_list_objects(std::string_view tenant, std::string_view account, DavKind kind,
                                             std::string_view collection) const;
  // One object with its body, read in one transaction; Corruption when a
  // chunked body does not match its digest.
  std::optional<DavObject> dav_get_object(std::string_view tenant, std::string_view account, DavKind kind,
                                          std::string_view collection, std::string_view uid) const;
  bool dav_collection_exists(std::string_view tenant, std::string_view account, DavKind kind,
                             std::string_view collection) const;
  // Writes the collection row alone (display name = the name, the default
  // components, no properties). Policy for a fenced tenant; Invalid as for a put.
  void dav_create_collection(std::string_view tenant, std::string_view account, DavKind kind,
                             std::string_view collection) const;
  // Clears the collection row and every row below it in one transaction;
  // whether the row existed. Policy for a fenced tenant.
  bool dav_delete_collection(std::string_view tenant, std::string_view account, DavKind kind,
                             std::string_view collection) const;

  // ---- calendar alarm rows (alarms.hpp)
  // Makes `at` the object's alarm time in one transaction: clears the
  // due-index row of the time its schedule row held, then writes the
  // due-index and schedule rows of `at`; without `at` removes the schedule row.
  void alarm_schedule(std::string_view tenant, std::string_view account, std::string_view collection,
                      std::string_view object, std::optional<int64_t> at) const;
  // alarm_schedule with a time for several objects of one account, in one
  // transaction (at most kAlarmBatch of them; Invalid beyond), each object's
  // rows replaced together. A batch whose attempts keep failing goes on in
  // smaller pieces, so a failure may leave the objects of the pieces already
  // through with their new rows and the others with their old ones.
  struct AlarmSchedule {
    std::string collection;
    std::string object;
    int64_t at = 0;
  };
  static constexpr std::size_t kAlarmBatch = 512;
  void alarm_schedule_batch(std::string_view tenant, std::string_view account,
                            const std::vector<AlarmSchedule>& entries) const;
  // The same for objects of several accounts of one tenant.
  struct AccountAlarmSchedule {
    std::string account;
    AlarmSchedule schedule;
  };
  void alarm_schedule_batch(std::string_view tenant, const std::vector<AccountAlarmSchedule>& entries) const;

  // ---- spam corpus
  // Teaches the classifier one message with a verdict, for the tenant's
  // corpus and the account's own, in one transaction. Policy for a fenced
  // tenant; declines (nothing read or written) when the mode is Off, the
  // account's mail is sealed, or the message has no features.
  TrainOutcome spam_train_body(std::string_view tenant, std::string_view account, std::string_view message,
                               SpamClass verdict) const;
  // The tenant's spam generation; 0 without the row.
  uint64_t spam_generation(std::string_view tenant) const;
  // The tenant's corpus within the load budgets: TooManyTokens past the
  // shared budget; overlays left out (counted and warned) past theirs.
  SpamSnapshot spam_snapshot(std::string_view tenant) const;
  // Adds the personal corpora to a model under construction, or none at all.
  void load_overlays(Model& model, std::string_view tenant) const;
  // Recounts the corpus from the marks of the listed accounts (their
  // canonical addresses) and, with apply, replaces the counts, bumping the
  // generation last. An apply writes nothing when a body could not be read
  // for a reason other than its absence, or when no account contributed
  // while the tenant still holds token rows.
  RebuildReport spam_rebuild(std::string_view tenant, const std::vector<std::string>& accounts, bool apply) const;
  // Deletes the tenant token rows with fewer than min_total sightings.
  uint64_t spam_prune(std::string_view tenant, uint64_t min_total) const;
  // Deletes the account's correspondent rows last written before the cutoff
  // (8-byte big-endian Unix seconds; other values are kept).
  uint64_t prune_correspondents(std::string_view tenant, std::string_view account, uint64_t cutoff) const;

 private:
  const BlobStore& need_blob() const;
  // fts_clear_stale; with present_only it stops, false, once the record is gone.
  bool clear_postings(std::string_view tenant, std::string_view account, std::string_view mailbox, uint64_t uid,
                      const std::vector<std::string>& terms, bool present_only) const;
  PreparedBody prepare_unchecked(std::string_view tenant, std::string_view account, std::string_view body) const;
  PreparedBody plan_unchecked(std::string_view tenant, std::string_view account, std::string_view body) const;
  void put_unchecked(PreparedBody& prepared, std::string_view body) const;
  std::vector<AppendOutcome> commit_batch(std::string_view tenant, std::string_view account,
                                          const std::vector<BatchAppend>& items) const;
  std::shared_ptr<AtRest> at_rest() const { return at_rest_.load(); }
  std::shared_ptr<WriteFence> fence() const { return fence_.load(); }

  mutable fdb::Database db_;
  std::optional<BlobStore> blob_;
  // Marks of puts from threads side by side, committed together.
  std::shared_ptr<detail::PutMarks> put_marks_;
  uint64_t inline_max_ = 0;
  std::atomic<std::shared_ptr<AtRest>> at_rest_;
  std::atomic<std::shared_ptr<WriteFence>> fence_;
  // How many items each kind of batch transaction takes now: cut down when
  // its attempts keep failing, grown back when they go through.
  mutable fdb::BatchWindow append_window_{kAppendBatchMessages};
  mutable fdb::BatchWindow dav_window_{kDavPutBatchObjects};
  mutable fdb::BatchWindow bind_window_{kBindBatch};
  mutable fdb::BatchWindow alarm_window_{kAlarmBatch};
  mutable fdb::BatchWindow fts_window_{kFtsBatchMessages};
};

}  // namespace tolvin::store
