/*
 * Produces the two encodings that NSEC3 records need: unpadded base32hex for hashes in text, and
 * the type bitmap for the wire.
 */
#include "tolvin/dns/nsec3.hpp"

#include <array>
#include <cstdint>
#include <map>

#include "tolvin/dns/model.hpp"

namespace tolvin::dns {

std::string base32hex(std::string_view bytes) {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(acc >> bits) & 31];
    }
  }
  // Leftover bits are moved to the top of a last digit: 0xFF gives 31, then 111 shifted to 28, so
  // "vs".
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
  return out;
}

std::string type_bitmap(const std::vector<std::string>& types) {
  std::map<uint8_t, std::array<uint8_t, 32>> windows;
  for (const auto& t : types) {
    auto code = rtype_code(t);
    if (!code) throw SignError::canonicalise(t);
    // A window covers 256 type codes and starts zeroed; the map keeps windows ascending, as the
    // wire form requires.
    auto& bitmap = windows[static_cast<uint8_t>(*code / 256)];
    const unsigned low = *code % 256;
    // Bit 0 is the highest bit of a byte: CAA, 257, falls in window 1 with low 1 and sets 0x40.
    bitmap[low / 8] |= static_cast<uint8_t>(1u << (7 - low % 8));
  }
  std::string out;
  for (const auto& [window, bitmap] : windows) {
    // Trailing zero bytes are not sent, so A alone gives 00 01 40.
    size_t len = 32;
    while (len > 0 && bitmap[len - 1] == 0) --len;
    out += static_cast<char>(window);
    out += static_cast<char>(len);
    out.append(reinterpret_cast<const char*>(bitmap.data()), len);
  }
  return out;
}

}  // namespace tolvin::dns
