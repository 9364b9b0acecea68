#pragma once
// Content-addressed bodies in the cell's object store: settings, content ids
// and the client (S3 over HTTP, or a local directory with the same contract).
#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvin::store {

// Where the object store is and how to sign for it. Nothing is validated
// here: a wrong value shows at the first request.
struct BlobConfig {
  // http(s)://host[:port][/path] for S3; file://<directory> for the local store.
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string access_key;
  // Never printed, logged or put into an error text.
  std::string secret_key;

  // The defaults: the local directory store beside the embedded cell
  // (file://$TOLVIN_DATA_DIR/blobs, else file://$HOME/.local/share/tolvin/blobs),
  // region "us-east-1", bucket "tolvin-blobs", and no credentials.
  static BlobConfig dev();
  // dev(), each field replaced by TOLVIN_S3_ENDPOINT, TOLVIN_S3_REGION,
  // TOLVIN_S3_BUCKET, TOLVIN_S3_ACCESS_KEY, TOLVIN_S3_SECRET_KEY when that is
  // set and not empty (used unchanged), through the settings reader: an
  // endpoint or bucket that is not UTF-8, and an empty TOLVIN_DATA_DIR where
  // the default store is taken, stop the program (they would point it at
  // another store); a region or key that is not UTF-8 is warned about and
  // left out. Never logs.
  static BlobConfig from_env();
};

// The SHA-256 of a body's bytes: its name everywhere.
class BlobId {
 public:
  using Bytes = std::array<std::uint8_t, 32>;

  constexpr explicit BlobId(const Bytes& bytes) : bytes_(bytes) {}
  static BlobId for_bytes(std::string_view body);
  // From 64 hex digits (either case); nullopt for anything else.
  static std::optional<BlobId> from_hex(std::string_view hex);

  const Bytes& bytes() const { return bytes_; }
  // The 32 raw bytes as a byte string (the form keys and values hold).
  std::string raw() const { return std::string(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()); }
  // 64 lower-case hex digits.
  std::string hex() const;
  // "blobs/" + first two hex digits + "/" + all 64 (73 characters).
  std::string object_key() const;

  friend bool operator==(const BlobId&, const BlobId&) = default;
  friend auto operator<=>(const BlobId&, const BlobId&) = default;

 private:
  Bytes bytes_;
};

// The age after which a temporary file of a directory store's write is
// taken for one whose writer died: no write of one body lasts this long.
inline constexpr uint64_t kStaleTemporarySecs = 3600;

// Bounds on every S3 request, so that a dead or stalled peer never holds a
// worker for ever.
struct BlobTimeouts {
  std::chrono::milliseconds connect{10'000};
  // The transfer is abandoned when fewer than one byte a second moved for this long.
  std::chrono::seconds stall{30};
  // The whole request, answer included.
  std::chrono::milliseconds total{600'000};
};

// One object of a listing of the store's bodies.
struct StoredObject {
  BlobId id{BlobId::Bytes{}};
  uint64_t modified = 0;  // when it was last written, Unix seconds
  uint64_t size = 0;
  bool operator==(const StoredObject&) const = default;
};

// One page of a listing: the bodies among the keys read, in key order, and
// the last key read (the next page starts after it); more is false once the
// store has no key after it.
struct ObjectPage {
  std::vector<StoredObject> objects;
  std::string last_key;
  bool more = false;
};

namespace detail {
class BlobBackend;
}

// The object-store handle: built once, shared by every worker (copies share
// the same connections). All operations are safe to call concurrently. Errors
// are StoreError Blob or Corruption; nothing is logged.
class BlobStore {
 public:
  // No network traffic and no failure here: a wrong endpoint, region or
  // credential shows at the first request.
  static BlobStore connect(BlobConfig config);
  static BlobStore connect(BlobConfig config, BlobTimeouts timeouts);

  // Creates the bucket (the directory of a file store); one that is already
  // there counts as success. Failure: Blob "unhandled error (<code>)" or
  // "unhandled error".
  void ensure_bucket() const;
  // Stores the body under its id's object key and returns the id.
  BlobId put(std::string_view body) const;
  // The body stored under the id; Blob "object missing: <object key>" when
  // the store holds no such object, Corruption "blob sha256 <hex>" when the
  // bytes read do not hash to the id.
  std::string get(const BlobId& id) const;
  // As get, but nullopt when the store says that it holds no such object
  // (S3 NoSuchKey, or no file), so that callers can tell a missing body from
  // an outage; every other failure is the same error as get's.
  std::optional<std::string> find(const BlobId& id) const;
  // Deletes the object; an object that is not there is success.
  void remove(const BlobId& id) const;
  // A directory store's temporary files that writers killed mid-write left
  // beside their objects, last changed before `before` (Unix seconds),
  // removed; how many. Nothing for S3. A put of a body also removes its own
  // such files once they are kStaleTemporarySecs old.
  uint64_t remove_stale_temporaries(uint64_t before) const;
  // Up to `limit` (1 to 1000) keys under "blobs/" after `after` in key order:
  // S3's ListObjects from a marker, or a directory store's files. Keys that do not name
  // a body (blobs/<two hex digits>/<64 hex digits>, the two its first) are
  // read and passed over.
  ObjectPage list(std::string_view after, std::size_t limit) const;

  // The kind and place of the store for messages, without credentials:
  // "s3 <endpoint> bucket <bucket>" or "file <directory>".
  std::string describe() const;

 private:
  explicit BlobStore(std::shared_ptr<const detail::BlobBackend> backend) : backend_(std::move(backend)) {}
  std::shared_ptr<const detail::BlobBackend> backend_;
};

}  // namespace tolvin::store
