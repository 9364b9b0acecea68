// tolvin-dmarc-ingest: stores the DMARC aggregate reports of a report mailbox
// under their policy domains, then prints the domain's trend.
#include "tolvind/rua_ingest.hpp"

int main(int argc, char** argv) {
  const tolvind::dmarc_ingest::Program program;
  return tolvind::ingest::rua_main(program, argc, argv);
}
