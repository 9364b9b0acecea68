// The settings reader: numbers read whole within their ranges, the two
// answers to an unusable value, and empty values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scoped_env.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/settings.hpp"
#include "tolvin/core/text.hpp"

namespace tolvin::core::settings {
namespace {

using test_support::ScopedEnv;

// The line a read that stops prints, or "" when it did not stop.
template <typename F>
std::string stop_line(F read) {
  try {
    read();
  } catch (const Usage& u) {
    EXPECT_EQ(u.status, 2);
    EXPECT_FALSE(u.to_stdout);
    return u.text;
  }
  return "";
}

TEST(Settings, TheInlineLimitTakesOffAndDigitsAndFallsBackOtherwise) {
  ScopedEnv env;
  env.unset("TOLVIN_BLOB_INLINE_MAX");
  EXPECT_EQ(number(kBlobInlineMax), 65536u);
  struct Case {
    std::string value;
    uint64_t want;
  };
  for (const Case& c : std::vector<Case>{{"off", 0},
                                         {"OFF", 65536},
                                         {" off", 65536},
                                         {"+4096", 4096},
                                         {"+12", 12},
                                         {"-1", 65536},
                                         {"", 65536},
                                         {"+", 65536},
                                         {"4k", 65536},
                                         {"3600 ", 65536},
                                         {"18446744073709551616", 65536},
                                         {"120000", 120000},
                                         {"200000", 200000},
                                         {"18446744073709551615", UINT64_MAX}}) {
    env.set("TOLVIN_BLOB_INLINE_MAX", c.value);
    EXPECT_EQ(number(kBlobInlineMax), c.want) << c.value;
  }
}

TEST(Settings, AnUnusableNumberUnderWarnSaysWhatItTookOnce) {
  ScopedEnv env;
  constexpr Number kSecs{.name = "TOLVIN_TEST_WARNED_SECS", .fallback = 300, .blanks = true, .unit = "seconds"};
  env.set("TOLVIN_TEST_WARNED_SECS", " +42\t");
  testing::internal::CaptureStderr();
  EXPECT_EQ(number(kSecs), 42u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  env.set("TOLVIN_TEST_WARNED_SECS", "1h\x1b[2J");
  testing::internal::CaptureStderr();
  EXPECT_EQ(number(kSecs), 300u);
  EXPECT_EQ(number(kSecs), 300u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.ends_with("warning: TOLVIN_TEST_WARNED_SECS must be a whole number of seconds from 0 to "
                            "18446744073709551615, got \"1h\\u{1b}[2J\"; using 300\n"))
      << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line, once";
}

TEST(Settings, AComputedFallbackIsNamed) {
  ScopedEnv env;
  constexpr Number kThreads{.name = "TOLVIN_TEST_THREADS", .min = 1, .max = 1024};
  env.set("TOLVIN_TEST_THREADS", "0");
  testing::internal::CaptureStderr();
  EXPECT_EQ(number(kThreads, 8, "the processor count (8)"), 8u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "TOLVIN_TEST_THREADS must be a whole number from 1 to 1024, got \"0\"; using the processor count (8)"),
            std::string::npos);
  env.set("TOLVIN_TEST_THREADS", "1024");
  EXPECT_EQ(number(kThreads, 8), 1024u);
}

TEST(Settings, AnUnusableGraceStopsAndAnEmptyOneIsUnset) {
  ScopedEnv env;
  env.unset("TOLVIN_BLOB_GC_GRACE_SECS");
  EXPECT_EQ(number(kBlobGcGraceSecs), 0u);
  env.set("TOLVIN_BLOB_GC_GRACE_SECS", "");
  EXPECT_EQ(number(kBlobGcGraceSecs), 0u);
  env.set("TOLVIN_BLOB_GC_GRACE_SECS", "+3600");
  EXPECT_EQ(number(kBlobGcGraceSecs), 3600u);
  for (const std::string v : {"abc", "1h", "3600 ", " 3600", "-1", "18446744073709551616", "0x10", "+"}) {
    env.set("TOLVIN_BLOB_GC_GRACE_SECS", v);
    const std::string line = stop_line([] { (void)number(kBlobGcGraceSecs); });
    EXPECT_TRUE(line.ends_with(": TOLVIN_BLOB_GC_GRACE_SECS must be a whole number of seconds from 0 to "
                               "18446744073709551615, got " + core::quoted(v) + "\n"))
        << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

TEST(Settings, EmptyPathsAndTextThatIsNotUtf8) {
  ScopedEnv env;
  env.set("FDB_CLUSTER_FILE", "");
  EXPECT_TRUE(stop_line([] { (void)text(kClusterFile); }).ends_with("FDB_CLUSTER_FILE must name a cluster file, got \"\"\n"));
  env.set("FDB_CLUSTER_FILE", "/etc/\xff/fdb.cluster");  // a path is bytes
  EXPECT_EQ(text(kClusterFile), "/etc/\xff/fdb.cluster");
  env.unset("FDB_CLUSTER_FILE");
  EXPECT_EQ(text(kClusterFile), std::nullopt);
  env.set("TOLVIN_DATA_DIR", "");
  EXPECT_TRUE(stop_line([] { (void)text(kDataDir); }).ends_with("TOLVIN_DATA_DIR must name a folder, got \"\"\n"));
  // Where empty counts as unset, it stays so.
  env.set("TOLVIN_CELL_CLUSTER_FILE", "");
  EXPECT_EQ(text(kCellClusterFile), std::nullopt);
  env.set("TOLVIN_CELL_CLUSTER_FILE", "/c\xff\x1b");
  EXPECT_TRUE(stop_line([] { (void)text(kCellClusterFile); })
                  .ends_with("TOLVIN_CELL_CLUSTER_FILE must be UTF-8 text, got \"/c\\x{ff}\\u{1b}\"\n"));
  // A secret is never shown.
  env.set("TOLVIN_S3_SECRET_KEY", "hunter2\xff");
  testing::internal::CaptureStderr();
  EXPECT_EQ(text(kS3SecretKey), std::nullopt);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("TOLVIN_S3_SECRET_KEY must be UTF-8 text, got a value that is not UTF-8; using no credentials"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace tolvin::core::settings
