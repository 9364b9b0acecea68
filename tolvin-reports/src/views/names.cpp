/*
 * Tests whether text is shaped like a domain name: non-empty labels split by dots, without spaces
 * or ASCII control bytes; the two public functions differ only in applying the length limits.
 */
#include "tolvin/reports/names.hpp"

namespace tolvin::reports {
namespace {

bool domain_shaped(std::string_view text, bool limited) {
  // Only one trailing dot is forgiven: "a.example." passes, "a.." does not.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || (limited && text.size() > 253)) return false;
  size_t label = 0;
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return false;
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (++label > 63 && limited) {
      return false;
    }
  }
  return label > 0;
}

}  // namespace

bool is_domain_name(std::string_view text) { return domain_shaped(text, true); }

bool is_domain_name_any_length(std::string_view text) { return domain_shaped(text, false); }

}  // namespace tolvin::reports
