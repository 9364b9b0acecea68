// tolvin-tlsrpt-ingest: stores the TLS-RPT reports of a report mailbox under
// each policy domain they cover, then prints the domain's trend.
#include "tolvind/rua_ingest.hpp"

int main(int argc, char** argv) {
  const tolvind::tlsrpt_ingest::Program program;
  return tolvind::ingest::rua_main(program, argc, argv);
}
