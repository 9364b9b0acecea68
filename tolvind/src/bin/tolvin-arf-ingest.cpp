// tolvin-arf-ingest: stores the feedback-loop complaints of the abuse mailbox,
// each attributed to the sending account, then prints the complaint trend.
#include "tolvind/arf_ingest.hpp"

int main(int argc, char** argv) { return tolvind::arf_ingest::main(argc, argv); }
