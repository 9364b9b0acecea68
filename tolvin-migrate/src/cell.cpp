#include "tolvin/migrate/cell.hpp"

#include <cstdlib>

#include "tolvin/core/args.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/error.hpp"

namespace tolvin::migrate {
namespace {

// A variable that is not valid text counts as unset.
const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && core::valid_utf8(v) ? v : nullptr;
}

}  // namespace

uint64_t inline_max_setting(const char* value) {
  constexpr uint64_t kDefault = 65536;
  if (value == nullptr) return kDefault;
  std::string_view text = value;
  if (text == "off") return 0;
  return core::parse_u64(text).value_or(kDefault);
}

store::SpamMode spam_mode_setting(const char* value) {
  return store::spam::parse_mode(value == nullptr ? store::spam::kModeUnset : std::string_view(value));
}

Cell open_cell() {
  store::BlobStore blob = store::BlobStore::connect(store::BlobConfig::from_env());
  blob.ensure_bucket();
  const uint64_t inline_max = inline_max_setting(env_text("TOLVIN_BLOB_INLINE_MAX"));
  const store::SpamMode spam = spam_mode_setting(env_text("TOLVIN_SPAM"));
  auto st = std::make_shared<store::Store>(fdb::Database::open(), std::move(blob));
  st->with_inline_max(inline_max);
  st->spam_mode = spam;
  admin::ProvisionRegistry registry(fdb::Database::open());
  return Cell{std::move(st), std::move(registry)};
}

}  // namespace tolvin::migrate
