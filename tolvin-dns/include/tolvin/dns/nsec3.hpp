#pragma once
// The text and bitmap forms of NSEC3 data.
#include <string>
#include <string_view>
#include <vector>

namespace tolvin::dns {

// RFC 4648 section 7 (extended hex) in lower case, without padding.
std::string base32hex(std::string_view bytes);

// The type bitmap of RFC 4034 section 4.1.2 for the mnemonics; an unknown
// mnemonic is refused with SignError Canonicalise naming it.
std::string type_bitmap(const std::vector<std::string>& types);

}  // namespace tolvin::dns
