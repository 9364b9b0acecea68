// tolvin-usage-rollup: see tolvind/usage.hpp.
#include "tolvind/usage.hpp"

int main(int argc, char** argv) { return tolvind::usage::rollup::main(argc, argv); }
