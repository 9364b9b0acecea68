#pragma once
// Spam training from migrated mail: each copied message whose owner's own
// filing says spam or ham unambiguously is offered to the tenant's
// classifier, at most a capped number per class and account.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/migrate/mapping.hpp"
#include "tolvin/migrate/report.hpp"
#include "tolvin/store/spam.hpp"

namespace tolvin::store {
class Store;
}

namespace tolvin::migrate {

struct TrainingOptions {
  uint64_t max_per_class = 500;  // --train-max-per-class
  bool train_spam = false;       // --train-spam
  bool ham_from_sent = false;    // --train-ham-from-sent
  bool operator==(const TrainingOptions&) const = default;
};

namespace training {

struct Verdict {
  store::SpamClass cls;
  std::string_view evidence;  // "junk_keyword", "notjunk_keyword", "junk_folder", "answered", "archived", "sent_folder"
  bool operator==(const Verdict&) const = default;
};

// What the message's flags and folder say, or nothing.
std::optional<Verdict> verdict(FolderRole role, const std::vector<std::string>& flags, const TrainingOptions& options);

// Offers one stored message and tallies the outcome; never fails (an error
// counts as declined and is logged).
void offer(const store::Store& store, std::string_view tenant, std::string_view account, FolderRole role,
           const std::vector<std::string>& flags, std::string_view body, const TrainingOptions& options,
           TrainingReport& report);

// Adds part into total, member by member and evidence by evidence; the first
// non-empty decline reason is kept.
void merge(TrainingReport& total, const TrainingReport& part);

}  // namespace training
}  // namespace tolvin::migrate
