/*
 * Collects a transaction's uncommitted writes and turns them into the mutation list of its commit.
 * Each written key has one entry that holds either a known value or the operations still waiting
 * for the stored one, beside a separate set of cleared spans. An entry inside a cleared span was
 * written after the clear and wins over it: clear() erases the entries it covers, and later writes
 * leave the span whole. over() works out a value for a reader, while mutations() weaves entries
 * and spans into key order.
 */
#include "embedded/pending.hpp"

#include <algorithm>

namespace tolvin::fdb::embedded {

namespace {

// The existing value cut or zero-extended to the operand's length.
std::string fitted(const std::optional<std::string>& existing, size_t n) {
  std::string v = existing.value_or(std::string());
  // The zeros go in at the high-order end, so a little-endian number keeps its value when
  // extended; cutting drops its highest bytes.
  v.resize(n, '\0');
  return v;
}

// Compares equal-length little-endian unsigned integers.
int compare_le(std::string_view a, std::string_view b) {
  // The last byte is the most significant one, so the first difference met from the end decides.
  for (size_t i = a.size(); i-- > 0;) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Two operations of one type in a row act as one with the operands merged:
// always for those whose result does not depend on the operands' lengths
// matching, for the others when they match. The cluster's client sends them
// merged, so they count once.
bool merges(int type, std::string_view first, std::string_view second) {
  // Length matters where a step cuts the value to its operand. Over a stored 01, adding ff and
  // then 01 00 gives 01 00, as the first sum is cut to one byte; the merged operand 00 01 would
  // give 01 01.
  switch (type) {
    case kAndV2:
    case kByteMin:
    case kByteMax:
    case kAppendIfFits:
      return true;
    case kAdd:
    case kOr:
    case kXor:
    case kMax:
    case kMinV2:
      return first.size() == second.size();
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> apply_op(int type, const std::optional<std::string>& existing, std::string_view param) {
  const size_t n = param.size();
  switch (type) {
    case kAdd: {
      std::string v = fitted(existing, n);
      unsigned carry = 0;
      // The carry out of the top byte is dropped: ff plus 01 is 00 with a one-byte operand, and 00
      // 01 with the operand 01 00.
      for (size_t i = 0; i < n; ++i) {
        unsigned sum = static_cast<unsigned char>(v[i]) + static_cast<unsigned char>(param[i]) + carry;
        v[i] = static_cast<char>(sum & 0xff);
        carry = sum >> 8;
      }
      return v;
    }
    case kAndV2: {
      if (!existing) return std::string(param);
      std::string v = fitted(existing, n);
      for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>(v[i] & param[i]);
      return v;
    }
    case kOr:
    case kXor: {
      std::string v = fitted(existing, n);
      for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>(type == kOr ? v[i] | param[i] : v[i] ^ param[i]);
      return v;
    }
    case kAppendIfFits:
      if (!existing) return std::string(param);
      // An append that would pass the limit leaves the value as it was and raises no error.
      if (existing->size() + n > kValueLimit) return existing;
      return *existing + std::string(param);
    // A missing value needs no case of its own: it becomes zeros, which no operand is below.
    case kMax: {
      std::string v = fitted(existing, n);
      return compare_le(v, param) >= 0 ? v : std::string(param);
    }
    case kMinV2: {
      if (!existing) return std::string(param);
      std::string v = fitted(existing, n);
      return compare_le(v, param) <= 0 ? v : std::string(param);
    }
    case kByteMin:
      if (!existing) return std::string(param);
      return std::min(*existing, std::string(param));
    case kByteMax:
      if (!existing) return std::string(param);
      return std::max(*existing, std::string(param));
    case kCompareAndClear:
      if (existing && *existing == param) return std::nullopt;
      return existing;
    case kSetValue:
      return std::string(param);
    default:
      return existing;
  }
}

size_t ranges_size(const KeyRanges& ranges) {
  size_t n = 0;
  // A span from "a" to "b" counts 1 + 1 + 24 = 26.
  for (const auto& [b, e] : ranges.spans()) n += b.size() + e.size() + kRangeOverhead;
  return n;
}

PendingWrites::Entry& PendingWrites::fresh(std::string_view key) {
  // Keys written in order go at the end without a search.
  auto it = entries_.empty() || std::string_view(entries_.rbegin()->first) < key ? entries_.end()
                                                                                  : entries_.lower_bound(key);
  if (it != entries_.end() && it->first == key) return it->second;
  it = entries_.emplace_hint(it, std::string(key), Entry{});
  // Inside a cleared span the value is known to be missing.
  it->second.known = cleared_.contains(key);
  // With `known` set and no value, a later atomic operation is worked out at once against a
  // missing value and never waits for the stored one.
  return it->second;
}

void PendingWrites::set(std::string_view key, std::string_view value, bool conflict) {
  if (conflict) conflicts_.insert(key, key_after(key));
  Entry& e = fresh(key);
  if (e.unreadable) {
    // Applied after the versionstamped value, which stays.
    e.ops.push_back(Op{kSetValue, std::string(value)});
    return;
  }
  e.known = true;
  e.value = std::string(value);
  e.ops.clear();
  e.from_ops = false;
}

void PendingWrites::clear(std::string_view begin, std::string_view end, bool conflict) {
  if (!(begin < end)) return;
  if (conflict) conflicts_.insert(begin, end);
  // Entries from `begin` up to but not including `end` go, pending versionstamped values among
  // them; otherwise they would override the newer clear.
  auto first = entries_.lower_bound(begin);
  auto last = entries_.lower_bound(end);
  entries_.erase(first, last);
  cleared_.insert(begin, end);
}

void PendingWrites::atomic(std::string_view key, int type, std::string_view param, bool conflict) {
  if (conflict) conflicts_.insert(key, key_after(key));
  Entry& e = fresh(key);
  e.from_ops = true;
  if (type == kVersionstampedValue) {
    // Its value is unknown until the commit: it replaces what came before.
    e.known = false;
    e.value.reset();
    e.ops.assign(1, Op{type, std::string(param)});
    e.unreadable = true;
    return;
  }
  if (e.known) {
    e.value = apply_op(type, e.value, param);
    return;
  }
  // Nothing is merged once a versionstamped value is in the list, because its final bytes are not
  // known yet. The types merges() accepts yield a value whenever they are given one, so value_or()
  // only unwraps.
  if (!e.unreadable && !e.ops.empty() && e.ops.back().type == type && merges(type, e.ops.back().param, param)) {
    Op& last = e.ops.back();
    last.param = apply_op(type, last.param, param).value_or(std::string());
    return;
  }
  e.ops.push_back(Op{type, std::string(param)});
}

void PendingWrites::stamp_key(std::string_view key, std::string_view value, std::string_view low,
                              std::string_view high) {
  // The final key is unknown until the commit, so the write cannot have an entry; only the span
  // where it may land is marked. No write conflict is recorded here.
  stamped_keys_.push_back(Mutation{kVersionstampedKey, std::string(key), std::string(value)});
  unreadable_.insert(low, high);
}

std::optional<std::string> PendingWrites::over(const Entry& e, std::optional<std::string> stored) {
  if (e.known) return e.value;
  for (const Op& op : e.ops) stored = apply_op(op.type, stored, op.param);
  return stored;
}

std::vector<Mutation> PendingWrites::mutations(size_t* bytes) const {
  std::vector<Mutation> out;
  size_t size = 0;
  auto push = [&](int type, std::string_view p1, std::string_view p2) {
    size += p1.size() + p2.size() + kMutationOverhead;
    out.push_back(Mutation{type, std::string(p1), std::string(p2)});
  };
  auto emit = [&](const std::string& key, const Entry& e) {
    if (e.known) {
      if (e.value) push(kSetValue, key, *e.value);
      else push(kClearRange, key, key_after(key));
      return;
    }
    for (const Op& op : e.ops) push(op.type, key, op.param);
  };
  // The cleared spans, cut around the keys written after them.
  auto entry = entries_.begin();
  for (const auto& [b, e] : cleared_.spans()) {
    for (; entry != entries_.end() && entry->first < b; ++entry) emit(entry->first, entry->second);
    std::string from = b;
    for (; entry != entries_.end() && entry->first < e; ++entry) {
      // With [a, d) cleared and b set afterwards, this sends the clear [a, b), then the set of b,
      // and the line after the loop sends the clear from key_after(b) to d.
      if (from < entry->first) push(kClearRange, from, entry->first);
      emit(entry->first, entry->second);
      from = key_after(entry->first);
    }
    if (from < e) push(kClearRange, from, e);
  }
  for (; entry != entries_.end(); ++entry) emit(entry->first, entry->second);
  for (const Mutation& m : stamped_keys_) push(m.type, m.p1, m.p2);
  *bytes = size;
  return out;
}

}  // namespace tolvin::fdb::embedded
