#pragma once
// The platform handles of one tolvin-migrate run, opened once after every
// option has been read and accepted.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::migrate {

struct Cell {
  std::shared_ptr<store::Store> store;
  admin::ProvisionRegistry registry;
};

// The object store from TOLVIN_S3_* (its bucket made sure of), the inline
// body limit from TOLVIN_BLOB_INLINE_MAX, the spam mode from TOLVIN_SPAM, and
// two handles on the database of the default cluster file: one for the
// store, one for the registry. Errors: the object store's "blob: ..." (the
// database is then never opened) or the database client's.
Cell open_cell();

// TOLVIN_BLOB_INLINE_MAX's value (nullptr: unset) as the limit before the
// store's clamp: "off" gives 0, an unsigned decimal its value, else 65536.
uint64_t inline_max_setting(const char* value);
// TOLVIN_SPAM's value (nullptr: unset) as a mode.
store::SpamMode spam_mode_setting(const char* value);

}  // namespace tolvin::migrate
