#include "tolvin/core/prometheus.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "tolvin/core/error.hpp"

namespace {

using tolvin::core::Gauges;

TEST(Prometheus, RendersHelpTypeAndSamples) {
  Gauges g;
  g.add("tolvin_blob_gc_pending", "Blob objects awaiting their grace before deletion.", 12u);
  g.add("tolvin_blob_gc_sweep_deleted", "Objects deleted by the last sweep.", uint64_t{0});
  g.add("tolvin_restore_verify_ok", "Whether the last restore verification passed.", true);
  g.add("tolvin_blob_gc_sweep_timestamp_seconds", "When the sweeper last ran.", 1766061296.0);
  g.add_text("tolvin_restore_verify_duration_seconds", "Whole verification pass.", "12.500");
  EXPECT_EQ(g.render(),
            "# HELP tolvin_blob_gc_pending Blob objects awaiting their grace before deletion.\n"
            "# TYPE tolvin_blob_gc_pending gauge\n"
            "tolvin_blob_gc_pending 12\n"
            "# HELP tolvin_blob_gc_sweep_deleted Objects deleted by the last sweep.\n"
            "# TYPE tolvin_blob_gc_sweep_deleted gauge\n"
            "tolvin_blob_gc_sweep_deleted 0\n"
            "# HELP tolvin_restore_verify_ok Whether the last restore verification passed.\n"
            "# TYPE tolvin_restore_verify_ok gauge\n"
            "tolvin_restore_verify_ok 1\n"
            "# HELP tolvin_blob_gc_sweep_timestamp_seconds When the sweeper last ran.\n"
            "# TYPE tolvin_blob_gc_sweep_timestamp_seconds gauge\n"
            "tolvin_blob_gc_sweep_timestamp_seconds 1766061296\n"
            "# HELP tolvin_restore_verify_duration_seconds Whole verification pass.\n"
            "# TYPE tolvin_restore_verify_duration_seconds gauge\n"
            "tolvin_restore_verify_duration_seconds 12.500\n");
}

TEST(Prometheus, EmptyRendersNothing) { EXPECT_EQ(Gauges().render(), ""); }

TEST(Prometheus, LabelsShareOneBlockAndAreEscaped) {
  Gauges g;
  g.add("tolvin_x_queue", "Queue depth \\ per \"tenant\"\nsecond line.", 3, {{"tenant", "acme"}});
  g.add("tolvin_x_other", "Other.", -2);
  g.add("tolvin_x_queue", "ignored help", 4,
        {{"tenant", "a\\b\"c\nd"}, {"cell", "eu-1"}});
  EXPECT_EQ(g.render(),
            "# HELP tolvin_x_queue Queue depth \\\\ per \"tenant\"\\nsecond line.\n"
            "# TYPE tolvin_x_queue gauge\n"
            "tolvin_x_queue{tenant=\"acme\"} 3\n"
            "tolvin_x_queue{tenant=\"a\\\\b\\\"c\\nd\",cell=\"eu-1\"} 4\n"
            "# HELP tolvin_x_other Other.\n"
            "# TYPE tolvin_x_other gauge\n"
            "tolvin_x_other -2\n");
}

TEST(Prometheus, ValueForms) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0"},
      {3.0, "3"},
      {-2.0, "-2"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},  // shortest text that reads back exactly
      {1e300, "1e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(Gauges::format_value(c.v), c.text) << c.text;
  // Shortest forms read back to the same double.
  for (double v : {0.1 + 0.2, 1e300, 123.456, 2.5e-8})
    EXPECT_EQ(std::strtod(Gauges::format_value(v).c_str(), nullptr), v);
}

TEST(Prometheus, IntegersAreExact) {
  Gauges g;
  g.add("a", "A.", std::numeric_limits<uint64_t>::max());
  g.add("b", "B.", std::numeric_limits<int64_t>::min());
  EXPECT_EQ(g.render(),
            "# HELP a A.\n# TYPE a gauge\na 18446744073709551615\n"
            "# HELP b B.\n# TYPE b gauge\nb -9223372036854775808\n");
}

TEST(Prometheus, RefusesInvalidNames) {
  Gauges g;
  for (const char* bad : {"", "1abc", "a-b", "a b", "tolvin_é"})
    EXPECT_THROW(g.add(bad, "h", 1), tolvin::Error) << bad;
  for (const char* bad : {"", "1x", "a:b", "__reserved", "a-b"})
    EXPECT_THROW(g.add("ok", "h", 1, {{bad, "v"}}), tolvin::Error) << bad;
  g.add("ns:sub_total", "colons are allowed in metric names", 1, {{"_x9", "v"}});
  EXPECT_EQ(g.render(), "# HELP ns:sub_total colons are allowed in metric names\n"
                        "# TYPE ns:sub_total gauge\nns:sub_total{_x9=\"v\"} 1\n");
}

// Each of these made the whole file unreadable to promtool and the node
// exporter; they are refused and nothing is added.
TEST(Prometheus, RefusesWhatWouldBreakTheFile) {
  Gauges g;
  EXPECT_THROW(g.add("m", "h", 1, {{"path", "bad \xff byte"}}), tolvin::Error);
  EXPECT_THROW(g.add("m", "h", 1, {{"host", "a"}, {"host", "b"}}), tolvin::Error);
  EXPECT_THROW(g.add("m", "h \xc3", 1), tolvin::Error);
  for (const char* bad : {"", "1\n", "1\nother_metric 2", "1 2", "abc", "0x10", "inf", "Inf", "1,5", "--1", "+"})
    EXPECT_THROW(g.add_text("m", "h", bad), tolvin::Error) << bad;
  EXPECT_EQ(g.render(), "");
  for (const char* good : {"0", "-1.5", "+2", "1e-7", "2.5E+10", ".5", "NaN", "+Inf", "-Inf", "18446744073709551615"})
    EXPECT_NO_THROW(g.add_text("m", "h", good)) << good;
  g.add("n", "line\nfeed and back\\slash", 1, {{"a", "\xc3\xa9\"\n"}, {"b", "x"}});
  EXPECT_TRUE(g.render().ends_with("# HELP n line\\nfeed and back\\\\slash\n# TYPE n gauge\n"
                                   "n{a=\"\xc3\xa9\\\"\\n\",b=\"x\"} 1\n"))
      << g.render();
}

TEST(Prometheus, WriteStoresTheRenderedText) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolvin-prom-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path p = std::filesystem::path(tmpl) / "out.prom";
  Gauges g;
  g.add("tolvin_x", "X.", 7);
  g.write(p);
  std::ifstream in(p);
  std::ostringstream os;
  os << in.rdbuf();
  EXPECT_EQ(os.str(), "# HELP tolvin_x X.\n# TYPE tolvin_x gauge\ntolvin_x 7\n");
  EXPECT_FALSE(std::filesystem::exists(p.string() + ".tmp"));
  std::filesystem::remove_all(tmpl);
}

}  // namespace
