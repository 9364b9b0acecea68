// Helper process for the embedded engine's tests:
//   embedded_worker add <dir> <key> <count>            atomic adds of 1, one per transaction
//   embedded_worker rmw <dir> <key> <threads> <count>  read-modify-write increments
//   embedded_worker stream <dir> [prefix]              commits batches forever, printing each
//                                                      sequence number once its commit returned
//                                                      (a cluster file instead of <dir>: on that
//                                                      cluster)
//   embedded_worker append <dir> <name> <count>        transactions of its own keys, then prints
//                                                      "applied <commits> <batches>" of this
//                                                      process's engine
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tolvin/fdb/fdb.hpp"

using namespace tolvin::fdb;

namespace {

int usage() {
  std::fprintf(stderr, "usage: embedded_worker add|rmw|stream <dir> ...\n");
  return 2;
}

void increment(Database& db, const std::string& key, int count) {
  for (int i = 0; i < count; ++i) {
    run(db, [&](Transaction& tx) {
      auto v = tx.get(key).get();
      tx.set(key, le64(from_le64(v.value_or("")) + 1));
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string mode = argv[1];
  try {
    Network network;
    const std::string where = argv[2];
    Database db = std::filesystem::is_regular_file(where) ? Database::open(where) : Database::open_embedded(where);
    if (mode == "add" && argc == 5) {
      std::string key = argv[3];
      int count = std::atoi(argv[4]);
      for (int i = 0; i < count; ++i) run(db, [&](Transaction& tx) { tx.atomic_add(key, 1); });
      return 0;
    }
    if (mode == "rmw" && argc == 6) {
      std::string key = argv[3];
      int threads = std::atoi(argv[4]);
      int count = std::atoi(argv[5]);
      std::vector<std::thread> ts;
      for (int t = 0; t < threads; ++t) ts.emplace_back([&] { increment(db, key, count); });
      for (auto& t : ts) t.join();
      return 0;
    }
    if (mode == "append" && argc == 5) {
      // Each transaction reads and moves on its own counter and adds a row.
      const std::string name = argv[3];
      const int count = std::atoi(argv[4]);
      for (int i = 0; i < count; ++i)
        run(db, [&](Transaction& tx) {
          int64_t n = from_le64(tx.get(name + "/count").get().value_or(""));
          tx.set(name + "/count", le64(n + 1));
          tx.set(name + "/row/" + std::to_string(n), std::string(2000, static_cast<char>('a' + n % 26)));
        });
      EmbeddedCounts c = embedded_counts();
      std::printf("applied %" PRIu64 " %" PRIu64 "\n", c.commits, c.batches);
      return 0;
    }
    if (mode == "stream" && (argc == 3 || argc == 4)) {
      const std::string prefix = argc == 4 ? argv[3] : "";
      // Each sequence number writes several keys that must land together, the
      // first with a value long enough to be stored out of line.
      for (long seq = 0;; ++seq) {
        run(db, [&](Transaction& tx) {
          std::string s = std::to_string(seq);
          for (int part = 0; part < 4; ++part)
            tx.set(prefix + "seq/" + std::string(12 - s.size(), '0') + s + "/" + std::to_string(part),
                   std::string(part == 0 ? 3000 : 300, static_cast<char>('a' + part)) + s);
          tx.set(prefix + "last", s);
        });
        std::printf("%ld\n", seq);
        std::fflush(stdout);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "embedded_worker: %s\n", e.what());
    return 1;
  }
  return usage();
}
