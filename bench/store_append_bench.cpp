// Appends per second against the embedded engine, beside the raw commit rate
// of a transaction of the same shape (point reads and writes, one commit):
//  - one account on one thread, and 8 accounts on 8 threads;
//  - inline bodies (1 KB) and 100 KB bodies in the object store.
// Usage: store_append_bench [--dir DIR] [--seconds N] [--s3] [--link-threads]
//   --s3 puts the object bodies into the S3 store named by TOLVIN_S3_*
//   (e.g. a local s3rver) instead of a file store under DIR.
//   --link-threads appends with thread linking on, each message replying to
//   the one before it in conversations of five.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_rate.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/store.hpp"

using namespace tolvin;
using tolvin::bench::rate;

namespace {

std::string body(size_t n, int t, uint64_t i) {
  std::string id = "<" + std::to_string(t) + "." + std::to_string(i) + "@bench.x.co>";
  std::string b = "From: bench@x.co\r\nSubject: " + std::to_string(t) + "-" + std::to_string(i) + "\r\nMessage-ID: " + id +
                  "\r\n";
  if (i % 5 != 0)
    b += "In-Reply-To: <" + std::to_string(t) + "." + std::to_string(i - 1) + "@bench.x.co>\r\n";
  b += "\r\n";
  b.resize(n, 'b');
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = (std::filesystem::temp_directory_path() / "tolvin-append-bench").string();
  double seconds = 3;
  bool s3 = false;
  bool link_threads = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) dir = argv[++i];
    else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--s3")) s3 = true;
    else if (!std::strcmp(argv[i], "--link-threads")) link_threads = true;
    else {
      std::fprintf(stderr, "usage: store_append_bench [--dir DIR] [--seconds N] [--s3] [--link-threads]\n");
      return 2;
    }
  }
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  fdb::Database db = fdb::Database::open_embedded(dir + "/cell");
  store::BlobConfig cfg = s3 ? store::BlobConfig::from_env() : store::BlobConfig::dev();
  if (!s3) cfg.endpoint = "file://" + dir + "/blobs";
  store::BlobStore blobs = store::BlobStore::connect(cfg);
  blobs.ensure_bucket();
  store::Store st(db, blobs);
  st.with_inline_max(90000);
  st.link_threads = link_threads;

  // The ceiling: one commit holding a read-and-rewrite and a few writes.
  auto raw_commit = [&](int t, uint64_t i) {
    fdb::run(db, [&](fdb::Transaction& tx) {
      std::string k = "raw/" + std::to_string(t);
      (void)tx.get(k).get();
      tx.set(k, std::to_string(i));
      tx.set(k + "/a/" + std::to_string(i), std::string(200, 'v'));
      tx.atomic_add(k + "/n", 1);
    });
  };
  auto append_to = [&](size_t size, bool own_account) {
    return [&, size, own_account](int t, uint64_t i) {
      std::string account = own_account ? "acct" + std::to_string(t) : "acct";
      st.append_message("bench", account, "INBOX", body(size, t, i), {});
    };
  };

  std::printf("store append benchmark, embedded engine at %s, %.1f s per run, object store: %s, thread linking %s\n",
              dir.c_str(), seconds, blobs.describe().c_str(), link_threads ? "on" : "off");
  std::printf("%-44s %12s\n", "run", "per second");
  auto row = [](const char* name, double r) { std::printf("%-44s %12.0f\n", name, r); };
  double c1 = rate(1, seconds, raw_commit);
  row("raw commit, 1 thread", c1);
  double c8 = rate(8, seconds, raw_commit);
  row("raw commit, 8 threads", c8);
  double a1 = rate(1, seconds, append_to(1024, false));
  row("append 1 KB inline, 1 account", a1);
  double a8 = rate(8, seconds, append_to(1024, true));
  row("append 1 KB inline, 8 accounts x 8 threads", a8);
  row("append 100 KB object, 1 account", rate(1, seconds, append_to(100 * 1024, false)));
  row("append 100 KB object, 8 accounts x 8 threads", rate(8, seconds, append_to(100 * 1024, true)));
  std::printf("inline append / raw commit: %.0f %% (1 thread), %.0f %% (8 threads)\n", 100 * a1 / c1, 100 * a8 / c8);
  std::filesystem::remove_all(dir);
  return 0;
}
