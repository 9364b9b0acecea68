// next_firing against an independent reading of RFC 5545 (python3-icalendar,
// python3-dateutil's rule expansion, zoneinfo) on generated objects: every
// frequency, zones, EXDATE, overrides, RELATED=END and REPEAT.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "oracle.hpp"
#include "tolvin/ical/next_firing.hpp"

namespace tolvin::ical {
namespace {

TEST(NextFiringOracle, GeneratedCorpusMatchesTheReference) {
  for (int64_t now : {int64_t{1717243200}, int64_t{1730600000}}) {  // June 2024; 3 November 2024, before a change
    const nlohmann::json req = {{"seed", now % 1000}, {"count", 250}, {"now", now}};
    const auto corpus = nlohmann::json::parse(ical::testing::run_oracle("alarm_ref.py", req.dump()));
    ASSERT_EQ(corpus.size(), 250u);
    size_t armed = 0, wrong = 0;
    for (const auto& item : corpus) {
      const std::string text = item["text"];
      const std::optional<int64_t> expected =
          item["expected"].is_null() ? std::nullopt : std::optional<int64_t>(item["expected"].get<int64_t>());
      const auto got = alarms::next_firing(text, now);
      armed += expected.has_value();
      if (got != expected && wrong++ < 3)
        ADD_FAILURE() << "now " << now << ": got " << (got ? std::to_string(*got) : "none") << ", reference "
                      << (expected ? std::to_string(*expected) : "none") << "\n"
                      << text;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(armed, 150u);
  }
}

}  // namespace
}  // namespace tolvin::ical
