// Writes that bring an already stored message into line with the copy it
// came from: a token pointed at it, its flags replaced.
#include "bytes.hpp"
#include "tolvin/fdb/batch.hpp"
#include "tolvin/store/codec.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::store {

Store::TokenBind Store::bind_append_token(std::string_view tenant, std::string_view account, std::string_view token,
                                          std::string_view mailbox, uint64_t uid, bool replace) const {
  return bind_append_tokens(tenant, account, {TokenBinding{std::string(token), std::string(mailbox), uid}}, replace)
      .front();
}

std::vector<Store::TokenBind> Store::bind_append_tokens(std::string_view tenant, std::string_view account,
                                                        const std::vector<TokenBinding>& bindings,
                                                        bool replace) const {
  fence_check(tenant);
  if (bindings.size() > kBindBatch)
    throw StoreError::invalid("a batch of " + std::to_string(bindings.size()) + " token bindings is over its limit of " +
                              std::to_string(kBindBatch));
  struct Keys {
    std::string token_key, meta_key, value;
  };
  std::vector<Keys> keys;
  keys.reserve(bindings.size());
  for (const TokenBinding& b : bindings) {
    validate_token(b.token);
    keys.push_back({Keyspace::append_token_prefix(tenant, account, b.token),
                    Keyspace::message(tenant, account, b.mailbox, b.uid), encode_append_token_value(b.mailbox, b.uid)});
  }
  std::vector<TokenBind> out(keys.size());
  fdb_call([&] {
    fdb::run_batch(
        db_, keys.size(), bind_window_, {},
        [&](fdb::Transaction& tx, bool, size_t lo, size_t hi) {
          for (size_t i = lo; i < hi; ++i) {
            const Keys& k = keys[i];
            // Read together: an append of the same token conflicts with this.
            auto present = tx.get(k.token_key).get();
            if (present && !replace) {
              out[i] = TokenBind::Taken;
            } else if (!tx.get(k.meta_key).get()) {
              out[i] = TokenBind::NoMessage;
            } else if (present && *present == k.value) {
              out[i] = TokenBind::Taken;
            } else {
              tx.set(k.token_key, k.value);
              out[i] = present ? TokenBind::Taken : TokenBind::Bound;
            }
          }
        },
        [](size_t, size_t, const fdb::Error& e) { throw e; });
  });
  return out;
}

bool Store::replace_flags(std::string_view tenant, std::string_view account, std::string_view mailbox, uint64_t uid,
                          const std::vector<std::string>& flags) const {
  fence_check(tenant);
  validate_flags(flags);
  std::string text;
  for (size_t i = 0; i < flags.size(); ++i) {
    if (i) text += ' ';
    text += flags[i];
  }
  const std::string meta_key = Keyspace::message(tenant, account, mailbox, uid);
  const std::string flags_key = Keyspace::message_flags(tenant, account, mailbox, uid);
  const std::string modseq_key = Keyspace::message_modseq(tenant, account, mailbox, uid);
  const std::string state_key = Keyspace::state(tenant, account, "Email");
  return fdb_call([&] {
    return fdb::run(db_, [&](fdb::Transaction& tx) {
      if (!tx.get(meta_key).get()) return false;
      if (text.empty())
        tx.clear(flags_key);
      else
        tx.set(flags_key, text);
      tx.atomic_add(state_key, 1);
      auto state = tx.get(state_key).get();
      if (!state || state->size() < 8)
        throw StoreError::corruption("Email state is " + std::to_string(state ? state->size() : 0) + " bytes");
      const uint64_t modseq = detail::get_le64(*state, 0);
      tx.set(modseq_key, fdb::le64(static_cast<int64_t>(modseq)));
      // A kind of its own: kind 2 says the message's conversation changed.
      tx.set(Keyspace::email_change(tenant, account, modseq, 0), encode_email_change(kChangeFlags, mailbox, uid));
      return true;
    });
  });
}

}  // namespace tolvin::store
