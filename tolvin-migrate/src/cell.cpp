#include "tolvin/migrate/cell.hpp"

#include <cstdlib>

#include "tolvin/core/settings.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/error.hpp"

namespace tolvin::migrate {
store::SpamMode spam_mode_setting(const char* value) {
  return store::spam::parse_mode(value == nullptr ? store::spam::kModeUnset : std::string_view(value));
}

Cell open_cell() {
  namespace settings = core::settings;
  // The settings first, then the database, and only then the object store:
  // a cell that cannot be opened leaves no bucket folder behind.
  const uint64_t inline_max = settings::number(settings::kBlobInlineMax);
  const auto spam_text = settings::text(settings::kSpam);
  const store::SpamMode spam = spam_mode_setting(spam_text ? spam_text->c_str() : nullptr);
  if (spam_text && spam == store::SpamMode::Off) {
    const std::string word = core::ascii_lower(core::trim_unicode_ws(*spam_text));
    if (word != "off" && word != "0")
      settings::warn(settings::kSpam.name, core::quoted(*spam_text),
                     "must be on, enforce, 1, train, observe or off", "off");
  }
  const store::BlobConfig blob_config = store::BlobConfig::from_env();
  fdb::Database db = fdb::Database::open();
  store::BlobStore blob = store::BlobStore::connect(blob_config);
  blob.ensure_bucket();
  auto st = std::make_shared<store::Store>(std::move(db), std::move(blob));
  st->with_inline_max(inline_max);
  st->spam_mode = spam;
  admin::ProvisionRegistry registry(fdb::Database::open());
  return Cell{std::move(st), std::move(registry)};
}

}  // namespace tolvin::migrate
