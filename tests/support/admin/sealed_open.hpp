#pragma once
// Opens a sealed key the way the platform's service does: the first 12 bytes
// are the nonce, the last 16 the tag, the associated data is rebuilt by the
// caller. Written here with OpenSSL alone, apart from the sealing code.
#include <openssl/evp.h>

#include <string>

#include "tolvin/admin/masterkey.hpp"
#include "tolvin/core/text.hpp"

namespace tolvin::admin::testing {

inline std::string open_sealed(const std::string& key_hex, const std::string& aad, const std::string& sealed) {
  auto key = core::unhex(key_hex);
  if (!key || key->size() != 32) throw KeyError::decrypt_failed("bad key");
  if (sealed.size() < 28) throw KeyError::decrypt_failed("too short");
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  const std::string ct = sealed.substr(12, sealed.size() - 28);
  std::string tag = sealed.substr(sealed.size() - 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(ct.size(), '\0');
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr,
                               reinterpret_cast<const unsigned char*>(key->data()), nonce) == 1;
  ok = ok && EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                               static_cast<int>(aad.size())) == 1;
  if (ok && !ct.empty())
    ok = EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                           reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(ct.size())) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + ct.size(), &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw KeyError::decrypt_failed("authentication failed");
  return out;
}

}  // namespace tolvin::admin::testing
