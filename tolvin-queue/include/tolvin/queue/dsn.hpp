#pragma once
// The delivery status notification (RFC 3464) of a bounced entry, and the
// text functions it is built from. Pure: no clock, no environment, no I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvin/queue/records.hpp"

namespace tolvin::queue {

// The whole message, lines ended by CR LF. Every value put into a header or
// a report field has its control characters removed first.
std::string build_dsn(std::string_view host, const DsnDue& record, const std::optional<std::string>& header_block,
                      uint64_t now);
// The first RFC 3463 code in the reply; else "5.4.7" when expired, "5.0.0" not.
std::string enhanced_status(std::string_view reply, bool expired);
// The reply's non-blank lines, trailing white space removed, joined by "; ",
// with no CR left anywhere, cut to at most 500 bytes on a character boundary.
std::string flat_reply(std::string_view reply);
// The header lines of a message (through the CR LF or LF that ends the last
// one), at most 8192 bytes.
std::string header_block(std::string_view message);
// "Thu, 01 Jan 1970 00:00:00 +0000".
std::string dsn_date(uint64_t now);
// The text with every control character (below 0x20, and DEL) removed.
std::string without_controls(std::string_view text);

}  // namespace tolvin::queue
