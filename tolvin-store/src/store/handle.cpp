#include <algorithm>

#include "put_marks.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::store {

uint64_t now_secs() { return tolvin::core::now_secs(); }

Store::Store(fdb::Database db) : db_(std::move(db)), put_marks_(std::make_shared<detail::PutMarks>()) {}
Store::Store(fdb::Database db, BlobStore blob)
    : db_(std::move(db)), blob_(std::move(blob)), put_marks_(std::make_shared<detail::PutMarks>()) {}

Store& Store::with_inline_max(uint64_t max) {
  inline_max_ = std::min<uint64_t>(max, 90000);
  return *this;
}

namespace {
template <class T>
bool fill_once(std::atomic<std::shared_ptr<T>>& slot, std::shared_ptr<T> value) {
  std::shared_ptr<T> empty;
  return slot.compare_exchange_strong(empty, std::move(value));
}
}  // namespace

bool Store::install_at_rest(std::shared_ptr<AtRest> provider) { return fill_once(at_rest_, std::move(provider)); }
bool Store::install_fence(std::shared_ptr<WriteFence> f) { return fill_once(fence_, std::move(f)); }

void Store::fence_check(std::string_view tenant) const {
  auto f = fence();
  if (f && f->is_fenced(tenant))
    throw StoreError::policy("451 4.3.2 mailbox temporarily unavailable, try later", false);
}

void Store::notify_push(std::string_view, std::string_view) const {}

const BlobStore& Store::need_blob() const {
  if (!blob_) throw StoreError::blob("no object store configured");
  return *blob_;
}

bool Store::body_searchable(std::string_view tenant, std::string_view account) const {
  auto p = at_rest();
  return !p || !p->seals(tenant, account);
}

namespace push {
std::string subject(std::string_view tenant, std::string_view account) {
  std::string input(tenant);
  input += '\0';
  input += account;
  return "tolvin.mbox.v1." + BlobId::for_bytes(input).hex();
}
}  // namespace push

namespace atrest {
Planned plan_stored(AtRest* slot, std::string_view tenant, std::string_view account, std::string_view body,
                    bool extract_ids) {
  Planned planned;
  if (extract_ids) planned.ids = thread::extract_ids(body);
  if (slot) planned.stored = slot->plan(tenant, account, body, planned.ids);
  return planned;
}
}  // namespace atrest

}  // namespace tolvin::store
