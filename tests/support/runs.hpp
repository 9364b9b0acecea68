#pragma once
// Which of the second runs a test takes part in, said beside the test:
//   TOLVIN_RUN_UNDER_FAULTS("SpamOps.*");  // again while the engine cuts range
//                                          // replies short and loses commits
//   TOLVIN_NOT_UNDER_FAULTS("Linking.SmallerThreadIsAbsorbed");
//   TOLVIN_RUN_ON_CLUSTER("Paging.*");     // again on a real cluster
//   TOLVIN_NOT_ON_CLUSTER("MarkScratch.StatusShowsUnsetThenTheQuotedMarker");
// Each takes full test names or patterns of them, separated by blanks, as
// googletest's filter reads them ('*' any text, '?' one character). Suites
// named ...OnCluster run only on the cluster. A target whose CMake declares
// its cluster run EVERY takes every test there but those labelled off it.
//
// The test main reads the labels when ctest discovers the tests, and a label
// that matches no test of its executable fails the discovery, and so the
// build: a renamed or removed test cannot leave a stale label behind.
#include <string>
#include <vector>

namespace tolvin::test_support {

enum class Run { Faults, Cluster };

struct RunLabel {
  Run run;
  bool included;  // in the run, or kept out of it
  std::vector<std::string> patterns;
  const char* file;
  int line;
};

// Records a label; returns true so that it can initialise a static.
bool label_run(Run run, bool included, const char* patterns, const char* file, int line);
const std::vector<RunLabel>& run_labels();

}  // namespace tolvin::test_support

#define TOLVIN_RUN_CAT2_(a, b) a##b
#define TOLVIN_RUN_CAT_(a, b) TOLVIN_RUN_CAT2_(a, b)
#define TOLVIN_RUN_LABEL_(run, included, patterns)                                                    \
  [[maybe_unused]] static const bool TOLVIN_RUN_CAT_(tolvin_run_label_, __COUNTER__) =              \
      ::tolvin::test_support::label_run(::tolvin::test_support::Run::run, included, patterns, __FILE__, \
                                        __LINE__)
#define TOLVIN_RUN_UNDER_FAULTS(patterns) TOLVIN_RUN_LABEL_(Faults, true, patterns)
#define TOLVIN_NOT_UNDER_FAULTS(patterns) TOLVIN_RUN_LABEL_(Faults, false, patterns)
#define TOLVIN_RUN_ON_CLUSTER(patterns) TOLVIN_RUN_LABEL_(Cluster, true, patterns)
#define TOLVIN_NOT_ON_CLUSTER(patterns) TOLVIN_RUN_LABEL_(Cluster, false, patterns)
