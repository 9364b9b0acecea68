#include "tolvin/tenantmove/copy.hpp"

#include <algorithm>

#include "tolvin/tenantmove/error.hpp"

namespace tolvin::tenantmove {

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
    from = *p.last_key + '\0';
  }
}

std::vector<fdb::KeyValue> read_keys(fdb::Database& db, const std::vector<std::string>& keys) {
  std::vector<fdb::KeyValue> out;
  for (std::size_t at = 0; at < keys.size(); at += kReadKeysChunk) {
    const std::size_t stop = std::min(keys.size(), at + kReadKeysChunk);
    auto found = move_call([&] {
      return fdb::read(db, [&](fdb::Transaction& tx) {
        std::vector<fdb::KeyValue> chunk;
        for (std::size_t i = at; i < stop; ++i)
          if (auto v = tx.get(keys[i]).get()) chunk.push_back({keys[i], std::move(*v)});
        return chunk;
      });
    });
    for (auto& kv : found) out.push_back(std::move(kv));
  }
  return out;
}

void commit_writes(fdb::Database& db, const std::vector<fdb::KeyValue>& sets, const std::vector<std::string>& clears) {
  move_call([&] {
    fdb::run(db, [&](fdb::Transaction& tx) {
      for (const auto& kv : sets) tx.set(kv.key, kv.value);
      for (const auto& k : clears) tx.clear(k);
    });
  });
}

void write_keys(fdb::Database& db, const std::vector<fdb::KeyValue>& sets, const std::vector<std::string>& clears) {
  std::vector<fdb::KeyValue> batch;
  std::size_t total = 0;
  for (const auto& kv : sets) {
    const std::size_t size = kv.key.size() + kv.value.size();
    if (!batch.empty() && total + size > kSetBatchBytes) {
      commit_writes(db, batch, {});
      batch.clear();
      total = 0;
    }
    batch.push_back(kv);
    total += size;
  }
  if (!batch.empty()) commit_writes(db, batch, {});
  for (std::size_t at = 0; at < clears.size(); at += kClearBatchKeys) {
    const auto first = clears.begin() + static_cast<std::ptrdiff_t>(at);
    const auto last = clears.begin() + static_cast<std::ptrdiff_t>(std::min(clears.size(), at + kClearBatchKeys));
    commit_writes(db, {}, std::vector<std::string>(first, last));
  }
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

void would_clear(fdb::Database& src, fdb::Database& dst, std::string_view begin, std::string_view end,
                 const std::function<void(const std::string&)>& visit) {
  walk_range(src, dst, begin, end, [&](const std::vector<fdb::KeyValue>&, const std::vector<std::string>& clears) {
    for (const auto& k : clears) visit(k);
  });
}

}  // namespace copy
}  // namespace tolvin::tenantmove
