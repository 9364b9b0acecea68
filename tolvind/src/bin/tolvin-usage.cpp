// tolvin-usage: see tolvind/usage.hpp.
#include "tolvind/usage.hpp"

int main(int argc, char** argv) { return tolvind::usage::report::main(argc, argv); }
