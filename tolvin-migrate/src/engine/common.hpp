#pragma once
// Pieces the copy, the verification and the account task share.
#include <exception>
#include <functional>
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

// Runs one folder's work (attempt, on the current connection) with the
// account task's policy: a source error is retried up to max_retries times,
// each after a back-off and on a fresh connection when one can be opened,
// with a WARN event whose message is retry_message. Any other error, and
// the source error of the last attempt, is thrown.
void with_retries(const Migrator& migrator, const AccountJob& job, ImapSource& source, const std::string& folder,
                  std::string_view retry_message, const std::function<void(ImapSource&)>& attempt);

// Brings the flags of a stored message into line with the storable source
// flags; true when it changed them. Nothing is written when they agree or
// the message is gone.
bool align_flags(const store::Store& store, const Coords& where, const std::string& mailbox, uint64_t uid,
                 const std::vector<std::string>& storable);

}  // namespace tolvin::migrate::detail
