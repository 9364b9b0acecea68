#pragma once
// A set of keys kept as disjoint half-open ranges, merged whenever two meet
// or overlap, as the cluster keeps a transaction's conflict ranges and its
// cleared spans.
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "embedded/writeset.hpp"

namespace tolvin::fdb::embedded {

class KeyRanges {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  bool empty() const { return spans_.empty(); }
  size_t size() const { return spans_.size(); }
  const Map& spans() const { return spans_; }

  void insert(std::string_view b, std::string_view e) {
    if (!(b < e)) return;
    // Writes mostly come in key order: a span past the last one held is
    // added at the end without a search.
    if (spans_.empty() || std::string_view(spans_.rbegin()->second) < b) {
      spans_.emplace_hint(spans_.end(), std::string(b), std::string(e));
      return;
    }
    // The first span that ends at or after b may touch or overlap.
    auto it = spans_.upper_bound(b);
    if (it != spans_.begin() && std::prev(it)->second >= b) --it;
    // Reads mostly land inside or at the end of a span already held: the
    // span grows in place.
    if (it != spans_.end() && std::string_view(it->first) <= b) {
      if (e <= std::string_view(it->second)) return;
      auto next = std::next(it);
      if (next == spans_.end() || e < std::string_view(next->first)) {
        it->second.assign(e);
        return;
      }
    }
    std::string begin(b), end(e);
    while (it != spans_.end() && std::string_view(it->first) <= e) {
      if (it->first < begin) begin = it->first;
      if (it->second > end) end = std::move(it->second);
      it = spans_.erase(it);
    }
    spans_.emplace_hint(it, std::move(begin), std::move(end));
  }

  // The span holding k, or end().
  Map::const_iterator find(std::string_view k) const {
    auto it = spans_.upper_bound(k);
    if (it == spans_.begin()) return spans_.end();
    --it;
    return k < it->second ? it : spans_.end();
  }
  bool contains(std::string_view k) const { return find(k) != spans_.end(); }

  // The span that ends at or after `at` and begins before it: the keys just
  // below `at` are in it.
  Map::const_iterator find_below(std::string_view at) const {
    auto it = spans_.lower_bound(at);
    if (it == spans_.begin()) return spans_.end();
    --it;
    return at <= it->second ? it : spans_.end();
  }

  bool intersects(std::string_view b, std::string_view e) const {
    auto it = spans_.upper_bound(b);
    if (it != spans_.begin() && std::string_view(std::prev(it)->second) > b) return true;
    return it != spans_.end() && std::string_view(it->first) < e;
  }

  // The spans as a sorted list.
  std::vector<Range> list() const { return {spans_.begin(), spans_.end()}; }

 private:
  Map spans_;
};

}  // namespace tolvin::fdb::embedded
