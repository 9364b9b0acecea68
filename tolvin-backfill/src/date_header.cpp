#include "tolvin/backfill/date_header.hpp"

#include <array>
#include <string>
#include <vector>

#include "tolvin/core/numbers.hpp"
#include "tolvin/core/text.hpp"

namespace tolvin::backfill::date {

namespace core = tolvin::core;

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The bytes before the first CR LF CR LF, else before the first LF LF, else all.
std::string_view header_block(std::string_view message) {
  std::size_t end = message.find("\r\n\r\n");
  if (end == std::string_view::npos) end = message.find("\n\n");
  return end == std::string_view::npos ? message : message.substr(0, end);
}

// Lines cut after each LF, every trailing CR and LF removed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t lf = text.find('\n', at);
    std::size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string_view line = text.substr(at, next - at);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    out.push_back(line);
    at = next;
  }
  return out;
}

// The value of the first "date:" line with its folded continuation lines.
std::optional<std::string> date_field(std::string_view block) {
  const std::string text = core::utf8_lossy(block);
  const std::vector<std::string_view> lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].size() <= 5 || !ascii_iequal(lines[i].substr(0, 5), "date:")) continue;
    std::string field(core::trim_unicode_ws(lines[i].substr(5)));
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      if (lines[j].empty() || (lines[j][0] != ' ' && lines[j][0] != '\t')) break;
      field += ' ';
      field += core::trim_unicode_ws(lines[j]);
    }
    return field;
  }
  return std::nullopt;
}

// Maximal runs of characters that are not white space.
std::vector<std::string_view> tokens_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    char32_t cp = 0;
    std::size_t n = core::utf8_next(text, i, &cp);
    if (n == 0) {  // not reached: the text went through utf8_lossy
      cp = 0xFFFD;
      n = 1;
    }
    if (core::is_white_space(cp)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::optional<unsigned> month_of(std::string_view token) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  if (token.size() < 3) return std::nullopt;
  for (unsigned m = 0; m < kMonths.size(); ++m)
    if (ascii_iequal(token.substr(0, 3), kMonths[m])) return m + 1;
  return std::nullopt;
}

// Hours, minutes and seconds; each present piece a number that is not negative.
struct Time {
  int64_t hour = 0, minute = 0, second = 0;
};
std::optional<Time> time_of(std::string_view token) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  for (;;) {
    std::size_t colon = token.find(':', at);
    pieces.push_back(token.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  if (pieces.size() < 2) return std::nullopt;
  int64_t v[3] = {0, 0, 0};
  for (std::size_t i = 0; i < 3 && i < pieces.size(); ++i) {
    auto n = core::parse_i64(pieces[i]);
    if (!n || *n < 0) return std::nullopt;
    v[i] = *n;
  }
  if (v[0] > 23 || v[1] > 59 || v[2] > 60) return std::nullopt;
  return Time{v[0], v[1], v[2]};
}

// The zone's offset east of UTC in seconds, or nothing when it cannot be
// read exactly: four digits (sign first when given) with minutes below 60,
// or a name.
std::optional<int64_t> offset_of(std::string_view token) {
  struct Named {
    std::string_view name;
    int64_t hours;
  };
  static constexpr std::array<Named, 8> kUsZones = {
      Named{"EST", -5}, Named{"EDT", -4}, Named{"CST", -6}, Named{"CDT", -5},
      Named{"MST", -7}, Named{"MDT", -6}, Named{"PST", -8}, Named{"PDT", -7}};
  for (const auto& z : kUsZones)
    if (ascii_iequal(token, z.name)) return z.hours * 3600;
  std::string digits;
  for (char c : token)
    if (c >= '0' && c <= '9') digits += c;
  // No digits: UT, GMT, Z, a military letter or another name, all UTC.
  if (digits.empty()) return 0;
  if (digits.size() != 4) return std::nullopt;
  const int64_t hours = (digits[0] - '0') * 10 + (digits[1] - '0');
  const int64_t minutes = (digits[2] - '0') * 10 + (digits[3] - '0');
  if (minutes >= 60) return std::nullopt;
  const int64_t offset = hours * 3600 + minutes * 60;
  return token.front() == '-' ? -offset : offset;
}

}  // namespace

int64_t civil_to_day(int64_t year, unsigned month, int64_t day) {
  if (month <= 2) year -= 1;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t march_month = month >= 3 ? month - 3 : month + 9;
  const int64_t day_of_year = (153 * march_month + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

std::optional<int64_t> date_header_secs(std::string_view message) {
  const std::optional<std::string> field = date_field(header_block(message));
  if (!field) return std::nullopt;
  std::string_view rest = *field;
  if (std::size_t comma = rest.find(','); comma != std::string_view::npos) rest = rest.substr(comma + 1);
  const std::vector<std::string_view> tokens = tokens_of(core::trim_unicode_ws(rest));
  if (tokens.size() < 4) return std::nullopt;

  const auto day = core::parse_i64(tokens[0]);
  const auto month = month_of(tokens[1]);
  auto year = core::parse_i64(tokens[2]);
  if (!day || !month || !year) return std::nullopt;
  if (*year <= 999) *year += *year < 50 ? 2000 : 1900;  // cannot overflow: at most 999
  if (*day < 1 || *day > 31 || *year < kFirstYear || *year > kLastYear) return std::nullopt;
  const auto time = time_of(tokens[3]);
  if (!time) return std::nullopt;
  const auto offset = tokens.size() > 4 ? offset_of(tokens[4]) : std::optional<int64_t>(0);
  if (!offset) return std::nullopt;
  // Every field is bounded, so none of this can overflow.
  return civil_to_day(*year, *month, *day) * 86400 + time->hour * 3600 + time->minute * 60 + time->second - *offset;
}

}  // namespace tolvin::backfill::date
