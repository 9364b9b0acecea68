// tolvin-usage-sample: see tolvind/usage.hpp.
#include "tolvind/usage.hpp"

int main(int argc, char** argv) { return tolvind::usage::sample::main(argc, argv); }
