#pragma once
// Byte helpers shared by the key builders and the value codecs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvin/core/numbers.hpp"
#include "tolvin/core/text.hpp"

namespace tolvin::store::detail {

inline void put_be64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline void put_be32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline void put_be16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

inline void put_le64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The caller guarantees n bytes at p.
inline uint64_t get_be(std::string_view s, size_t pos, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(s[pos + i]);
  return v;
}

inline uint64_t get_le64(std::string_view s, size_t pos) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(s[pos + i])) << (8 * i);
  return v;
}

using core::utf8_next;
using core::valid_utf8;

// The longest prefix of s of at most max bytes that ends on a character
// boundary (s is valid UTF-8).
std::string_view utf8_cut(std::string_view s, size_t max);

using core::parse_i64;
using core::parse_u64;

}  // namespace tolvin::store::detail
