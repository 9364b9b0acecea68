// The tenant move's merge copy between two embedded cells, beside a raw copy
// of the same keys in the same run: a generated tenant (fixed seed) of
// message, flag, change-log, full-text and registry rows of realistic sizes;
// the raw copy reads pages of 2,000 keys and writes them in 4 MiB batches
// without comparing anything. Then a second merge pass over the unchanged
// tenant, which must write nothing.
// Usage: tenantmove_copy_bench [--keys N] [--dir DIR]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tolvin/fdb/fdb.hpp"
#include "tolvin/tenantmove/copy.hpp"
#include "tolvin/tenantmove/keys.hpp"

using namespace tolvin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Most significant byte first, so that comparing the keys byte by byte gives the same order as
// comparing the numbers. The loop fills from the last byte backwards: 258 becomes six zero bytes,
// then 1, then 2.
std::string be64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
  return out;
}

// Takes the low byte of one draw for each byte made, so the length asked for also decides where
// the generator stands for the rows after it.
std::string random_bytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// One account's rows, appended until `left` keys are made.
void account_rows(std::mt19937_64& rng, const std::string& tenant, int account, uint64_t& left,
                  std::vector<fdb::KeyValue>& out) {
  const std::string addr = "user" + std::to_string(account) + "@example" + std::to_string(account % 7) + ".com";
  // The length is passed because a plain literal would end at its first NUL; the NULs separate the
  // parts of the key.
  const std::string a = std::string("t\0", 2) + tenant + '\0' + "acct" + '\0' + addr;
  // Drops rows once the budget is used up. The check also keeps the unsigned `left` from wrapping,
  // since the code below goes on calling this after the last row allowed.
  auto put = [&](std::string k, std::string v) {
    if (left == 0) return;
    out.push_back({std::move(k), std::move(v)});
    --left;
  };
  // Ten bytes, both NULs counted. This row sits under a prefix of its own, outside the account's
  // other keys.
  put(std::string("prov\0acct\0", 10) + tenant + '\0' + addr,
      "{\"id\":\"" + std::to_string(rng()) + "\",\"tenantId\":\"" + tenant + "\",\"address\":\"" + addr +
          "\",\"domain\":\"example.com\",\"status\":\"active\",\"quotaBytes\":10737418240,\"aliases\":[]," +
          "\"createdAtSecs\":1700000000,\"createdAt\":\"2023-11-14T22:13:20Z\"}");
  put(a + '\0' + "quota", be64(rng()));
  const char* const boxes[] = {"INBOX", "Sent", "Archive", "Drafts"};
  uint64_t seq = 0;
  for (const char* box : boxes) {
    const std::string m = a + '\0' + "mbox" + '\0' + box;
    put(m + '\0' + "count", be64(rng() % 1000));
    put(m + '\0' + "uidnext", be64(rng() % 1000));
    // Each uid makes 8 rows, so a full mailbox has 2 + 60 * 8 = 482 and a full account 2 + 4 * 482
    // = 1,930. The default million keys therefore takes 518 full accounts and 260 rows of another.
    for (uint64_t uid = 1; uid <= 60 && left > 0; ++uid) {
      std::string meta = random_bytes(rng, 32) + be64(1000 + rng() % 90000) + be64(1700000000 + uid);
      put(m + '\0' + "uid" + '\0' + be64(uid), meta);
      put(m + '\0' + "flags" + '\0' + be64(uid), uid % 3 ? "\\Seen" : "\\Seen \\Flagged $Work");
      put(m + '\0' + "modseq" + '\0' + be64(uid), be64(uid * 3));
      // `seq` runs on across the four mailboxes, from 1 to 240, so change keys of one account
      // never collide.
      put(a + '\0' + "chg" + '\0' + be64(++seq) + '\x01', std::string(box) + '\0' + be64(uid));
      // Each `t` draws from its own band of 5,000 numbers (0-4,999, then 5,000-9,999 and so on),
      // so the four terms of one message always differ and give four distinct keys.
      for (int t = 0; t < 4; ++t)
        put(a + '\0' + "fti" + '\0' + "term" + std::to_string(t * 5000 + rng() % 5000) + '\0' + box + '\0' + be64(uid), "");
    }
  }
}

// Adds accounts until `left`, which account_rows counts down, reaches zero; the last account is
// usually cut short.
std::vector<fdb::KeyValue> tenant_rows(const std::string& tenant, uint64_t keys) {
  std::mt19937_64 rng(11);
  std::vector<fdb::KeyValue> out;
  out.reserve(keys);
  uint64_t left = keys;
  for (int account = 0; left > 0; ++account) account_rows(rng, tenant, account, left, out);
  return out;
}

// Loads the rows, the first of equal keys kept; returns (keys, bytes) stored.
std::pair<uint64_t, uint64_t> load(fdb::Database& db, std::vector<fdb::KeyValue> rows) {
  // The sort has to be stable: std::unique keeps the first of each run of equal keys, which is
  // then the one generated first.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.key < y.key; });
  rows.erase(std::unique(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.key == y.key; }),
             rows.end());
  uint64_t bytes = 0;
  for (const auto& kv : rows) bytes += kv.key.size() + kv.value.size();
  for (size_t at = 0; at < rows.size(); at += 10000)
    fdb::run(db, [&](fdb::Transaction& tx) {
      for (size_t i = at; i < std::min(rows.size(), at + 10000); ++i) tx.set(rows[i].key, rows[i].value);
    });
  return {rows.size(), bytes};
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Pages of 2,000 keys, 4 MiB write batches, nothing compared.
std::pair<uint64_t, uint64_t> raw_copy(fdb::Database& src, fdb::Database& dst, const std::string& begin,
                                       const std::string& end) {
  uint64_t keys = 0, bytes = 0;
  std::string from = begin;
  std::vector<fdb::KeyValue> batch;
  size_t batch_bytes = 0;
  auto flush = [&] {
    if (batch.empty()) return;
    fdb::run(dst, [&](fdb::Transaction& tx) {
      for (const auto& kv : batch) tx.set(kv.key, kv.value);
    });
    batch.clear();
    batch_bytes = 0;
  };
  for (;;) {
    // The page is built inside the callback, so each call of it starts from an empty one.
    auto rows = fdb::read(src, [&](fdb::Transaction& tx) {
      std::vector<fdb::KeyValue> page;
      fdb::KeySelector b = fdb::KeySelector::first_greater_or_equal(from);
      fdb::RangeOptions o;
      o.mode = fdb::StreamingMode::WantAll;
      while (page.size() < 2000) {
        // One reply may hold fewer rows than asked for. After 1,500 rows the next request asks for
        // the remaining 500, starting just past the last key received.
        o.limit = static_cast<int>(2000 - page.size());
        auto r = tx.get_range(b, fdb::KeySelector::first_greater_or_equal(end), o).get();
        for (auto& kv : r.kvs) page.push_back(std::move(kv));
        if (!r.more) break;
        b = fdb::KeySelector::first_greater_than(page.back().key);
        ++o.iteration;
      }
      return page;
    });
    // Only an empty page ends the copy, so a short last page is followed by one more read.
    if (rows.empty()) break;
    // The key plus a NUL byte is the smallest key that sorts after it, so the next page neither
    // repeats nor skips a row. This must come before the loop below moves the keys out of `rows`.
    from = rows.back().key + '\0';
    for (auto& kv : rows) {
      const size_t n = kv.key.size() + kv.value.size();
      // Flushes before the row that would pass 4 MiB: with 4,194,000 bytes held, a row of 400
      // starts a new batch. A single row above the limit still goes out, alone in its batch.
      if (!batch.empty() && batch_bytes + n > 4'194'304) flush();
      batch_bytes += n;
      bytes += n;
      ++keys;
      batch.push_back(std::move(kv));
    }
    flush();  // a page's writes never wait for the next page
  }
  return {keys, bytes};
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t keys = 1'000'000;
  std::string dir;
  // Options are read as name and value pairs. An unknown name is skipped with its value, and a
  // last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--keys")) keys = std::strtoull(argv[i + 1], nullptr, 10);
    else if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
  }
  if (dir.empty()) {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/tenantmove-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    dir = tmpl;
  }
  const std::string tenant = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  fdb::Database src = fdb::Database::open_embedded(dir + "/src");
  fdb::Database dst = fdb::Database::open_embedded(dir + "/dst");
  // The raw copy gets its own target, so its rows are not already in `dst` when the merge copy
  // runs.
  fdb::Database raw_dst = fdb::Database::open_embedded(dir + "/raw");

  // The load time printed below includes generating and sorting the rows.
  auto t0 = Clock::now();
  const auto [stored, bytes] = load(src, tenant_rows(tenant, keys));
  std::printf("tenant: %llu keys, %.1f MB (%.0f bytes a key), loaded in %.1fs\n",
              static_cast<unsigned long long>(stored), bytes / 1e6, double(bytes) / double(stored), seconds_since(t0));

  uint64_t raw_keys = 0, raw_bytes = 0, copied = 0, copied_bytes = 0;
  double raw_s = 0, copy_s = 0;
  // The whole tenant lives in its four ranges; the generated rows use two.
  for (const auto& r : tenantmove::tenant_ranges(tenant)) {
    // The clock restarts before each copy, so the two totals stay separate while the copies take
    // turns range by range.
    t0 = Clock::now();
    auto [k, b] = raw_copy(src, raw_dst, r.begin, r.end);
    raw_s += seconds_since(t0);
    raw_keys += k;
    raw_bytes += b;
    t0 = Clock::now();
    auto s = tenantmove::copy::sync_range(src, dst, r.begin, r.end);
    copy_s += seconds_since(t0);
    copied += s.copied;
    copied_bytes += s.bytes;
  }
  std::printf("raw read + write:   %8.0f keys/s %6.1f MB/s (%llu keys in %.1fs)\n", raw_keys / raw_s,
              raw_bytes / raw_s / 1e6, static_cast<unsigned long long>(raw_keys), raw_s);
  // The percentage compares key rates: a million keys in 5 s against 4 s raw is 200,000 against
  // 250,000 keys/s, or 80%.
  std::printf("merge copy (first): %8.0f keys/s %6.1f MB/s (%llu keys in %.1fs) = %.0f%% of raw\n", copied / copy_s,
              copied_bytes / copy_s / 1e6, static_cast<unsigned long long>(copied), copy_s,
              100.0 * (copied / copy_s) / (raw_keys / raw_s));

  tenantmove::CopyStats again;
  t0 = Clock::now();
  for (const auto& r : tenantmove::tenant_ranges(tenant)) again += tenantmove::copy::sync_range(src, dst, r.begin, r.end);
  const double again_s = seconds_since(t0);
  std::printf("second pass:        %8.0f keys/s (%llu unchanged, %llu copied, %llu cleared in %.1fs)\n",
              again.unchanged / again_s, static_cast<unsigned long long>(again.unchanged),
              static_cast<unsigned long long>(again.copied), static_cast<unsigned long long>(again.cleared), again_s);
  // The first pass must have copied as many keys as the raw copy read, and the second must change
  // nothing, as no rows were written to `src` in between. Only counts are compared, not the stored
  // values.
  if (copied != raw_keys || again.copied != 0 || again.cleared != 0) {
    std::printf("MISMATCH\n");
    return 1;
  }
  // Deletes the whole directory, including one given with --dir. The mismatch return above leaves
  // the stores on disk.
  fs::remove_all(dir);
  return 0;
}
