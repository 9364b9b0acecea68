#pragma once
// The text codecs of the key records: base64 out, lenient base64 in.
#include <optional>
#include <string>
#include <string_view>

namespace tolvin::dns {

// Standard base64 (RFC 4648 section 4) with "=" padding and no line breaks.
std::string b64(std::string_view bytes);

// Lenient decoding: tab, LF, FF, CR, blank and "=" are skipped wherever they
// stand; any other character outside the alphabet gives nullopt. Bits left
// over at the end (fewer than 8) are dropped, so missing padding is fine.
std::optional<std::string> b64_decode(std::string_view text);

}  // namespace tolvin::dns
