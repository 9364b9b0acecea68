// Every program's options against its usage text, both ways: each option the
// command line declares is in the text, and each option the text names is
// declared; and each default the text gives an option is the one declared
// with it, and each declared default is given in the text. The declarations
// come from the program itself (a test build prints them when
// TOLVIN_TEST_DECLARATIONS is set), the text from --help.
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

// The declared default of each option that declares one: the listing's
// `default "<value>"`.
std::map<std::string, std::string> declared_defaults(const std::string& listing) {
  static const std::regex entry(R"re(^(--[a-z][a-z0-9-]*) .* default "([^"]*)")re");
  std::map<std::string, std::string> defaults;
  std::istringstream lines(listing);
  std::smatch m;
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, m, entry)) defaults[m[1].str()] = m[2].str();
  return defaults;
}

// The default a usage text gives each option: "(default V)" or "V (default)"
// on the option's own line or the indented lines under it, V without the
// quotes or the full stop around it.
std::map<std::string, std::string> named_defaults(const std::string& text) {
  static const std::regex option_line(R"(^\s+(--[a-z][a-z0-9-]*))");
  static const std::regex after(R"(\(default ([^);]+)[);])");
  static const std::regex before(R"((\S+) \(default\))");
  std::map<std::string, std::string> defaults;
  std::string current;
  std::istringstream lines(text);
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, m, option_line)) current = m[1].str();
    else if (line.empty() || (line[0] != ' ' && line[0] != '\t')) current.clear();
    if (current.empty()) continue;
    for (const std::regex* form : {&after, &before})
      for (auto it = std::sregex_iterator(line.begin(), line.end(), *form); it != std::sregex_iterator(); ++it) {
        std::string v = (*it)[1].str();
        if (v.ends_with('.')) v.pop_back();
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        defaults[current] = v;
      }
  }
  return defaults;
}

// Where a usage text and the declarations part on purpose. The texts stay
// the exact texts they are; an entry here is a difference to mend in the
// text, not in the reader.
struct Known {
  std::set<std::string> undocumented;  // declared, not in the text
  std::set<std::string> foreign;       // in the text, not this program's
  // Options whose default the text and the declarations give differently.
  std::set<std::string> other_defaults;
};

const std::map<std::string, Known>& known() {
  static const std::map<std::string, Known> table = {
      // "There is no --token flag": the text says why a token is read from
      // standard input only.
      {"tolvin-link-ops", {{}, {"--token"}, {}}},
      // "There is no --password": the same for a password, read at a prompt.
      {"tolvin-passwd", {{}, {"--password"}, {}}},
      // "--report FILE ... (default stdout at the end)" says where the
      // report goes without the option, not a value it stands for.
      {"tolvin-migrate", {{}, {}, {"--report"}}},
      // "--mailboxes N accounts to seed, from --start-index (default 0)":
      // the default on --mailboxes' line is --start-index's.
      {"tolvin-seed", {{}, {}, {"--mailboxes", "--start-index"}}},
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

    const std::map<std::string, std::string> declared_default = declared_defaults(listing.out);
    const std::map<std::string, std::string> named_default = named_defaults(help.out);
    std::set<std::string> differ;
    for (const auto& [option, value] : declared_default) {
      const auto it = named_default.find(option);
      if (it == named_default.end() || it->second != value) differ.insert(option);
    }
    for (const auto& [option, value] : named_default)
      if (!declared_default.contains(option)) differ.insert(option);
    auto shown = [](const std::map<std::string, std::string>& side, const std::string& option) {
      return side.contains(option) ? "\"" + side.at(option) + "\"" : std::string("none");
    };
    for (const std::string& option : differ)
      if (!expected.other_defaults.contains(option))
        ADD_FAILURE() << option << ": the usage text gives the default " << shown(named_default, option)
                      << ", the declaration " << shown(declared_default, option);
    for (const std::string& option : expected.other_defaults)
      if (!differ.contains(option)) ADD_FAILURE() << option << ": listed as differing, but the defaults agree";
  }
}

}  // namespace
}  // namespace tolvin::test
