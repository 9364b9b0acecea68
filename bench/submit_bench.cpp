// Queue and submission rates on an embedded cell, one thread:
//  - raw commits of the same two blind sets an enqueue makes, per second;
//  - OutboundQueue::enqueue calls per second;
//  - whole submissions (sign, put, enqueue) of a 10 KB message to one domain,
//    with a directory object store, and with the S3 store of TOLVIN_S3_* when
//    TOLVIN_S3_ENDPOINT is set.
// Usage: submit_bench <key.pem> [seconds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "tolvin/fdb/fdb.hpp"
#include "tolvin/queue/queue.hpp"
#include "tolvin/queue/submit.hpp"
#include "tolvin/store/codec.hpp"
#include "tolvin/store/keyspace.hpp"

using namespace tolvin;
using Clock = std::chrono::steady_clock;

namespace {

template <class F>
double rate(double secs, F&& once) {
  const auto start = Clock::now();
  uint64_t n = 0;
  while (std::chrono::duration<double>(Clock::now() - start).count() < secs) {
    once(n);
    ++n;
  }
  return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - start).count();
}

queue::QueueEntry entry(uint64_t n) {
  queue::QueueEntry e;
  e.qid = "bench-" + std::to_string(n);
  e.accept_id = "acc-bench-" + std::to_string(n);
  e.tenant = "tenant-1";
  e.sender = "sender@example.test";
  e.domain = "example.org";
  e.rcpts = {"rcpt@example.org"};
  e.size = 10240;
  e.route = "default";
  return e;
}

std::string message() {
  std::string m = "From: a@example.test\r\nTo: rcpt@example.org\r\nSubject: bench\r\n\r\n";
  while (m.size() < 10240) m += "The quick brown fox jumps over the lazy dog, again and again.\r\n";
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: submit_bench <key.pem> [seconds]\n");
    return 2;
  }
  const double secs = argc > 2 ? std::atof(argv[2]) : 3.0;
  std::ifstream f(argv[1]);
  std::stringstream pem;
  pem << f.rdbuf();
  auto signer = std::make_shared<const queue::DkimSignerRsa>(
      queue::DkimSignerRsa::from_pkcs8_pem(pem.str(), "example.test", "bench"));

  const auto dir = std::filesystem::temp_directory_path() / ("submit-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  fdb::Network network;
  fdb::Database db = fdb::Database::open_embedded((dir / "cell").string());
  queue::OutboundQueue q(db);

  auto raw_commits = [&](uint64_t base) {
    return rate(secs, [&](uint64_t i) {
      const uint64_t n = base + i;
    auto e = entry(n);
    fdb::run(db, [&](fdb::Transaction& tx) {
      tx.set(store::Keyspace::queue_entry(n, "raw-" + e.qid), e.encode());
      tx.set(store::Keyspace::audit("raw-" + e.accept_id), store::encode_audit(store::AuditState::Queued, n));
    });
    });
  };
  // Raw commits before and after the enqueues, to even out the warm-up.
  const double raw_before = raw_commits(0);
  const double enq = rate(secs, [&](uint64_t n) { q.enqueue(entry(n), n); });
  const double raw = (raw_before + raw_commits(1u << 30)) / 2;
  std::printf("engine commits (two sets): %.0f/s\nenqueue: %.0f/s (%.2f of the commit rate)\n", raw, enq, enq / raw);

  const std::string msg = message();
  auto submit_rate = [&](store::BlobConfig cfg, const char* label) {
    auto st = std::make_shared<store::Store>(db, store::BlobStore::connect(cfg));
    st->blob()->ensure_bucket();
    tolvin::queue::Submitter s{st, std::make_shared<queue::OutboundQueue>(db), signer};
    const double r = rate(secs, [&](uint64_t n) {
      // A distinct body each time, as real mail is.
      s.submit_via(std::nullopt, "tenant-1", "a@example.test", {"rcpt@example.org"},
                   msg + std::to_string(n) + "\r\n", "send-bench-" + std::to_string(n), n);
    });
    const double puts = rate(secs, [&](uint64_t n) { st->blob()->put(msg + "put" + std::to_string(n)); });
    const double signs = rate(secs, [&](uint64_t n) { signer->sign(msg + std::to_string(n)); });
    std::printf("submissions, 10 KB, %s: %.0f/s\n", label, r);
    std::printf("  of which alone: puts %.0f/s, signatures %.0f/s\n", puts, signs);
  };
  store::BlobConfig file;
  file.endpoint = "file://" + (dir / "blobs").string();
  submit_rate(file, "directory store");
  if (std::getenv("TOLVIN_S3_ENDPOINT")) submit_rate(store::BlobConfig::from_env(), "S3 store");
  std::filesystem::remove_all(dir);
  return 0;
}
