// Passes the stop point "probe" and says so, and says whether a test asked
// for the declarations: built once with the test hooks and once without,
// from the programs' own test hook code.
#include <cstdio>

#include "tolvin/core/stop_point.hpp"

int main() {
  tolvin::core::stop_point("probe");
  std::puts("passed the stop point");
  if (tolvin::core::declarations_asked()) std::puts("declarations asked");
  return 0;
}
