#pragma once
// Training the spam classifier on one message: the outcome of a call and the
// rows one training touches. Store::spam_train_body runs it.
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/spam.hpp"

namespace tolvin::store {

struct TrainOutcome {
  enum class Kind { Trained, AlreadyTrained, Declined };
  Kind kind = Kind::Trained;
  // Declined only: one of the fixed reason texts below.
  std::string reason;

  static TrainOutcome trained() { return {Kind::Trained, {}}; }
  static TrainOutcome already_trained() { return {Kind::AlreadyTrained, {}}; }
  static TrainOutcome declined(std::string_view why) { return {Kind::Declined, std::string(why)}; }
  bool operator==(const TrainOutcome&) const = default;
};

namespace spamtrain {

inline constexpr std::string_view kDeclinedOff = "the classifier is off";
inline constexpr std::string_view kDeclinedEncrypted = "the account's mail is stored encrypted";
inline constexpr std::string_view kDeclinedNoFeatures = "the message has no features";

// The keys of one training, built before its transaction.
struct TrainRows {
  std::string mark;
  // Per feature in byte order: the tenant token row, then the personal one.
  std::vector<std::string> tokens;
  std::string corpus;  // tenant corpus totals
  std::string marker;  // the account's personal-corpus marker
  std::string generation;
};

// Throws StoreError::Invalid when tenant or account holds a 00 byte.
TrainRows train_rows(std::string_view tenant, std::string_view account, const Hash32& message_sha,
                     const spam::FeatureSet& features);

// The transaction body: reads the mark; the same verdict again writes
// nothing (AlreadyTrained); otherwise adds the message to the verdict's side
// of every count pair, moving it off the earlier verdict's side if there was
// one, bumps the generation and sets the mark (Trained).
TrainOutcome train_in_txn(fdb::Transaction& tx, const TrainRows& rows, SpamClass verdict);

}  // namespace spamtrain
}  // namespace tolvin::store
