// The main of every test executable: googletest's own, with the runs of
// runs.hpp. ctest discovers each run's tests with a filter of the form
// "@<run>", which this main turns into the run's tests:
//   @plain          every test but the suites named ...OnCluster
//   @faults         the tests labelled for the fault run
//   @cluster        the tests labelled for the cluster run, and ...OnCluster
//   @cluster-every  every test but those labelled off the cluster
// less, in each run, those labelled out of it. Every discovery first checks
// that each label matches a test, and fails (so the build does) otherwise.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "runs.hpp"

namespace tolvin::test_support {

namespace {

std::vector<RunLabel>& labels() {
  static std::vector<RunLabel> all;
  return all;
}

// googletest's filter patterns: '*' any text, '?' any one character.
bool matches(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<std::string> test_names() {
  std::vector<std::string> names;
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t)
      names.push_back(std::string(suite.name()) + "." + suite.GetTestInfo(t)->name());
  }
  return names;
}

std::string join(const std::vector<std::string>& patterns) {
  std::string out;
  for (const std::string& p : patterns) out += (out.empty() ? "" : ":") + p;
  return out;
}

// The filter of a run, or an empty text for a word that names none.
std::string run_filter(std::string_view run) {
  const bool every = run == "cluster-every";
  const bool cluster = run == "cluster" || every;
  if (run != "plain" && run != "faults" && !cluster) return "";
  if (run == "plain") return "-*OnCluster.*";
  std::vector<std::string> in, out;
  if (every) in.push_back("*");
  if (cluster) in.push_back("*OnCluster.*");
  for (const RunLabel& l : labels()) {
    if ((l.run == Run::Cluster) != cluster) continue;
    for (const std::string& p : l.patterns) (l.included ? in : out).push_back(p);
  }
  // A run without a test is a filter that matches none.
  if (in.empty()) return "-*";
  return out.empty() ? join(in) : join(in) + "-" + join(out);
}

}  // namespace

bool label_run(Run run, bool included, const char* patterns, const char* file, int line) {
  RunLabel label{run, included, {}, file, line};
  std::string_view rest(patterns);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find(' '), rest.size());
    label.patterns.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  labels().push_back(std::move(label));
  return true;
}

const std::vector<RunLabel>& run_labels() { return labels(); }

}  // namespace tolvin::test_support

int main(int argc, char** argv) {
  using namespace tolvin::test_support;
  ::testing::InitGoogleTest(&argc, argv);
  const std::string filter = GTEST_FLAG_GET(filter);
  if (filter.starts_with("@")) {
    const std::vector<std::string> names = test_names();
    bool stale = false;
    for (const RunLabel& l : run_labels())
      for (const std::string& p : l.patterns) {
        bool found = false;
        for (const std::string& n : names) found = found || matches(p, n);
        if (found) continue;
        std::fprintf(stderr, "%s:%d: the %s label \"%s\" matches no test\n", l.file, l.line,
                     l.run == Run::Faults ? "fault-run" : "cluster-run", p.c_str());
        stale = true;
      }
    if (stale) return 1;
    const std::string run_filter_text = run_filter(std::string_view(filter).substr(1));
    if (run_filter_text.empty()) {
      std::fprintf(stderr, "no run is named %s\n", filter.c_str());
      return 1;
    }
    GTEST_FLAG_SET(filter, run_filter_text);
  }
  return RUN_ALL_TESTS();
}
