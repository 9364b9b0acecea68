// The full-text backfill's ceiling over an existing embedded cell: every
// message's body is read into memory first (not timed), then the searchable
// text and the analysis (tokenize, stemming included) are timed alone, on
// one thread and on N threads. The bodies come from the cell's own rows or
// from the object store named by TOLVIN_S3_ENDPOINT.
// Usage: fts_cell_analysis --cell DIR [--threads N] [--rounds N]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tolvin/backfill/fts_text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/fts.hpp"
#include "tolvin/store/store.hpp"

using namespace tolvin;
using Clock = std::chrono::steady_clock;

namespace {

double analyse(const std::vector<std::string>& bodies, unsigned threads, std::size_t* terms) {
  std::atomic<std::size_t> next{0}, sum{0};
  auto worker = [&] {
    std::size_t mine = 0;
    for (std::size_t i; (i = next.fetch_add(1)) < bodies.size();)
      mine += store::fts::tokenize(backfill::fts_text::searchable_text(bodies[i])).size();
    sum += mine;
  };
  auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
  *terms = sum.load();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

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
  std::vector<std::string> bodies;
  std::size_t bytes = 0;
  std::optional<std::string> cursor;
  do {
    store::MailboxPage page = st.scan_mailboxes(cursor, 256);
    for (const auto& m : page.mailboxes)
      for (uint64_t uid : st.list_uids(m.tenant, m.account, m.mailbox))
        if (auto body = st.fetch(m.tenant, m.account, m.mailbox, uid)) {
          bytes += body->size();
          bodies.push_back(std::move(*body));
        }
    cursor = page.cursor;
  } while (cursor);
  std::printf("analysis alone: %zu messages, %.1f MB\n", bodies.size(), static_cast<double>(bytes) / 1e6);
  for (int r = 0; r < rounds; ++r)
    for (unsigned n : {1u, threads}) {
      std::size_t terms = 0;
      const double secs = analyse(bodies, n, &terms);
      std::printf("analysis %u thread(s): %.0f msgs/s (%.2f s, %.1f terms per message)\n", n,
                  static_cast<double>(bodies.size()) / secs, secs,
                  static_cast<double>(terms) / static_cast<double>(bodies.empty() ? 1 : bodies.size()));
      if (n == threads) break;
    }
  return 0;
}
