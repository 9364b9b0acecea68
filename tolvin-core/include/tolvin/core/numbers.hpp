#pragma once
// Numbers read whole from text, as the option reader, the settings reader and
// the parsers of stored and received data read them.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvin::core {

// A plain unsigned decimal, one leading "+" allowed; nullopt when empty,
// not all digits, or past 64 bits.
std::optional<uint64_t> parse_u64(std::string_view text);
// A signed decimal: one leading "+" or "-" allowed, within 64 bits.
std::optional<int64_t> parse_i64(std::string_view text);
// A finite decimal number read whole: an optional sign, digits with an
// optional fraction, an optional exponent. No NaN, infinity, hex or blanks,
// and nothing that overflows to infinity.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace tolvin::core
