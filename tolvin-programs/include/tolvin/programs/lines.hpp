#pragma once
// The task runner of the operator programs.
#include <functional>

#include "tolvin/core/runtime.hpp"

namespace tolvin::programs::lines {

// Starts the database client's network and a multi-thread runtime and runs
// the program's one task on them; its result is the exit status. A runtime
// that cannot start is written to standard error, status 1.
int run_task(const std::function<int(tolvin::core::Runtime&)>& task);

}  // namespace tolvin::programs::lines
