// Finds libfdb_c.so through the dynamic linker's normal search (so
// LD_LIBRARY_PATH applies) and resolves the functions the backend calls.
#include <dlfcn.h>
#include <link.h>

#include <string>

#include "client/capi.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::fdb::client {
namespace {

constexpr const char* kLibraryName = "libfdb_c.so";

// Where the dynamic linker found the library, for messages.
std::string location_of(void* handle) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr &&
      map->l_name[0] != '\0')
    return map->l_name;
  return kLibraryName;
}

template <class Fn>
bool resolve(void* handle, const char* name, Fn*& out, std::string& missing) {
  dlerror();
  void* sym = dlsym(handle, name);
  if (sym == nullptr) {
    if (missing.empty()) missing = name;
    return false;
  }
  out = reinterpret_cast<Fn*>(sym);
  return true;
}

Library load() {
  Library lib;
  // Never closed: the client library cannot be unloaded safely.
  void* handle = dlopen(kLibraryName, RTLD_NOW);
  if (handle == nullptr) return lib;

  static Api api{};
  std::string missing;
  if (!resolve(handle, "fdb_get_max_api_version", api.get_max_api_version, missing)) {
    lib.state = Library::State::Unusable;
    lib.problem = "The FoundationDB client library " + location_of(handle) +
                  " does not export fdb_get_max_api_version; it is not a usable FoundationDB "
                  "client library";
    return lib;
  }
  // An older library may lack newer functions, so the version is checked first.
  int max_version = api.get_max_api_version();
  if (max_version < kApiVersion) {
    lib.state = Library::State::Unusable;
    lib.problem = "The installed FoundationDB client library (" +
                  location_of(handle) +
                  ") supports API versions up to " + std::to_string(max_version) +
                  ", and tolvin needs API version " + std::to_string(kApiVersion) +
                  " (FoundationDB 7.3 or later)";
    return lib;
  }

  resolve(handle, "fdb_select_api_version_impl", api.select_api_version_impl, missing);
  resolve(handle, "fdb_get_error", api.get_error, missing);
  resolve(handle, "fdb_setup_network", api.setup_network, missing);
  resolve(handle, "fdb_run_network", api.run_network, missing);
  resolve(handle, "fdb_stop_network", api.stop_network, missing);
  resolve(handle, "fdb_create_database", api.create_database, missing);
  resolve(handle, "fdb_database_destroy", api.database_destroy, missing);
  resolve(handle, "fdb_database_create_transaction", api.database_create_transaction, missing);
  resolve(handle, "fdb_transaction_destroy", api.transaction_destroy, missing);
  resolve(handle, "fdb_transaction_cancel", api.transaction_cancel, missing);
  resolve(handle, "fdb_transaction_reset", api.transaction_reset, missing);
  resolve(handle, "fdb_transaction_set_option", api.transaction_set_option, missing);
  resolve(handle, "fdb_transaction_get", api.transaction_get, missing);
  resolve(handle, "fdb_transaction_get_key", api.transaction_get_key, missing);
  resolve(handle, "fdb_transaction_get_range", api.transaction_get_range, missing);
  resolve(handle, "fdb_transaction_get_range_split_points",
          api.transaction_get_range_split_points, missing);
  resolve(handle, "fdb_transaction_set", api.transaction_set, missing);
  resolve(handle, "fdb_transaction_clear", api.transaction_clear, missing);
  resolve(handle, "fdb_transaction_clear_range", api.transaction_clear_range, missing);
  resolve(handle, "fdb_transaction_atomic_op", api.transaction_atomic_op, missing);
  resolve(handle, "fdb_transaction_add_conflict_range", api.transaction_add_conflict_range, missing);
  resolve(handle, "fdb_transaction_commit", api.transaction_commit, missing);
  resolve(handle, "fdb_transaction_on_error", api.transaction_on_error, missing);
  resolve(handle, "fdb_future_block_until_ready", api.future_block_until_ready, missing);
  resolve(handle, "fdb_future_is_ready", api.future_is_ready, missing);
  resolve(handle, "fdb_future_get_error", api.future_get_error, missing);
  resolve(handle, "fdb_future_destroy", api.future_destroy, missing);
  resolve(handle, "fdb_future_get_value", api.future_get_value, missing);
  resolve(handle, "fdb_future_get_key", api.future_get_key, missing);
  resolve(handle, "fdb_future_get_keyvalue_array", api.future_get_keyvalue_array, missing);
  resolve(handle, "fdb_future_get_key_array", api.future_get_key_array, missing);
  if (!missing.empty()) {
    lib.state = Library::State::Unusable;
    lib.problem = "The FoundationDB client library " +
                  location_of(handle) +
                  " does not export " + missing + ", which tolvin needs";
    return lib;
  }
  lib.state = Library::State::Ready;
  lib.api = &api;
  return lib;
}

}  // namespace

const Library& library() {
  static const Library lib = load();
  return lib;
}

const Api& require_api() {
  const Library& lib = library();
  switch (lib.state) {
    case Library::State::Ready:
      return *lib.api;
    case Library::State::Unusable:
      throw OpenError(lib.problem);
    case Library::State::Absent:
      break;
  }
  throw OpenError("The FoundationDB client library (libfdb_c.so) is not installed");
}

}  // namespace tolvin::fdb::client
