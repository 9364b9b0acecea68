/*
 * Renders a MoveError as its kind and quoted text, in the shape Refused("reason"); a kind outside
 * the switch prints as Fdb.
 */
#include "tolvin/tenantmove/error.hpp"

#include "tolvin/core/text.hpp"

namespace tolvin::tenantmove {

std::string MoveError::debug() const {
  const char* word = "Fdb";
  switch (kind_) {
    case Kind::Fdb: word = "Fdb"; break;
    case Kind::Store: word = "Store"; break;
    case Kind::Admin: word = "Admin"; break;
    case Kind::Refused: word = "Refused"; break;
  }
  return std::string(word) + "(" + core::quoted(text_) + ")";
}

}  // namespace tolvin::tenantmove
