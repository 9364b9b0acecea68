#include "tolvin/mailauth/names.hpp"

namespace tolvin::mailauth {

bool is_domain_name(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  size_t label = 0;
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7F) return false;
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (++label > 63) {
      return false;
    }
  }
  return label > 0;
}

}  // namespace tolvin::mailauth
