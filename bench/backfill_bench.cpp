// The thread and full-text backfills over a generated cell (fixed seed):
// 20,000 messages of 1 to 50 KB in conversations of up to six, 100 per
// mailbox, "INBOX" and "INBOX.Sent" of 100 accounts in 2 tenants, appended
// with thread linking off. Runs the release programs at --concurrency 1, 8
// and the default (messages per second, wall clock, start to exit), the
// full-text one beside its ceiling on as many threads (every body listed,
// read through the store and analysed, timed, nothing written), then takes
// one mailbox pass apart in this process to show where the time goes.
// Usage: backfill_bench [--dir DIR] [--messages N] [--bin DIR] [--skip-programs]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fts_read_analysis.hpp"
#include "tolvin/backfill/fts.hpp"
#include "tolvin/backfill/fts_text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/fts.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"
#include "tolvin/store/thread.hpp"

using namespace tolvin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPerMailbox = 100;

const char* const kWords[] = {
    "meeting", "schedule", "project", "report", "quarterly", "budget", "revision", "attached", "please", "thanks",
    "regards", "update", "deadline", "customer", "invoice", "payment", "shipping", "delivery", "order", "account",
    "security", "running", "connection", "organization", "effective", "adjustment", "communication", "agreement",
    "following", "discussed", "proposal", "development", "engineering", "requirements", "availability", "tomorrow",
    "yesterday", "morning", "afternoon", "travel", "conference", "presentation", "draft", "final", "version",
    "changes", "comments", "feedback", "approval", "contract", "department", "manager", "colleagues", "the", "of",
    "and", "to", "in", "is", "that", "for", "with", "on", "we", "will", "have", "this", "from", "are", "be"};

// Rarer words made of syllables: with the common ones above, about as many
// distinct terms per message as real mail gives (a few hundred).
const std::vector<std::string>& rare_words() {
  static const std::vector<std::string> words = [] {
    static const char* const syl[] = {"ka", "lo", "mi", "ne", "ru", "sa", "te", "vo", "zi", "pa", "do", "gu",
                                      "fe", "hi", "jo", "bu", "xa", "qui", "str", "an", "el", "or", "un", "is"};
    std::mt19937 gen(7);
    std::vector<std::string> out;
    for (int i = 0; i < 20000; ++i) {
      std::string w;
      for (int n = 2 + static_cast<int>(gen() % 3); n > 0; --n) w += syl[gen() % (sizeof syl / sizeof *syl)];
      out.push_back(w);
    }
    return out;
  }();
  return words;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Mailbox {
  std::string tenant, account, mailbox;
};

std::string message(std::mt19937& gen, const std::string& domain, int conv, int n) {
  std::string h = "From: Person " + std::to_string(gen() % 500) + " <p" + std::to_string(gen() % 500) + "@" + domain +
                  ">\r\nTo: team@" + domain + "\r\nSubject: " + (n ? "Re: " : "") + "thread " + std::to_string(conv) +
                  " " + kWords[gen() % (sizeof kWords / sizeof *kWords)] + "\r\nMessage-ID: <c" +
                  std::to_string(conv) + "." + std::to_string(n) + "@" + domain + ">\r\n";
  if (n > 0) {
    h += "In-Reply-To: <c" + std::to_string(conv) + "." + std::to_string(n - 1) + "@" + domain + ">\r\nReferences:";
    for (int i = 0; i < n; ++i) h += " <c" + std::to_string(conv) + "." + std::to_string(i) + "@" + domain + ">";
    h += "\r\n";
  }
  const std::size_t target = 1024 + gen() % (49 * 1024);
  std::string body;
  while (body.size() < target) {
    if (gen() % 10 == 0)
      body += rare_words()[gen() % rare_words().size()];
    else
      body += kWords[gen() % (sizeof kWords / sizeof *kWords)];
    body += gen() % 12 == 0 ? ".\r\n" : " ";
  }
  return h + "\r\n" + body;
}

std::vector<Mailbox> build(const std::string& cell, const std::string& blobs, std::size_t count, std::size_t* bytes) {
  fdb::Database db = fdb::Database::open_embedded(cell);
  store::BlobConfig cfg = store::BlobConfig::dev();
  cfg.endpoint = "file://" + blobs;
  store::Store st(db, store::BlobStore::connect(cfg));
  st.with_inline_max(65536);
  std::mt19937 gen(20240601);
  std::vector<Mailbox> boxes;
  const std::size_t accounts = std::max<std::size_t>(1, count / (2 * kPerMailbox));
  std::size_t made = 0;
  for (std::size_t a = 0; a < accounts && made < count; ++a) {
    const std::string tenant = a % 2 ? "north" : "south";
    const std::string domain = tenant + ".example";
    const std::string account = "user" + std::to_string(a) + "@" + domain;
    boxes.push_back({tenant, account, "INBOX"});
    boxes.push_back({tenant, account, "INBOX.Sent"});
    // Conversations of up to six, alternating between the two mailboxes.
    for (int i = 0; i < 2 * kPerMailbox && made < count; ++i, ++made) {
      const int conv = static_cast<int>(a) * 1000 + i / 6;
      std::string m = message(gen, domain, conv, i % 6);
      *bytes += m.size();
      store::AppendRequest req;
      req.internal_date = 1'700'000'000 + static_cast<int64_t>(made);
      st.append_message(tenant, account, i % 2 ? "INBOX.Sent" : "INBOX", m, req);
    }
  }
  return boxes;
}

// Runs a program to its end with the cell as its default cluster; wall seconds.
double run_program(const std::string& bin, const std::string& cluster_file, const std::string& blobs,
                   const std::vector<std::string>& args, std::string* err_tail) {
  std::string log = fs::path(cluster_file).parent_path() / "program.err";
  std::string cmd = "FDB_CLUSTER_FILE='" + cluster_file + "' TOLVIN_S3_ENDPOINT='file://" + blobs + "' '" + bin + "'";
  for (const auto& a : args) cmd += " " + a;
  cmd += " >/dev/null 2>'" + log + "'";
  auto t0 = Clock::now();
  int rc = std::system(cmd.c_str());
  double secs = since(t0);
  std::ifstream f(log);
  std::string line, last;
  while (std::getline(f, line)) last = line;
  *err_tail = last + (rc == 0 ? "" : " (status " + std::to_string(WEXITSTATUS(rc)) + ")");
  return secs;
}

void copy_cell(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = (fs::temp_directory_path() / "tolvin-backfill-bench").string();
  std::size_t count = 20000;
  std::string bin = (fs::path(argv[0]).parent_path().parent_path() / "bin").string();
  bool programs = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--dir") && i + 1 < argc) dir = argv[++i];
    else if (!std::strcmp(argv[i], "--messages") && i + 1 < argc) count = std::strtoul(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--bin") && i + 1 < argc) bin = argv[++i];
    else if (!std::strcmp(argv[i], "--skip-programs")) programs = false;
    else {
      std::fprintf(stderr, "usage: backfill_bench [--dir DIR] [--messages N] [--bin DIR] [--skip-programs]\n");
      return 2;
    }
  }
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string blobs = dir + "/blobs";
  const std::string base = dir + "/base";
  std::size_t bytes = 0;
  auto t0 = Clock::now();
  const std::vector<Mailbox> boxes = build(base + "/cell", blobs, count, &bytes);
  std::printf("backfill benchmark: %zu messages, %.1f MB, %zu mailboxes, cell built in %.0f s\n", count,
              static_cast<double>(bytes) / 1e6, boxes.size(), since(t0));
  std::fflush(stdout);

  if (programs) {
    std::printf("%-44s %12s  %s\n", "run", "messages/s", "summary");
    for (const char* program : {"tolvin-backfill-threads", "tolvin-backfill-fts"}) {
      for (const char* concurrency : {"1", "8", "default"}) {
        const std::string run_dir = dir + "/run";
        copy_cell(base, run_dir);
        const std::string cluster = run_dir + "/fdb.cluster";
        std::ofstream(cluster) << "embedded:cell\n";
        std::vector<std::string> args;
        if (std::strcmp(concurrency, "default") != 0) args = {"--concurrency", concurrency};
        std::string tail;
        double secs = run_program(bin + "/" + program, cluster, blobs, args, &tail);
        std::printf("%-44s %12.0f  %s\n", (std::string(program) + " --concurrency " + concurrency).c_str(),
                    static_cast<double>(count) / secs, tail.c_str());
        if (!std::strcmp(program, "tolvin-backfill-fts")) {
          const unsigned threads = std::strcmp(concurrency, "default")
                                       ? static_cast<unsigned>(std::atoi(concurrency))
                                       : static_cast<unsigned>(backfill::fts::Options{}.concurrency);
          copy_cell(base, run_dir);
          fdb::Database db = fdb::Database::open_embedded(run_dir + "/cell");
          store::BlobConfig cfg = store::BlobConfig::dev();
          cfg.endpoint = "file://" + blobs;
          store::Store st(db, store::BlobStore::connect(cfg));
          const bench::ReadAnalysis a = bench::read_and_analyse(st, threads);
          const double ceiling = static_cast<double>(a.messages) / a.secs;
          std::printf("%-44s %12.0f  the program at %.3f of it\n",
                      ("  ceiling: read and analysis, " + std::to_string(threads) + " thread(s)").c_str(), ceiling,
                      static_cast<double>(count) / secs / ceiling);
        }
        std::fflush(stdout);
      }
    }
  }

  // Where the time goes: one pass over every mailbox on one thread, step by step.
  copy_cell(base, dir + "/parts");
  fdb::Database db = fdb::Database::open_embedded(dir + "/parts/cell");
  store::BlobConfig cfg = store::BlobConfig::dev();
  cfg.endpoint = "file://" + blobs;
  store::Store st(db, store::BlobStore::connect(cfg));
  st.with_inline_max(65536);
  st.link_threads = true;
  double scan = 0, listing = 0, records = 0, fetch = 0, ids = 0, link = 0, analysis = 0, index = 0;
  std::size_t messages = 0, terms = 0, batches = 0;
  t0 = Clock::now();
  for (const auto& shard : st.mailbox_scan_shards(67108864)) {
    std::string cursor = shard.begin;
    for (;;) {
      auto page = st.scan_mailboxes_range(cursor, shard.end, 8);
      if (!page.cursor || !(*page.cursor < shard.end)) break;
      cursor = *page.cursor;
    }
  }
  scan = since(t0);
  for (const auto& b : boxes) {
    auto t = Clock::now();
    (void)st.thread_row_uids(b.tenant, b.account, b.mailbox);
    std::vector<uint64_t> uids = st.list_uids(b.tenant, b.account, b.mailbox);
    listing += since(t);
    for (std::size_t at = 0; at < uids.size(); at += 32) {
      std::vector<uint64_t> batch(uids.begin() + static_cast<std::ptrdiff_t>(at),
                                  uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), at + 32)));
      t = Clock::now();
      auto rows = st.message_records_batch(b.tenant, b.account, b.mailbox, batch);
      records += since(t);
      std::vector<store::thread::ThreadLinkEntry> items;
      std::vector<std::string> bodies;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        t = Clock::now();
        bodies.push_back(st.fetch(b.tenant, b.account, b.mailbox, batch[i]).value_or(""));
        fetch += since(t);
        t = Clock::now();
        items.push_back({b.mailbox, store::thread::extract_ids(bodies.back()), batch[i],
                         rows[i] ? rows[i]->internal_date.value_or(0) : 0, 0});
        ids += since(t);
      }
      t = Clock::now();
      st.link_existing(b.tenant, b.account, items);
      link += since(t);
      ++batches;
      for (std::size_t i = 0; i < batch.size(); ++i) {
        t = Clock::now();
        auto set = store::fts::tokenize(tolvin::backfill::fts_text::searchable_text(bodies[i]));
        analysis += since(t);
        terms += set.size();
        t = Clock::now();
        st.fts_index(b.tenant, b.account, b.mailbox, batch[i], set, true);
        index += since(t);
        ++messages;
      }
    }
  }
  auto per = [&](double secs) { return 1e3 * secs / static_cast<double>(messages); };
  std::printf("\nwhere the time goes, one thread, ms per message (%zu messages, %zu link batches of up to 32):\n",
              messages, batches);
  std::printf("  walk of the shards (whole cell)     %8.3f\n", per(scan));
  std::printf("  thread-row and uid listings         %8.3f\n", per(listing));
  std::printf("  batched record reads                %8.3f\n", per(records));
  std::printf("  body fetches                        %8.3f\n", per(fetch));
  std::printf("  message ids                         %8.3f\n", per(ids));
  std::printf("  link transactions (one per batch)   %8.3f\n", per(link));
  std::printf("  searchable text + tokenize          %8.3f\n", per(analysis));
  std::printf("  index rows (read, guard, commit)    %8.3f\n", per(index));
  std::printf("  keys written per message: %.1f postings + 1 forward row\n",
              static_cast<double>(terms) / static_cast<double>(messages));
  fs::remove_all(dir);
  return 0;
}
