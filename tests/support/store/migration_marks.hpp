#pragma once
// What a migration leaves in an account beside the mail: a resume mark, a
// verified mark and a folder record, each an append token pointed at a
// message. The programs that walk or move an account's keys must treat
// them as the account's own rows.
#include <string>
#include <vector>

#include "tolvin/store/store.hpp"

namespace tolvin::test {

inline const std::vector<std::string>& migration_marks() {
  static const std::vector<std::string> marks = {
      "m1:0123456789abcdef:0000000000000007:0000000000000001",
      "v1:0123456789abcdef:0000000000000007:0000000000000001:" + std::string(64, 'a'),
      "f1:fedcba9876543210:0123456789abcdef:c:494e424f58",
  };
  return marks;
}

// Binds every mark to the message; false when one could not be bound.
inline bool mark_as_migrated(const store::Store& st, const std::string& tenant, const std::string& account,
                             const std::string& mailbox, uint64_t uid) {
  for (const std::string& token : migration_marks())
    if (st.bind_append_token(tenant, account, token, mailbox, uid) != store::Store::TokenBind::Bound) return false;
  return true;
}

}  // namespace tolvin::test
