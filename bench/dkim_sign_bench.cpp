// DkimSignerRsa::sign per second on a 10 KB message, on one thread and on
// one thread per processor. usage: dkim_sign_bench <key.pem> [seconds]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tolvin/queue/dkim_sign.hpp"

namespace {

std::string message() {
  // Lines of 64 bytes are added until the size reaches 10,240, so the message ends between 10,240
  // and 10,303 bytes and its last line is whole.
  std::string m =
      "From: Alice <alice@example.test>\r\nTo: bob@example.org\r\nSubject: benchmark\r\n"
      "Date: Mon, 01 Jan 2024 00:00:00 +0000\r\nMessage-ID: <bench@example.test>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  while (m.size() < 10240) m += "The quick brown fox jumps over the lazy dog, again and  again.\r\n";
  return m;
}

// All threads call sign on the one signer with the one message, so the rate includes any
// contention inside a shared signer.
double run(const tolvin::queue::DkimSignerRsa& signer, const std::string& msg, unsigned threads, double secs) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> count{0};
  std::vector<std::thread> pool;
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < threads; ++i)
    pool.emplace_back([&] {
      uint64_t n = 0;
      // Relaxed order is enough, since the flag only ends the loop and guards no other data.
      while (!stop.load(std::memory_order_relaxed)) {
        auto out = signer.sign(msg);
        if (out.size() < msg.size()) std::abort();
        ++n;
      }
      // Each thread counts locally and adds once at the end, which keeps the shared counter out of
      // the measured loop.
      count += n;
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  for (auto& t : pool) t.join();
  // Read after the joins, so signatures that finish after the stop count in both the total and the
  // time.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(count.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: dkim_sign_bench <key.pem> [seconds]\n");
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  const double secs = argc > 2 ? std::stod(argv[2]) : 3.0;
  auto signer = tolvin::queue::DkimSignerRsa::from_pkcs8_pem(ss.str(), "example.test", "bench");
  const std::string msg = message();
  // hardware_concurrency may return 0 when the number is unknown, which would start no thread.
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::printf("dkim sign, 10 KB message, 1 thread: %.0f/s\n", run(signer, msg, 1, secs));
  std::printf("dkim sign, 10 KB message, %u threads: %.0f/s\n", n, run(signer, msg, n, secs));
  return 0;
}
