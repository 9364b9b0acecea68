// IMAP fetch benchmark: messages/s and MB/s that the IMAP source client reads
// from a local dovecot, beside mbsync (isync) copying the same folder from the
// same server into a local Maildir, in the same run.
//
//   imap_fetch_bench [--messages N] [--rounds N] [--batch-bytes N]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "migrate/dovecot.hpp"
#include "migrate/harness.hpp"
#include "imap_bench_support.hpp"
#include "tolvin/migrate/imap_client.hpp"

namespace fs = std::filesystem;
using namespace tolvin::migrate;
using namespace tolvin::migrate::testing;
using Clock = std::chrono::steady_clock;

namespace {

// The batch limit defaults to 8 MiB, 8388608 bytes of announced message size.
struct Args {
  size_t messages = 10000;
  int rounds = 3;
  uint64_t batch_bytes = 8u << 20;
};

// Reads the arguments as key and value pairs. An unknown key is skipped with its value, a last key
// without a value is ignored, and a value that isn't a number becomes 0.
Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    uint64_t v = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--messages") a.messages = v;
    else if (k == "--rounds") a.rounds = static_cast<int>(v);
    else if (k == "--batch-bytes") a.batch_bytes = v;
  }
  return a;
}

using tolvin::bench::Figures;

// The clock covers the whole session from connect to logout, as mbsync's time covers its whole
// process.
Figures tolvin_fetch(const SourceConfig& config, const std::string& mailbox, uint64_t batch_bytes) {
  auto start = Clock::now();
  auto src = ImapSource::connect(config);
  auto status = src.examine(mailbox);
  // UIDNEXT lies above every uid already in the folder, so the range from 1 to one below it takes
  // in the whole folder.
  auto meta = src.fetch_meta(1, status.uidnext - 1);
  Figures f;
  // Body batches bounded by their announced sizes, as the copy engine cuts them.
  std::vector<uint64_t> batch;
  uint64_t batch_size = 0;
  // Counts the bodies that came back, not the uids asked for, then empties the batch. The early
  // return lets the call after the loop run when nothing is left over.
  auto flush = [&] {
    if (batch.empty()) return;
    for (const auto& item : src.fetch_bodies(batch)) {
      f.messages += 1;
      f.bytes += item.body->size();
    }
    batch.clear();
    batch_size = 0;
  };
  for (const auto& item : meta) {
    // The batch is cut before the message that would pass the limit: with 8380000 bytes gathered,
    // one of 20000 starts the next batch. The test for an empty batch lets a single message above
    // the limit travel alone. A message without an announced size counts as 0.
    if (!batch.empty() && batch_size + item.size.value_or(0) > batch_bytes) flush();
    batch.push_back(*item.uid);
    batch_size += item.size.value_or(0);
  }
  // Fetches the last batch, which no further message pushed out.
  flush();
  src.logout();
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

// Each transport and round gets a directory of its own, so mbsync finds no earlier sync state and
// copies the full folder. The removal comes after the timing has ended.
Figures mbsync_copy(const Dovecot& server, const MailUser& user, const std::string& mailbox, bool tls, int round) {
  const fs::path dir = server.dir() / fmt::format("mbsync-{}-{}", tls ? "tls" : "plain", round);
  Figures f = tolvin::bench::mbsync_pull(server, user, dir, mailbox, tls, false);
  fs::remove_all(dir);
  return f;
}

void print(const std::string& who, const Figures& f) {
  std::printf("%-34s %8.2f s %9llu msgs %10.1f msgs/s %8.2f MB/s\n", who.c_str(), f.seconds,
              static_cast<unsigned long long>(f.messages), f.messages / f.seconds, f.bytes / f.seconds / 1e6);
  // Flushed so that a finished row shows while the next measurement runs.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Args args = parse_args(argc, argv);
  // Checked before the slow filling of the folder, so a machine without mbsync fails at once.
  if (run_command({"mbsync", "--version"}).status != 0) {
    std::fprintf(stderr, "mbsync is not installed (Debian package isync)\n");
    return 1;
  }
  const MailUser user{"bench", "bench-password"};
  Dovecot server({user});
  TrustOnly trust(TestPki::shared().ca);
  const std::string mailbox = "Bench";
  server.create_mailbox(user, mailbox);

  // The fixed seed repeats the same sizes and bodies from run to run.
  std::mt19937 rng(2024);
  std::uniform_int_distribution<size_t> size(2 * 1024, 50 * 1024);
  std::vector<Message> messages;
  uint64_t total = 0;
  for (size_t i = 0; i < args.messages; ++i) {
    messages.push_back({{i % 3 == 0 ? "\\Seen" : "\\Answered"}, "17-Jul-2023 02:44:25 -0700",
                       tolvin::bench::message(size(rng), rng)});
    total += messages.back().body.size();
  }
  auto fill_start = Clock::now();
  server.append(user, mailbox, messages);
  std::printf("folder: %zu messages, %.1f MB (2-50 KB each), filled through APPEND in %.1f s\n", messages.size(),
              total / 1e6, std::chrono::duration<double>(Clock::now() - fill_start).count());
  // Frees the bodies before measuring, since tolvin_fetch holds its own batches in this same
  // process.
  messages.clear();

  SourceConfig tls = server.config(TlsMode::Implicit, user);
  SourceConfig plain = server.config(TlsMode::None, user);
  tls.io_timeout = plain.io_timeout = std::chrono::seconds(120);
  // The result is dropped. Without this run the first reader measured would pay for cold caches
  // and the later ones would not.
  tolvin_fetch(tls, mailbox, args.batch_bytes);  // warm the server's caches

  std::printf("%-34s %10s %14s %17s %13s\n", "", "time", "messages", "rate", "throughput");
  // The two programs alternate within a round, so a drift in the machine's speed touches both
  // alike.
  for (int round = 1; round <= args.rounds; ++round) {
    print(fmt::format("round {} tolvin ImapSource (TLS)", round), tolvin_fetch(tls, mailbox, args.batch_bytes));
    print(fmt::format("round {} mbsync -> Maildir (TLS)", round), mbsync_copy(server, user, mailbox, true, round));
    print(fmt::format("round {} tolvin ImapSource (plain)", round), tolvin_fetch(plain, mailbox, args.batch_bytes));
    print(fmt::format("round {} mbsync -> Maildir (plain)", round), mbsync_copy(server, user, mailbox, false, round));
  }
  std::printf("tolvin: connect, EXAMINE, one metadata FETCH, bodies in batches of <= %llu announced bytes, kept in memory.\n"
              "mbsync: isync %s, Sync Pull into a fresh local Maildir each round, FSync no.\n",
              static_cast<unsigned long long>(args.batch_bytes), "1.4");
  return 0;
}
