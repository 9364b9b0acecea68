#pragma once
// Named points where a test can hold a program still: with TOLVIN_TEST_STOP_AT
// naming the point (a comma-separated list of names), the process flushes its
// standard streams and stops itself with SIGSTOP there, so the test can act on
// the cell at exactly that step, then continue (SIGCONT) or kill the program.
// Without the setting a point costs one cached check. Only builds made for
// tests (the CMake option TOLVIN_TEST_HOOKS) have them: in any other build a
// point does nothing and the setting is never read.
#include <string_view>

namespace tolvin::core {

void stop_point(std::string_view name);

// Whether a test asked the program for its option declarations instead of
// a run (TOLVIN_TEST_DECLARATIONS set and not empty): the command-line
// reader then prints them, so that a test can hold them against the usage
// text. Like the stop points, only in builds made for tests.
bool declarations_asked();

}  // namespace tolvin::core
