// Seeds an embedded cell and a file:// object store for the account export
// benchmark: one account whose mail totals about --megabytes MB, bodies from
// 2 KB to 2 MB spread evenly on a log scale (so most bytes are in the object
// store), in a few mailboxes, through the store's own append.
// Usage: account_export_seed --dir DIR [--megabytes 1024] [--inline-max 16384]
// Prints the account's address.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/store.hpp"

using namespace tolvin;

int main(int argc, char** argv) {
  std::string dir;
  double megabytes = 1024;
  uint64_t inline_max = 16384;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--dir") dir = argv[i + 1];
    else if (a == "--megabytes") megabytes = std::atof(argv[i + 1]);
    else if (a == "--inline-max") inline_max = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: account_export_seed --dir DIR [--megabytes 1024] [--inline-max 16384]\n");
    return 2;
  }
  fdb::Database db = fdb::Database::open_embedded(dir + "/cell");
  store::BlobConfig blobs = store::BlobConfig::dev();
  blobs.endpoint = "file://" + dir + "/blobs";
  store::BlobStore::connect(blobs).ensure_bucket();
  store::Store st(db, store::BlobStore::connect(blobs));
  st.with_inline_max(inline_max);
  admin::provision::ProvisionRegistry reg(db);
  const std::string tenant = reg.create_tenant("bench", "plan", "cell-1").id;
  const auto account = reg.create_account_full(tenant, "bench", "x.example", "", "Bench", {}, 0);

  std::mt19937_64 rng(113);
  std::uniform_real_distribution<double> exponent(std::log(2048.0), std::log(2.0 * 1024 * 1024));
  const char* mailboxes[] = {"INBOX", "Sent Items", "Archive/2024", "Lists"};
  const uint64_t target = static_cast<uint64_t>(megabytes * 1024 * 1024);
  uint64_t total = 0, count = 0, in_store = 0;
  std::string line = "The quick brown fox jumps over the lazy dog, again and again. ";
  while (total < target) {
    const auto size = static_cast<size_t>(std::exp(exponent(rng)));
    std::string body = "From: someone@else.example\r\nTo: bench@x.example\r\nSubject: message " +
                       std::to_string(count) + "\r\n\r\n";
    while (body.size() < size) body += line + std::to_string(rng() % 1000000) + "\r\n";
    body.resize(size);
    store::AppendRequest r;
    r.flags = {"\\Seen"};
    r.internal_date = 1700000000 + static_cast<int64_t>(count);
    st.append_message(tenant, account.address, mailboxes[count % 4], body, r);
    total += body.size();
    if (body.size() > inline_max) in_store += body.size();
    ++count;
  }
  std::fprintf(stderr, "seeded %llu messages, %llu bytes (%llu in the object store)\n",
               static_cast<unsigned long long>(count), static_cast<unsigned long long>(total),
               static_cast<unsigned long long>(in_store));
  std::printf("%s\n", account.address.c_str());
  return 0;
}
