// Reading stored messages back in bulk, for a verification that compares
// many copies with their sources.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <variant>

#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::store {
namespace {

// Uids spread wider than this around their count are read as points.
bool close_together(const std::vector<uint64_t>& sorted) {
  // Needs a sorted list with at least one uid; both ends count. Uids 5, 10 and 12 span 8, within 2
  // * 3 + 16 = 22, so they are read as a range. Uids 1 and 100 span 100, over 20, so they become
  // point reads. A single uid spans 1 and is always a range.
  const uint64_t span = sorted.back() - sorted.front() + 1;
  return span <= 2 * sorted.size() + 16;
}

// Every row of [begin, end) in one transaction, reply after reply; the
// first reply was asked for already.
void rows_of(fdb::Transaction& tx, const std::string& begin, const std::string& end,
             fdb::Future<fdb::RangeResult> first, std::unordered_map<std::string, std::string>& into) {
  fdb::RangeOptions o;
  o.mode = fdb::StreamingMode::WantAll;
  std::string from = begin;
  for (fdb::RangeResult page = first.get();; page = tx.get_range(from, end, o).get()) {
    if (page.kvs.empty()) return;
    // The last key plus a zero byte is the smallest key after it, so the next page neither repeats
    // nor skips a row. It is built before the loop below moves the keys away.
    from = page.kvs.back().key + '\0';
    for (fdb::KeyValue& kv : page.kvs) into.emplace(std::move(kv.key), std::move(kv.value));
    if (!page.more) return;
  }
}

}  // namespace

// The answer has one slot per token, in the order given. A token without a row and a row that does
// not decode both come back as nullopt.
std::vector<std::optional<TokenTarget>> Store::append_token_targets(std::string_view tenant, std::string_view account,
                                                                    const std::vector<std::string>& tokens) const {
  std::vector<std::optional<TokenTarget>> out(tokens.size());
  if (tokens.empty()) return out;
  std::vector<std::string> keys;
  keys.reserve(tokens.size());
  for (const std::string& t : tokens) keys.push_back(Keyspace::append_token_prefix(tenant, account, t));
  fdb_call([&] {
    fdb::read(db_, [&](fdb::Transaction& tx) {
      std::vector<fdb::Future<std::optional<std::string>>> reads;
      reads.reserve(keys.size());
      // All reads are sent before the first is waited for, so the tokens share the round trip
      // instead of queuing for one each.
      for (const std::string& k : keys) reads.push_back(tx.get(k));
      for (size_t i = 0; i < keys.size(); ++i) {
        auto v = reads[i].get();
        out[i] = v ? decode_append_token_value(*v) : std::nullopt;
      }
    });
  });
  return out;
}

// Works in two stages: one read transaction collects records, flags and inline bodies, then the
// bodies are checked outside it. Slot i of the result belongs to copies[i], duplicates included.
std::vector<StoredCopy> Store::read_copies(std::string_view tenant, std::string_view account,
                                           const std::vector<TokenTarget>& copies) const {
  std::vector<StoredCopy> out(copies.size());
  if (copies.empty()) return out;
  // The keys are views into the mailbox names of copies, which must stay unchanged while this map
  // is used.
  std::map<std::string_view, std::vector<uint64_t>> by_mailbox;
  for (const TokenTarget& c : copies) by_mailbox[c.mailbox].push_back(c.uid);
  std::vector<std::string> record_keys, flag_keys;
  for (const TokenTarget& c : copies) {
    record_keys.push_back(Keyspace::message(tenant, account, c.mailbox, c.uid));
    flag_keys.push_back(Keyspace::message_flags(tenant, account, c.mailbox, c.uid));
  }
  // The inline bodies by digest: messages that share a body read it once.
  std::map<Hash32, std::optional<std::string>> bodies;
  fdb_call([&] {
    fdb::read(db_, [&](fdb::Transaction& tx) {
      std::unordered_map<std::string, std::string> rows;
      // The body may run again after a failed attempt, so what an earlier one gathered is dropped
      // here, and each slot of out is reset below.
      bodies.clear();
      // Records and flags: two ranges per mailbox whose uids lie close
      // together, every read sent before the first is waited for.
      std::vector<std::pair<std::string, std::string>> bounds;
      fdb::RangeOptions o;
      o.mode = fdb::StreamingMode::WantAll;
      for (auto& [mailbox, uids] : by_mailbox) {
        std::sort(uids.begin(), uids.end());
        if (!close_together(uids)) continue;
        // The end of a range is exclusive, so a zero byte is added to the last uid's key to take
        // that row in. Rows of uids nobody asked for may come along; they are never looked up.
        for (auto key : {&Keyspace::message, &Keyspace::message_flags})
          bounds.emplace_back(key(tenant, account, mailbox, uids.front()),
                              key(tenant, account, mailbox, uids.back()) + '\0');
      }
      std::vector<fdb::Future<fdb::RangeResult>> ranges;
      for (const auto& [begin, end] : bounds) ranges.push_back(tx.get_range(begin, end, o));
      std::vector<std::pair<const std::string*, fdb::Future<std::optional<std::string>>>> points;
      // Takes the mailboxes the loop above skipped. The test gives the same answer here because
      // that loop has already sorted their uids.
      for (size_t i = 0; i < copies.size(); ++i)
        if (!close_together(by_mailbox[copies[i].mailbox])) {
          points.emplace_back(&record_keys[i], tx.get(record_keys[i]));
          points.emplace_back(&flag_keys[i], tx.get(flag_keys[i]));
        }
      // ranges[r] was asked for with bounds[r], so the two lists must keep the same order.
      for (size_t r = 0; r < ranges.size(); ++r)
        rows_of(tx, bounds[r].first, bounds[r].second, std::move(ranges[r]), rows);
      for (auto& [key, value] : points)
        if (auto v = value.get()) rows.emplace(*key, std::move(*v));
      std::vector<std::pair<Hash32, fdb::Future<std::optional<std::string>>>> reads;
      for (size_t i = 0; i < copies.size(); ++i) {
        StoredCopy& c = out[i];
        c = StoredCopy{};
        const auto record = rows.find(record_keys[i]);
        // Without a record the slot stays a default StoredCopy, and its flags are not looked at.
        if (record == rows.end()) continue;
        c.present = true;
        c.record = decode_message_meta(record->second);
        if (const auto flags = rows.find(flag_keys[i]); flags != rows.end())
          c.flags = decode_flags_value(flags->second);
        // emplace reports true only for the first copy with this digest, so three copies of one
        // body send one read. The nullopt put in holds the place until the reply arrives.
        if (c.record && bodies.emplace(c.record->blob_id, std::nullopt).second)
          reads.emplace_back(c.record->blob_id, tx.get(Keyspace::blob_data(c.record->blob_id)));
      }
      // A digest without an inline row keeps nullopt, which sends the check below to the object
      // store.
      for (auto& [sha, value] : reads) bodies[sha] = value.get();
    });
  });
  // Each body hashed once: a whole one's digest is its record's.
  std::map<Hash32, std::variant<uint64_t, std::string>> read;  // length, or the error
  // Runs after the transaction, so hashing and object reads do not use up the short time
  // FoundationDB gives one.
  for (StoredCopy& c : out) {
    if (!c.present) continue;
    // The row exists but yields no digest, so the copy stays present with an error and no body is
    // sought.
    if (!c.record) {
      c.body_error = StoreError::fdb("corrupt message meta").what();
      continue;
    }
    const Hash32& sha = c.record->blob_id;
    auto it = read.find(sha);
    if (it == read.end()) {
      const BlobId id(sha);
      std::variant<uint64_t, std::string> got;
      // A failure becomes text for this digest alone, so one bad body does not end the whole run.
      // It is remembered like a length, and later copies with the same digest report the same
      // error without another read.
      try {
        if (const std::optional<std::string>& inline_body = bodies[sha]) {
          if (BlobId::for_bytes(*inline_body).bytes() != sha)
            throw StoreError::corruption("inline blob sha256 " + id.hex());
          got = static_cast<uint64_t>(inline_body->size());
        } else {
          // The object store checks the digest as it reads.
          got = static_cast<uint64_t>(need_blob().get(id).size());
        }
      } catch (const std::exception& e) {
        got = std::string(e.what());
      }
      it = read.emplace(sha, std::move(got)).first;
    }
    if (const auto* size = std::get_if<uint64_t>(&it->second)) {
      c.body_sha = BlobId(sha).hex();
      c.body_size = *size;
    } else {
      c.body_error = std::get<std::string>(it->second);
    }
  }
  return out;
}

}  // namespace tolvin::store
