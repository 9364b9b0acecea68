#include "tolvin/admin/group.hpp"

namespace tolvin::admin::group {

AddressEntry AddressEntry::decode(std::string_view bytes) {
  // Ordered, so that members a newer writer added keep their order.
  nlohmann::ordered_json value;
  try {
    value = tolvin::json::parse_ordered(bytes);
  } catch (const tolvin::json::DecodeError&) {
    throw;
  } catch (const std::exception& e) {
    throw tolvin::json::DecodeError(e.what());
  }
  if (value.is_object()) {
    auto it = value.find("entity");
    if (it != value.end() && it->is_string() && it->get_ref<const std::string&>() == "group")
      return AddressEntry{tolvin::json::from_value<GroupRecord>(value)};
  }
  return AddressEntry{tolvin::json::from_value<provision::AccountRecord>(value)};
}

}  // namespace tolvin::admin::group
