// Passes the stop point "probe" and says so: built once with the test hooks
// and once without, from the programs' own stop point code.
#include <cstdio>

#include "tolvin/core/stop_point.hpp"

int main() {
  tolvin::core::stop_point("probe");
  std::puts("passed the stop point");
  return 0;
}
