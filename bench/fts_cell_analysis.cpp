// The full-text backfill's ceiling over an existing embedded cell: every
// mailbox listed and every body fetched as tolvin-backfill-fts reads them,
// then the searchable text and the analysis (tokenize, stemming included),
// all of it timed, on as many threads as the program is given; and the key
// layout's floor of the index rows of those messages. The bodies come from
// the cell's own rows or from the object store named by TOLVIN_S3_ENDPOINT.
// Usage: fts_cell_analysis --cell DIR [--threads N] [--rounds N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fts_read_analysis.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/store.hpp"

using namespace tolvin;

int main(int argc, char** argv) {
  std::string cell;
  unsigned threads = 4;
  int rounds = 1;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--cell") && i + 1 < argc) cell = argv[++i];
    else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else cell.clear(), i = argc;
  }
  if (cell.empty() || threads == 0) {
    std::fprintf(stderr, "usage: fts_cell_analysis --cell DIR [--threads N] [--rounds N]\n");
    return 2;
  }
  fdb::Database db = fdb::Database::open_embedded(cell);
  store::Store st(db, store::BlobStore::connect(store::BlobConfig::from_env()));
  for (int r = 0; r < rounds; ++r) {
    const bench::ReadAnalysis a = bench::read_and_analyse(st, threads);
    const double n = static_cast<double>(a.messages ? a.messages : 1);
    std::printf("read and analysis on %u thread(s): %.0f msgs/s (%.2f s, %zu messages, %.1f MB of bodies, "
                "%.1f terms per message, floor %.0f bytes of index rows per message)\n",
                threads, static_cast<double>(a.messages) / a.secs, a.secs, a.messages,
                static_cast<double>(a.body_bytes) / 1e6, static_cast<double>(a.terms) / n,
                static_cast<double>(a.floor_bytes) / n);
  }
  return 0;
}
