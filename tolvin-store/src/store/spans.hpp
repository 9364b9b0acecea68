#pragma once
// The log spans of the store's operations on one message: an event emitted
// inside one says which message, and which step of the operation, it was.
#include <cstdint>
#include <string_view>

#include "tolvin/core/log.hpp"
#include "tolvin/core/logsafe.hpp"

namespace tolvin::store::detail {

// A span over one message of a mailbox, at INFO, with the fields tenant,
// account, mailbox and the one given (size, or uid).
class MessageSpan {
 public:
  MessageSpan(std::string_view name, std::string_view tenant, std::string_view account, std::string_view mailbox,
              std::string_view last, uint64_t value)
      : span_(log::Level::Info, name, [&] {
          return log::Fields{log::field("tenant", tenant), log::field("account", logsafe::Addr(account)),
                             log::field("mailbox", mailbox), log::field(last, value)};
        }) {}

 private:
  log::Span span_;
};

// A step of an operation; its fields are those of the operation's span.
inline constexpr std::string_view kPlanSpan = "atrest.plan";
inline constexpr std::string_view kBlobPutSpan = "blob.put";
inline constexpr std::string_view kTxnSpan = "kv.delivery_txn";

}  // namespace tolvin::store::detail
