/*
 * Makes and loads P-256 zone keys through OpenSSL, and computes key tags and DS records. A new key
 * is serialised to PKCS#8 and loaded again by the same path as a stored one, so both meet the same
 * checks. Failures are thrown as SignError, with OpenSSL's own reason where the library was at
 * fault.
 */
#include "tolvin/dns/dnssec.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tolvin::dns {
namespace {

// Takes the oldest queued OpenSSL error, then empties the queue so that a later failure is not
// reported with a stale reason.
std::string library_reason() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unspecified";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The PKCS#8 DER of a key, through memory that is wiped on release.
core::SecretBytes pkcs8_of(EVP_PKEY* pkey) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(pkey);
  if (info == nullptr) throw SignError::signing(library_reason());
  unsigned char* der = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (len <= 0 || der == nullptr) throw SignError::signing(library_reason());
  core::SecretBytes out(std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(len)));
  // This buffer holds the private key, so it is wiped as it is freed.
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  return out;
}

}  // namespace

struct ZoneSigner::Key {
  Pkey pkey;
};

// The special members are defined here because unique_ptr can delete Key only where Key is a
// complete type.
ZoneSigner::ZoneSigner(std::unique_ptr<Key> key, std::string public_key)
    : key_(std::move(key)), public_key_(std::move(public_key)) {}
ZoneSigner::ZoneSigner(ZoneSigner&&) noexcept = default;
ZoneSigner& ZoneSigner::operator=(ZoneSigner&&) noexcept = default;
ZoneSigner::~ZoneSigner() = default;

ZoneSigner::Minted ZoneSigner::generate() {
  Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!pkey) throw SignError::signing(library_reason());
  core::SecretBytes document = pkcs8_of(pkey.get());
  ZoneSigner signer = from_pkcs8(document.str());
  return Minted{std::move(signer), std::move(document)};
}

ZoneSigner ZoneSigner::from_pkcs8(std::string_view document) {
  const auto* p = reinterpret_cast<const unsigned char*>(document.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(document.size()));
  if (info == nullptr) throw SignError::signing(library_reason());
  Pkey pkey(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!pkey) throw SignError::signing(library_reason());
  if (!EVP_PKEY_is_a(pkey.get(), "EC")) throw SignError::signing("not an ECDSA key");
  char group[64] = {};
  size_t group_len = 0;
  // OpenSSL reads the curve back under another name: a key generated as "P-256" reports
  // "prime256v1".
  if (EVP_PKEY_get_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len) != 1 ||
      std::string_view(group, group_len) != "prime256v1")
    throw SignError::signing("not a P-256 key");
  unsigned char point[133];
  size_t point_len = 0;
  if (EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point,
                                      &point_len) != 1)
    throw SignError::signing(library_reason());
  // An uncompressed point is the byte 4, then X and Y of 32 bytes each. The signer keeps the 64
  // bytes after the marker, the form a DNSKEY carries.
  if (point_len != 65 || point[0] != 4)
    throw SignError::signing("unexpected public key shape (" + std::to_string(point_len) + " bytes)");
  auto key = std::make_unique<Key>();
  key->pkey = std::move(pkey);
  return ZoneSigner(std::move(key), std::string(reinterpret_cast<const char*>(point) + 1, 64));
}

// Bytes at even offsets count as high bytes, those at odd offsets as low ones: 01 02 03 sums to
// 0x0402, tag 1026.
uint16_t key_tag(std::string_view wire) {
  uint32_t sum = 0;
  for (size_t i = 0; i < wire.size(); ++i) {
    const uint32_t b = static_cast<unsigned char>(wire[i]);
    sum += (i % 2 == 0) ? b << 8 : b;
  }
  // Folds the carries back in once: 0x12345 becomes 0x12346, and its low 16 bits, 0x2346, are the
  // tag.
  sum += sum >> 16;
  return static_cast<uint16_t>(sum & 0xFFFF);
}

Rdata ds_for(const Name& owner, const Rdata& dnskey) {
  const auto* key = dnskey.as<Rdata::DNSKEY>();
  if (key == nullptr) throw SignError::canonicalise(std::string(dnskey.mnemonic()));
  const std::string wire = rdata_wire(dnskey);
  // The digest covers the owner name, then the key data. Name has lower-cased the owner, so its
  // spelling does not change the digest; "DS" serves name_wire for its error text.
  const std::string input = name_wire(owner, "DS") + wire;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw SignError::signing(library_reason());
  // Digest type 2 means SHA-256 and must change together with the EVP_sha256 call above.
  return Rdata::DS{key_tag(wire), key->algorithm, 2, std::string(reinterpret_cast<const char*>(digest), len)};
}

}  // namespace tolvin::dns
