#pragma once
// Whether report text may stand as a domain in a key: a report names its own
// domain, and anyone can send one.
#include <string_view>

namespace tolvin::reports {

// A domain name: labels of 1 to 63 bytes separated by dots (one trailing dot
// allowed), at most 253 bytes without it, and no control byte, blank or
// DEL anywhere. Letters of any case and non-ASCII bytes are accepted.
bool is_domain_name(std::string_view text);
// The same without the limits on label and name length, for a text that
// the store cuts to its own cap.
bool is_domain_name_any_length(std::string_view text);

}  // namespace tolvin::reports
