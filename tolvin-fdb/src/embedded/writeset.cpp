#include "embedded/writeset.hpp"

#include <algorithm>
#include <cstring>

namespace tolvin::fdb::embedded {

namespace {

// Existing value zero-extended or truncated to the operand's length.
std::string fit(std::optional<std::string_view> existing, size_t n) {
  std::string out(n, '\0');
  if (existing) std::memcpy(out.data(), existing->data(), std::min(n, existing->size()));
  return out;
}

// Compares two equal-length little-endian unsigned integers.
int compare_le(std::string_view a, std::string_view b) {
  for (size_t i = a.size(); i-- > 0;) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

template <class Spans>
size_t range_bytes_of(const Spans& spans) {
  size_t n = 0;
  for (const auto& [b, e] : spans) n += b.size() + e.size();
  return n;
}

}  // namespace

bool valid_mutation(MutationType t) {
  switch (t) {
    case MutationType::Add:
    case MutationType::BitAnd:
    case MutationType::BitOr:
    case MutationType::BitXor:
    case MutationType::Max:
    case MutationType::Min:
    case MutationType::ByteMin:
    case MutationType::ByteMax:
      return true;
  }
  return false;
}

std::string apply_mutation(MutationType t, std::optional<std::string_view> existing, std::string_view param) {
  switch (t) {
    case MutationType::Add: {
      std::string out = fit(existing, param.size());
      unsigned carry = 0;
      for (size_t i = 0; i < param.size(); ++i) {
        unsigned sum = static_cast<unsigned char>(out[i]) + static_cast<unsigned char>(param[i]) + carry;
        out[i] = static_cast<char>(sum & 0xFF);
        carry = sum >> 8;
      }
      return out;
    }
    case MutationType::BitAnd: {
      if (!existing) return std::string(param);
      std::string out = fit(existing, param.size());
      for (size_t i = 0; i < param.size(); ++i) out[i] = static_cast<char>(out[i] & param[i]);
      return out;
    }
    case MutationType::BitOr: {
      std::string out = fit(existing, param.size());
      for (size_t i = 0; i < param.size(); ++i) out[i] = static_cast<char>(out[i] | param[i]);
      return out;
    }
    case MutationType::BitXor: {
      std::string out = fit(existing, param.size());
      for (size_t i = 0; i < param.size(); ++i) out[i] = static_cast<char>(out[i] ^ param[i]);
      return out;
    }
    case MutationType::Max: {
      std::string cur = fit(existing, param.size());
      return compare_le(cur, param) >= 0 ? cur : std::string(param);
    }
    case MutationType::Min: {
      if (!existing) return std::string(param);
      std::string cur = fit(existing, param.size());
      return compare_le(cur, param) <= 0 ? cur : std::string(param);
    }
    case MutationType::ByteMin:
      if (!existing) return std::string(param);
      return std::string(std::min(*existing, param));
    case MutationType::ByteMax:
      if (!existing) return std::string(param);
      return std::string(std::max(*existing, param));
  }
  throw Error(code::invalid_mutation_type);
}

void WriteSet::set(std::string_view k, std::string_view v) {
  auto it = entries_.find(k);
  if (it == entries_.end()) it = entries_.emplace(std::string(k), Entry{}).first;
  it->second.kind = Entry::Set;
  it->second.value.assign(v);
  it->second.ops.clear();
}

void WriteSet::clear(std::string_view k) {
  auto it = entries_.find(k);
  if (it == entries_.end()) it = entries_.emplace(std::string(k), Entry{}).first;
  it->second.kind = Entry::Clear;
  it->second.value.clear();
  it->second.ops.clear();
}

void WriteSet::clear_range(std::string_view b, std::string_view e) {
  entries_.erase(entries_.lower_bound(b), entries_.lower_bound(e));
  std::string nb(b), ne(e);
  // Absorb every span that overlaps or touches [b, e).
  auto it = cleared_.upper_bound(b);
  if (it != cleared_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= b) it = prev;
  }
  while (it != cleared_.end() && it->first <= ne) {
    if (it->first < nb) nb = it->first;
    if (it->second > ne) ne = it->second;
    it = cleared_.erase(it);
  }
  cleared_.emplace(std::move(nb), std::move(ne));
}

void WriteSet::atomic(std::string_view k, std::string_view param, MutationType t) {
  auto it = entries_.find(k);
  if (it == entries_.end()) {
    if (is_cleared(k)) {
      // Over a cleared key the result no longer depends on the store.
      Entry e;
      e.kind = Entry::Set;
      e.value = apply_mutation(t, std::nullopt, param);
      entries_.emplace(std::string(k), std::move(e));
      return;
    }
    Entry e;
    e.kind = Entry::Ops;
    e.ops.emplace_back(t, std::string(param));
    entries_.emplace(std::string(k), std::move(e));
    return;
  }
  Entry& e = it->second;
  switch (e.kind) {
    case Entry::Set:
      e.value = apply_mutation(t, e.value, param);
      break;
    case Entry::Clear:
      e.kind = Entry::Set;
      e.value = apply_mutation(t, std::nullopt, param);
      break;
    case Entry::Ops:
      e.ops.emplace_back(t, std::string(param));
      break;
  }
}

const Entry* WriteSet::find(std::string_view k) const {
  auto it = entries_.find(k);
  return it == entries_.end() ? nullptr : &it->second;
}

bool WriteSet::is_cleared(std::string_view k) const {
  if (cleared_.empty()) return false;
  auto it = cleared_.upper_bound(k);
  if (it == cleared_.begin()) return false;
  --it;
  return k < it->second;
}

std::optional<std::string> WriteSet::resolve(const Entry& e, std::optional<std::string_view> stored) {
  switch (e.kind) {
    case Entry::Set: return e.value;
    case Entry::Clear: return std::nullopt;
    case Entry::Ops: {
      std::optional<std::string> cur;
      if (stored) cur.emplace(*stored);
      for (const auto& [t, p] : e.ops) {
        cur = apply_mutation(t, cur ? std::optional<std::string_view>(*cur) : std::nullopt, p);
      }
      return cur;
    }
  }
  return std::nullopt;
}

size_t WriteSet::mutation_bytes() const {
  size_t n = range_bytes_of(cleared_);
  for (const auto& [k, e] : entries_) {
    switch (e.kind) {
      case Entry::Set: n += k.size() + e.value.size(); break;
      case Entry::Clear: n += 2 * k.size() + 1; break;
      case Entry::Ops:
        for (const auto& op : e.ops) n += k.size() + op.second.size();
        break;
    }
  }
  return n;
}

size_t range_bytes(const std::vector<Range>& ranges) { return range_bytes_of(ranges); }

void normalize(std::vector<Range>& ranges) {
  std::erase_if(ranges, [](const Range& r) { return r.first >= r.second; });
  if (ranges.size() < 2) return;
  std::sort(ranges.begin(), ranges.end());
  size_t out = 0;
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first <= ranges[out].second) {
      if (ranges[i].second > ranges[out].second) ranges[out].second = std::move(ranges[i].second);
    } else {
      ++out;
      if (out != i) ranges[out] = std::move(ranges[i]);
    }
  }
  ranges.resize(out + 1);
}

bool intersects(const std::vector<Range>& sorted, std::string_view b, std::string_view e) {
  // First span ending after b; spans are disjoint, so their ends are sorted too.
  auto it = std::upper_bound(sorted.begin(), sorted.end(), b,
                             [](std::string_view key, const Range& r) { return key < r.second; });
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
  while (!blob.empty()) {
    std::string b = get_bytes(blob);
    std::string e = get_bytes(blob);
    out.emplace_back(std::move(b), std::move(e));
  }
  return out;
}

}  // namespace tolvin::fdb::embedded
