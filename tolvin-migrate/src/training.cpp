/*
 * Turns the folder and flags of an imported message into a spam or ham lesson and hands it to the
 * store's trainer. offer asks verdict for a class, applies the cap for that class, trains, and
 * books the outcome in the caller's report. Reports gathered separately are added up with merge.
 * Training is best effort: a standard exception from the store ends up in the report and the log,
 * not in the caller.
 */
#include "tolvin/migrate/training.hpp"

#include "tolvin/core/error.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::migrate {
namespace training {

std::optional<Verdict> verdict(FolderRole role, const std::vector<std::string>& flags, const TrainingOptions& options) {
  bool junk = false, notjunk = false;
  for (const std::string& f : flags) {
    std::string_view k = f;
    // One leading '$' is dropped, so "$Junk" and "Junk" both count. A bare "$" becomes empty and
    // is skipped.
    if (!k.empty() && k.front() == '$') k.remove_prefix(1);
    if (k.empty()) continue;
    if (core::ascii_iequals(k, "junk")) junk = true;
    if (core::ascii_iequals(k, "notjunk") || core::ascii_iequals(k, "nonjunk")) notjunk = true;
  }
  // Contradicting keywords end the decision here, with no fallback to the folder. A single keyword
  // outranks everything below, even \Draft or Trash.
  if (junk && notjunk) return std::nullopt;
  if (junk) return Verdict{store::SpamClass::Spam, "junk_keyword"};
  if (notjunk) return Verdict{store::SpamClass::Ham, "notjunk_keyword"};
  auto has = [&](std::string_view want) {
    for (const std::string& f : flags)
      if (core::ascii_iequals(f, want)) return true;
    return false;
  };
  if (has("\\Draft")) return std::nullopt;
  if (role == FolderRole::Drafts || role == FolderRole::Trash) return std::nullopt;
  if (has("\\Answered")) {
    // A reply speaks for ham and the Junk folder for spam, so no lesson is drawn.
    if (role == FolderRole::Junk) return std::nullopt;
    return Verdict{store::SpamClass::Ham, "answered"};
  }
  if (role == FolderRole::Junk) return Verdict{store::SpamClass::Spam, "junk_folder"};
  if (role == FolderRole::Archive) return Verdict{store::SpamClass::Ham, "archived"};
  if (role == FolderRole::Sent && options.ham_from_sent) return Verdict{store::SpamClass::Ham, "sent_folder"};
  return std::nullopt;
}

void offer(const store::Store& store, std::string_view tenant, std::string_view account, FolderRole role,
           const std::vector<std::string>& flags, std::string_view body, const TrainingOptions& options,
           TrainingReport& report) {
  if (!options.train_spam) return;
  auto v = verdict(role, flags, options);
  if (!v) return;
  uint64_t& considered = v->cls == store::SpamClass::Spam ? report.spam_considered : report.ham_considered;
  ++considered;
  // The counter was raised first, so with a cap of 2 the third candidate is counted as considered
  // and capped, but not trained. Declined and already trained messages use up the cap too.
  if (considered > options.max_per_class) {
    ++report.capped;
    return;
  }
  try {
    store::TrainOutcome out = store.spam_train_body(tenant, account, body, v->cls);
    switch (out.kind) {
      case store::TrainOutcome::Kind::Trained:
        ++report.by_evidence[std::string(v->evidence)];
        ++(v->cls == store::SpamClass::Spam ? report.spam : report.ham);
        break;
      case store::TrainOutcome::Kind::AlreadyTrained:
        ++report.already;
        break;
      case store::TrainOutcome::Kind::Declined:
        ++report.declined;
        if (report.declined_reason.empty()) report.declined_reason = out.reason;
        break;
    }
  } catch (const std::exception& e) {
    ++report.declined;
    if (report.declined_reason.empty()) report.declined_reason = e.what();
    log::warn("tolvin_migrate::training", "spam training from import failed; the lesson is lost",
              {log::field("error", e.what())});
  }
}

void merge(TrainingReport& total, const TrainingReport& part) {
  total.spam += part.spam;
  total.ham += part.ham;
  total.spam_considered += part.spam_considered;
  total.ham_considered += part.ham_considered;
  total.already += part.already;
  total.declined += part.declined;
  total.capped += part.capped;
  for (const auto& [key, n] : part.by_evidence) total.by_evidence[key] += n;
  // The first reason seen is kept, as in offer.
  if (total.declined_reason.empty()) total.declined_reason = part.declined_reason;
}

}  // namespace training
}  // namespace tolvin::migrate
