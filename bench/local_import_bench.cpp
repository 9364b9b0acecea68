// On-disk import benchmark: tolvin-migrate import-local of one account's mail
// from a Maildir++ tree and from one mbox file into a fresh embedded cell
// (throttle off, file object store, no verification), beside, in the same
// run and on the same messages: python's mailbox module reading every body
// of the same trees (the reading ceiling), and tolvin-migrate run copying the
// same messages from a local dovecot into a fresh cell. Every program runs
// under /usr/bin/time for its peak memory.
//
//   local_import_bench --bin DIR [--messages N] [--min-kb A] [--max-kb B] [--rounds R]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "migrate/dovecot.hpp"
#include "migrate/harness.hpp"
#include "imap_bench_support.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace fs = std::filesystem;
using namespace tolvin::migrate::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Sizes are in units of 1024 bytes. bin has no default, and main stops with the usage text when it
// is empty.
struct Args {
  std::string bin;
  size_t messages = 10000;
  size_t min_kb = 2, max_kb = 200;
  int rounds = 1;
};

// Takes key and value pairs; unknown keys are skipped with their values. A number that can't be
// parsed throws out of main, unlike an unknown key.
Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    std::string v = argv[i + 1];
    if (k == "--bin") a.bin = v;
    else if (k == "--messages") a.messages = std::stoull(v);
    else if (k == "--min-kb") a.min_kb = std::stoull(v);
    else if (k == "--max-kb") a.max_kb = std::stoull(v);
    else if (k == "--rounds") a.rounds = std::stoi(v);
  }
  return a;
}

// peak_kb holds the kilobytes that time reports. messages and bytes stay 0 unless the caller fills
// them in, so rate() means something only after migrate() or python_reads().
struct Figures {
  double seconds = 0;
  uint64_t messages = 0, bytes = 0;
  uint64_t peak_kb = 0;
  double rate() const { return messages / seconds; }
};

void print(const std::string& who, const Figures& f) {
  // MB/s counts millions of bytes, while the peak is kilobytes divided by 1024.
  std::printf("%-40s %8.2f s %7llu msgs %8.1f msgs/s %8.2f MB/s  peak %7.1f MB\n", who.c_str(), f.seconds,
              static_cast<unsigned long long>(f.messages), f.rate(), f.bytes / f.seconds / 1e6, f.peak_kb / 1024.0);
  std::fflush(stdout);
}

// Runs a command under /usr/bin/time; its time and peak memory.
Figures timed(const std::vector<std::string>& argv, const fs::path& scratch) {
  // The file is overwritten by each run, so it is read before this function returns.
  const fs::path rss = scratch / "rss.txt";
  std::vector<std::string> wrapped{"/usr/bin/time", "-f", "%M", "-o", rss.string()};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  auto start = Clock::now();
  auto r = run_command(wrapped);
  Figures f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Status 1 is accepted like 0, so that migrate() can go on to print the errors and findings in
  // the report. Other statuses end the benchmark.
  if (r.status < 0 || r.status > 1) throw std::runtime_error(fmt::format("{} failed ({}): {}", argv[0], r.status, r.output));
  // A status other than 0 comes first in the file, the figure last.
  std::string text = read_file(rss);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Takes the last line only: after a status of 1 the file holds a message line and then, say,
  // 51200, and 51200 is the peak. The trailing newlines had to go first, or the last line would be
  // empty and the conversion would throw.
  f.peak_kb = std::stoull(text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1));
  return f;
}

// A program run that writes its report to scratch/report.json.
Figures migrate(const std::string& bin, std::vector<std::string> args, const fs::path& scratch) {
  const fs::path report = scratch / "report.json";
  // args is a copy, so the program's path and the common options can be added around the caller's
  // list.
  args.insert(args.begin(), bin + "/tolvin-migrate");
  for (const std::string& x : {std::string("--rate"), std::string("0"), std::string("--no-verify"),
                               std::string("--report"), report.string()})
    args.push_back(x);
  Figures f = timed(args, scratch);
  auto j = nlohmann::json::parse(read_file(report));
  // A field missing from the report reads as null, and converting that to a number throws, so an
  // incomplete report can't pass as zero messages.
  f.messages = j["migrated"];
  f.bytes = j["bytes"];
  // A run that lost a folder says why.
  for (const auto& a : j["accounts"])
    if (!a["error"].get<std::string>().empty()) std::printf("  account error: %s\n", a["error"].get<std::string>().c_str());
  // Lost folders are printed and the figures still returned, so a rate next to such a line covers
  // fewer messages than the source holds.
  for (const auto& finding : j["findings"])
    if (finding["kind"] == "folder_not_migrated")
      std::printf("  folder %s not copied: %s\n", finding["sourceFolder"].get<std::string>().c_str(),
                  finding["detail"].get<std::string>().c_str());
  return f;
}

// A fresh embedded cell with a file object store and one account, for one run of the program.
struct Cell {
  // Declared first, so the directory exists before the constructor's body fills it and is the last
  // member to be destroyed.
  TempDir dir{"tolvin-lbench"};
  std::string address = "bench@bench.example";
  std::vector<std::pair<std::string, std::string>> env;

  Cell() {
    const std::string cell = (dir.path() / "cell").string();
    write_file(dir.path() / "fdb.cluster", "embedded:" + cell);
    env = {{"FDB_CLUSTER_FILE", (dir.path() / "fdb.cluster").string()},
           {"TOLVIN_S3_ENDPOINT", "file://" + (dir.path() / "blobs").string()},
           {"TOLVIN_S3_BUCKET", "bench"}};
    // The command lines name no cell, so the environment is what points the program at this one.
    // Overwriting matters, because the previous Cell left the same variables set to its own
    // directory. Only one Cell should be in use at a time.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // The registry, and the database handed to it, are local to the constructor, so they are gone
    // before the program under test opens the same cell.
    tolvin::admin::ProvisionRegistry registry(tolvin::fdb::Database::open_embedded(cell));
    const std::string tenant = registry.create_tenant("bench", "plan", "cell").id;
    // The local part and domain must match address, which the imports pass as their destination.
    registry.create_account_full(tenant, "bench", "bench.example", "", "", {}, 0);
  }
};

// Reads each message in full but keeps only the current one, then prints the count and the byte
// total for python_reads() to parse. create=False makes a wrong path an error instead of an empty
// mailbox.
const char* kPythonReader = R"(
import mailbox, sys
kind, path = sys.argv[1], sys.argv[2]
box = mailbox.Maildir(path, factory=None, create=False) if kind == "maildir" else mailbox.mbox(path, create=False)
n = b = 0
for key in box.keys():
    data = box.get_bytes(key)
    n += 1
    b += len(data)
print(n, b)
)";

Figures python_reads(const std::string& kind, const fs::path& path, const fs::path& scratch) {
  const fs::path out = scratch / "python.txt";
  // The shell binds the arguments after its script to $0 onwards, so the Python source arrives as
  // $0 and needs no quoting. exec replaces the shell with Python, and the redirection keeps the
  // two totals apart from the output that timed() captures. The time includes the interpreter's
  // start.
  Figures f = timed({"/bin/sh", "-c", "exec /usr/bin/python3 -c \"$0\" \"$1\" \"$2\" > \"$3\"", kPythonReader, kind,
                     path.string(), out.string()},
                    scratch);
  std::sscanf(read_file(out).c_str(), "%llu %llu", reinterpret_cast<unsigned long long*>(&f.messages),
              reinterpret_cast<unsigned long long*>(&f.bytes));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Args args = parse_args(argc, argv);
  if (args.bin.empty()) {
    std::fprintf(stderr, "usage: local_import_bench --bin DIR [--messages N] [--min-kb A] [--max-kb B] [--rounds R]\n");
    return 2;
  }
  // Declared before the server and the cells, so it is destroyed after them.
  tolvin::fdb::Network network;
  const MailUser user{"bench", "bench-password"};
  Dovecot server({user});
  TempDir trees("tolvin-ltrees");
  const fs::path maildir = trees.path() / "Maildir", mbox = trees.path() / "mbox";
  fs::create_directories(maildir / "cur");
  fs::create_directories(maildir / "new");
  fs::create_directories(maildir / "tmp");

  // The same bodies, ending in a line end, into the three sources.
  std::mt19937 rng(2026);
  // Both ends are included, and min_kb must not exceed max_kb. It must also be at least 1, because
  // two bytes are taken off each size below.
  std::uniform_int_distribution<size_t> size(args.min_kb * 1024, args.max_kb * 1024);
  auto fill_start = Clock::now();
  uint64_t total = 0;
  size_t largest = 0;
  {
    std::FILE* mb = std::fopen(mbox.c_str(), "wb");
    std::vector<Message> batch;
    for (size_t i = 0; i < args.messages; ++i) {
      // The two bytes taken off come back as the final line end: a draw of 2048 gives 2046 and 2.
      // The mbox separator that follows therefore starts on a new line.
      std::string body = tolvin::bench::message(size(rng) - 2, rng) + "\r\n";
      total += body.size();
      // The memory figures at the end are given as multiples of this size.
      largest = std::max(largest, body.size());
      // The counter makes the name unique, and the S after the colon marks the message seen,
      // matching the flag given to the IMAP copy.
      write_file(maildir / "cur" / fmt::format("{}.M{}P1.bench:2,S", 1600000000 + i, i), body);
      // An mbox message begins at a line that starts with From and a space. The message's own
      // first header has a colon there, so it isn't taken for another separator.
      const std::string sep = "From bench@example.org Mon Jan  1 00:00:00 2024\n";
      std::fwrite(sep.data(), 1, sep.size(), mb);
      std::fwrite(body.data(), 1, body.size(), mb);
      std::fputc('\n', mb);
      // The body is moved away, so this has to follow both writes that use it.
      batch.push_back({{"\\Seen"}, "17-Jul-2023 02:44:25 -0700", std::move(body)});
      // Appending in groups of 500 bounds the memory held: 1200 messages go as two full batches
      // and a rest of 200 after the loop.
      if (batch.size() == 500) {
        server.append(user, "INBOX", batch);
        batch.clear();
      }
    }
    if (!batch.empty()) server.append(user, "INBOX", batch);
    // Closing writes out what stdio still buffers; before that the mbox could lack its last
    // messages.
    std::fclose(mb);
  }
  std::printf("source: %zu messages, %.1f MB, %zu-%zu KB each (largest %.1f KB); filled in %.1f s\n", args.messages,
              total / 1e6, args.min_kb, args.max_kb, largest / 1024.0,
              std::chrono::duration<double>(Clock::now() - fill_start).count());

  // An import of this file shows the memory the program needs without mail, the base for the peaks
  // below.
  const fs::path empty = trees.path() / "empty.mbox";
  write_file(empty, "");
  TempDir scratch("tolvin-lscratch");
  const fs::path roster = scratch.path() / "roster.tsv";
  write_file(roster, user.name + "\t" + user.password + "\tbench@bench.example\n");
  // The roster holds a password, so only its owner may read or write it.
  fs::permissions(roster, fs::perms::owner_read | fs::perms::owner_write);
  for (int round = 1; round <= args.rounds; ++round) {
    Figures py_md = python_reads("maildir", maildir, scratch.path());
    print(fmt::format("round {} python reads the Maildir", round), py_md);
    Figures py_mb = python_reads("mbox", mbox, scratch.path());
    print(fmt::format("round {} python reads the mbox", round), py_mb);
    Figures md, mb, imap;
    {
      // The inner block gives the run a cell without earlier mail and deletes it afterwards, so no
      // import meets messages that another one stored.
      Cell cell;
      md = migrate(args.bin, {"import-local", "--maildir", maildir.string(), "--address", cell.address}, scratch.path());
    }
    print(fmt::format("round {} import-local --maildir", round), md);
    {
      Cell cell;
      mb = migrate(args.bin, {"import-local", "--mbox", mbox.string(), "--address", cell.address}, scratch.path());
    }
    print(fmt::format("round {} import-local --mbox", round), mb);
    Figures idle;
    {
      Cell cell;
      idle = migrate(args.bin, {"import-local", "--mbox", empty.string(), "--address", cell.address}, scratch.path());
    }
    std::printf("round %d import-local of an empty mbox: peak %.1f MB\n", round, idle.peak_kb / 1024.0);
    // The reader alone: verify-local on an empty cell reads every body and
    // writes nothing, so the database's page cache stays small.
    Figures reads;
    {
      Cell cell;
      // Calls timed() directly because migrate() would add --no-verify and read migration figures
      // from the report. The message and byte counts therefore stay 0, and only time and peak are
      // printed.
      reads = timed({args.bin + "/tolvin-migrate", "verify-local", "--mbox", mbox.string(), "--address", cell.address,
                     "--rate", "0", "--report", (scratch.path() / "report.json").string()},
                    scratch.path());
    }
    // The excess is kilobytes times 1024 over the largest message in bytes: peaks of 60000 and
    // 50000 KB with a largest message of 204800 bytes give 50.0. Converting to double first lets a
    // peak below the empty run's come out negative instead of wrapping round.
    std::printf("round %d verify-local --mbox on an empty cell (every body read): %.2f s, peak %.1f MB, %.1f x the "
                "largest message above the empty run\n",
                round, reads.seconds, reads.peak_kb / 1024.0,
                (static_cast<double>(reads.peak_kb) - static_cast<double>(idle.peak_kb)) * 1024.0 / largest);
    {
      Cell cell;
      // Copies the INBOX filled above over plaintext IMAP, so this run adds the server and the
      // protocol to the work but no encryption.
      imap = migrate(args.bin,
                     {"run", "--source-host", "127.0.0.1", "--source-port", std::to_string(server.imap_port()),
                      "--no-tls", "--allow-plaintext", "--accounts", roster.string()},
                     scratch.path());
    }
    print(fmt::format("round {} tolvin-migrate run (dovecot)", round), imap);
    // The ratios divide messages per second, so above 1 the import is the faster: 900 against 300
    // msgs/s prints 3.00. They compare like with like only when the runs handled the same
    // messages, which the rows above show.
    std::printf("round %d ratios: maildir %.2f x IMAP copy, %.2f x python; mbox %.2f x IMAP copy, %.2f x python; "
                "mbox peak above an empty run's %.1f x the largest message\n",
                round, md.rate() / imap.rate(), md.rate() / py_md.rate(), mb.rate() / imap.rate(),
                mb.rate() / py_mb.rate(), (static_cast<double>(mb.peak_kb) - static_cast<double>(idle.peak_kb)) * 1024.0 / largest);
    std::fflush(stdout);
  }
  return 0;
}
