#pragma once
// The lines the operator programs write: each flushed as it is written, a
// line to standard error only after standard output is flushed, so the two
// streams interleave as they happened; stored text made safe for a terminal.
#include <string>
#include <string_view>

namespace tolvin::core::lines {

void out(const std::string& line);
void err(const std::string& line);
// Text from stored records or peers with its control characters escaped.
std::string safe(std::string_view text);

}  // namespace tolvin::core::lines
