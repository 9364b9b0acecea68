#include "tolvin/core/civil.hpp"

#include <fmt/format.h>

namespace tolvin::core::civil {

std::string day_of(uint64_t secs) {
  // Days since the epoch to a civil date by 400-year eras (all unsigned,
  // every division discarding its remainder).
  const uint64_t z = secs / 86400 + 719468;
  const uint64_t era = z / 146097;
  const uint64_t doe = z - era * 146097;
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint64_t y = yoe + era * 400;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  const uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const uint64_t year = month <= 2 ? y + 1 : y;
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

}  // namespace tolvin::core::civil
