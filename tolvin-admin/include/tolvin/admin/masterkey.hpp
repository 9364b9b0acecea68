#pragma once
// The master key that seals minted private keys, and the error of the key
// modules. The key lives only in memory, taken from the operator's key file.
#include <array>
#include <string>
#include <string_view>

#include "tolvin/core/error.hpp"

namespace tolvin::admin {

// The associated-data labels of sealed keys. The platform's service opens
// sealed keys with the same labels, so they never change.
inline constexpr std::string_view kZoneKeyAadLabel = "tolvin-zonekey";   // 14 bytes
inline constexpr std::string_view kDkimKeyAadLabel = "tolvin-dkim-key";  // 15 bytes
static_assert(kZoneKeyAadLabel.size() == 14 && kDkimKeyAadLabel.size() == 15);

class KeyError : public tolvin::Error {
 public:
  enum class Kind { Unavailable, DecryptFailed, Unreadable, StorageFailed };

  static KeyError unavailable(std::string detail) { return KeyError(Kind::Unavailable, std::move(detail)); }
  static KeyError decrypt_failed(std::string detail) { return KeyError(Kind::DecryptFailed, std::move(detail)); }
  static KeyError unreadable(std::string detail) { return KeyError(Kind::Unreadable, std::move(detail)); }
  static KeyError storage_failed(std::string detail) { return KeyError(Kind::StorageFailed, std::move(detail)); }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  // Unavailable("...") and so on.
  std::string debug() const override;

 private:
  KeyError(Kind kind, std::string detail);
  Kind kind_;
  std::string detail_;
};

// A ChaCha20-Poly1305 key of 32 bytes. Immutable; the bytes are wiped when it
// goes away. Safe to share between threads.
class MasterKey {
 public:
  static constexpr size_t kNonceBytes = 12;
  static constexpr size_t kTagBytes = 16;

  // The key file: 64 hex digits, white space allowed at both ends. A file that
  // group or others may read is refused. Every failure is Unavailable.
  static MasterKey from_file(const std::string& path);
  static MasterKey from_hex(std::string_view text);

  MasterKey(const MasterKey&) = delete;
  MasterKey& operator=(const MasterKey&) = delete;
  MasterKey(MasterKey&& other) noexcept;
  MasterKey& operator=(MasterKey&&) = delete;
  ~MasterKey();

  // nonce (12 random bytes) || ciphertext || tag (16 bytes); StorageFailed on
  // any failure of the random source or the cipher.
  std::string seal(std::string_view aad, std::string_view plaintext) const;
  // seal() with a nonce given by the caller; only for known-answer checks.
  std::string seal_with_nonce(std::string_view nonce, std::string_view aad, std::string_view plaintext) const;

 private:
  MasterKey() = default;
  std::array<unsigned char, 32> key_{};
};

// Associated data binding a sealed key to its place: label, 00, tenant, 00,
// domain, 00, the key's name; no zero byte after the name.
std::string place_aad(std::string_view label, std::string_view tenant, std::string_view domain, std::string_view name);
// The associated data of a sealed zone key; role is "ksk" or "zsk".
std::string aad_for(std::string_view tenant, std::string_view domain, std::string_view role);

// OpenSSL's description of its most recent error, or "unspecified".
std::string crypto_error_text();

}  // namespace tolvin::admin
