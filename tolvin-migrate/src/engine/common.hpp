#pragma once
// Pieces the copy, the verification and the account task share.
#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tolvin/migrate/engine.hpp"
#include "tolvin/migrate/error.hpp"

namespace tolvin::migrate::detail {

inline constexpr const char* kTarget = "tolvin_migrate::migrate";

// Runs a call into the store or the registry: whatever it throws becomes
// MigrateError::Destination carrying the error's display text.
template <class F>
auto destination(F&& f) -> std::invoke_result_t<F&> {
  try {
    return f();
  } catch (const MigrateError&) {
    throw;
  } catch (const std::exception& e) {
    throw MigrateError::destination(e.what());
  }
}

// The metadata window and the body-batch byte sum capped so that one
// response always fits the client's budget of twice the per-message cap plus
// 1 MiB: a batch announces at most the cap in bodies (a message alone may
// reach it), a window at most 2 KiB of metadata per UID.
uint64_t window_for(uint64_t uid_window, uint64_t max_message_bytes);
uint64_t batch_bytes_for(uint64_t batch_bytes, uint64_t max_message_bytes);

// Flags as a finding shows them: joined by one space.
std::string joined_flags(const std::vector<std::string>& flags);

// The end of a copied folder: the destination mailbox's count (0 when it
// cannot be read) into the folder report, the folder's tallies added to the
// account's, and the folder report pushed onto it.
void close_folder(const store::Store& store, const Coords& where, const FolderMapping& mapping, FolderReport folder,
                  AccountReport& report);

}  // namespace tolvin::migrate::detail
