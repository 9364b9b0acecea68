#include <algorithm>

#include "backend.hpp"
#include "tolvin/store/error.hpp"

namespace tolvin::store {

BlobStore BlobStore::connect(BlobConfig config) { return connect(std::move(config), BlobTimeouts{}); }

BlobStore BlobStore::connect(BlobConfig config, BlobTimeouts timeouts) {
  constexpr std::string_view file_scheme = "file://";
  if (config.endpoint.starts_with(file_scheme))
    return BlobStore(detail::make_file_backend(config.endpoint.substr(file_scheme.size())));
  return BlobStore(detail::make_s3_backend(std::move(config), timeouts));
}

void BlobStore::ensure_bucket() const { backend_->ensure_bucket(); }

BlobId BlobStore::put(std::string_view body) const {
  BlobId id = BlobId::for_bytes(body);
  backend_->put(id, body);
  return id;
}

std::string BlobStore::get(const BlobId& id) const {
  if (auto bytes = find(id)) return std::move(*bytes);
  // Said as such, with the key: a body the store lost is not an outage.
  throw StoreError::blob("object missing: " + id.object_key());
}

std::optional<std::string> BlobStore::find(const BlobId& id) const {
  std::optional<std::string> bytes = backend_->get(id);
  if (bytes && BlobId::for_bytes(*bytes) != id) throw StoreError::corruption("blob sha256 " + id.hex());
  return bytes;
}

void BlobStore::remove(const BlobId& id) const { backend_->remove(id); }

uint64_t BlobStore::remove_stale_temporaries(uint64_t before) const {
  return backend_->remove_stale_temporaries(before);
}

ObjectPage BlobStore::list(std::string_view after, std::size_t limit) const {
  ObjectPage page;
  const std::vector<detail::BlobBackend::Listed> keys =
      backend_->list(after, std::clamp<std::size_t>(limit, 1, 1000), page.more);
  for (const auto& k : keys) {
    // blobs/<two hex digits>/<64 hex digits>: the digest's own first two.
    std::string_view name = k.key;
    if (name.size() != 73 || !name.starts_with("blobs/") || name[8] != '/') continue;
    auto id = BlobId::from_hex(name.substr(9));
    if (!id || id->object_key() != name) continue;
    page.objects.push_back(StoredObject{*id, k.modified, k.size});
  }
  if (!keys.empty()) page.last_key = keys.back().key;
  return page;
}

std::string BlobStore::describe() const { return backend_->describe(); }

}  // namespace tolvin::store
