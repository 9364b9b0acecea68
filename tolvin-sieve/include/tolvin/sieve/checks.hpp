#pragma once
// The checks and converters the grammar runs on argument values. Each one
// either succeeds or throws ParseError with its one message.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/core/error.hpp"
#include "tolvin/sieve/script.hpp"

namespace tolvin::sieve {

// Why a script does not parse: what() is the whole message, nothing else
// (no line, no column, no kind).
class ParseError : public tolvin::Error {
 public:
  using tolvin::Error::Error;
};

inline constexpr size_t kMaxFlags = 64;

// The distinct white-space-separated words of the texts, in order of first
// appearance (compared byte for byte).
std::vector<std::string> split_flag_keys(const std::vector<std::string>& texts);
// split_flag_keys, then every word checked as an IMAP flag; at most 64.
std::vector<std::string> split_flag_list(const std::vector<std::string>& texts);

void validate_mailbox(std::string_view name);
void validate_script_name(std::string_view name);
// Also the vacation addresses: the messages say redirect.
void validate_redirect_address(std::string_view address);

// "+hhmm" or "-hhmm", blanks around allowed: seconds east of UTC.
int64_t parse_zone_offset(std::string_view text);
// A date-part name of RFC 5260, any ASCII case.
DatePart parse_date_part(std::string_view name);

bool test_uses_match_vars(const Test& test);
bool actions_use_match_vars(const Action& action);

}  // namespace tolvin::sieve
