#include <limits>

#include "bytes.hpp"
#include "tolvin/store/spam.hpp"

namespace tolvin::store {

namespace {
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
}

std::string Counts::encode() const {
  std::string out;
  out.reserve(kBytes);
  detail::put_le64(out, spam);
  detail::put_le64(out, ham);
  return out;
}

Counts Counts::decode(std::string_view value) {
  std::string padded(kBytes, '\0');
  value.copy(padded.data(), kBytes);
  return Counts{detail::get_le64(padded, 0), detail::get_le64(padded, 8)};
}

std::string Counts::operand(SpamClass side, int64_t delta) {
  std::string out;
  out.reserve(kBytes);
  const auto bits = static_cast<uint64_t>(delta);
  if (side == SpamClass::Spam) {
    // The 128-bit two's complement of delta: a decrement of a non-zero spam
    // side then leaves ham as it was.
    detail::put_le64(out, bits);
    out.append(8, delta < 0 ? '\xFF' : '\0');
  } else {
    out.append(8, '\0');
    detail::put_le64(out, bits);
  }
  return out;
}

void Counts::add(SpamClass side, uint64_t n) {
  uint64_t& v = side == SpamClass::Spam ? spam : ham;
  v = n > kMax - v ? kMax : v + n;
}

uint64_t Counts::total() const { return ham > kMax - spam ? kMax : spam + ham; }

namespace spam {

char mark_byte(SpamClass verdict) { return verdict == SpamClass::Spam ? 's' : 'h'; }

std::optional<SpamClass> mark_verdict(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  if ((*value)[0] == 's') return SpamClass::Spam;
  if ((*value)[0] == 'h') return SpamClass::Ham;
  return std::nullopt;
}

}  // namespace spam
}  // namespace tolvin::store
