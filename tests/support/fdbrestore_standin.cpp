// A stand-in for FoundationDB's restore tool in tests: the same command line
// and exit behaviour, restoring the asked key ranges from row snapshots in
// a file:// container ("snap-<version>", and "timestamps" with lines
// "<timestamp> <version>") into the destination cluster file's cell.
//
// TOLVIN_TEST_RESTORE_LOG   each run appends its arguments, joined by 0x1f, and "\n"
// TOLVIN_TEST_RESTORE_FAULT exit1: one line on standard error, status 1, nothing written
//                           sigkill: dies by SIGKILL before writing
//                           partial: writes the first half of the rows, then fails
//                           hang: writes the first half, writes its pid to
//                                 TOLVIN_TEST_RESTORE_READY and waits to be killed
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "row_snapshot.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace {

namespace fdb = tolvin::fdb;

[[noreturn]] void fail(const std::string& line) {
  std::fprintf(stderr, "ERROR: %s\n", line.c_str());
  std::exit(1);
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* log = env("TOLVIN_TEST_RESTORE_LOG")) {
    std::ofstream f(log, std::ios::app | std::ios::binary);
    for (size_t i = 0; i < args.size(); ++i) f << (i ? "\x1f" : "") << args[i];
    f << "\n";
  }
  if (args.empty() || args[0] != "start") fail("the only command here is start");
  std::string url, dest, tag, version, timestamp, orig;
  std::vector<std::pair<std::string, std::string>> ranges;
  bool wait = false;
  for (size_t i = 1; i < args.size(); ++i) {
    auto next = [&]() -> std::string {
      if (i + 1 >= args.size()) fail(args[i] + " needs a value");
      return args[++i];
    };
    const std::string& a = args[i];
    if (a == "-r") url = next();
    else if (a == "--dest-cluster-file") dest = next();
    else if (a == "-t") tag = next();
    else if (a == "--waitfordone") wait = true;
    else if (a == "-v") version = next();
    else if (a == "--timestamp") timestamp = next();
    else if (a == "--orig-cluster-file") orig = next();
    else if (a == "-k") {
      const std::string k = next();
      const size_t sp = k.find(' ');
      if (sp == std::string::npos || k.find(' ', sp + 1) != std::string::npos) fail("bad key range " + k);
      ranges.emplace_back(tolvin::test_support::unescape_key(k.substr(0, sp)),
                          tolvin::test_support::unescape_key(k.substr(sp + 1)));
    } else {
      fail("unknown option " + a);
    }
  }
  if (!wait || url.empty() || dest.empty() || tag.empty() || ranges.empty()) fail("missing options");
  if (!timestamp.empty() && orig.empty()) fail("--timestamp needs --orig-cluster-file");
  if (url.rfind("file://", 0) != 0) fail("the container must be a file:// URL");
  const std::string container = url.substr(7);

  if (!timestamp.empty()) {
    std::ifstream t(container + "/timestamps");
    std::string ts, v;
    while (t >> ts >> v)
      if (ts == timestamp) version = v;
    if (version.empty()) fail("no restorable version at " + timestamp);
  }
  if (version.empty()) {
    std::ifstream latest(container + "/latest");
    if (!(latest >> version)) fail("the container holds no snapshot");
  }
  const auto snapshot = tolvin::test_support::read_snapshot(container + "/snap-" + version);

  const char* fault = env("TOLVIN_TEST_RESTORE_FAULT");
  const std::string mode = fault ? fault : "";
  if (mode == "exit1") fail("restore refused by the test's fault");
  if (mode == "sigkill") ::raise(SIGKILL);

  fdb::Database db = fdb::Database::open(dest);
  for (const auto& [b, e] : ranges) {
    const bool empty = fdb::read(db, [&](fdb::Transaction& tx) {
      fdb::RangeOptions o;
      o.limit = 1;
      return tx.get_range(b, e, o).get().kvs.empty();
    });
    if (!empty) fail("Attempted to restore into a non-empty destination range");
  }
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& [b, e] : ranges)
    for (auto it = snapshot.lower_bound(b); it != snapshot.end() && it->first < e; ++it) rows.push_back(*it);
  const bool half = mode == "partial" || mode == "hang";
  const size_t n = half ? rows.size() / 2 : rows.size();
  for (size_t at = 0; at < n; at += 200) {
    fdb::run(db, [&](fdb::Transaction& tx) {
      for (size_t i = at; i < n && i < at + 200; ++i) tx.set(rows[i].first, rows[i].second);
    });
  }
  if (mode == "partial") fail("restore interrupted after " + std::to_string(n) + " of " +
                              std::to_string(rows.size()) + " keys");
  if (mode == "hang") {
    if (const char* ready = env("TOLVIN_TEST_RESTORE_READY")) {
      std::ofstream f(std::string(ready) + ".tmp");
      f << ::getpid() << "\n";
      f.close();
      std::rename((std::string(ready) + ".tmp").c_str(), ready);
    }
    for (;;) ::pause();
  }
  std::printf("Restored to version %s\n", version.c_str());
  return 0;
}
