// Full-text rows of one message: a posting per term (empty value, all in the
// key) and a forward row listing the terms, so the postings can be found again.
#include <algorithm>
#include <map>

#include "tolvin/core/text.hpp"
#include "tolvin/fdb/batch.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::store {

namespace {

// The terms joined by single zero bytes, nothing before or after.
std::string encode_term_list(const std::vector<std::string>& terms) {
  size_t n = terms.empty() ? 0 : terms.size() - 1;
  for (const auto& t : terms) n += t.size();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i) out.push_back('\0');
    out.append(terms[i]);
  }
  return out;
}

// The texts between zero bytes in stored order; empty and non-UTF-8 ones dropped.
std::vector<std::string> decode_term_list(std::string_view value) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= value.size()) {
    size_t zero = value.find('\0', at);
    if (zero == std::string_view::npos) zero = value.size();
    std::string_view fragment = value.substr(at, zero - at);
    if (!fragment.empty() && core::valid_utf8(fragment)) out.emplace_back(fragment);
    at = zero + 1;
  }
  return out;
}

bool sorted_distinct(const std::vector<std::string>& terms) {
  return std::adjacent_find(terms.begin(), terms.end(),
                            [](const std::string& a, const std::string& b) { return !(a < b); }) == terms.end();
}

}  // namespace

std::optional<std::vector<std::string>> Store::fts_forward_terms(std::string_view tenant, std::string_view account,
                                                                 std::string_view mailbox, uint64_t uid) const {
  std::string key = Keyspace::fts_forward(tenant, account, mailbox, uid);
  auto value = fdb_call([&] { return fdb::run(db_, [&](fdb::Transaction& tx) { return tx.get(key).get(); }); });
  if (!value) return std::nullopt;
  return decode_term_list(*value);
}

void Store::fts_clear_stale(std::string_view tenant, std::string_view account, std::string_view mailbox,
                            uint64_t uid, const std::vector<std::string>& terms) const {
  clear_postings(tenant, account, mailbox, uid, terms, false);
}

bool Store::clear_postings(std::string_view tenant, std::string_view account, std::string_view mailbox,
                           uint64_t uid, const std::vector<std::string>& terms, bool present_only) const {
  const std::string record = Keyspace::message(tenant, account, mailbox, uid);
  for (size_t start = 0; start < terms.size(); start += kFtsChunk) {
    size_t end = std::min(terms.size(), start + kFtsChunk);
    bool present = fdb_call([&] {
      return fdb::run(db_, [&](fdb::Transaction& tx) {
        if (present_only && !tx.get(record).get()) return false;
        for (size_t i = start; i < end; ++i) tx.clear(Keyspace::fts_posting(tenant, account, terms[i], mailbox, uid));
        return true;
      });
    });
    if (!present) return false;
  }
  return true;
}

bool Store::fts_index(std::string_view tenant, std::string_view account, std::string_view mailbox, uint64_t uid,
                      const std::vector<std::string>& given, bool present_only) const {
  std::vector<std::string> own;
  const std::vector<std::string>* terms = &given;
  if (!sorted_distinct(given)) {
    own = given;
    std::sort(own.begin(), own.end());
    own.erase(std::unique(own.begin(), own.end()), own.end());
    terms = &own;
  }
  // With present_only, each writing transaction first reads the message's
  // record: once the message is gone (expunged since its body was read),
  // nothing more is written, so it gets no postings its purge cannot see.
  const std::string record = Keyspace::message(tenant, account, mailbox, uid);
  auto gone = [&](fdb::Transaction& tx) { return present_only && !tx.get(record).get(); };

  auto old = fts_forward_terms(tenant, account, mailbox, uid);
  std::vector<std::string> stale;
  if (old)
    for (auto& t : *old)
      if (!std::binary_search(terms->begin(), terms->end(), t)) stale.push_back(std::move(t));
  // Stale postings go first: until the new forward row is written, the old
  // one still lists them, so a failed run is found again by the next one.
  if (!clear_postings(tenant, account, mailbox, uid, stale, present_only)) return false;

  std::string forward_key = Keyspace::fts_forward(tenant, account, mailbox, uid);
  if (terms->empty()) {
    // The old row would go on listing terms whose postings are gone.
    if (!old) return true;  // nothing to write
    return fdb_call([&] {
      return fdb::run(db_, [&](fdb::Transaction& tx) {
        if (gone(tx)) return false;
        tx.clear(forward_key);
        return true;
      });
    });
  }
  std::string forward_value = encode_term_list(*terms);
  for (size_t start = 0; start < terms->size(); start += kFtsChunk) {
    size_t end = std::min(terms->size(), start + kFtsChunk);
    bool written = fdb_call([&] {
      return fdb::run(db_, [&](fdb::Transaction& tx) {
        if (gone(tx)) return false;
        if (start == 0) tx.set(forward_key, forward_value);
        for (size_t i = start; i < end; ++i)
          tx.set(Keyspace::fts_posting(tenant, account, (*terms)[i], mailbox, uid), "");
        return true;
      });
    });
    if (!written) return false;
  }
  return true;
}

size_t Store::fts_index_batch(std::string_view tenant, std::string_view account, std::string_view mailbox,
                              const std::vector<FtsMessage>& messages, size_t from, std::vector<bool>& written,
                              bool present_only) const {
  if (from >= messages.size()) return from;
  written.resize(messages.size());
  // Sorted and deduplicated, as fts_index takes them.
  std::vector<std::vector<std::string>> own(messages.size());
  auto terms_of = [&](size_t i) -> const std::vector<std::string>& {
    if (sorted_distinct(messages[i].terms)) return messages[i].terms;
    if (own[i].empty()) {
      own[i] = messages[i].terms;
      std::sort(own[i].begin(), own[i].end());
      own[i].erase(std::unique(own[i].begin(), own[i].end()), own[i].end());
    }
    return own[i];
  };
  for (size_t i = from; i < messages.size() && i < from + kFtsBatchMessages; ++i) (void)terms_of(i);
  for (size_t i = from + 1; i < messages.size() && i < from + kFtsBatchMessages; ++i)
    if (messages[i].uid <= messages[i - 1].uid) throw StoreError::invalid("full-text batch uids must ascend");

  const size_t last = std::min(messages.size(), from + kFtsBatchMessages);
  std::vector<bool> out;
  bool alone = false;  // the first message is too large to share a transaction
  // One transaction's messages, from + lo up to at most from + hi; where they end.
  auto attempt = [&](fdb::Transaction& tx, bool, size_t lo, size_t hi) -> size_t {
    const size_t first = from + lo, stop = from + hi;
    size_t end = first;
    out.clear();
    alone = false;
    // The records and forward rows of the batch, each one range read (the
    // uids ascend): what the forward rows list is exactly what this
    // transaction replaces.
    auto rows = [&](const std::string& lo_key, const std::string& hi_key) {
      std::map<std::string, std::string> m;
      for (auto& [k, v] : range_kv(tx, lo_key, hi_key + std::string(1, '\0'), kNoLimit, false))
        m.emplace(std::move(k), std::move(v));
      return m;
    };
    const uint64_t lo_uid = messages[first].uid, hi_uid = messages[stop - 1].uid;
    std::map<std::string, std::string> records;
    if (present_only)
      records = rows(Keyspace::message(tenant, account, mailbox, lo_uid),
                     Keyspace::message(tenant, account, mailbox, hi_uid));
    const std::map<std::string, std::string> forwards =
        rows(Keyspace::fts_forward(tenant, account, mailbox, lo_uid),
             Keyspace::fts_forward(tenant, account, mailbox, hi_uid));
    // What each message of the batch writes, decided first: the postings
    // of the batch then carry one write conflict range, from the least
    // posting key written or cleared to the greatest, set before them,
    // instead of one per key. A superset, so no conflict is missed, and
    // the commit carries a few bytes of ranges instead of twice its rows.
    struct Plan {
      std::string forward_key, forward_value;
      bool had_forward;
      std::vector<std::string> stale, postings;
    };
    std::vector<Plan> plans;
    std::string lo_post, hi_post;
    size_t bytes = 0;
    for (size_t i = first; i < stop; ++i) {
      const uint64_t uid = messages[i].uid;
      const std::vector<std::string>& terms = terms_of(i);
      if (present_only && !records.count(Keyspace::message(tenant, account, mailbox, uid))) {
        out.push_back(false);
        end = i + 1;
        continue;
      }
      Plan p{Keyspace::fts_forward(tenant, account, mailbox, uid), encode_term_list(terms), false, {}, {}};
      auto old = forwards.find(p.forward_key);
      p.had_forward = old != forwards.end();
      size_t mine = p.forward_key.size() + (terms.empty() ? 0 : p.forward_value.size());
      if (p.had_forward)
        for (auto& t : decode_term_list(old->second))
          if (!std::binary_search(terms.begin(), terms.end(), t)) {
            p.stale.push_back(Keyspace::fts_posting(tenant, account, t, mailbox, uid));
            mine += p.stale.back().size();
          }
      for (const auto& t : terms) {
        p.postings.push_back(Keyspace::fts_posting(tenant, account, t, mailbox, uid));
        mine += p.postings.back().size();
      }
      // A message's rows are never split: it waits for the next transaction.
      if (i > first && bytes + mine > kFtsBatchBytes) break;
      if (mine > kFtsBatchBytes) {
        alone = true;
        break;
      }
      bytes += mine;
      for (const auto* keys : {&p.stale, &p.postings})
        for (const auto& k : *keys) {
          if (lo_post.empty() || k < lo_post) lo_post = k;
          if (k > hi_post) hi_post = k;
        }
      out.push_back(true);
      end = i + 1;
      plans.push_back(std::move(p));
    }
    if (!lo_post.empty()) tx.add_write_conflict_range(lo_post, hi_post + std::string(1, '\0'));
    for (const Plan& p : plans) {
      for (const auto& k : p.stale) {
        tx.set_option(fdb::TransactionOption::NextWriteNoWriteConflictRange);
        tx.clear(k);
      }
      if (p.postings.empty()) {
        // An empty set clears the forward row too, as fts_index does.
        if (p.had_forward) tx.clear(p.forward_key);
      } else {
        tx.set(p.forward_key, p.forward_value);
        for (const auto& k : p.postings) {
          tx.set_option(fdb::TransactionOption::NextWriteNoWriteConflictRange);
          tx.set(k, "");
        }
      }
    }
    // The message too large to share waits for the call below, alone.
    return alone ? lo + 1 : end - from;
  };
  // One piece of the batch: a piece whose attempts keep failing is cut
  // down, and what it leaves goes to the next call.
  const size_t end = from + fdb_call([&] {
    return fdb::run_batch(db_, last - from, fts_window_, {.one_piece = true}, attempt,
                          [](size_t, size_t, const fdb::Error& e) -> void { throw e; });
  });
  if (alone) {
    // More rows than a batch holds (a forward row of some other analysis):
    // indexed on its own, its rows cut into transactions as fts_index cuts them.
    written[from] = fts_index(tenant, account, mailbox, messages[from].uid, messages[from].terms, present_only);
    return from + 1;
  }
  for (size_t i = from; i < end; ++i) written[i] = out[i - from];
  return end;
}

void Store::fts_unindex(std::string_view tenant, std::string_view account, std::string_view mailbox,
                        uint64_t uid) const {
  auto listed = fts_forward_terms(tenant, account, mailbox, uid);
  if (!listed || listed->empty()) return;
  std::string forward_key = Keyspace::fts_forward(tenant, account, mailbox, uid);
  const auto& terms = *listed;
  for (size_t start = 0; start < terms.size(); start += kFtsChunk) {
    size_t end = std::min(terms.size(), start + kFtsChunk);
    fdb_call([&] {
      fdb::run(db_, [&](fdb::Transaction& tx) {
        for (size_t i = start; i < end; ++i) tx.clear(Keyspace::fts_posting(tenant, account, terms[i], mailbox, uid));
        tx.clear(forward_key);
      });
    });
  }
}

}  // namespace tolvin::store
