#pragma once
// The parts of FoundationDB's C API (version 730) that the backend calls,
// declared here from the public API documentation and resolved at run time.
#include <cstdint>
#include <string>

namespace tolvin::fdb::client {

// Opaque handles of the client library.
struct FDBFuture;
struct FDBDatabase;
struct FDBTransaction;

using fdb_error_t = int;
using fdb_bool_t = int;

// The library lays these out with 4-byte packing.
#pragma pack(push, 4)
struct FDBKeyValue {
  const uint8_t* key;
  int key_length;
  const uint8_t* value;
  int value_length;
};
struct FDBKey {
  const uint8_t* key;
  int key_length;
};
#pragma pack(pop)
static_assert(sizeof(void*) != 8 || sizeof(FDBKeyValue) == 24);
static_assert(sizeof(void*) != 8 || sizeof(FDBKey) == 12);

struct Api {
  int (*get_max_api_version)();
  fdb_error_t (*select_api_version_impl)(int runtime_version, int header_version);
  const char* (*get_error)(fdb_error_t code);
  fdb_error_t (*setup_network)();
  fdb_error_t (*run_network)();
  fdb_error_t (*stop_network)();

  fdb_error_t (*create_database)(const char* cluster_file_path, FDBDatabase** out);
  void (*database_destroy)(FDBDatabase* db);
  fdb_error_t (*database_create_transaction)(FDBDatabase* db, FDBTransaction** out);

  void (*transaction_destroy)(FDBTransaction* tr);
  void (*transaction_cancel)(FDBTransaction* tr);
  void (*transaction_reset)(FDBTransaction* tr);
  fdb_error_t (*transaction_set_option)(FDBTransaction* tr, int option, const uint8_t* value,
                                        int value_length);
  FDBFuture* (*transaction_get)(FDBTransaction* tr, const uint8_t* key, int key_length,
                                fdb_bool_t snapshot);
  FDBFuture* (*transaction_get_key)(FDBTransaction* tr, const uint8_t* key, int key_length,
                                    fdb_bool_t or_equal, int offset, fdb_bool_t snapshot);
  FDBFuture* (*transaction_get_range)(FDBTransaction* tr, const uint8_t* begin_key,
                                      int begin_key_length, fdb_bool_t begin_or_equal,
                                      int begin_offset, const uint8_t* end_key, int end_key_length,
                                      fdb_bool_t end_or_equal, int end_offset, int limit,
                                      int target_bytes, int mode, int iteration,
                                      fdb_bool_t snapshot, fdb_bool_t reverse);
  FDBFuture* (*transaction_get_range_split_points)(FDBTransaction* tr, const uint8_t* begin_key,
                                                   int begin_key_length, const uint8_t* end_key,
                                                   int end_key_length, int64_t chunk_size);
  void (*transaction_set)(FDBTransaction* tr, const uint8_t* key, int key_length,
                          const uint8_t* value, int value_length);
  void (*transaction_clear)(FDBTransaction* tr, const uint8_t* key, int key_length);
  void (*transaction_clear_range)(FDBTransaction* tr, const uint8_t* begin_key,
                                  int begin_key_length, const uint8_t* end_key,
                                  int end_key_length);
  void (*transaction_atomic_op)(FDBTransaction* tr, const uint8_t* key, int key_length,
                                const uint8_t* param, int param_length, int operation_type);
  fdb_error_t (*transaction_add_conflict_range)(FDBTransaction* tr, const uint8_t* begin_key,
                                                int begin_key_length, const uint8_t* end_key,
                                                int end_key_length, int type);
  FDBFuture* (*transaction_commit)(FDBTransaction* tr);
  FDBFuture* (*transaction_on_error)(FDBTransaction* tr, fdb_error_t error);

  fdb_error_t (*future_block_until_ready)(FDBFuture* f);
  fdb_bool_t (*future_is_ready)(FDBFuture* f);
  fdb_error_t (*future_get_error)(FDBFuture* f);
  void (*future_destroy)(FDBFuture* f);
  fdb_error_t (*future_get_value)(FDBFuture* f, fdb_bool_t* out_present, const uint8_t** out_value,
                                  int* out_value_length);
  fdb_error_t (*future_get_key)(FDBFuture* f, const uint8_t** out_key, int* out_key_length);
  fdb_error_t (*future_get_keyvalue_array)(FDBFuture* f, const FDBKeyValue** out_kv,
                                           int* out_count, fdb_bool_t* out_more);
  fdb_error_t (*future_get_key_array)(FDBFuture* f, const FDBKey** out_keys, int* out_count);
};

// What loading libfdb_c.so gave.
struct Library {
  enum class State {
    Absent,    // not installed: only embedded cells can be opened
    Unusable,  // installed but too old or incomplete; `problem` says why
    Ready,
  };
  State state = State::Absent;
  std::string problem;
  const Api* api = nullptr;
};

// Loads the library once per process (later calls return the same result).
const Library& library();

// The library's functions; throws OpenError with the problem when not Ready.
const Api& require_api();

// True while a Network guard runs the client's network thread.
bool network_running();

}  // namespace tolvin::fdb::client
