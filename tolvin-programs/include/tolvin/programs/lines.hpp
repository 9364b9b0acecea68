#pragma once
// The lines the operator programs write: each flushed as it is written, a
// line to standard error only after standard output is flushed, so the two
// streams interleave as they happened; stored text made safe for a terminal.
#include <string>
#include <string_view>

namespace tolvin::programs::lines {

void out(const std::string& line);
void err(const std::string& line);
// Text from stored records or peers with its control characters escaped.
std::string safe(std::string_view text);

}  // namespace tolvin::programs::lines

#include <functional>

#include "tolvin/core/runtime.hpp"

namespace tolvin::programs::lines {

// Starts the database client's network and a multi-thread runtime and runs
// the program's one task on them; its result is the exit status. A runtime
// that cannot start is written to standard error, status 1.
int run_task(const std::function<int(tolvin::core::Runtime&)>& task);

}  // namespace tolvin::programs::lines
