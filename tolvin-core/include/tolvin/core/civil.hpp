#pragma once
// Calendar days of Unix time, in UTC.
#include <cstdint>
#include <string>

namespace tolvin::core::civil {

// The UTC day "YYYY-MM-DD" of seconds since 1970-01-01T00:00:00Z (proleptic
// Gregorian; years past 9999 take more digits). Never fails.
std::string day_of(uint64_t secs);

}  // namespace tolvin::core::civil
