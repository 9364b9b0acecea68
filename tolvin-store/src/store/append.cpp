#include <algorithm>

#include "bytes.hpp"
#include "marker.hpp"
#include "spans.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/meter.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::store {
namespace {

std::string join_flags(const std::vector<std::string>& flags) {
  std::string out;
  for (size_t i = 0; i < flags.size(); ++i) {
    if (i) out += ' ';
    out += flags[i];
  }
  return out;
}

// A counter value the system always writes as 8 bytes.
uint64_t be64_counter(const std::string& v, std::string_view what) {
  if (v.size() < 8) throw StoreError::corruption(std::string(what) + " is " + std::to_string(v.size()) + " bytes");
  return detail::get_be(v, 0, 8);
}
uint64_t le64_counter(const std::string& v, std::string_view what) {
  if (v.size() < 8) throw StoreError::corruption(std::string(what) + " is " + std::to_string(v.size()) + " bytes");
  return detail::get_le64(v, 0);
}

struct AttemptResult {
  enum class Kind { Stored, Duplicate, Undecodable } kind = Kind::Stored;
  uint64_t uid = 0;
  uint64_t modseq = 0;
  std::string mailbox;  // of a duplicate
};

}  // namespace

PreparedBody Store::prepare_unchecked(std::string_view tenant, std::string_view account, std::string_view body) const {
  Planned planned;
  try {
    log::Span step(log::Level::Info, detail::kPlanSpan);
    planned = atrest::plan_stored(at_rest().get(), tenant, account, body, link_threads);
  } catch (const AtRestError& e) {
    throw StoreError::policy(e.message, e.permanent);
  }
  PreparedBody p{planned.stored ? std::move(*planned.stored) : std::string(body), BlobId(BlobId::Bytes{}), 0, false,
                 std::move(planned.ids)};
  p.blob_id = BlobId::for_bytes(p.stored);
  p.size = p.stored.size();
  p.inline_body = inline_max_ > 0 && p.size <= inline_max_;
  p.body_size = body.size();
  if (!p.inline_body) {
    log::Span step(log::Level::Info, detail::kBlobPutSpan);
    need_blob().put(p.stored);
  }
  return p;
}

PreparedBody Store::prepare_body(std::string_view tenant, std::string_view account, std::string_view mailbox,
                                 std::string_view body) const {
  const detail::MessageSpan span("store.append", tenant, account, mailbox, "size", body.size());
  fence_check(tenant);
  return prepare_unchecked(tenant, account, body);
}

void Store::discard_prepared(const PreparedBody& prepared) const noexcept {
  if (!prepared.inline_body) queue_orphan_check(prepared.blob_id);
}

namespace {

// Every check an append makes before it stores anything: the flags, the
// token, and every key it will write (whose builders refuse a 00 byte).
void check_append(std::string_view tenant, std::string_view account, std::string_view mailbox,
                  const AppendRequest& req) {
  validate_flags(req.flags);
  if (req.token) validate_token(*req.token);
  (void)Keyspace::uid_counter(tenant, account, mailbox);
  (void)Keyspace::message(tenant, account, mailbox, 0);
  if (req.token) (void)Keyspace::append_token_prefix(tenant, account, *req.token);
  if (req.accept_id) (void)Keyspace::audit(*req.accept_id);
}

}  // namespace

AppendOutcome Store::append_message(std::string_view tenant, std::string_view account, std::string_view mailbox,
                                    std::string_view body, const AppendRequest& req) const {
  const detail::MessageSpan span("store.append", tenant, account, mailbox, "size", body.size());
  fence_check(tenant);
  check_append(tenant, account, mailbox, req);
  return commit_append(tenant, account, mailbox, prepare_unchecked(tenant, account, body), req);
}

AppendOutcome Store::append_prepared(std::string_view tenant, std::string_view account, std::string_view mailbox,
                                     const PreparedBody& prepared, const AppendRequest& req) const {
  const detail::MessageSpan span("store.append", tenant, account, mailbox, "size", prepared.body_size);
  try {
    fence_check(tenant);
    check_append(tenant, account, mailbox, req);
  } catch (const StoreError&) {
    discard_prepared(prepared);
    throw;
  }
  return commit_append(tenant, account, mailbox, prepared, req);
}

AppendOutcome Store::commit_append(std::string_view tenant, std::string_view account, std::string_view mailbox,
                                   const PreparedBody& prepared, const AppendRequest& req) const {
  const uint64_t audit_time = now_secs();
  const std::string_view stored = prepared.stored;
  const BlobId& blob_id = prepared.blob_id;
  const uint64_t size = prepared.size;
  const bool inline_body = prepared.inline_body;

  // Every key is built (and its texts checked) before anything is stored.
  const std::string uid_counter_key = Keyspace::uid_counter(tenant, account, mailbox);
  const std::string state_key = Keyspace::state(tenant, account, "Email");
  const std::string quota_key = Keyspace::quota(tenant, account);
  const std::string count_key = Keyspace::message_count(tenant, account, mailbox);
  (void)Keyspace::message_modseq(tenant, account, mailbox, 0);
  (void)Keyspace::message_flags(tenant, account, mailbox, 0);
  if (link_threads) (void)Keyspace::message_thread(tenant, account, mailbox, 0);
  const std::string token_key =
      req.token ? Keyspace::append_token_prefix(tenant, account, *req.token) : std::string();
  const std::string audit_key = req.accept_id ? Keyspace::audit(*req.accept_id) : std::string();
  const std::string blob_key = Keyspace::blob(blob_id.bytes());
  const std::string blob_data_key = Keyspace::blob_data(blob_id.bytes());
  // The call's idempotency marker: a retry after a commit that may have
  // landed finds it and returns the first result instead of storing again.
  const detail::CallMarker marker(tenant, account);

  const std::string flags_text = join_flags(req.flags);
  const int64_t internal_date = req.internal_date ? *req.internal_date : static_cast<int64_t>(now_secs());

  auto attempt = [&](fdb::Transaction& tx, bool maybe_landed) -> AttemptResult {
    AttemptResult r;
    if (maybe_landed) {
      if (auto first = tx.get(marker.key()).get()) {
        auto target = decode_append_token_value(*first);
        if (target) {
          r.uid = target->uid;
          auto ms = tx.get(Keyspace::message_modseq(tenant, account, target->mailbox, target->uid)).get();
          r.modseq = ms && ms->size() >= 8 ? detail::get_le64(*ms, 0) : 0;
          return r;
        }
      }
    }
    if (req.token) {
      if (auto v = tx.get(token_key).get()) {
        auto target = decode_append_token_value(*v);
        if (!target) {
          r.kind = AttemptResult::Kind::Undecodable;
          return r;
        }
        r.kind = AttemptResult::Kind::Duplicate;
        r.mailbox = std::move(target->mailbox);
        r.uid = target->uid;
        return r;
      }
    }
    if (inline_body) tx.set(blob_data_key, stored);
    auto next = tx.get(uid_counter_key).get();
    r.uid = next ? be64_counter(*next, "uid counter of " + core::quoted(mailbox)) : 1;
    std::string next_bytes;
    detail::put_be64(next_bytes, r.uid + 1);
    tx.set(uid_counter_key, next_bytes);
    tx.atomic_add(state_key, 1);
    auto state = tx.get(state_key).get();
    r.modseq = state ? le64_counter(*state, "Email state") : 1;
    tx.set(Keyspace::message_modseq(tenant, account, mailbox, r.uid), fdb::le64(static_cast<int64_t>(r.modseq)));
    tx.set(Keyspace::email_change(tenant, account, r.modseq, 0), encode_email_change(1, mailbox, r.uid));
    tx.set(Keyspace::message(tenant, account, mailbox, r.uid), encode_message_meta(blob_id.bytes(), size, internal_date));
    if (!flags_text.empty()) tx.set(Keyspace::message_flags(tenant, account, mailbox, r.uid), flags_text);
    if (req.token) tx.set(token_key, encode_append_token_value(mailbox, r.uid));
    tx.atomic_add(quota_key, static_cast<int64_t>(size));
    if (req.accept_id) {
      uint64_t day = now_secs() / 86400;
      meter::add_in_txn(tx, tenant, meter::MeterKind::MsgsIn, day, 1);
      meter::add_in_txn(tx, tenant, meter::MeterKind::BytesIn, day, size);
    }
    tx.atomic_add(count_key, 1);
    tx.atomic_add(blob_key, 1);
    if (req.accept_id) tx.set(audit_key, encode_audit(AuditState::Delivered, audit_time));
    if (link_threads) {
      thread::ThreadLinkEntry entry{std::string(mailbox), prepared.ids, r.uid, internal_date, r.modseq};
      thread::link_in_txn(tx, tenant, account, {entry});
    }
    marker.write(tx, encode_append_token_value(mailbox, r.uid));
    return r;
  };

  AttemptResult result;
  try {
    log::Span step(log::Level::Info, detail::kTxnSpan);
    result = detail::run_guarded(db_, attempt);
  } catch (const fdb::Error& e) {
    if (!inline_body) queue_orphan_check(blob_id);
    throw StoreError::from(e);
  } catch (const StoreError&) {
    if (!inline_body) queue_orphan_check(blob_id);
    throw;
  }

  switch (result.kind) {
    case AttemptResult::Kind::Duplicate:
      return Duplicate{std::move(result.mailbox), result.uid};
    case AttemptResult::Kind::Undecodable:
      throw StoreError::corruption("append token " + core::quoted(*req.token) + " has an undecodable value");
    case AttemptResult::Kind::Stored:
      break;
  }
  notify_push(tenant, account);
  return Appended{result.uid, result.modseq, blob_id, size};
}

void Store::queue_orphan_check(const BlobId& id) const noexcept {
  // The body collection deletes it only while nothing references it; the
  // day's delay keeps it clear of appends of the same content in flight.
  try {
    uint64_t due = now_secs() + std::max<uint64_t>(blob_gc_grace_secs, 86400);
    fdb::run(db_, [&](fdb::Transaction& tx) { tx.set(Keyspace::blob_gc(due, id.bytes()), ""); });
  } catch (...) {
  }
}

}  // namespace tolvin::store
