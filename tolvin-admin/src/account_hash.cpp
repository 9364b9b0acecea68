/*
 * Turns a secret into a self-describing Argon2id string with a fresh random salt. The secret is
 * copied into a wiping buffer, the copy moves into a job for argon_pool::run, and the job draws
 * the salt, hashes, wipes the copy and encodes the result. The caller's own secret is not touched,
 * so wiping that stays with the caller.
 */
#include "tolvin/admin/account_hash.hpp"

#include <argon2.h>
#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "tolvin/admin/argon_pool.hpp"
#include "tolvin/admin/provision/error.hpp"

#include "random_bytes.hpp"

namespace tolvin::admin::account {
namespace {

// The job's own copy of the secret, on the heap so that moving the job never
// leaves a stray copy behind; wiped as soon as the hash is done and again on
// destruction.
class SecretCopy {
 public:
  // The extra byte keeps the allocation non-empty for an empty secret, and the size test skips a
  // memcpy from a view whose pointer may be null.
  explicit SecretCopy(std::string_view s) : size_(s.size()), bytes_(new unsigned char[s.size() + 1]) {
    if (size_) std::memcpy(bytes_.get(), s.data(), size_);
  }
  // Moving hands over the buffer and leaves the source's pointer null. The source keeps its size,
  // which is why wipe tests the pointer and not the size.
  SecretCopy(SecretCopy&&) noexcept = default;
  SecretCopy& operator=(SecretCopy&&) = delete;
  ~SecretCopy() { wipe(); }
  void wipe() noexcept {
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to be freed. Calling wipe twice is harmless.
    if (bytes_) OPENSSL_cleanse(bytes_.get(), size_);
  }
  const unsigned char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  std::unique_ptr<unsigned char[]> bytes_;
};

void random_bytes(unsigned char* out, std::size_t n) { detail::random_bytes(out, n, "the salt"); }

std::string base64_unpadded(const unsigned char* p, std::size_t n) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact output length without padding, rounded up: 16 bytes give 22 characters and 32 bytes
  // give 43.
  out.reserve((n * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One leftover byte yields two characters and two leftover bytes yield three, with the missing
  // low bits zero. A single byte 0xFF becomes "/w", where padded base64 would add "==".
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

std::string hash_secret(std::string_view secret) {
  // The lambda is mutable because wipe changes the captured copy. The copy is made before the job
  // is handed over, so the job never refers to the caller's memory.
  return argon_pool::run([copy = SecretCopy(secret)]() mutable -> std::string {
    std::array<unsigned char, hash_salt_bytes> salt{};
    random_bytes(salt.data(), salt.size());
    std::array<unsigned char, hash_output_bytes> out{};
    int rc = argon2id_hash_raw(hash_iterations, hash_memory_kib, hash_parallelism, copy.data(), copy.size(),
                               salt.data(), salt.size(), out.data(), out.size());
    // Done before the result is tested, so the failure path has no secret left in the buffer while
    // the exception is built.
    copy.wipe();
    if (rc != ARGON2_OK) throw provision::AdminError::invalid(std::string("hash: ") + argon2_error_message(rc));
    // Version, costs and salt travel with the hash, so a verifier can recompute it even after the
    // constants change. The random salt makes two hashes of one secret differ.
    return "$argon2id$v=" + std::to_string(ARGON2_VERSION_13) + "$m=" + std::to_string(hash_memory_kib) +
           ",t=" + std::to_string(hash_iterations) + ",p=" + std::to_string(hash_parallelism) + "$" +
           base64_unpadded(salt.data(), salt.size()) + "$" + base64_unpadded(out.data(), out.size());
  });
}

}  // namespace tolvin::admin::account
