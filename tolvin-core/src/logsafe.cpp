#include "tolvin/core/logsafe.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tolvin/core/settings.hpp"
#include "tolvin/core/text.hpp"

namespace tolvin::logsafe {

uint32_t fold_hash(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return static_cast<uint32_t>(h >> 32) ^ static_cast<uint32_t>(h);
}

std::string redact(std::string_view address) {
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size())
    return fmt::format("{:08x}", fold_hash(address));
  return fmt::format("{:08x}@{}", fold_hash(address.substr(0, at)), address.substr(at + 1));
}

namespace mode {

bool from_env_value(const char* value) {
  return value != nullptr && std::strcmp(value, "redacted") == 0;
}

bool redacting() {
  static std::once_flag once;
  static bool redact = false;
  std::call_once(once, [] {
    namespace settings = core::settings;
    const auto value = settings::text(settings::kLogAddresses);
    redact = from_env_value(value ? value->c_str() : nullptr);
    if (value && !redact)
      settings::warn(settings::kLogAddresses.name, core::quoted(*value), "must be \"redacted\" or unset",
                     settings::kLogAddresses.fallback);
  });
  return redact;
}

}  // namespace mode

std::string Addr::to_string() const {
  return mode::redacting() ? redact(address_) : std::string(address_);
}

std::ostream& operator<<(std::ostream& out, const Addr& addr) { return out << addr.to_string(); }

}  // namespace tolvin::logsafe
