#include "tolvin/core/metrics.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/spamtrain.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::store {

TrainOutcome Store::spam_train_body(std::string_view tenant, std::string_view account, std::string_view message,
                                    SpamClass verdict) const {
  fence_check(tenant);
  if (spam_mode == SpamMode::Off) return TrainOutcome::declined(spamtrain::kDeclinedOff);
  if (!body_searchable(tenant, account)) return TrainOutcome::declined(spamtrain::kDeclinedEncrypted);
  const Hash32 sha = BlobId::for_bytes(message).bytes();
  const spam::FeatureSet features = spam::features(message);
  if (features.empty()) return TrainOutcome::declined(spamtrain::kDeclinedNoFeatures);

  const spamtrain::TrainRows rows = spamtrain::train_rows(tenant, account, sha, features);
  const TrainOutcome outcome = fdb_call(
      [&] { return fdb::run(db_, [&](fdb::Transaction& tx) { return spamtrain::train_in_txn(tx, rows, verdict); }); });
  if (outcome.kind == TrainOutcome::Kind::Trained) metrics::add(metrics::SPAM_TRAINED);
  return outcome;
}

}  // namespace tolvin::store
