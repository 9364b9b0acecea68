// The operator's views of the queue and the retry that brings an entry forward.
#include <algorithm>

#include "tolvin/core/log.hpp"
#include "tolvin/queue/queue.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "retry_loop.hpp"

namespace tolvin::queue {

using store::Keyspace;
using store::StoreError;

namespace {

// Writes the key as decimal byte values, so that binary keys can be read in a log: "a" followed by
// a zero byte gives "[97, 0]".
std::string byte_list(std::string_view key) {
  std::string out = "[";
  for (size_t i = 0; i < key.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned char>(key[i]));
  }
  return out + "]";
}

// Decodable rows of one source, page after page in snapshot transactions,
// until n rows are kept or the range ends.
std::vector<QueueItem> read_source(fdb::Database& db, const std::string& prefix, bool in_flight, uint64_t n) {
  std::vector<QueueItem> out;
  const std::string end = Keyspace::prefix_end(prefix);
  std::string from = prefix;
  // An undecodable row uses up part of a page's limit but is not kept, so a page can yield fewer
  // items than asked for and the loop reads on. Pages come from separate transactions; together
  // they are not a view of one moment.
  while (out.size() < n) {
    fdb::RangeResult page;
    try {
      page = fdb::read(db, [&](fdb::Transaction& tx) {
        fdb::RangeOptions o;
        o.mode = fdb::StreamingMode::WantAll;
        // Asks for no more than is still needed. The cap of 10000 also keeps the conversion to int
        // in range.
        o.limit = static_cast<int>(std::min<uint64_t>(n - out.size(), 10000));
        o.snapshot = true;
        return tx.get_range(fdb::KeySelector::first_greater_or_equal(from), fdb::KeySelector::first_greater_or_equal(end), o)
            .get();
      });
    } catch (const fdb::Error& e) {
      throw StoreError::from(e);
    }
    for (auto& kv : page.kvs) {
      auto e = QueueEntry::decode(kv.value);
      if (!e) {
        log::warn("tolvin_queue", "undecodable queue row", {log::field("key", byte_list(kv.key))});
        continue;
      }
      // Read before the entry is moved from on the next line. An item in flight is due when its
      // lease ends; a ready one takes its time from the key, or 0 if the key yields none.
      const uint64_t due = in_flight ? e->lease_until : due_ts_of(kv.key).value_or(0);
      out.push_back(QueueItem{std::move(*e), due, in_flight});
      if (out.size() >= n) break;
    }
    if (!page.more || page.kvs.empty()) break;
    // The last key plus a zero byte is the smallest key after it, so the next page neither repeats
    // nor skips a row.
    from = page.kvs.back().key + '\0';
  }
  return out;
}

// (due time, queue id) order; std::string compares as unsigned bytes.
void sort_items(std::vector<QueueItem>& items) {
  // Items equal in both time and id keep the order in which the caller added them.
  std::stable_sort(items.begin(), items.end(), [](const QueueItem& a, const QueueItem& b) {
    if (a.due != b.due) return a.due < b.due;
    return a.entry.qid < b.entry.qid;
  });
}

}  // namespace

// Either source alone may fill the listing, so up to n rows are read from each and the cut to n
// comes after the sort. An n of 0 is treated as 1.
std::vector<QueueItem> OutboundQueue::list(uint64_t n) const {
  if (n == 0) n = 1;
  std::vector<QueueItem> items = read_source(db_, Keyspace::queue_prefix(), false, n);
  auto flight = read_source(db_, Keyspace::queue_inflight_prefix(), true, n);
  items.insert(items.end(), std::make_move_iterator(flight.begin()), std::make_move_iterator(flight.end()));
  sort_items(items);
  if (items.size() > n) items.resize(n);
  return items;
}

// The lease is keyed by queue id and read directly; ready keys also hold the due time, so those
// rows are searched. The two reads are separate transactions: an entry that moves between them can
// show up twice or not at all.
std::vector<QueueItem> OutboundQueue::find(std::string_view qid) const {
  std::vector<QueueItem> out;
  const std::string lease_key = Keyspace::queue_inflight(qid);
  auto leased = [&] {
    try {
      return fdb::read(db_, [&](fdb::Transaction& tx) { return tx.get(lease_key, true).get(); });
    } catch (const fdb::Error& e) {
      throw StoreError::from(e);
    }
  }();
  if (leased)
    if (auto e = QueueEntry::decode(*leased)) out.push_back(QueueItem{*e, e->lease_until, true});
  // Every ready row: one queue id may be due more than once.
  for (auto& [key, e] : ready_rows(qid, false)) out.push_back(QueueItem{std::move(e), due_ts_of(key).value_or(0), false});
  sort_items(out);
  return out;
}

// An absent key is the running state and gives nullopt.
std::optional<PauseState> OutboundQueue::paused() const {
  const std::string key = Keyspace::queue_paused();
  try {
    auto raw = fdb::run(db_, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
    if (!raw) return std::nullopt;
    return decode_pause(*raw);
  } catch (const fdb::Error& e) {
    throw StoreError::from(e);
  }
}

// Moves an entry to the key for now and leaves its attempts count as it is. At now 1000 a row due
// at 4600 is cleared and written again under 1000, with 4600 reported as old_due. A live lease is
// left alone, while an expired one is turned back into a ready row with old_due 0.
RetryOutcome OutboundQueue::retry_now(std::string_view qid, uint64_t now) const {
  const std::string lease_key = Keyspace::queue_inflight(qid);
  const std::string now_key = Keyspace::queue_entry(now, qid);
  // What the last attempt wrote at now_key and reported, in case its commit
  // landed although it was reported unknown.
  std::optional<std::pair<std::string, RetryOutcome>> written;
  // The search runs outside the transaction, so its row may be gone by the time it is read again.
  // That sets moved and starts a new search; after 101 rounds NotFound is returned.
  for (int round = 0;; ++round) {
    auto found = find_ready(qid);
    bool moved = false;
    RetryOutcome out = detail::run_knowing(db_, [&](fdb::Transaction& tx, bool maybe_landed) -> RetryOutcome {
      moved = false;
      auto leased = tx.get(lease_key).get();
      // Recognises the earlier attempt by its exact bytes. Without this check the rerun would miss
      // the lease or row it had itself removed, and report NotFound or AlreadyClaimable for a move
      // that took place.
      if (maybe_landed && written && !leased && tx.get(now_key).get() == written->first) return written->second;
      auto move_to_now = [&](const QueueEntry& e, uint64_t old_due) -> RetryOutcome {
        const std::string bytes = e.encode();
        tx.set(now_key, bytes);
        RetryOutcome r = BroughtForward{old_due, e.accept_id};
        written.emplace(bytes, r);
        return r;
      };
      if (leased) {
        if (auto e = QueueEntry::decode(*leased)) {
          // A lease that ends exactly at now counts as expired. An undecodable lease row falls
          // through to the ready row found by the search.
          if (e->lease_until > now) return Leased{e->lease_owner, e->lease_until};
          e->lease_owner.clear();
          e->lease_until = 0;
          tx.clear(lease_key);
          return move_to_now(*e, 0);
        }
      }
      if (!found) return NotFound{};
      // A conflict-checked read of the exact row: a concurrent move of it
      // makes this commit conflict.
      auto row = tx.get(found->first).get();
      auto e = row ? QueueEntry::decode(*row) : std::nullopt;
      if (!e || e->qid != qid) {
        moved = true;
        return NotFound{};
      }
      const uint64_t due = due_ts_of(found->first).value_or(0);
      if (due <= now) return AlreadyClaimable{e->accept_id};
      // The old row is cleared in the transaction that writes the new one, so the entry is not
      // left under both keys.
      tx.clear(found->first);
      return move_to_now(*e, due);
    });
    if (!moved || round >= 100) return out;
  }
}

}  // namespace tolvin::queue
