#pragma once
// DNSSEC zone keys (ECDSA P-256 with SHA-256, algorithm 13), the key tag of
// RFC 4034 appendix B, and the DS record of a DNSKEY.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tolvin/core/files.hpp"
#include "tolvin/dns/model.hpp"

namespace tolvin::dns {

// An ECDSA P-256 key pair. Only minted and loaded here: its private half
// leaves as the PKCS#8 document, to be sealed at once.
class ZoneSigner {
 public:
  struct Minted;

  // A fresh key from the system's secure random source, with its PKCS#8
  // (version 1) DER document; Signing on a failure of the library.
  static Minted generate();
  // Signing with the library's reason when it refuses the document, or
  // "unexpected public key shape (N bytes)".
  static ZoneSigner from_pkcs8(std::string_view document);

  ZoneSigner(ZoneSigner&&) noexcept;
  ZoneSigner& operator=(ZoneSigner&&) noexcept;
  ~ZoneSigner();

  // The 64 bytes X then Y of the public point: the DNSKEY public-key field.
  const std::string& public_key() const noexcept { return public_key_; }

 private:
  struct Key;
  ZoneSigner(std::unique_ptr<Key> key, std::string public_key);
  std::unique_ptr<Key> key_;
  std::string public_key_;
};

struct ZoneSigner::Minted {
  ZoneSigner signer;
  core::SecretBytes pkcs8;  // wiped when it goes away
};

// DNSSEC algorithm 13: ECDSA P-256 with SHA-256.
inline constexpr uint8_t kAlgorithmEcdsaP256 = 13;

// The key tag of DNSKEY record data in wire form (0 for no bytes).
uint16_t key_tag(std::string_view dnskey_wire);

// The SHA-256 DS (digest type 2) of a DNSKEY at the owner name.
// Canonicalise with the data's mnemonic when it is no DNSKEY.
Rdata ds_for(const Name& owner, const Rdata& dnskey);

}  // namespace tolvin::dns
