#pragma once
// The two object stores behind BlobStore: S3 over HTTP and a local directory.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/store/blob.hpp"

namespace tolvin::store::detail {

class BlobBackend {
 public:
  virtual ~BlobBackend() = default;
  virtual void ensure_bucket() const = 0;
  // Stores body under the object key of id; the caller computed id from the body.
  virtual void put(const BlobId& id, std::string_view body) const = 0;
  // The bytes under the object key of id as read, before any hash check;
  // nullopt when the store answered that it holds no such object.
  virtual std::optional<std::string> get(const BlobId& id) const = 0;
  virtual void remove(const BlobId& id) const = 0;
  // The temporary files of interrupted writes last changed before `before`
  // (Unix seconds), removed; how many. Only a directory store has any.
  virtual uint64_t remove_stale_temporaries(uint64_t before) const {
    (void)before;
    return 0;
  }
  // Up to `limit` keys under "blobs/" after `after`, with the time each was
  // last written and its size; every key read, body or not.
  struct Listed {
    std::string key;
    uint64_t modified = 0;
    uint64_t size = 0;
  };
  virtual std::vector<Listed> list(std::string_view after, std::size_t limit, bool& more) const = 0;
  virtual std::string describe() const = 0;
};

std::shared_ptr<const BlobBackend> make_s3_backend(BlobConfig config, BlobTimeouts timeouts);
// directory: the text after "file://", used as it is.
std::shared_ptr<const BlobBackend> make_file_backend(std::string directory);

}  // namespace tolvin::store::detail
