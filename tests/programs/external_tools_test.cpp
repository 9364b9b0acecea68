// The peers and checkers the tests start: each is installed, scripts/install-deps
// installs each, and one that is missing is named with its package.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "child.hpp"
#include "temp_dir.hpp"
#include "tools.hpp"

namespace tolvin::test_support {
namespace {

namespace fs = std::filesystem;

fs::path source_dir() {
  const char* d = std::getenv("TOLVIN_SOURCE_DIR");
  return d != nullptr && *d != '\0' ? fs::path(d) : fs::path(__FILE__).parent_path().parent_path().parent_path();
}

bool present(const ExternalTool& t) {
  using K = ExternalTool::Kind;
  switch (t.kind) {
    case K::Program:
      // Daemons live in sbin, which a user's PATH may leave out; the tests
      // start them by their full path.
      return on_path(t.name) || access(("/usr/sbin/" + std::string(t.name)).c_str(), X_OK) == 0;
    case K::File:
      return access(std::string(t.name).c_str(), R_OK) == 0;
    case K::NodeModule:
      return fs::exists(source_dir() / "tests/node/node_modules" / std::string(t.name) / "package.json");
    case K::FoundationDB:
      // Needed where the release lies beside the clone (as in CI); elsewhere
      // the cluster run says it is skipped.
      return !fs::exists(source_dir() / kFdbRelease) ||
             access((fdb_prefix() + "/" + std::string(t.name)).c_str(), R_OK) == 0;
    case K::PythonModule: {
      RunOptions o;
      o.timeout = std::chrono::seconds(60);
      return run_to_end({"/usr/bin/python3", "-c", "import " + std::string(t.name)}, o).status == 0;
    }
  }
  return false;
}

// The package names of the install script's list (one or more a line,
// comments after "#"), up to the line that closes it.
std::set<std::string> install_deps_packages() {
  std::ifstream f(source_dir() / "scripts/install-deps");
  std::set<std::string> out;
  bool inside = false;
  for (std::string line; std::getline(f, line);) {
    if (!inside) {
      inside = line == "packages=(";
      continue;
    }
    if (line == ")") break;
    std::istringstream words(line.substr(0, line.find('#')));
    for (std::string w; words >> w;) out.insert(w);
  }
  return out;
}

TEST(ExternalTools, EveryToolTheTestsStartIsInstalled) {
  std::string missing;
  for (const auto& t : external_tools())
    if (!present(t)) missing += missing_tool_line(t) + "\n";
  EXPECT_EQ(missing, "");
}

TEST(ExternalTools, TheInstallScriptInstallsEveryPackage) {
  const auto packages = install_deps_packages();
  ASSERT_FALSE(packages.empty()) << "no package list in scripts/install-deps";
  for (const auto& t : external_tools()) {
    // util-linux is essential on Debian, so always there.
    if (t.package == "npm" || t.package == "util-linux" || t.package == kFdbRelease) continue;
    EXPECT_TRUE(packages.count(std::string(t.package))) << t.package << " (for " << t.name << ")";
  }
}

TEST(ExternalTools, AMissingToolIsNamedWithItsPackage) {
  TempDir empty;
  const char* old = std::getenv("PATH");
  const std::string saved = old != nullptr ? old : "";
  setenv("PATH", empty.path().c_str(), 1);
  std::string what;
  try {
    run_to_end({"formail", "-s"});
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(what, "formail is not installed: run scripts/install-deps (Debian package procmail)");
}

// The system's settings in the test run's own environment never reach the
// programs a test starts: each test sets what its programs see.
TEST(ChildEnvironment, TheSystemsSettingsOfTheTestRunStayOut) {
  struct Var {
    const char* name;
    bool reaches;
  };
  const Var vars[] = {{"TOLVIN_BLOB_INLINE_MAX", false}, {"TOLVIN_DATA_DIR", false}, {"FDB_CLUSTER_FILE", false},
                      {"TOLVIN_TEST_STOP_AT", false},    {"FDB_NETWORK_OPTION_TRACE_ENABLE", false},
                      {"TOLVIN_FDB_FAULTS", true},       {"TOLVIN_BIN_DIR", true},
                      {"NO_COLOR", true}};
  std::map<std::string, std::optional<std::string>> saved;
  for (const auto& v : vars) {
    const char* old = std::getenv(v.name);
    saved[v.name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    setenv(v.name, "from-the-parent", 1);
  }
  const RunResult plain = run_to_end({"/usr/bin/env"});
  RunOptions set;
  set.env["TOLVIN_DATA_DIR"] = "set";
  const RunResult changed = run_to_end({"/usr/bin/env"}, set);
  for (const auto& [name, value] : saved) value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
  for (const auto& v : vars) {
    const std::string line = "\n" + std::string(v.name) + "=from-the-parent\n";
    EXPECT_EQ(("\n" + plain.out).find(line) != std::string::npos, v.reaches) << v.name;
  }
  EXPECT_NE(("\n" + changed.out).find("\nTOLVIN_DATA_DIR=set\n"), std::string::npos);
}

}  // namespace
}  // namespace tolvin::test_support
