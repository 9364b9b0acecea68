#pragma once
// The scan before a parser is deployed: every stored Sieve script, the
// active ones and the stored ones, parsed again with this build's parser.
// It writes the report and gives the exit status: 0 when every script
// parses, 1 when one does not or was not parsed, or the scripts could not be
// read.
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::sieve::scan {

int run(tolvin::fdb::Database& db, bool verbose);

}  // namespace tolvin::sieve::scan
