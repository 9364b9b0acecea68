#include "tolvin/admin/settings.hpp"

#include <limits>


using tolvin::admin::settings::Value;

Value tolvin::json::Codec<Value>::from_json(const nlohmann::json& j) {
  // Boolean first, then integer; fractions and exponents parse as floats and fail.
  if (j.is_boolean()) return Value(j.get<bool>());
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Value(static_cast<std::int64_t>(u));
  } else if (j.is_number_integer()) {
    return Value(j.get<std::int64_t>());
  }
  throw DecodeError("data did not match any variant of untagged enum Value");
}

void tolvin::json::Codec<Value>::write(std::string& out, const Value& v) {
  std::visit([&](auto x) { tolvin::json::write_to(out, x); }, v.v);
}
