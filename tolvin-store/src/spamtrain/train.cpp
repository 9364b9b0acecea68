#include <optional>

#include "tolvin/store/spamtrain.hpp"

namespace tolvin::store::spamtrain {

TrainRows train_rows(std::string_view tenant, std::string_view account, const Hash32& message_sha,
                     const spam::FeatureSet& features) {
  TrainRows rows;
  rows.mark = Keyspace::spam_mark(tenant, account, message_sha);
  rows.tokens.reserve(features.size() * 2);
  for (const std::string& token : features) {
    rows.tokens.push_back(Keyspace::spam_token(tenant, token));
    rows.tokens.push_back(Keyspace::spam_account_token(tenant, account, token));
  }
  rows.corpus = Keyspace::spam_corpus(tenant);
  rows.marker = Keyspace::spam_overlay_account(tenant, account);
  rows.generation = Keyspace::spam_generation(tenant);
  return rows;
}

namespace {

void add(fdb::Transaction& tx, const std::string& key, SpamClass side, int64_t delta) {
  tx.atomic_op(key, Counts::operand(side, delta), fdb::MutationType::Add);
}

}  // namespace

TrainOutcome train_in_txn(fdb::Transaction& tx, const TrainRows& rows, SpamClass verdict) {
  // An ordinary read: two trainings of the same message conflict here.
  const std::optional<std::string> mark = tx.get(rows.mark).get();
  const std::optional<SpamClass> prior =
      spam::mark_verdict(mark ? std::optional<std::string_view>(*mark) : std::nullopt);
  if (prior == verdict) return TrainOutcome::already_trained();

  std::vector<const std::string*> pairs;
  pairs.reserve(rows.tokens.size() + 2);
  for (const std::string& key : rows.tokens) pairs.push_back(&key);
  pairs.push_back(&rows.corpus);
  pairs.push_back(&rows.marker);

  if (!prior) {
    // Blind atomic adds: trainings of different messages never conflict.
    for (const std::string* key : pairs) add(tx, *key, verdict, +1);
  } else {
    // Moving a message between sides. Its earlier contribution may be gone
    // (a pruned row, a recount that could not read the body); subtracting
    // from a zero side would borrow across the pair and wrap it, so the
    // decrement is skipped there. The reads are conflict-checked, so a
    // concurrent change of these rows makes this attempt retry on fresh values.
    std::vector<fdb::Future<std::optional<std::string>>> reads;
    reads.reserve(pairs.size());
    for (const std::string* key : pairs) reads.push_back(tx.get(*key));
    for (size_t i = 0; i < pairs.size(); ++i) {
      const std::optional<std::string> value = reads[i].get();
      const Counts now = Counts::decode(value ? std::string_view(*value) : std::string_view());
      if (now.get(*prior) > 0) add(tx, *pairs[i], *prior, -1);
      add(tx, *pairs[i], verdict, +1);
    }
  }
  tx.atomic_add(rows.generation, 1);
  tx.set(rows.mark, std::string(1, spam::mark_byte(verdict)));
  return TrainOutcome::trained();
}

}  // namespace tolvin::store::spamtrain
