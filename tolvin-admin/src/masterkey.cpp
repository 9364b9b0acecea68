#include "tolvin/admin/masterkey.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "tolvin/core/files.hpp"
#include "tolvin/core/text.hpp"

namespace tolvin::admin {
namespace {

std::string display(KeyError::Kind kind, const std::string& detail) {
  switch (kind) {
    case KeyError::Kind::Unavailable:
      return "master key unavailable: " + detail;
    case KeyError::Kind::DecryptFailed:
      return "stored zone key did not decrypt (" + detail +
             "); REFUSING to regenerate \xE2\x80\x94 check TOLVIN_DNS_MASTER_KEY_FILE before anything else";
    case KeyError::Kind::Unreadable:
      return "stored zone-key record is not readable: " + detail;
    case KeyError::Kind::StorageFailed:
      return "zone-key storage failed: " + detail;
  }
  return detail;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte shown as a character in single quotes, escaped where it would not
// print.
std::string char_shown(unsigned char b) {
  std::string inner;
  switch (b) {
    case '\t': inner = "\\t"; break;
    case '\r': inner = "\\r"; break;
    case '\n': inner = "\\n"; break;
    case '\0': inner = "\\0"; break;
    case '\'': inner = "\\'"; break;
    case '\\': inner = "\\\\"; break;
    default:
      if (b < 0x20 || b == 0x7F || (b >= 0x80 && b <= 0xA0) || b == 0xAD) {
        static const char* digits = "0123456789abcdef";
        inner = "\\u{";
        if (b >= 16) inner += digits[b >> 4];
        inner += digits[b & 15];
        inner += "}";
      } else if (b < 0x80) {
        inner = std::string(1, static_cast<char>(b));
      } else {  // the byte read as U+0080..U+00FF, written as UTF-8
        inner += static_cast<char>(0xC0 | (b >> 6));
        inner += static_cast<char>(0x80 | (b & 0x3F));
      }
  }
  return "'" + inner + "'";
}

struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

}  // namespace

KeyError::KeyError(Kind kind, std::string detail)
    : tolvin::Error(display(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

std::string KeyError::debug() const {
  const char* name = "StorageFailed";
  switch (kind_) {
    case Kind::Unavailable: name = "Unavailable"; break;
    case Kind::DecryptFailed: name = "DecryptFailed"; break;
    case Kind::Unreadable: name = "Unreadable"; break;
    case Kind::StorageFailed: break;
  }
  return std::string(name) + "(" + core::quoted(detail_) + ")";
}

std::string crypto_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unspecified";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

MasterKey::MasterKey(MasterKey&& other) noexcept : key_(other.key_) { OPENSSL_cleanse(other.key_.data(), other.key_.size()); }

MasterKey::~MasterKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

MasterKey MasterKey::from_file(const std::string& path) {
  core::SecretBytes text = [&] {
    try {
      return core::read_secret_file(path);
    } catch (const tolvin::Error& e) {
      throw KeyError::unavailable(path + ": " + e.what());
    }
  }();
  if (!core::valid_utf8(text.str())) throw KeyError::unavailable(path + ": stream did not contain valid UTF-8");
  return from_hex(text.str());
}

MasterKey MasterKey::from_hex(std::string_view text) {
  std::string_view t = core::trim_unicode_ws(text);
  if (t.size() % 2 != 0) throw KeyError::unavailable("not hex: Odd number of digits");
  for (size_t i = 0; i < t.size(); ++i)
    if (hex_value(static_cast<unsigned char>(t[i])) < 0)
      throw KeyError::unavailable("not hex: Invalid character " + char_shown(static_cast<unsigned char>(t[i])) +
                                  " at position " + std::to_string(i));
  if (t.size() != 64) throw KeyError::unavailable("need 32 bytes (64 hex chars), got " + std::to_string(t.size() / 2));
  MasterKey key;
  for (size_t i = 0; i < 32; ++i)
    key.key_[i] = static_cast<unsigned char>(hex_value(static_cast<unsigned char>(t[2 * i])) * 16 +
                                             hex_value(static_cast<unsigned char>(t[2 * i + 1])));
  return key;
}

std::string MasterKey::seal(std::string_view aad, std::string_view plaintext) const {
  unsigned char nonce[kNonceBytes];
  if (RAND_bytes(nonce, sizeof nonce) != 1) throw KeyError::storage_failed(crypto_error_text());
  return seal_with_nonce(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce), aad, plaintext);
}

std::string MasterKey::seal_with_nonce(std::string_view nonce, std::string_view aad, std::string_view plaintext) const {
  if (nonce.size() != kNonceBytes) throw KeyError::storage_failed("a nonce is 12 bytes");
  CipherCtx ctx;
  if (ctx.p == nullptr) throw KeyError::storage_failed(crypto_error_text());
  std::string out(kNonceBytes + plaintext.size() + kTagBytes, '\0');
  std::memcpy(out.data(), nonce.data(), kNonceBytes);
  auto* body = reinterpret_cast<unsigned char*>(out.data()) + kNonceBytes;
  int len = 0;
  bool ok = EVP_EncryptInit_ex(ctx.p, EVP_chacha20_poly1305(), nullptr, key_.data(),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1;
  if (ok && !aad.empty())
    ok = EVP_EncryptUpdate(ctx.p, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                           static_cast<int>(aad.size())) == 1;
  if (ok && !plaintext.empty())
    ok = EVP_EncryptUpdate(ctx.p, body, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                           static_cast<int>(plaintext.size())) == 1;
  if (ok) ok = EVP_EncryptFinal_ex(ctx.p, body + plaintext.size(), &len) == 1;
  if (ok)
    ok = EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagBytes), body + plaintext.size()) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    throw KeyError::storage_failed(crypto_error_text());
  }
  return out;
}

std::string place_aad(std::string_view label, std::string_view tenant, std::string_view domain, std::string_view name) {
  std::string aad(label);
  aad += '\0';
  aad += tenant;
  aad += '\0';
  aad += domain;
  aad += '\0';
  aad += name;
  return aad;
}

std::string aad_for(std::string_view tenant, std::string_view domain, std::string_view role) {
  return place_aad(kZoneKeyAadLabel, tenant, domain, role);
}

}  // namespace tolvin::admin
