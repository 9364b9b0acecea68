#pragma once
// A tenant's trained spam corpus as loaded into memory (bounded so that one
// tenant can never make a load unbounded), and the report of recounting the
// corpus from the training marks.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "tolvin/store/spam.hpp"

namespace tolvin::store {

namespace spam {
// Load budgets: shared token rows, accounts with a personal corpus, and
// personal token rows of all accounts together.
inline constexpr uint64_t kMaxSharedTokens = 200'000;
inline constexpr uint64_t kMaxOverlayAccounts = 8'192;
inline constexpr uint64_t kMaxOverlayTokens = 400'000;
// Rows written per transaction by a rebuild, and deleted per transaction by a prune.
inline constexpr size_t kRebuildBatch = 2'000;
inline constexpr size_t kPruneBatch = 2'000;
inline constexpr size_t kCorrespondentBatch = 1'000;
}  // namespace spam

// One loaded model: the shared token counts, the totals and generation, and
// one overlay per account with a personal corpus (an overlay holds that
// account's tokens in `shared`, its marker's value in `totals`, the tenant's
// generation, and no overlays of its own).
struct Model {
  std::unordered_map<std::string, Counts> shared;
  std::map<std::string, Model> overlays;
  Counts totals;
  uint64_t generation = 0;

  Model() = default;
  Model(Counts totals_, uint64_t generation_) : totals(totals_), generation(generation_) {}

  // Sets (replaces) one token's counts.
  void insert(std::string token, Counts counts) { shared.insert_or_assign(std::move(token), counts); }
  // Sets (replaces) one account's overlay.
  void insert_overlay(std::string account, Model overlay) {
    overlays.insert_or_assign(std::move(account), std::move(overlay));
  }
};

// The shared corpus is over budget: no model; `rows` shared rows were read.
struct TooManyTokens {
  uint64_t rows = 0;
};

// The result of a load: a model, or TooManyTokens.
struct SpamSnapshot {
  std::variant<Model, TooManyTokens> value;

  // The model when one was loaded, else nullptr.
  const Model* loaded() const { return std::get_if<Model>(&value); }
  const TooManyTokens* too_many() const { return std::get_if<TooManyTokens>(&value); }
};

// The counters of one corpus rebuild.
struct RebuildReport {
  // Marks whose verdict byte is "s" or "h".
  uint64_t marks = 0;
  // Marks whose body was read and counted.
  uint64_t rebuilt = 0;
  // Marks whose body is really gone: not inline and not in the object
  // store, or stored bytes that no longer hash to the id.
  uint64_t gone = 0;
  // Marks of an unrecognised shape (empty value, another verdict byte, or a
  // key that does not end in exactly 32 bytes).
  uint64_t unreadable = 0;
  // Marks whose body could not be read for another reason (the object store
  // failed): neither counted nor taken as gone. An apply refuses to run
  // while any is left, so that an outage never erases training.
  uint64_t unavailable = 0;
  // The first such failure, for the operator.
  std::string unavailable_error;
  // Listed accounts left out because their mail is stored encrypted.
  uint64_t sealed_accounts = 0;
  // Distinct tokens of the recounted tenant corpus.
  uint64_t features = 0;
  // Accounts whose personal corpus the rebuild writes.
  uint64_t overlay_accounts = 0;
  // The recounted messages, spam and ham.
  Counts corpus;
  // True only when every write, the generation bump included, committed.
  bool applied = false;
};

}  // namespace tolvin::store
