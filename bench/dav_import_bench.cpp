// DAV import benchmark: tolvin-migrate import-dav of a generated calendar
// tree (one event per .ics file over a few collections) into a fresh embedded
// cell, beside, in the same run and on the same tree, its own --dry-run (the
// scan and parse alone, the ceiling) and, when --before names another build's
// bin directory, that build's import-dav. Rounds interleave the runs.
//
//   dav_import_bench --bin DIR [--before DIR] [--objects N] [--collections C] [--rounds R]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "migrate/harness.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace fs = std::filesystem;
using namespace tolvin::migrate::testing;
using Clock = std::chrono::steady_clock;

namespace {

struct Args {
  std::string bin, before;
  size_t objects = 3000;
  size_t collections = 4;
  int rounds = 3;
};

Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    std::string v = argv[i + 1];
    if (k == "--bin") a.bin = v;
    else if (k == "--before") a.before = v;
    else if (k == "--objects") a.objects = std::stoull(v);
    else if (k == "--collections") a.collections = std::stoull(v);
    else if (k == "--rounds") a.rounds = std::stoi(v);
  }
  return a;
}

// An event of a few hundred bytes to a few KB: a description of random
// length, sometimes an alarm, sometimes a recurrence.
std::string calendar(size_t i, std::mt19937& rng) {
  std::uniform_int_distribution<size_t> words(5, 600);
  std::uniform_int_distribution<int> coin(0, 3);
  std::string text;
  for (size_t w = words(rng); w > 0; --w) text += "word" + std::to_string(rng() % 1000) + " ";
  std::string folded;
  for (size_t pos = 0; pos < text.size(); pos += 70) folded += (pos ? "\r\n " : "") + text.substr(pos, 70);
  std::string ev = fmt::format(
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//dav//EN\r\nBEGIN:VEVENT\r\nUID:bench-{}@example.org\r\n"
      "DTSTAMP:20240101T000000Z\r\nDTSTART:2024{:02}{:02}T{:02}0000Z\r\nDURATION:PT1H\r\nSUMMARY:Meeting {}\r\n"
      "DESCRIPTION:{}\r\n",
      i, 1 + i % 12, 1 + i % 28, i % 24, i, folded);
  if (coin(rng) == 0) ev += "RRULE:FREQ=WEEKLY;COUNT=10\r\n";
  if (coin(rng) != 0) ev += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Soon\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n";
  return ev + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// A fresh embedded cell with a file object store and one account.
struct Cell {
  TempDir dir{"tolvin-dbench"};
  std::string address = "bench@bench.example";

  Cell() {
    const std::string cell = (dir.path() / "cell").string();
    write_file(dir.path() / "fdb.cluster", "embedded:" + cell);
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"FDB_CLUSTER_FILE", (dir.path() / "fdb.cluster").string()},
             {"TOLVIN_S3_ENDPOINT", "file://" + (dir.path() / "blobs").string()},
             {"TOLVIN_S3_BUCKET", "bench"}})
      ::setenv(k.c_str(), v.c_str(), 1);
    tolvin::admin::ProvisionRegistry registry(tolvin::fdb::Database::open_embedded(cell));
    const std::string tenant = registry.create_tenant("bench", "plan", "cell").id;
    registry.create_account_full(tenant, "bench", "bench.example", "", "", {}, 0);
  }
};

// One import-dav run; its seconds, checked to have stored every object.
double import(const std::string& bin, const fs::path& tree, size_t objects, const fs::path& scratch, bool dry_run) {
  Cell cell;
  const fs::path out = scratch / "out.txt";
  std::string cmd = "exec \"$0\" import-dav --address \"$1\" --calendars \"$2\"";
  if (dry_run) cmd += " --dry-run";
  cmd += " > \"$3\"";
  auto start = Clock::now();
  auto r = run_command({"/bin/sh", "-c", cmd, bin + "/tolvin-migrate", cell.address, tree.string(), out.string()});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (r.status != 0) throw std::runtime_error(fmt::format("import-dav failed ({}): {}", r.status, r.output));
  const std::string text = read_file(out);
  if (dry_run) {
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    if (lines != objects) throw std::runtime_error(fmt::format("dry run listed {} of {} objects", lines, objects));
  } else if (nlohmann::json::parse(text)["stored"].get<size_t>() != objects) {
    throw std::runtime_error("import-dav did not store every object");
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  Args args = parse_args(argc, argv);
  if (args.bin.empty()) {
    std::fprintf(stderr, "usage: dav_import_bench --bin DIR [--before DIR] [--objects N] [--collections C] [--rounds R]\n");
    return 2;
  }
  tolvin::fdb::Network network;
  TempDir trees("tolvin-dtrees");
  const fs::path tree = trees.path() / "cal";
  std::mt19937 rng(2026);
  uint64_t total = 0;
  for (size_t i = 0; i < args.objects; ++i) {
    const fs::path dir = tree / fmt::format("Cal{}", i % args.collections);
    fs::create_directories(dir);
    const std::string body = calendar(i, rng);
    total += body.size();
    write_file(dir / fmt::format("event-{}.ics", i), body);
  }
  std::printf("tree: %zu objects in %zu collections, %.1f MB\n", args.objects, args.collections, total / 1e6);
  TempDir scratch("tolvin-dscratch");
  auto line = [&](int round, const std::string& who, double seconds) {
    std::printf("round %d %-28s %7.2f s %9.0f objects/s\n", round, who.c_str(), seconds, args.objects / seconds);
    std::fflush(stdout);
  };
  for (int round = 1; round <= args.rounds; ++round) {
    const double dry = import(args.bin, tree, args.objects, scratch.path(), true);
    line(round, "import-dav --dry-run", dry);
    double before = 0;
    if (!args.before.empty()) {
      before = import(args.before, tree, args.objects, scratch.path(), false);
      line(round, "import-dav (before)", before);
    }
    const double after = import(args.bin, tree, args.objects, scratch.path(), false);
    line(round, "import-dav", after);
    if (before > 0)
      std::printf("round %d ratios: %.2f x before, %.2f x its dry run (before %.2f x)\n", round, before / after,
                  dry / after, dry / before);
    else
      std::printf("round %d ratio: %.2f x its dry run\n", round, dry / after);
    std::fflush(stdout);
  }
  return 0;
}
