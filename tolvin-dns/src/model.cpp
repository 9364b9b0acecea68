/*
 * Gives DNS record data its two outward forms: the wire bytes that are hashed and signed, and the
 * text of a zone file. Both forms dispatch on the variant held by Rdata, so a new record type
 * needs a handler in each, a name in mnemonic and a code in rtype_code. Name lower-cases its text
 * on construction, which lets name_wire emit canonical names without further work. Data with no
 * wire form is refused with a SignError that names the record type.
 */
#include "tolvin/dns/model.hpp"

#include <arpa/inet.h>

#include "tolvin/core/text.hpp"
#include "tolvin/dns/base64.hpp"
#include "tolvin/dns/nsec3.hpp"

namespace tolvin::dns {
namespace {

// The detail means something different for each kind: a reason for Signing, a record type for
// Canonicalise, an owner name for Wildcard.
std::string display(SignError::Kind kind, const std::string& detail) {
  switch (kind) {
    case SignError::Kind::Signing: return "signing failed: " + detail;
    case SignError::Kind::Canonicalise: return "cannot canonicalise " + detail + " records for signing";
    case SignError::Kind::Wildcard: return "wildcard owner " + detail + " is not supported";
  }
  return detail;
}

// High byte first, as DNS sends its integers: 15 becomes 00 0F. The put32 helper relies on this to
// order its two halves.
void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
}

void put8(std::string& out, uint8_t v) { out += static_cast<char>(v); }

// A length byte and the bytes; more than 255 bytes have no wire form.
void put_counted(std::string& out, std::string_view bytes, std::string_view rtype) {
  if (bytes.size() > 255) throw SignError::canonicalise(std::string(rtype));
  put8(out, static_cast<uint8_t>(bytes.size()));
  out += bytes;
}

// Name holds its text without the final dot, so the dot is added back to mark the name as
// absolute; the root, held as empty text, prints as ".".
std::string name_text(const Name& n) { return n.text() + "."; }

// A character string of a zone file (RFC 1035 section 5.1): quoted, with
// \" and \\ and every byte that does not print as \DDD.
std::string char_string(std::string_view bytes) {
  std::string out = "\"";
  // The bytes are read as unsigned: with a signed char, those from 0x80 up would be negative and
  // the digit arithmetic below would fail.
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      out += '\\';
      // Three decimal digits, not octal: byte 127 gives 1, 2 and 7, written \127, and a tab gives
      // \009. The leading zeros matter, since a digit that follows in the text would otherwise be
      // read as part of the escape.
      out += static_cast<char>('0' + c / 100);
      out += static_cast<char>('0' + c / 10 % 10);
      out += static_cast<char>('0' + c % 10);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// An empty salt is written "-", because an empty field would vanish between the spaces and shift
// the ones after it.
std::string salt_text(std::string_view salt) { return salt.empty() ? std::string("-") : core::hex(salt); }

// Merges a set of lambdas into one object whose call operator is overloaded, so std::visit picks
// the handler by record type. A type in the variant that no handler accepts fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// The base class is built first, so display reads detail before it is moved into detail_.
SignError::SignError(Kind kind, std::string detail)
    : tolvin::Error(display(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

std::string SignError::debug() const {
  const char* name = "Signing";
  if (kind_ == Kind::Canonicalise) name = "Canonicalise";
  if (kind_ == Kind::Wildcard) name = "Wildcard";
  return std::string(name) + "(" + core::quoted(detail_) + ")";
}

// Strips every trailing dot and lower-cases ASCII letters, so "Example.COM." and "example.com" are
// held alike, and the root is held as empty text.
Name::Name(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  text_ = core::ascii_lower(text);
}

// The match is exact and case-sensitive. An unlisted type gives nullopt, which rdata_wire and
// type_bitmap turn into a SignError, so a type must be listed here before it can be covered by an
// RRSIG or appear in an NSEC3 bitmap.
std::optional<uint16_t> rtype_code(std::string_view m) {
  static constexpr std::pair<std::string_view, uint16_t> kCodes[] = {
      {"A", 1},      {"NS", 2},      {"CNAME", 5},  {"SOA", 6},    {"MX", 15},         {"TXT", 16},
      {"AAAA", 28},  {"SRV", 33},    {"DS", 43},    {"RRSIG", 46}, {"DNSKEY", 48},     {"NSEC3", 50},
      {"NSEC3PARAM", 51}, {"TLSA", 52}, {"CAA", 257},
  };
  for (const auto& [name, code] : kCodes)
    if (name == m) return code;
  return std::nullopt;
}

// Writes each label as a length byte and its bytes, then a zero byte: "a.bc" becomes 01 61 02 62
// 63 00. The root skips the loop and is the zero byte alone. The rtype argument is used for the
// error text and does not affect the bytes.
std::string name_wire(const Name& name, std::string_view rtype) {
  std::string out;
  std::string_view rest = name.text();
  while (!rest.empty()) {
    const size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    // An empty label would read as the end of the name, a longer one as a
    // compression pointer: neither has a wire form.
    if (label.empty() || label.size() > 63) throw SignError::canonicalise(std::string(rtype));
    put8(out, static_cast<uint8_t>(label.size()));
    out += label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
    // A dot with nothing after it is refused here, since the loop condition would otherwise end
    // the name as if it were complete.
    if (rest.empty()) throw SignError::canonicalise(std::string(rtype));
  }
  out += '\0';
  // The limit of 255 counts the length bytes and the final zero, not just the characters.
  if (out.size() > 255) throw SignError::canonicalise(std::string(rtype));
  return out;
}

std::string_view Rdata::mnemonic() const {
  // Indexed by the variant's position, so the order must be that of the alternatives in Kind. The
  // assertion below checks the count alone: swapping two alternatives would still compile and
  // mislabel both.
  static constexpr std::string_view kNames[] = {"A",    "AAAA",   "MX",    "TXT", "CNAME", "NS",    "SOA",       "SRV",
                                                "TLSA", "DNSKEY", "RRSIG", "CAA", "DS",    "NSEC3", "NSEC3PARAM"};
  static_assert(std::size(kNames) == std::variant_size_v<Kind>);
  return kNames[kind.index()];
}

// Builds the record data without the length that precedes it in a message. Names are written in
// full, never compressed, because signatures and digests need one fixed form.
std::string rdata_wire(const Rdata& data) {
  const std::string rtype(data.mnemonic());
  auto name = [&](const Name& n) { return name_wire(n, rtype); };
  std::string out;
  std::visit(Overload{
                 [&](const Rdata::A& r) { out.append(reinterpret_cast<const char*>(r.address.data()), 4); },
                 [&](const Rdata::AAAA& r) { out.append(reinterpret_cast<const char*>(r.address.data()), 16); },
                 [&](const Rdata::MX& r) {
                   put16(out, r.preference);
                   out += name(r.exchange);
                 },
                 [&](const Rdata::TXT& r) {
                   // A character string holds at most 255 bytes, so longer text is cut: 300 bytes
                   // become a string of 255 and one of 45, 302 bytes with their length bytes.
                   for (size_t i = 0; i < r.text.size(); i += 255) put_counted(out, std::string_view(r.text).substr(i, 255), rtype);
                 },
                 [&](const Rdata::CNAME& r) { out += name(r.target); },
                 [&](const Rdata::NS& r) { out += name(r.target); },
                 [&](const Rdata::SOA& r) {
                   out += name(r.mname);
                   out += name(r.rname);
                   // The order of this list is the order on the wire.
                   for (uint32_t v : {r.serial, r.refresh, r.retry, r.expire, r.minimum}) put32(out, v);
                 },
                 [&](const Rdata::SRV& r) {
                   put16(out, r.priority);
                   put16(out, r.weight);
                   put16(out, r.port);
                   out += name(r.target);
                 },
                 [&](const Rdata::TLSA& r) {
                   put8(out, r.usage);
                   put8(out, r.selector);
                   put8(out, r.matching_type);
                   out += r.data;
                 },
                 [&](const Rdata::DNSKEY& r) {
                   put16(out, r.flags);
                   put8(out, r.protocol);
                   put8(out, r.algorithm);
                   out += r.public_key;
                 },
                 [&](const Rdata::RRSIG& r) {
                   auto code = rtype_code(r.type_covered);
                   // The error names the covered type rather than RRSIG, since that is the one
                   // without a code.
                   if (!code) throw SignError::canonicalise(r.type_covered);
                   put16(out, *code);
                   put8(out, r.algorithm);
                   put8(out, r.labels);
                   put32(out, r.original_ttl);
                   put32(out, r.expiration);
                   put32(out, r.inception);
                   put16(out, r.key_tag);
                   out += name(r.signer);
                   // The signature comes last, so a record whose signature is still empty yields
                   // just the fields before it, which is the part DNSSEC puts ahead of the signed
                   // records.
                   out += r.signature;
                 },
                 [&](const Rdata::CAA& r) {
                   put8(out, r.flags);
                   put_counted(out, r.tag, rtype);
                   // The value has no length byte; it runs to the end of the record data, so
                   // nothing may follow it.
                   out += r.value;
                 },
                 [&](const Rdata::DS& r) {
                   put16(out, r.key_tag);
                   put8(out, r.algorithm);
                   put8(out, r.digest_type);
                   out += r.digest;
                 },
                 [&](const Rdata::NSEC3& r) {
                   put8(out, r.hash_algorithm);
                   put8(out, r.flags);
                   put16(out, r.iterations);
                   put_counted(out, r.salt, rtype);
                   put_counted(out, r.next_hashed, rtype);
                   // The hash is written here as raw bytes behind a length; the base32hex form
                   // belongs to the text only.
                   out += type_bitmap(r.types);
                 },
                 [&](const Rdata::NSEC3PARAM& r) {
                   put8(out, r.hash_algorithm);
                   put8(out, r.flags);
                   put16(out, r.iterations);
                   put_counted(out, r.salt, rtype);
                 },
             },
             data.kind);
  return out;
}

// Renders the record data as a zone file has it, without owner, TTL or type. Each handler must
// return std::string, because std::visit needs one result type; that is why literals and buffers
// are wrapped.
std::string Rdata::presentation() const {
  auto num = [](auto v) { return std::to_string(static_cast<uint64_t>(v)); };
  return std::visit(
      Overload{
          [&](const A& r) {
            return num(r.address[0]) + "." + num(r.address[1]) + "." + num(r.address[2]) + "." + num(r.address[3]);
          },
          [&](const AAAA& r) {
            char buf[INET6_ADDRSTRLEN] = {};
            inet_ntop(AF_INET6, r.address.data(), buf, sizeof buf);
            return std::string(buf);
          },
          [&](const MX& r) { return num(r.preference) + " " + name_text(r.exchange); },
          [&](const TXT& r) {
            if (r.text.empty()) return std::string("\"\"");
            std::string out;
            // Cuts at the same 255 bytes as rdata_wire, so the quoted strings match the ones on
            // the wire.
            for (size_t i = 0; i < r.text.size(); i += 255) {
              if (i > 0) out += ' ';
              out += char_string(std::string_view(r.text).substr(i, 255));
            }
            return out;
          },
          [&](const CNAME& r) { return name_text(r.target); },
          [&](const NS& r) { return name_text(r.target); },
          [&](const SOA& r) {
            return name_text(r.mname) + " " + name_text(r.rname) + " " + num(r.serial) + " " + num(r.refresh) + " " +
                   num(r.retry) + " " + num(r.expire) + " " + num(r.minimum);
          },
          [&](const SRV& r) {
            return num(r.priority) + " " + num(r.weight) + " " + num(r.port) + " " + name_text(r.target);
          },
          [&](const TLSA& r) {
            return num(r.usage) + " " + num(r.selector) + " " + num(r.matching_type) + " " + core::hex(r.data);
          },
          [&](const DNSKEY& r) {
            return num(r.flags) + " " + num(r.protocol) + " " + num(r.algorithm) + " " + b64(r.public_key);
          },
          [&](const RRSIG& r) {
            return r.type_covered + " " + num(r.algorithm) + " " + num(r.labels) + " " + num(r.original_ttl) + " " +
                   num(r.expiration) + " " + num(r.inception) + " " + num(r.key_tag) + " " + name_text(r.signer) +
                   " " + b64(r.signature);
          },
          [&](const CAA& r) { return num(r.flags) + " " + r.tag + " " + char_string(r.value); },
          [&](const DS& r) {
            return num(r.key_tag) + " " + num(r.algorithm) + " " + num(r.digest_type) + " " + core::hex(r.digest);
          },
          [&](const NSEC3& r) {
            std::string types;
            // Types print in the order they are held, whereas the wire bitmap comes out sorted
            // whatever that order is.
            for (size_t i = 0; i < r.types.size(); ++i) types += (i ? " " : "") + r.types[i];
            return num(r.hash_algorithm) + " " + num(r.flags) + " " + num(r.iterations) + " " + salt_text(r.salt) +
                   " " + base32hex(r.next_hashed) + " " + types;
          },
          [&](const NSEC3PARAM& r) {
            return num(r.hash_algorithm) + " " + num(r.flags) + " " + num(r.iterations) + " " + salt_text(r.salt);
          },
      },
      kind);
}

}  // namespace tolvin::dns
