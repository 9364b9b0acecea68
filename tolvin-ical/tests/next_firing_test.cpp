// The next alarm firing of a stored object: the cases of its definition, the
// daily series that used to overflow the expansion, and the 256-firing bound
// that used to hide an earlier e-mail alarm.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "tolvin/core/log.hpp"
#include "tolvin/core/metrics.hpp"
#include "tolvin/ical/alarm.hpp"
#include "tolvin/ical/next_firing.hpp"
#include "tolvin/ical/time.hpp"

namespace tolvin::ical {
namespace {

using alarms::kHorizon;
using alarms::next_firing;

int64_t at(const char* text) { return ical::time::parse_time(text)->seconds; }

// YYYYMMDDTHHMMSSZ of an instant.
std::string stamp(int64_t t) {
  const int64_t day = ical::time::floor_div(t, 86400), rest = t - day * 86400;
  const auto c = ical::itip::civil_from_days(day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld%02lld%02lldT%02lld%02lld%02lldZ", static_cast<long long>(c.year),
                static_cast<long long>(c.month), static_cast<long long>(c.day), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return buf;
}

std::string cal(const std::string& body) { return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + body + "END:VCALENDAR\r\n"; }
std::string valarm(const std::string& action, const std::string& trigger, const std::string& more = "") {
  return "BEGIN:VALARM\r\nACTION:" + action + "\r\nTRIGGER" + trigger + "\r\n" + more + "END:VALARM\r\n";
}
std::string vevent(const std::string& uid, const std::string& lines, const std::string& alarms) {
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\n" + lines + alarms + "END:VEVENT\r\n";
}
std::string starting(int64_t t) { return "DTSTART:" + stamp(t) + "\r\n"; }

const int64_t kNow = at("20240601T120000Z");

// Log events at DEBUG, collected while the object lives.
class Events {
 public:
  Events() {
    log::install(
        [this](const log::Event& e) {
          std::lock_guard lk(mu_);
          events_.push_back(e);
        },
        log::Level::Debug);
  }
  ~Events() {
    log::install([](const log::Event&) {}, log::Level::Error);
  }
  std::vector<log::Event> take() {
    std::lock_guard lk(mu_);
    return std::move(events_);
  }

 private:
  std::mutex mu_;
  std::vector<log::Event> events_;
};

TEST(NextFiring, TomorrowsEventAndItsAction) {
  const std::string event = "DTSTART:20240602T090000Z\r\n";
  EXPECT_EQ(next_firing(cal(vevent("e", event, valarm("EMAIL", ":-PT15M"))), kNow), at("20240602T084500Z"));
  EXPECT_EQ(next_firing(cal(vevent("e", event, valarm("DISPLAY", ":-PT15M"))), kNow), std::nullopt);
  EXPECT_EQ(next_firing(cal(vevent("e", event, "")), kNow), std::nullopt);
}

TEST(NextFiring, WindowEdges) {
  auto firing_at = [](int64_t t) { return cal(vevent("e", starting(t), valarm("EMAIL", ":PT0S"))); };
  EXPECT_EQ(next_firing(firing_at(kNow), kNow), kNow + kHorizon);
  EXPECT_EQ(next_firing(firing_at(kNow + 1), kNow), kNow + 1);
  EXPECT_EQ(next_firing(firing_at(kNow + kHorizon - 1), kNow), kNow + kHorizon - 1);
  EXPECT_EQ(next_firing(firing_at(kNow + kHorizon), kNow), kNow + kHorizon);
  EXPECT_EQ(next_firing(firing_at(kNow + kHorizon + 86400), kNow), kNow + kHorizon);
  // The window is empty at the end of time: the horizon saturates.
  const int64_t max = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(next_firing(firing_at(kNow), max), max);
}

TEST(NextFiring, RefusedSeriesAreCountedAndLogged) {
  Events events;
  const uint64_t before = metrics::ALARM_REFUSED.load();
  alarms::Refusals refusals;
  const std::string text =
      cal(vevent("weekly-1", "DTSTART:20240603T090000Z\r\nRRULE:FREQ=WEEKLY;BYYEARDAY=10\r\n", valarm("EMAIL", ":-PT5M")));
  EXPECT_EQ(next_firing(text, kNow, &refusals), kNow + kHorizon);
  EXPECT_EQ(metrics::ALARM_REFUSED.load(), before + 1);
  EXPECT_EQ(refusals.by_reason[static_cast<size_t>(ical::RecurError::Unmodelled)], 1u);
  EXPECT_EQ(refusals.total(), 1u);
  auto logged = events.take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::Debug);
  EXPECT_EQ(logged[0].target, "tolvin_davd::alarms");
  EXPECT_EQ(logged[0].message, "alarm: series not expanded");
  ASSERT_NE(logged[0].value_of("uid"), nullptr);
  EXPECT_EQ(*logged[0].value_of("uid"), "weekly-1");
  EXPECT_EQ(*logged[0].value_of("reason"), "Unmodelled");

  // Two series without a UID, refused for one reason, are two refusals,
  // however many windows the scan took to reach the horizon.
  const std::string refused = "DTSTART:20240603T090000Z\r\nRRULE:FREQ=WEEKLY;BYYEARDAY=10\r\n" + valarm("EMAIL", ":-PT5M");
  const std::string two = cal("BEGIN:VEVENT\r\n" + refused + "END:VEVENT\r\nBEGIN:VEVENT\r\n" + refused + "END:VEVENT\r\n");
  alarms::Refusals pair;
  EXPECT_EQ(next_firing(two, kNow, &pair), kNow + kHorizon);
  EXPECT_EQ(pair.total(), 2u);
  EXPECT_EQ(events.take().size(), 2u);
}

TEST(NextFiring, HorizonAndNothing) {
  Events events;
  EXPECT_EQ(next_firing(cal("BEGIN:VTODO\r\nUID:t\r\nDUE:20240610T000000Z\r\n" + valarm("EMAIL", ":-PT1H") +
                            "END:VTODO\r\n"),
                        kNow),
            kNow + kHorizon);
  std::string alarms;
  for (int i = 0; i < 32; ++i) alarms += valarm("DISPLAY", ":-PT1M");
  EXPECT_EQ(next_firing(cal(vevent("e", "DTSTART:20240602T090000Z\r\n", alarms + valarm("EMAIL", ":-PT1M"))), kNow),
            std::nullopt);
  EXPECT_EQ(next_firing("BEGIN:VCALENDAR\r\nnot a line\r\nEND:VCALENDAR\r\n", kNow), std::nullopt);
  EXPECT_EQ(next_firing("", kNow), std::nullopt);
  EXPECT_TRUE(events.take().empty());
  // Any root counts, not only VCALENDAR.
  EXPECT_EQ(next_firing("BEGIN:X-ROOT\r\n" + vevent("e", "DTSTART:20240602T090000Z\r\n", valarm("email ", ":PT0S")) +
                            "END:X-ROOT\r\n",
                        kNow),
            at("20240602T090000Z"));
}

// An open-ended daily series holds more readings than one expansion keeps
// over the whole horizon widened by a year each side; its reminder is still
// tomorrow's.
TEST(NextFiring, OpenEndedDailySeriesGivesTomorrow) {
  const std::string text = cal(vevent("standup", "DTSTART:20190301T083000Z\r\nRRULE:FREQ=DAILY\r\n",
                                      valarm("EMAIL", ":-PT10M")));
  EXPECT_EQ(next_firing(text, kNow), at("20240602T082000Z"));
  // What one scan of the whole window gives: the series refused.
  auto roots = ical::parse(text);
  ical::TzIndex tz(roots[0]);
  uint64_t budget = alarms::kBudget;
  auto whole = ical::alarm::scan(tz, roots[0], kNow + 1, kNow + kHorizon, budget);
  ASSERT_EQ(whole.refused.size(), 1u);
  EXPECT_EQ(whole.refused[0].second, ical::RecurError::Exhausted);
  // A daily series in a zone, and one every other day.
  EXPECT_EQ(next_firing(cal(vevent("odd", "DTSTART:20200101T120000Z\r\nRRULE:FREQ=DAILY;INTERVAL=2\r\n",
                                   valarm("EMAIL", ":PT0S"))),
                        kNow),
            at("20240602T120000Z"));
}

// Display alarms scanned first fill the 256 firings; the e-mail alarm of a
// later series is earlier still.
TEST(NextFiring, EarlierEmailBehindDisplayFirings) {
  const std::string text =
      cal(vevent("noisy", "DTSTART:20240602T000000Z\r\nRRULE:FREQ=DAILY;COUNT=30\r\n",
                 valarm("DISPLAY", ":PT0S", "REPEAT:24\r\nDURATION:PT30M\r\n")) +
          vevent("quiet", "DTSTART:20240610T000000Z\r\n", valarm("EMAIL", ":PT0S")));
  EXPECT_EQ(next_firing(text, kNow), at("20240610T000000Z"));
  // Many e-mail firings of a first series, and an earlier one in a second.
  const std::string busy =
      cal(vevent("busy", "DTSTART:20240701T000000Z\r\nRRULE:FREQ=DAILY;COUNT=100\r\n",
                 valarm("EMAIL", ":PT0S", "REPEAT:24\r\nDURATION:PT30M\r\n")) +
          vevent("first", "DTSTART:20240620T000000Z\r\n", valarm("EMAIL", ":PT0S")));
  EXPECT_EQ(next_firing(busy, kNow), at("20240620T000000Z"));
}

TEST(Scheduling, Reserved) {
  using scheduling::Reserved;
  EXPECT_EQ(scheduling::reserved("inbox"), Reserved::Inbox);
  EXPECT_EQ(scheduling::reserved("INBOX"), Reserved::Inbox);
  EXPECT_EQ(scheduling::reserved("Inbox"), Reserved::Inbox);
  EXPECT_EQ(scheduling::reserved("OutBox"), Reserved::Outbox);
  EXPECT_EQ(scheduling::reserved(" inbox"), std::nullopt);
  EXPECT_EQ(scheduling::reserved("inboxes"), std::nullopt);
  EXPECT_EQ(scheduling::reserved("calendar"), std::nullopt);
  EXPECT_EQ(scheduling::reserved(""), std::nullopt);
}

}  // namespace
}  // namespace tolvin::ical
