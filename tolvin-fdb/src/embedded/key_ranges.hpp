#pragma once
// A set of keys kept as disjoint half-open ranges, merged whenever two meet
// or overlap, as the cluster keeps a transaction's conflict ranges and its
// cleared spans.
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "embedded/writeset.hpp"

namespace tolvin::fdb::embedded {

// Keys in byte order, as memcmp orders them, compared inline eight bytes at
// a time: a read makes many map lookups over short keys, and a call out to
// memcmp for each comparison costs more than the comparison.
inline int compare_keys(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  const char* p = a.data();
  const char* q = b.data();
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, p + i, 8);
      std::memcpy(&y, q + i, 8);
      if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
    }
  }
  for (; i < n; ++i)
    if (p[i] != q[i]) return static_cast<unsigned char>(p[i]) < static_cast<unsigned char>(q[i]) ? -1 : 1;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

inline bool key_less(std::string_view a, std::string_view b) { return compare_keys(a, b) < 0; }

struct KeyLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return key_less(a, b); }
};

class KeyRanges {
 public:
  using Map = std::map<std::string, std::string, KeyLess>;

  bool empty() const { return spans_.empty(); }
  size_t size() const { return spans_.size(); }
  const Map& spans() const { return spans_; }

  void insert(std::string_view b, std::string_view e) {
    if (!key_less(b, e)) return;
    // Writes mostly come in key order: a span past the last one held is
    // added at the end without a search.
    if (spans_.empty() || key_less(spans_.rbegin()->second, b)) {
      spans_.emplace_hint(spans_.end(), std::string(b), std::string(e));
      return;
    }
    // The first span that ends at or after b may touch or overlap.
    auto it = spans_.upper_bound(b);
    if (it != spans_.begin() && !key_less(std::prev(it)->second, b)) --it;
    // Reads mostly land inside or at the end of a span already held: the
    // span grows in place.
    if (it != spans_.end() && !key_less(b, it->first)) {
      if (!key_less(it->second, e)) return;
      auto next = std::next(it);
      if (next == spans_.end() || key_less(e, next->first)) {
        it->second.assign(e);
        return;
      }
    }
    std::string begin(b), end(e);
    while (it != spans_.end() && !key_less(e, it->first)) {
      if (key_less(it->first, begin)) begin = it->first;
      if (key_less(end, it->second)) end = std::move(it->second);
      it = spans_.erase(it);
    }
    spans_.emplace_hint(it, std::move(begin), std::move(end));
  }

  // The span holding k, or end().
  Map::const_iterator find(std::string_view k) const {
    auto it = spans_.upper_bound(k);
    if (it == spans_.begin()) return spans_.end();
    --it;
    return key_less(k, it->second) ? it : spans_.end();
  }
  bool contains(std::string_view k) const { return find(k) != spans_.end(); }

  // The span that ends at or after `at` and begins before it: the keys just
  // below `at` are in it.
  Map::const_iterator find_below(std::string_view at) const {
    auto it = spans_.lower_bound(at);
    if (it == spans_.begin()) return spans_.end();
    --it;
    return !key_less(it->second, at) ? it : spans_.end();
  }

  bool intersects(std::string_view b, std::string_view e) const {
    auto it = spans_.upper_bound(b);
    if (it != spans_.begin() && key_less(b, std::prev(it)->second)) return true;
    return it != spans_.end() && key_less(it->first, e);
  }

  // The spans as a sorted list.
  std::vector<Range> list() const { return {spans_.begin(), spans_.end()}; }

 private:
  Map spans_;
};

}  // namespace tolvin::fdb::embedded
