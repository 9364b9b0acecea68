// Every program's options against its usage text, both ways: each option the
// command line declares is in the text, and each option the text names is
// declared. The declarations come from the program itself (a test build
// prints them when TOLVIN_TEST_DECLARATIONS is set), the text from --help.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "runs.hpp"

// Off the cluster: nothing here opens a cell.
TOLVIN_NOT_ON_CLUSTER("Declarations.*");

namespace tolvin::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> built_programs() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::path(program_path("tolvin-migrate")).parent_path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("tolvin-")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The long options a text names: "--" and a letter, then letters, digits
// and dashes.
std::set<std::string> named_in(const std::string& text) {
  static const std::regex option(R"((^|[^A-Za-z0-9-])(--[a-z][a-z0-9-]*))");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
    names.insert((*it)[2].str());
  return names;
}

std::set<std::string> declared_by(const std::string& listing) {
  std::set<std::string> names;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("--")) names.insert(line.substr(0, line.find(' ')));
  return names;
}

// Where a usage text and the declarations part on purpose. The texts stay
// the exact texts they are; an entry here is a difference to mend in the
// text, not in the reader.
struct Known {
  std::set<std::string> undocumented;  // declared, not in the text
  std::set<std::string> foreign;       // in the text, not this program's
};

const std::map<std::string, Known>& known() {
  static const std::map<std::string, Known> table = {
      // "There is no --token flag": the text says why a token is read from
      // standard input only.
      {"tolvin-link-ops", {{}, {"--token"}}},
      // "There is no --password": the same for a password, read at a prompt.
      {"tolvin-passwd", {{}, {"--password"}}},
  };
  return table;
}

TEST(Declarations, EveryDeclaredOptionIsInTheUsageTextAndEveryOptionThereIsDeclared) {
#ifndef TOLVIN_TEST_HOOKS
  GTEST_SKIP() << "the programs print their declarations only in builds with the test hooks";
#endif
  const std::vector<std::string> programs = built_programs();
  ASSERT_FALSE(programs.empty());
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    const RunResult help = run(program, {"--help"}, {}, "", 30);
    EXPECT_EQ(help.status, 0) << help.err;
    const RunResult listing = run(program, {}, {{"TOLVIN_TEST_DECLARATIONS", "1"}}, "", 30);
    EXPECT_EQ(listing.status, 0) << listing.err;
    EXPECT_EQ(listing.err, "");
    const std::set<std::string> declared = declared_by(listing.out);
    const std::set<std::string> named = named_in(help.out);
    const auto k = known().find(program);
    const Known none;
    const Known& expected = k != known().end() ? k->second : none;
    std::set<std::string> undocumented, foreign;
    std::set_difference(declared.begin(), declared.end(), named.begin(), named.end(),
                        std::inserter(undocumented, undocumented.end()));
    std::set_difference(named.begin(), named.end(), declared.begin(), declared.end(),
                        std::inserter(foreign, foreign.end()));
    EXPECT_EQ(undocumented, expected.undocumented);
    EXPECT_EQ(foreign, expected.foreign);
  }
}

}  // namespace
}  // namespace tolvin::test
