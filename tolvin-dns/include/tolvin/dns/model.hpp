#pragma once
// Domain names and record data: their canonical wire forms (RFC 4034 section
// 6.2) and their zone-file text. Pure functions; nothing here does I/O.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolvin/core/error.hpp"

namespace tolvin::dns {

class SignError : public tolvin::Error {
 public:
  enum class Kind { Signing, Canonicalise, Wildcard };

  static SignError signing(std::string detail) { return SignError(Kind::Signing, std::move(detail)); }
  // detail: the mnemonic of the record type that cannot be encoded.
  static SignError canonicalise(std::string detail) { return SignError(Kind::Canonicalise, std::move(detail)); }
  static SignError wildcard(std::string detail) { return SignError(Kind::Wildcard, std::move(detail)); }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  std::string debug() const override;

 private:
  SignError(Kind kind, std::string detail);
  Kind kind_;
  std::string detail_;
};

// A domain name as text: every trailing "." removed and A to Z lower-cased,
// nothing else changed. The empty name is the root.
class Name {
 public:
  Name() = default;
  explicit Name(std::string_view text);
  const std::string& text() const noexcept { return text_; }
  bool is_root() const noexcept { return text_.empty(); }
  bool operator==(const Name&) const = default;

 private:
  std::string text_;
};

// The data of one resource record. Names are held without the trailing dot;
// byte strings are raw bytes.
struct Rdata {
  struct A {
    std::array<uint8_t, 4> address{};
  };
  struct AAAA {
    std::array<uint8_t, 16> address{};
  };
  struct MX {
    uint16_t preference = 0;
    Name exchange;
  };
  struct TXT {
    std::string text;  // one string of any length
  };
  struct CNAME {
    Name target;
  };
  struct NS {
    Name target;
  };
  struct SOA {
    Name mname, rname;
    uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minimum = 0;
  };
  struct SRV {
    uint16_t priority = 0, weight = 0, port = 0;
    Name target;
  };
  struct TLSA {
    uint8_t usage = 0, selector = 0, matching_type = 0;
    std::string data;
  };
  struct DNSKEY {
    uint16_t flags = 0;
    uint8_t protocol = 0, algorithm = 0;
    std::string public_key;
  };
  struct RRSIG {
    std::string type_covered;  // a mnemonic
    uint8_t algorithm = 0, labels = 0;
    uint32_t original_ttl = 0, expiration = 0, inception = 0;
    uint16_t key_tag = 0;
    Name signer;
    std::string signature;
  };
  struct CAA {
    uint8_t flags = 0;
    std::string tag, value;
  };
  struct DS {
    uint16_t key_tag = 0;
    uint8_t algorithm = 0, digest_type = 0;
    std::string digest;
  };
  struct NSEC3 {
    uint8_t hash_algorithm = 0, flags = 0;
    uint16_t iterations = 0;
    std::string salt, next_hashed;
    std::vector<std::string> types;  // mnemonics
  };
  struct NSEC3PARAM {
    uint8_t hash_algorithm = 0, flags = 0;
    uint16_t iterations = 0;
    std::string salt;
  };

  using Kind = std::variant<A, AAAA, MX, TXT, CNAME, NS, SOA, SRV, TLSA, DNSKEY, RRSIG, CAA, DS, NSEC3, NSEC3PARAM>;
  Kind kind;

  template <class T>
    requires std::is_constructible_v<Kind, T&&>
  Rdata(T&& k) : kind(std::forward<T>(k)) {}  // NOLINT: any kind converts

  template <class T>
  const T* as() const noexcept {
    return std::get_if<T>(&kind);
  }
  // "A", "DNSKEY", ...
  std::string_view mnemonic() const;
  // The zone-file text: fields separated by single blanks, names with their
  // trailing dot, hex in lower case, no newline. Character strings (TXT,
  // CAA values) are quoted with the escapes of RFC 1035 section 5.1; a TXT
  // text is shown as strings of at most 255 bytes, as it goes on the wire.
  std::string presentation() const;
};

// The code of a record-type mnemonic (upper case only), or nullopt.
std::optional<uint16_t> rtype_code(std::string_view mnemonic);

// The wire form of a name: length-prefixed labels and a zero byte; the root
// is the single byte 0. A name that has no wire form (a label over 63 bytes,
// an empty label, more than 255 bytes in all) is refused with Canonicalise,
// naming rtype, the type of the record the name belongs to.
std::string name_wire(const Name& name, std::string_view rtype = "DS");

// The canonical wire form of record data; Canonicalise when it has none
// (an unknown type mnemonic, a CAA tag of 256 bytes or more, a salt or hash
// of more than 255 bytes, a name as above).
std::string rdata_wire(const Rdata& data);

}  // namespace tolvin::dns
