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

// The inline body limit from TOLVIN_BLOB_INLINE_MAX, the spam mode from
// TOLVIN_SPAM (a word it does not know is warned about and is off), two
// handles on the database of the default cluster file, one for the store and
// one for the registry, and the object store from TOLVIN_S3_* with its
// bucket made sure of once the database is open. Errors: the database
// client's (nothing of the object store is then made) or the object store's
// "blob: ...".
Cell open_cell();

// TOLVIN_SPAM's value (nullptr: unset) as a mode.
store::SpamMode spam_mode_setting(const char* value);

}  // namespace tolvin::migrate
