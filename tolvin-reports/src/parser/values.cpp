// Date-times and IP addresses as reports write them.
#include <arpa/inet.h>

#include <fmt/format.h>

#include <string>

#include "tolvin/reports/report_parser.hpp"

namespace tolvin::reports::parser {
namespace {

// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // The year is taken to begin in March, so that a leap day is its last day and the month lengths
  // before it follow a fixed pattern. January and February go to the year before.
  y -= m <= 2;
  // Division rounds toward zero, so negative years are shifted to round down: January of year 0
  // becomes year -1, era -1, year 399 of that era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Counts from March as month 0: April is 1, and (153 + 2) / 5 gives the 31 days of March before
  // it.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the era is 4 and doe is 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// n digits at s[pos]; advances pos.
bool digits(std::string_view s, size_t& pos, size_t n, int64_t& out) {
  // Needs pos <= s.size(), or the subtraction would wrap. On failure pos and out keep their
  // values.
  if (s.size() - pos < n) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<int64_t> rfc3339_seconds(std::string_view s) {
  size_t pos = 0;
  int64_t y, mo, d, h, mi, sec;
  if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) || !expect(s, pos, '-') ||
      !digits(s, pos, 2, d))
    return std::nullopt;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!digits(s, pos, 2, h) || !expect(s, pos, ':') || !digits(s, pos, 2, mi) || !expect(s, pos, ':') ||
      !digits(s, pos, 2, sec))
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays.
  if (mo < 1 || mo > 12 || d < 1) return std::nullopt;
  if (d > kDays[mo - 1] + (mo == 2 && leap(y) ? 1 : 0)) return std::nullopt;
  if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // A leap second counts as the second before it, so 23:59:60 and 23:59:59 give the same value.
  if (sec == 60) sec = 59;
  // A fraction needs at least one digit and is then dropped, not rounded.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  // The zone is required; a local time without one is refused.
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const int64_t sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int64_t oh, om;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0.
  return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + sec -
         offset;
}

std::optional<std::string> ip_text(std::string_view text) {
  // inet_pton stops at a zero byte, so text after one would go unnoticed.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  char buf[INET6_ADDRSTRLEN];
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    // Dotted quad by hand: reports repeat addresses by the thousand.
    const auto* b = reinterpret_cast<const unsigned char*>(&a4.s_addr);
    std::string out;
    for (int i = 0; i < 4; ++i) {
      if (i) out += '.';
      out += std::to_string(b[i]);
    }
    return out;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  // The C library writes the deprecated IPv4-compatible range (::a.b.c.d)
  // in dotted form; RFC 5952 keeps that only for mapped addresses.
  const unsigned char* b = a6.s6_addr;
  bool compatible = true;
  for (int i = 0; i < 12; ++i) compatible = compatible && b[i] == 0;
  if (compatible) {
    // Bytes 1, 2, 3, 4 give hi 0x102 and lo 0x304, written "::102:304".
    const unsigned hi = b[12] << 8 | b[13], lo = b[14] << 8 | b[15];
    if (hi == 0) return lo == 0 ? std::string("::") : fmt::format("::{:x}", lo);
    return fmt::format("::{:x}:{:x}", hi, lo);
  }
  return std::string(inet_ntop(AF_INET6, &a6, buf, sizeof buf));
}

}  // namespace tolvin::reports::parser
