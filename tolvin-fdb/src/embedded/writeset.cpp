/*
 * Puts conflict ranges into one sorted, disjoint form, tests such lists for overlap and packs them
 * into a blob and back. normalize has to run before either intersects, whose binary search relies
 * on that form. encode_ranges and decode_ranges share one layout, each key behind a four-byte
 * length, so a change to one needs the same change in the other.
 */
#include "embedded/writeset.hpp"

#include <algorithm>
#include <cstring>

namespace tolvin::fdb::embedded {

namespace {

template <class Spans>
size_t range_bytes_of(const Spans& spans) {
  size_t n = 0;
  for (const auto& [b, e] : spans) n += b.size() + e.size();
  return n;
}

}  // namespace

size_t range_bytes(const std::vector<Range>& ranges) { return range_bytes_of(ranges); }

void normalize(std::vector<Range>& ranges) {
  std::erase_if(ranges, [](const Range& r) { return r.first >= r.second; });
  if (ranges.size() < 2) return;
  std::sort(ranges.begin(), ranges.end());
  size_t out = 0;
  for (size_t i = 1; i < ranges.size(); ++i) {
    // Ends are exclusive, so touching spans join as well: [a,c) and [c,e) become [a,e).
    if (ranges[i].first <= ranges[out].second) {
      if (ranges[i].second > ranges[out].second) ranges[out].second = std::move(ranges[i].second);
    } else {
      ++out;
      // When nothing has merged yet, out equals i, and moving a string onto itself could lose its
      // contents.
      if (out != i) ranges[out] = std::move(ranges[i]);
    }
  }
  ranges.resize(out + 1);
}

bool intersects(const std::vector<Range>& sorted, std::string_view b, std::string_view e) {
  // First span ending after b; spans are disjoint, so their ends are sorted too.
  auto it = std::upper_bound(sorted.begin(), sorted.end(), b,
                             [](std::string_view key, const Range& r) { return key < r.second; });
  // With spans [a,c) and [f,h), the query [c,f) finds [f,h) and fails f < f, so merely touching is
  // no overlap.
  return it != sorted.end() && std::string_view(it->first) < e;
}

bool intersects(const std::vector<Range>& a, const std::vector<Range>& b) {
  if (a.empty() || b.empty()) return false;
  const auto& small = a.size() <= b.size() ? a : b;
  const auto& large = a.size() <= b.size() ? b : a;
  for (const auto& r : small)
    if (intersects(large, r.first, r.second)) return true;
  return false;
}

namespace {
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
uint32_t get_u32(std::string_view& in) {
  if (in.size() < 4) throw Error(code::internal_error, "embedded engine: corrupt commit record");
  uint32_t v = 0;
  // Through unsigned char, a byte of 0x80 or more can't sign-extend into the higher bits.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return v;
}
std::string get_bytes(std::string_view& in) {
  uint32_t n = get_u32(in);
  if (in.size() < n) throw Error(code::internal_error, "embedded engine: corrupt commit record");
  std::string s(in.substr(0, n));
  in.remove_prefix(n);
  return s;
}
}  // namespace

std::string encode_ranges(const std::vector<Range>& ranges) {
  std::string out;
  size_t n = 0;
  for (const auto& r : ranges) n += 8 + r.first.size() + r.second.size();
  out.reserve(n);
  for (const auto& r : ranges) {
    put_u32(out, static_cast<uint32_t>(r.first.size()));
    out += r.first;
    put_u32(out, static_cast<uint32_t>(r.second.size()));
    out += r.second;
  }
  return out;
}

std::vector<Range> decode_ranges(std::string_view blob) {
  std::vector<Range> out;
  // A blob may end only between pairs; a cut anywhere else makes get_bytes throw.
  while (!blob.empty()) {
    std::string b = get_bytes(blob);
    std::string e = get_bytes(blob);
    out.emplace_back(std::move(b), std::move(e));
  }
  return out;
}

}  // namespace tolvin::fdb::embedded
