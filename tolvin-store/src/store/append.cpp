#include <algorithm>

#include "bytes.hpp"
#include "marker.hpp"
#include "put_marks.hpp"
#include "spans.hpp"
#include "tolvin/core/stop_point.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/batch.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/meter.hpp"
#include "tolvin/store/release.hpp"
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
  // Landed: stored by an earlier attempt whose commit reported failure.
  enum class Kind { Stored, Landed, Duplicate, Undecodable } kind = Kind::Stored;
  uint64_t uid = 0;
  uint64_t modseq = 0;
  std::string mailbox;  // of a duplicate
};

// The token's row: absent (Stored, to be written), a duplicate, or undecodable.
AttemptResult find_token(fdb::Transaction& tx, const std::string& token_key) {
  AttemptResult r;
  if (token_key.empty()) return r;
  if (auto v = tx.get(token_key).get()) {
    auto target = decode_append_token_value(*v);
    if (!target) {
      r.kind = AttemptResult::Kind::Undecodable;
      return r;
    }
    r.kind = AttemptResult::Kind::Duplicate;
    r.mailbox = std::move(target->mailbox);
    r.uid = target->uid;
  }
  return r;
}

}  // namespace

PreparedBody Store::plan_unchecked(std::string_view tenant, std::string_view account, std::string_view body) const {
  Planned planned;
  try {
    log::Span step(log::Level::Info, detail::kPlanSpan);
    planned = atrest::plan_stored(at_rest().get(), tenant, account, body, link_threads);
  } catch (const AtRestError& e) {
    throw StoreError::policy(e.message, e.permanent);
  }
  // The bytes kept: the sealed form, or the body as given.
  const std::string_view kept = planned.stored ? std::string_view(*planned.stored) : body;
  PreparedBody p{std::string(), BlobId::for_bytes(kept), kept.size(), false, std::move(planned.ids)};
  p.inline_body = inline_max_ > 0 && p.size <= inline_max_;
  p.body_size = body.size();
  // Inline bytes go into the append's transaction; an object is put from
  // where its bytes are, so only a sealed form is kept for it.
  if (p.inline_body || planned.stored) p.stored = planned.stored ? std::move(*planned.stored) : std::string(body);
  return p;
}

void Store::put_unchecked(PreparedBody& p, std::string_view body) const {
  if (p.inline_body) return;
  log::Span step(log::Level::Info, detail::kBlobPutSpan);
  const BlobStore& objects = need_blob();
  // Its mark first, unless the caller wrote it with others.
  if (p.gc_due == 0) p.gc_due = mark_puts({p.blob_id});
  objects.put(p.stored.empty() ? body : std::string_view(p.stored));
  // A body kept in the object store is not needed again to append it.
  std::string().swap(p.stored);
  core::stop_point("store.body-put");
}

PreparedBody Store::prepare_unchecked(std::string_view tenant, std::string_view account, std::string_view body) const {
  PreparedBody p = plan_unchecked(tenant, account, body);
  put_unchecked(p, body);
  return p;
}

PreparedBody Store::prepare_body(std::string_view tenant, std::string_view account, std::string_view mailbox,
                                 std::string_view body) const {
  const detail::MessageSpan span("store.append", tenant, account, mailbox, "size", body.size());
  fence_check(tenant);
  return prepare_unchecked(tenant, account, body);
}

PreparedBody Store::plan_body(std::string_view tenant, std::string_view account, std::string_view mailbox,
                              std::string_view body) const {
  const detail::MessageSpan span("store.append", tenant, account, mailbox, "size", body.size());
  fence_check(tenant);
  return plan_unchecked(tenant, account, body);
}

void Store::put_body(std::string_view tenant, std::string_view account, std::string_view mailbox,
                     PreparedBody& prepared, std::string_view body) const {
  const detail::MessageSpan span("store.append", tenant, account, mailbox, "size", prepared.body_size);
  put_unchecked(prepared, body);
}

void Store::discard_prepared(const PreparedBody& prepared) const noexcept {
  // Its object, if it has one, waits under the marker written before its put.
  (void)prepared;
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
  std::vector<BatchAppend> one;
  one.push_back(BatchAppend{std::string(mailbox), prepare_unchecked(tenant, account, body), req});
  return std::move(commit_batch(tenant, account, one).front());
}

AppendOutcome Store::append_prepared(std::string_view tenant, std::string_view account, std::string_view mailbox,
                                     const PreparedBody& prepared, const AppendRequest& req) const {
  const detail::MessageSpan span("store.append", tenant, account, mailbox, "size", prepared.body_size);
  std::vector<BatchAppend> one;
  one.push_back(BatchAppend{std::string(mailbox), prepared, req});
  return std::move(append_batch(tenant, account, one).front());
}

std::vector<AppendOutcome> Store::append_batch(std::string_view tenant, std::string_view account,
                                               const std::vector<BatchAppend>& items) const {
  try {
    fence_check(tenant);
    uint64_t inline_bytes = 0;
    for (const auto& item : items) {
      check_append(tenant, account, item.mailbox, item.request);
      if (item.prepared.inline_body) inline_bytes += item.prepared.size;
    }
    if (items.size() > kAppendBatchMessages || inline_bytes > kAppendBatchBytes)
      throw StoreError::invalid("an append batch of " + std::to_string(items.size()) + " messages and " +
                                std::to_string(inline_bytes) + " inline bytes is over its limits (" +
                                std::to_string(kAppendBatchMessages) + " messages, " +
                                std::to_string(kAppendBatchBytes) + " bytes)");
  } catch (const StoreError&) {
    for (const auto& item : items) discard_prepared(item.prepared);
    throw;
  }
  return commit_batch(tenant, account, items);
}

bool append_batch_fits(size_t count, uint64_t inline_bytes, const PreparedBody& next) {
  return count < Store::kAppendBatchMessages &&
         (!next.inline_body || inline_bytes + next.size <= Store::kAppendBatchBytes);
}

std::vector<AppendOutcome> Store::commit_batch(std::string_view tenant, std::string_view account,
                                               const std::vector<BatchAppend>& items) const {
  if (items.empty()) return {};
  const uint64_t audit_time = now_secs();
  const std::string state_key = Keyspace::state(tenant, account, "Email");
  const std::string quota_key = Keyspace::quota(tenant, account);

  // Every key is built (and its texts checked) before anything is stored.
  struct Planned {
    const BatchAppend* item;
    std::string uid_counter_key, count_key, token_key, audit_key, blob_key, blob_data_key, flags_text;
    int64_t internal_date = 0;
    // The call's idempotency marker: a retry after a commit that may have
    // landed finds it and returns the first result instead of storing again.
    detail::CallMarker marker;
  };
  std::vector<Planned> plan;
  plan.reserve(items.size());
  for (const auto& item : items) {
    const std::string_view mailbox = item.mailbox;
    const AppendRequest& req = item.request;
    (void)Keyspace::message_modseq(tenant, account, mailbox, 0);
    (void)Keyspace::message_flags(tenant, account, mailbox, 0);
    if (link_threads) (void)Keyspace::message_thread(tenant, account, mailbox, 0);
    const auto& blob = item.prepared.blob_id.bytes();
    plan.push_back(Planned{&item, Keyspace::uid_counter(tenant, account, mailbox),
                           Keyspace::message_count(tenant, account, mailbox),
                           req.token ? Keyspace::append_token_prefix(tenant, account, *req.token) : std::string(),
                           req.accept_id ? Keyspace::audit(*req.accept_id) : std::string(), Keyspace::blob(blob),
                           Keyspace::blob_data(blob), join_flags(req.flags),
                           req.internal_date ? *req.internal_date : static_cast<int64_t>(now_secs()),
                           detail::CallMarker(tenant, account)});
  }

  // Message after message, as separate appends would be: a later message
  // reads what the earlier ones wrote (the uid counter, the state, a token).
  // Messages lo..hi of the plan; their results go to results[lo..hi).
  std::vector<AttemptResult> results(plan.size());
  auto attempt = [&](fdb::Transaction& tx, bool maybe_landed, size_t lo, size_t hi) {
    std::fill(results.begin() + static_cast<std::ptrdiff_t>(lo), results.begin() + static_cast<std::ptrdiff_t>(hi),
              AttemptResult{});
    if (maybe_landed) {
      // The messages an earlier attempt stored, if it landed after all. Any
      // other message of the batch goes on below: its token names the copy
      // that attempt found, or it is stored now.
      for (size_t i = lo; i < hi; ++i) {
        auto first = tx.get(plan[i].marker.key()).get();
        auto target = first ? decode_append_token_value(*first) : std::nullopt;
        if (!target) continue;
        results[i].kind = AttemptResult::Kind::Landed;
        results[i].uid = target->uid;
        auto ms = tx.get(Keyspace::message_modseq(tenant, account, target->mailbox, target->uid)).get();
        results[i].modseq = ms && ms->size() >= 8 ? detail::get_le64(*ms, 0) : 0;
      }
    }
    bool cleared_expired = false;
    for (size_t i = lo; i < hi; ++i) {
      const Planned& p = plan[i];
      const PreparedBody& prepared = p.item->prepared;
      const std::string_view mailbox = p.item->mailbox;
      const AppendRequest& req = p.item->request;
      AttemptResult& r = results[i];
      if (r.kind == AttemptResult::Kind::Landed) continue;
      if (req.token) {
        r = find_token(tx, p.token_key);
        if (r.kind != AttemptResult::Kind::Stored) continue;
      }
      if (prepared.inline_body) tx.set(p.blob_data_key, prepared.stored);
      auto next = tx.get(p.uid_counter_key).get();
      r.uid = next ? be64_counter(*next, "uid counter of " + core::quoted(mailbox)) : 1;
      std::string next_bytes;
      detail::put_be64(next_bytes, r.uid + 1);
      tx.set(p.uid_counter_key, next_bytes);
      tx.atomic_add(state_key, 1);
      auto state = tx.get(state_key).get();
      r.modseq = state ? le64_counter(*state, "Email state") : 1;
      tx.set(Keyspace::message_modseq(tenant, account, mailbox, r.uid), fdb::le64(static_cast<int64_t>(r.modseq)));
      tx.set(Keyspace::email_change(tenant, account, r.modseq, 0), encode_email_change(1, mailbox, r.uid));
      tx.set(Keyspace::message(tenant, account, mailbox, r.uid),
             encode_message_meta(prepared.blob_id.bytes(), prepared.size, p.internal_date));
      if (!p.flags_text.empty()) tx.set(Keyspace::message_flags(tenant, account, mailbox, r.uid), p.flags_text);
      if (req.token) tx.set(p.token_key, encode_append_token_value(mailbox, r.uid));
      tx.atomic_add(quota_key, static_cast<int64_t>(prepared.size));
      if (req.accept_id) {
        uint64_t day = now_secs() / 86400;
        meter::add_in_txn(tx, tenant, meter::MeterKind::MsgsIn, day, 1);
        meter::add_in_txn(tx, tenant, meter::MeterKind::BytesIn, day, prepared.size);
      }
      tx.atomic_add(p.count_key, 1);
      tx.atomic_add(p.blob_key, 1);
      // The body is referenced from this commit on: the marker of its put goes.
      if (prepared.gc_due != 0) tx.clear(Keyspace::blob_gc(prepared.gc_due, prepared.blob_id.bytes()));
      if (req.accept_id) tx.set(p.audit_key, encode_audit(AuditState::Delivered, audit_time));
      if (link_threads) {
        thread::ThreadLinkEntry entry{std::string(mailbox), prepared.ids, r.uid, p.internal_date, r.modseq};
        thread::link_in_txn(tx, tenant, account, {entry});
      }
      // The expired markers are the account's: one clear serves the batch.
      if (cleared_expired) p.marker.set(tx, encode_append_token_value(mailbox, r.uid));
      else p.marker.write(tx, encode_append_token_value(mailbox, r.uid));
      cleared_expired = true;
    }
  };

  try {
    log::Span step(log::Level::Info, detail::kTxnSpan);
    fdb::run_batch(db_, plan.size(), append_window_, {}, attempt,
                   [](size_t, size_t, const fdb::Error& e) { throw e; });
  } catch (const fdb::Error& e) {
    // The objects of the bodies wait under the markers of their puts.
    throw StoreError::from(e);
  }

  std::vector<AppendOutcome> out;
  out.reserve(results.size());
  bool stored = false;
  for (size_t i = 0; i < results.size(); ++i) {
    AttemptResult& r = results[i];
    switch (r.kind) {
      case AttemptResult::Kind::Duplicate:
        out.emplace_back(Duplicate{std::move(r.mailbox), r.uid});
        break;
      case AttemptResult::Kind::Undecodable:
        throw StoreError::corruption("append token " + core::quoted(*items[i].request.token) +
                                     " has an undecodable value");
      case AttemptResult::Kind::Stored:
      case AttemptResult::Kind::Landed:
        stored = true;
        out.emplace_back(Appended{r.uid, r.modseq, items[i].prepared.blob_id, items[i].prepared.size});
        break;
    }
  }
  if (stored) notify_push(tenant, account);
  return out;
}

uint64_t Store::mark_puts(const std::vector<BlobId>& ids) const {
  // The collection deletes an object only while nothing references it; the
  // delay keeps a marker clear of the commit of the put it announces.
  const uint64_t due = gc_due_time(now_secs(), std::max<uint64_t>(blob_gc_grace_secs, kPutMarkerSecs));
  if (ids.empty()) return due;
  std::vector<std::string> keys;
  keys.reserve(ids.size());
  for (const BlobId& id : ids) keys.push_back(Keyspace::blob_gc(due, id.bytes()));
  fdb_call([&] { put_marks_->write(db_, std::move(keys)); });
  return due;
}

}  // namespace tolvin::store
