// The same append-like transactions on the embedded engine and on a real
// one-process FoundationDB cluster with the memory and the ssd storage
// engine, side by side in one run:
//  - a commit of one read-and-rewrite, a 200-byte write and an atomic add;
//  - a message append through the store (1 KB body, inline);
// each on 1 thread (one key, one account) and on 8 threads (a key, an
// account each).
// Usage: cluster_bench --memory CLUSTER_FILE --ssd CLUSTER_FILE [--dir DIR] [--seconds N]
// (bench/run-cluster-bench starts the two clusters and runs it).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_rate.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/store.hpp"

using namespace tolvin;
using tolvin::bench::rate;

namespace {

std::string body(int t, uint64_t i) {
  std::string b = "From: bench@x.co\r\nSubject: " + std::to_string(t) + "-" + std::to_string(i) + "\r\nMessage-ID: <" +
                  std::to_string(t) + "." + std::to_string(i) + "@bench.x.co>\r\n\r\n";
  b.resize(1024, 'b');
  return b;
}

struct Figures {
  double commit1, commit8, append1, append8;
};

Figures measure(fdb::Database db, double seconds) {
  fdb::run(db, [](fdb::Transaction& tx) { tx.clear_range("", "\xff"); });
  store::Store st(db);
  st.with_inline_max(90000);
  auto commit = [&](int t, uint64_t i) {
    fdb::run(db, [&](fdb::Transaction& tx) {
      std::string k = "raw/" + std::to_string(t);
      (void)tx.get(k).get();
      tx.set(k, std::to_string(i));
      tx.set(k + "/a/" + std::to_string(i), std::string(200, 'v'));
      tx.atomic_add(k + "/n", 1);
    });
  };
  auto append = [&](bool own) {
    return [&, own](int t, uint64_t i) {
      st.append_message("bench", own ? "acct" + std::to_string(t) : std::string("acct"), "INBOX", body(t, i), {});
    };
  };
  Figures f{};
  f.commit1 = rate(1, seconds, commit);
  f.commit8 = rate(8, seconds, commit);
  f.append1 = rate(1, seconds, append(false));
  f.append8 = rate(8, seconds, append(true));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = (std::filesystem::temp_directory_path() / "tolvin-cluster-bench").string();
  std::string memory, ssd;
  double seconds = 5;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) dir = argv[++i];
    else if (!std::strcmp(argv[i], "--memory") && i + 1 < argc) memory = argv[++i];
    else if (!std::strcmp(argv[i], "--ssd") && i + 1 < argc) ssd = argv[++i];
    else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atof(argv[++i]);
    else {
      std::fprintf(stderr, "usage: cluster_bench --memory CLUSTER_FILE --ssd CLUSTER_FILE [--dir DIR] [--seconds N]\n");
      return 2;
    }
  }
  if (memory.empty() || ssd.empty()) {
    std::fprintf(stderr, "cluster_bench: both --memory and --ssd cluster files are needed\n");
    return 2;
  }
  fdb::Network network;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  std::printf("append-like transactions per second, %.1f s per run\n", seconds);
  std::printf("embedded engine at %s (WAL, synchronous=FULL); one-process clusters on loopback\n\n", dir.c_str());
  const Figures e = measure(fdb::Database::open_embedded(dir + "/cell"), seconds);
  const Figures m = measure(fdb::Database::open(memory), seconds);
  const Figures s = measure(fdb::Database::open(ssd), seconds);

  std::printf("%-34s %10s %14s %14s %10s %10s\n", "run", "engine", "cluster memory", "cluster ssd", "mem/eng",
              "ssd/eng");
  auto row = [](const char* name, double a, double b, double c) {
    std::printf("%-34s %10.0f %14.0f %14.0f %10.2f %10.2f\n", name, a, b, c, b / a, c / a);
  };
  row("commit, 1 thread", e.commit1, m.commit1, s.commit1);
  row("commit, 8 threads", e.commit8, m.commit8, s.commit8);
  row("append 1 KB, 1 account", e.append1, m.append1, s.append1);
  row("append 1 KB, 8 accounts, 8 threads", e.append8, m.append8, s.append8);
  std::filesystem::remove_all(dir);
  return 0;
}
