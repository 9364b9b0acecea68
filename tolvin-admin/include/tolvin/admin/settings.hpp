#pragma once
// Layered settings: one layer maps a setting key to its value and lock flag.
// The programs only carry layers inside records and write them back unchanged.
#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "tolvin/core/jsonrec.hpp"

namespace tolvin::admin::settings {

// A boolean or a signed 64-bit integer, written untagged (the JSON value alone).
struct Value {
  std::variant<bool, std::int64_t> v{false};

  Value() = default;
  Value(bool b) : v(b) {}
  Value(std::int64_t i) : v(i) {}
  bool is_bool() const { return std::holds_alternative<bool>(v); }
  bool operator==(const Value&) const = default;
};

struct Layer {
  Value value;
  bool locked = false;
  bool operator==(const Layer&) const = default;

  static constexpr auto json_record() {
    using namespace tolvin::json;
    return record("Layer", required("value", &Layer::value), omit_empty("locked", &Layer::locked));
  }
};

// Written in ascending byte order of the keys.
using SettingsMap = std::map<std::string, Layer>;

}  // namespace tolvin::admin::settings

template <>
struct tolvin::json::Codec<tolvin::admin::settings::Value> {
  static tolvin::admin::settings::Value from_json(const nlohmann::json& j);
  static void write(std::string& out, const tolvin::admin::settings::Value& v);
};
