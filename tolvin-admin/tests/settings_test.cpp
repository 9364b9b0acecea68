/*
 * Pins the JSON form of settings by decoding text into a Layer, or building one in code, and
 * comparing what is written back byte for byte. A Layer pairs a value, which is a boolean or a
 * 64-bit integer, with a lock flag that is written when set. The last test puts layers in a map
 * inside a small record, to check key order, the empty map and duplicate keys.
 */
#include <gtest/gtest.h>

#include "tolvin/admin/settings.hpp"

namespace tolvin::admin::settings {
namespace {

struct Holder {
  SettingsMap settings;
  static constexpr auto json_record() {
    using namespace tolvin::json;
    return record("Holder", omit_empty("settings", &Holder::settings));
  }
};

TEST(Settings, UnlockedEntryIsWrittenWithValueOnly) {
  auto l = json::read<Layer>(R"({"value":5,"locked":false})");
  EXPECT_EQ(json::write(l), R"({"value":5})");
  // The input has the flag first and the output has it last, so the written order comes from the
  // record and not from the text.
  auto locked = json::read<Layer>(R"({"locked":true,"value":false})");
  EXPECT_EQ(json::write(locked), R"({"value":false,"locked":true})");
}

struct ValueCase {
  const char* text;
  bool ok;
  const char* written;  // when ok
};

TEST(Settings, ValueKinds) {
  // Integers must fit a signed 64-bit value: 9223372036854775807 is taken and one more is refused.
  // 5.0 and 1e3 are refused although they are whole numbers, because no fraction or exponent form
  // is accepted.
  const ValueCase cases[] = {
      {"true", true, "true"},
      {"false", true, "false"},
      {"-9223372036854775808", true, "-9223372036854775808"},
      {"9223372036854775807", true, "9223372036854775807"},
      {"9223372036854775808", false, nullptr},
      {"5.0", false, nullptr},
      {"1e3", false, nullptr},
      {"\"5\"", false, nullptr},
      {"null", false, nullptr},
      {"[1]", false, nullptr},
      {"{}", false, nullptr},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"value":)") + c.text + "}";
    SCOPED_TRACE(text);
    if (c.ok) {
      auto l = json::read<Layer>(text);
      EXPECT_EQ(json::write(l), std::string(R"({"value":)") + c.written + "}");
    } else {
      try {
        json::read<Layer>(text);
        ADD_FAILURE() << "decoded";
      } catch (const json::DecodeError& e) {
        EXPECT_EQ(std::string(e.what()), "data did not match any variant of untagged enum Value");
      }
    }
  }
}

TEST(Settings, MapIsWrittenInKeyOrderAndReadOnlyFromAnObject) {
  Holder h;
  h.settings["zeta"] = Layer{Value(std::int64_t{-1}), true};
  h.settings["alpha"] = Layer{Value(true), false};
  EXPECT_EQ(json::write(h), R"({"settings":{"alpha":{"value":true},"zeta":{"value":-1,"locked":true}}})");
  EXPECT_EQ(json::write(Holder{}), "{}");
  EXPECT_FALSE(json::try_read<Holder>(R"({"settings":[]})"));
  // A lock without a value is no layer, and one bad entry fails the whole map.
  EXPECT_FALSE(json::try_read<Holder>(R"({"settings":{"a":{"locked":true}}})"));
  // A key twice fails from text, the last wins from a parsed value.
  const char* twice = R"({"settings":{"a":{"value":1},"a":{"value":2}}})";
  EXPECT_FALSE(json::try_read<Holder>(twice));
  auto g = json::from_value<Holder>(json::parse(twice));
  EXPECT_EQ(std::get<std::int64_t>(g.settings.at("a").value.v), 2);
}

}  // namespace
}  // namespace tolvin::admin::settings
