/*
 * Reads and writes rows in bounded pieces and brings a key range of one database into line with
 * the same range of another. The merge walk reads a page from each side, works out which rows to
 * set and which keys to clear, and hands them to a callback before it moves its cursor on. One
 * caller passes a callback that writes the differences, the other one that only reports the
 * clears. Pages and batches run in transactions of their own, so a long range is not seen or
 * changed as one snapshot.
 */
#include "tolvin/tenantmove/copy.hpp"

#include <algorithm>

#include "tolvin/fdb/batch.hpp"
#include "tolvin/tenantmove/error.hpp"

namespace tolvin::tenantmove {

// An empty or reversed range, or a limit of zero or less, gives a page without rows and without
// last_key; callers take empty rows as the end of the range.
Page read_page(fdb::Database& db, std::string_view from, std::string_view to, int limit) {
  Page page;
  if (from >= to || limit <= 0) return page;
  move_call([&] {
    page.rows = fdb::read(db, [&](fdb::Transaction& tx) {
      std::vector<fdb::KeyValue> rows;  // fresh on every retry
      fdb::KeySelector begin = fdb::KeySelector::first_greater_or_equal(from);
      const fdb::KeySelector end = fdb::KeySelector::first_greater_or_equal(to);
      fdb::RangeOptions opts;
      opts.mode = fdb::StreamingMode::WantAll;
      opts.iteration = 1;
      while (static_cast<int>(rows.size()) < limit) {
        opts.limit = limit - static_cast<int>(rows.size());
        fdb::RangeResult reply = tx.get_range(begin, end, opts).get();
        for (auto& kv : reply.kvs) rows.push_back(std::move(kv));
        if (!reply.more) break;
        // A reply may hold fewer rows than asked for, so the next one starts just past the last
        // row kept; with no row yet, begin stays where it was.
        if (!rows.empty()) begin = fdb::KeySelector::first_greater_than(rows.back().key);
        ++opts.iteration;
      }
      return rows;
    });
  });
  if (!page.rows.empty()) page.last_key = page.rows.back().key;
  return page;
}

void for_each_row(fdb::Database& db, std::string from, std::string_view to, int limit,
                  const std::function<void(const fdb::KeyValue&)>& visit) {
  for (;;) {
    Page p = read_page(db, from, to, limit);
    if (p.rows.empty()) return;
    for (const auto& kv : p.rows) visit(kv);
    // The zero byte makes the smallest key above the last one: after "ab" the next page starts at
    // "ab\0", so no row is skipped or visited twice.
    from = *p.last_key + '\0';
  }
}

namespace {
void fail(std::size_t, std::size_t, const fdb::Error& e) { throw e; }
}  // namespace

// Rows come back in the order of the keys asked for, and a key without a value is left out. A
// retried batch overwrites its own slots in values, so nothing is doubled.
std::vector<fdb::KeyValue> read_keys(fdb::Database& db, const std::vector<std::string>& keys) {
  std::vector<std::optional<std::string>> values(keys.size());
  fdb::BatchWindow window(kReadKeysChunk);
  move_call([&] {
    fdb::read_batch(db, keys.size(), window, [&](fdb::Transaction& tx, bool, std::size_t lo, std::size_t hi) {
      // Asked for together, so that a cluster answers them at once.
      std::vector<fdb::Future<std::optional<std::string>>> reads;
      reads.reserve(hi - lo);
      for (std::size_t i = lo; i < hi; ++i) reads.push_back(tx.get(keys[i]));
      for (std::size_t i = lo; i < hi; ++i) values[i] = reads[i - lo].get();
    });
  });
  std::vector<fdb::KeyValue> out;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (values[i]) out.push_back({keys[i], std::move(*values[i])});
  return out;
}

// Everything goes in one transaction, so it lands whole or not at all, and the caller must keep it
// within the database's transaction limits. A key in both lists ends up cleared.
void commit_writes(fdb::Database& db, const std::vector<fdb::KeyValue>& sets, const std::vector<std::string>& clears) {
  move_call([&] {
    fdb::run(db, [&](fdb::Transaction& tx) {
      for (const auto& kv : sets) tx.set(kv.key, kv.value);
      for (const auto& k : clears) tx.clear(k);
    });
  });
}

// Sets go before clears, each in batches, so a failure can leave part of the work committed.
void write_keys(fdb::Database& db, const std::vector<fdb::KeyValue>& sets, const std::vector<std::string>& clears) {
  fdb::BatchWindow set_window(kCopyPage), clear_window(kClearBatchKeys);
  move_call([&] {
    fdb::run_batch(
        db, sets.size(), set_window, {},
        [&](fdb::Transaction& tx, bool, std::size_t lo, std::size_t hi) {
          std::size_t end = lo, total = 0;
          while (end < hi) {
            const std::size_t size = sets[end].key.size() + sets[end].value.size();
            // The first row of a batch goes in whatever its size, or an oversized one would stop
            // all progress. Returning end tells the batch runner where to go on.
            if (end > lo && total + size > kSetBatchBytes) break;
            tx.set(sets[end].key, sets[end].value);
            total += size;
            ++end;
          }
          return end;
        },
        fail);
    fdb::run_batch(
        db, clears.size(), clear_window, {},
        [&](fdb::Transaction& tx, bool, std::size_t lo, std::size_t hi) {
          for (std::size_t i = lo; i < hi; ++i) tx.clear(clears[i]);
        },
        fail);
  });
}

namespace copy {

namespace {

// The merge walk: the differences of each window, handed to `apply` before
// the walk reads on.
CopyStats walk_range(fdb::Database& src, fdb::Database& dst, std::string_view begin, std::string_view end,
                     const std::function<void(const std::vector<fdb::KeyValue>&, const std::vector<std::string>&)>& apply) {
  CopyStats stats;
  std::string cursor(begin);
  for (;;) {
    Page s = read_page(src, cursor, end, kCopyPage);
    Page d = read_page(dst, cursor, end, kCopyPage);
    if (s.rows.empty() && d.rows.empty()) return stats;
    // Each page holds every key of its side from the cursor up to its own
    // last key, so the window up to the smaller last key is complete on both.
    std::string bound;
    // Source a, c, f against destination b, c gives bound c: a is set, b cleared, c compared, and
    // f waits for the next window. A side without rows has none left in the range, so the other
    // side's last key is the bound.
    if (s.last_key && d.last_key) bound = std::min(*s.last_key, *d.last_key);
    else bound = s.last_key ? *s.last_key : *d.last_key;

    std::vector<fdb::KeyValue> sets;
    std::vector<std::string> clears;
    auto set = [&](const fdb::KeyValue& kv) {
      stats.bytes += kv.key.size() + kv.value.size();
      sets.push_back(kv);
    };
    std::size_t i = 0, j = 0;
    for (;;) {
      const bool si = i < s.rows.size() && s.rows[i].key <= bound;
      const bool dj = j < d.rows.size() && d.rows[j].key <= bound;
      if (si && dj) {
        const auto& a = s.rows[i];
        const auto& b = d.rows[j];
        if (a.key == b.key) {
          if (a.value == b.value) ++stats.unchanged;
          else set(a);
          ++i;
          ++j;
        } else if (a.key < b.key) {
          set(a);
          ++i;
        } else {
          clears.push_back(b.key);
          ++j;
        }
      } else if (si) {
        set(s.rows[i++]);
      } else if (dj) {
        clears.push_back(d.rows[j++].key);
      } else {
        break;
      }
    }
    stats.copied += sets.size();
    stats.cleared += clears.size();
    apply(sets, clears);

    cursor = bound;
    cursor += '\0';
    if (cursor >= end) return stats;
  }
}

}  // namespace

CopyStats sync_range(fdb::Database& src, fdb::Database& dst, std::string_view begin, std::string_view end) {
  return walk_range(src, dst, begin, end,
                    [&](const std::vector<fdb::KeyValue>& sets, const std::vector<std::string>& clears) {
                      write_keys(dst, sets, clears);
                    });
}

// Runs the same walk as sync_range but writes nothing, so visit gets the keys that a sync of the
// same data would clear.
void would_clear(fdb::Database& src, fdb::Database& dst, std::string_view begin, std::string_view end,
                 const std::function<void(const std::string&)>& visit) {
  walk_range(src, dst, begin, end, [&](const std::vector<fdb::KeyValue>&, const std::vector<std::string>& clears) {
    for (const auto& k : clears) visit(k);
  });
}

}  // namespace copy
}  // namespace tolvin::tenantmove
