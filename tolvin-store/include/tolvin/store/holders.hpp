#pragma once
// The rows of an account that hold a reference on a body, found from the
// rows alone: what a body's reference count counts of the account's mail.
#include <cstdint>
#include <optional>
#include <string_view>

#include "tolvin/store/blob.hpp"

namespace tolvin::store {

struct BodyHolder {
  enum class Kind { Message, Recovery, Upload };
  Kind kind = Kind::Message;
  BlobId sha{BlobId::Bytes{}};
  // The stored body's length as the row gives it.
  uint64_t size = 0;
  // Views into the key.
  std::string_view tenant;
  std::string_view account;
};

// The body a row holds: a message record ("t" 00 tenant 00 "acct" 00 account
// 00 "mbox" 00 mailbox 00 "uid" 00 BE64, a value beginning with the digest
// and the size), a recovery record that decodes, or a staged upload not yet
// reclaimed. nullopt for every other row.
std::optional<BodyHolder> body_holder(std::string_view key, std::string_view value);

}  // namespace tolvin::store
