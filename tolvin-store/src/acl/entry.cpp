#include "tolvin/core/log.hpp"
#include "tolvin/store/acl.hpp"

namespace tolvin::store {

namespace {
constexpr std::string_view kTarget = "tolvin_store::acl";
}

std::optional<AclEntry> AclEntry::decode(std::string_view bytes) {
  try {
    return json::read<AclEntry>(bytes);
  } catch (const json::DecodeError& e) {
    log::warn(kTarget, "undecodable ACL row; granting nothing", {log::field("error", e.what())});
    return std::nullopt;
  }
}

namespace acl {

std::optional<std::string> grantee_of_row(std::string_view prefix, std::string_view key) {
  if (!key.starts_with(prefix)) return std::nullopt;
  std::string_view rest = key.substr(prefix.size());
  if (rest.empty() || rest.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

}  // namespace acl
}  // namespace tolvin::store
