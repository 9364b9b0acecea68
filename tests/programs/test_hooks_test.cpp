// Test stop points are built only into binaries made for tests: the same
// code built without the hooks never reads TOLVIN_TEST_STOP_AT.
#include <gtest/gtest.h>

#include <string>

#include "harness.hpp"
#include "runs.hpp"

// Off the cluster: it looks at the embedded cell's own files.
TOLVIN_NOT_ON_CLUSTER("TestHooks.*");

namespace tolvin::test {
namespace {

const std::string kTools = TOLVIN_TEST_TOOLS_DIR;

TEST(TestHooks, AStopPointHoldsOnlyABuildWithTheHooks) {
  const RunResult r = run(kTools + "/stop_point_probe_off", {}, {{"TOLVIN_TEST_STOP_AT", "other,probe"}}, "", 30);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "passed the stop point\n");

  test_support::ChildOptions o;
  o.env = {{"TOLVIN_TEST_STOP_AT", "other,probe"}};
  o.capture_stdout = true;
  test_support::Child child(kTools + "/stop_point_probe_on", {}, o);
  ASSERT_TRUE(child.wait_stopped());
  child.resume();
  EXPECT_EQ(child.output(), "passed the stop point\n");
  EXPECT_EQ(child.wait(), 0);
}

TEST(TestHooks, TheDeclarationsAreAskedForOnlyInABuildWithTheHooks) {
  const RunResult off = run(kTools + "/stop_point_probe_off", {}, {{"TOLVIN_TEST_DECLARATIONS", "1"}}, "", 30);
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "passed the stop point\n");
  const RunResult on = run(kTools + "/stop_point_probe_on", {}, {{"TOLVIN_TEST_DECLARATIONS", "1"}}, "", 30);
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "passed the stop point\ndeclarations asked\n");
  const RunResult unset = run(kTools + "/stop_point_probe_on", {}, {{"TOLVIN_TEST_DECLARATIONS", ""}}, "", 30);
  EXPECT_EQ(unset.out, "passed the stop point\n");
}

}  // namespace
}  // namespace tolvin::test
