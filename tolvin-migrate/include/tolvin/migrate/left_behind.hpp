#pragma once
// Folders the plan leaves out although they may hold mail (virtual views,
// unusable names, collisions): each one that holds messages becomes a
// finding that says what to pass to bring it in, and its messages count in
// the account's sourceMessages. Excluded folders are the operator's own
// choice and non-selectable ones hold nothing.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/migrate/mapping.hpp"
#include "tolvin/migrate/report.hpp"

namespace tolvin::migrate {

bool may_hold_mail(const SkipReason& reason);

// What the operator can pass to bring plan.skipped[i] in.
std::string skip_advice(const MappingPlan& plan, size_t i);

// A skipped folder's message count, or why it could not be read.
struct FolderCount {
  std::optional<uint64_t> messages;
  std::string error;
};

// For each skipped folder that may hold mail, asks count; one that holds
// messages (or cannot be counted) gives a folder_not_migrated finding and
// one more discrepancy, and its messages go into report.left_at_source and
// report.source_messages.
void report_left_behind(const MappingPlan& plan, std::string_view account,
                        const std::function<FolderCount(const std::string& source)>& count, AccountReport& report,
                        std::vector<Finding>& findings);

}  // namespace tolvin::migrate
