// Alarm triggers: relative and absolute, repetitions, the window, the 32
// alarms and 256 firings bounds, and refused series.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tolvin/ical/alarm.hpp"
#include "tolvin/ical/time.hpp"

namespace tolvin::ical {
namespace {

using alarm::Action;

int64_t at(const char* text) { return time::parse_time(text)->seconds; }

std::string cal(const std::string& body) { return "BEGIN:VCALENDAR\r\n" + body + "END:VCALENDAR\r\n"; }
std::string valarm(const std::string& lines) { return "BEGIN:VALARM\r\n" + lines + "END:VALARM\r\n"; }
// An empty uid leaves the UID line out altogether, which the refused-series test relies on.
std::string vevent(const std::string& uid, const std::string& lines, const std::string& alarms) {
  return "BEGIN:VEVENT\r\n" + (uid.empty() ? "" : "UID:" + uid + "\r\n") + lines + alarms + "END:VEVENT\r\n";
}

// The roots travel with the scan because a firing's instance points into their components. Moving
// the struct keeps those addresses valid, while a copy would still point into the source's tree.
struct Scanned {
  std::vector<Component> roots;
  alarm::Scan scan;
  uint64_t budget = 0;
};

Scanned scan_of(const std::string& text, int64_t start, int64_t end, uint64_t budget = 50000) {
  Scanned s;
  s.roots = parse(text);
  TzIndex tz(s.roots[0]);
  s.budget = budget;
  s.scan = alarm::scan(tz, s.roots[0], start, end, s.budget);
  return s;
}

std::vector<int64_t> times(const alarm::Scan& s) {
  std::vector<int64_t> out;
  for (const auto& f : s.firings) out.push_back(f.at);
  return out;
}

const int64_t kFrom = at("20240101T000000Z"), kTo = at("20240201T000000Z");

// The alarm would be due at 08:45 on 10 January, but with the start equal to the end nothing fires
// and the budget stays whole.
TEST(AlarmScan, EmptyWindowTouchesNothing) {
  auto s = scan_of(cal(vevent("a", "DTSTART:20240110T090000Z\r\n", valarm("ACTION:EMAIL\r\nTRIGGER:-PT15M\r\n"))), kFrom,
                   kFrom, 777);
  EXPECT_TRUE(s.scan.firings.empty());
  EXPECT_EQ(s.budget, 777u);
}

// The event runs from 09:00 to 10:00 on two days, so -PT15M gives 08:45 from the start and 09:45
// from the end. Firings come in time order, not alarm by alarm, and instance_start stays 09:00
// even for the alarm tied to the end.
TEST(AlarmScan, RelativeTriggers) {
  auto s = scan_of(cal(vevent("a", "DTSTART:20240110T090000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=DAILY;COUNT=2\r\n",
                              valarm("ACTION:EMAIL\r\nTRIGGER:-PT15M\r\n") +
                                  valarm("ACTION:DISPLAY\r\nTRIGGER;RELATED=END:-PT15M\r\n"))),
                   kFrom, kTo);
  ASSERT_EQ(s.scan.firings.size(), 4u);
  EXPECT_EQ(times(s.scan), (std::vector<int64_t>{at("20240110T084500Z"), at("20240110T094500Z"),
                                                  at("20240111T084500Z"), at("20240111T094500Z")}));
  EXPECT_EQ(s.scan.firings[0].action, Action::Email);
  EXPECT_EQ(s.scan.firings[1].action, Action::Display);
  EXPECT_EQ(s.scan.firings[1].instance_start, at("20240110T090000Z"));
  EXPECT_EQ(s.scan.firings[0].instance, &s.roots[0].children[0]);
}

// Only the trigger with both VALUE=DATE-TIME and a UTC time fires; a floating time, a missing
// VALUE and a bare date are passed over. It fires once despite three instances, and instance_start
// carries the trigger's own time.
TEST(AlarmScan, AbsoluteTriggers) {
  auto s = scan_of(cal(vevent("a", "DTSTART:20240110T090000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n",
                              valarm("ACTION:EMAIL\r\nTRIGGER;VALUE=DATE-TIME:20240105T120000Z\r\n") +
                                  valarm("ACTION:EMAIL\r\nTRIGGER;VALUE=DATE-TIME:20240105T120000\r\n") +
                                  valarm("ACTION:EMAIL\r\nTRIGGER:20240105T120000Z\r\n") +
                                  valarm("ACTION:EMAIL\r\nTRIGGER;VALUE=DATE-TIME:20240105\r\n"))),
                   kFrom, kTo);
  ASSERT_EQ(s.scan.firings.size(), 1u);
  EXPECT_EQ(s.scan.firings[0].at, at("20240105T120000Z"));
  EXPECT_EQ(s.scan.firings[0].instance_start, at("20240105T120000Z"));
}

// Both triggers land inside the window, on 5 and 4 January 2024, so the missing one is cut by the
// 366-day reach and not by the window's edges.
TEST(AlarmScan, TriggerReach) {
  auto s = scan_of(cal(vevent("a", "DTSTART:20250105T000000Z\r\n",
                              valarm("ACTION:EMAIL\r\nTRIGGER:-P366D\r\n") + valarm("ACTION:EMAIL\r\nTRIGGER:-P367D\r\n"))),
                   at("20231201T000000Z"), at("20240201T000000Z"));
  EXPECT_EQ(times(s.scan), std::vector<int64_t>{at("20250105T000000Z") - 366 * 86400});
}

TEST(AlarmScan, Repetitions) {
  const std::string start = "DTSTART:20240110T090000Z\r\n";
  // The trigger is at 09:00. A from of 09:15 drops it and the 09:10 repeat of a ten-minute series,
  // leaving 09:20, 09:30 and 09:40.
  auto reps = [&](const std::string& lines, int64_t from = kFrom) {
    return times(scan_of(cal(vevent("a", start, valarm("ACTION:EMAIL\r\nTRIGGER:PT0S\r\n" + lines))), from, kTo).scan);
  };
  auto thirty = reps("REPEAT:30\r\nDURATION:PT5M\r\n");
  // Of the 30 repeats asked for, 24 are kept; with the trigger itself that makes 25 firings.
  ASSERT_EQ(thirty.size(), 25u);
  EXPECT_EQ(thirty.back() - thirty.front(), 24 * 300);
  // Without a positive DURATION, or with a negative REPEAT, the trigger still fires once by
  // itself.
  EXPECT_EQ(reps("REPEAT:3\r\n").size(), 1u);
  EXPECT_EQ(reps("REPEAT:3\r\nDURATION:PT0S\r\n").size(), 1u);
  EXPECT_EQ(reps("REPEAT:3\r\nDURATION:-PT5M\r\n").size(), 1u);
  EXPECT_EQ(reps("REPEAT:-1\r\nDURATION:PT5M\r\n").size(), 1u);
  EXPECT_EQ(reps("REPEAT:+2\r\nDURATION:PT5M\r\n").size(), 3u);
  // A trigger before the window whose repetitions reach into it.
  EXPECT_EQ(reps("REPEAT:4\r\nDURATION:PT10M\r\n", at("20240110T091500Z")),
            (std::vector<int64_t>{at("20240110T092000Z"), at("20240110T093000Z"), at("20240110T094000Z")}));
}

// Matching ignores case and surrounding blanks but needs the whole word, so EMAILS is Other, as is
// a missing ACTION.
TEST(AlarmScan, Actions) {
  EXPECT_EQ(alarm::parse_action(std::nullopt), Action::Other);
  EXPECT_EQ(alarm::parse_action_value("display"), Action::Display);
  EXPECT_EQ(alarm::parse_action_value("  EMAIL\t"), Action::Email);
  EXPECT_EQ(alarm::parse_action_value("Audio"), Action::Audio);
  EXPECT_EQ(alarm::parse_action_value("procedure"), Action::Procedure);
  EXPECT_EQ(alarm::parse_action_value("X-SMS"), Action::Other);
  EXPECT_EQ(alarm::parse_action_value("EMAILS"), Action::Other);
}

// The first alarm fires at 08:00 by its first TRIGGER; its second, for 07:00, is ignored. It takes
// one of the 32 places, so 31 of the other 40 alarms remain, -PT1M to -PT31M, and the last firing
// is at 08:59.
TEST(AlarmScan, FirstTriggerAndFirst32Alarms) {
  std::string alarms;
  for (int i = 0; i < 40; ++i) alarms += valarm("ACTION:EMAIL\r\nTRIGGER:-PT" + std::to_string(i + 1) + "M\r\n");
  auto s = scan_of(cal(vevent("a", "DTSTART:20240110T090000Z\r\n",
                              valarm("ACTION:EMAIL\r\nTRIGGER:-PT1H\r\nTRIGGER:-PT2H\r\n") + alarms)),
                   kFrom, kTo);
  ASSERT_EQ(s.scan.firings.size(), 32u);
  EXPECT_EQ(s.scan.firings.front().at, at("20240110T080000Z"));
  EXPECT_EQ(s.scan.firings.back().at, at("20240110T085900Z"));
}

// A refused series does not stop the scan: it is listed with its reason, in document order, and
// the good series still fires. A missing UID is reported as an empty string.
TEST(AlarmScan, RefusedSeriesAreListed) {
  auto s = scan_of(cal(vevent("bad", "DTSTART:20240110T090000Z\r\nRRULE:FREQ=YEARLY;BYYEARDAY=10\r\n",
                              valarm("ACTION:EMAIL\r\nTRIGGER:-PT15M\r\n")) +
                       vevent("", "DTSTART;TZID=Nowhere:20240110T090000\r\n", valarm("ACTION:EMAIL\r\nTRIGGER:PT0S\r\n")) +
                       vevent("good", "DTSTART:20240111T090000Z\r\n", valarm("ACTION:EMAIL\r\nTRIGGER:PT0S\r\n"))),
                   kFrom, kTo);
  ASSERT_EQ(s.scan.refused.size(), 2u);
  EXPECT_EQ(s.scan.refused[0], (std::pair<std::string, RecurError>{"bad", RecurError::Unmodelled}));
  EXPECT_EQ(s.scan.refused[1], (std::pair<std::string, RecurError>{"", RecurError::UnresolvableZone}));
  EXPECT_EQ(times(s.scan), std::vector<int64_t>{at("20240111T090000Z")});
}

TEST(AlarmScan, TheFirst256FoundAreKept) {
  const int64_t from = at("20240101T000000Z"), to = at("20241231T000000Z");
  auto s = scan_of(cal(vevent("late", "DTSTART:20240601T090000Z\r\nRRULE:FREQ=DAILY;COUNT=200\r\n",
                              valarm("ACTION:EMAIL\r\nTRIGGER:PT0S\r\n")) +
                       vevent("early", "DTSTART:20240101T090000Z\r\nRRULE:FREQ=DAILY;COUNT=200\r\n",
                              valarm("ACTION:EMAIL\r\nTRIGGER:PT0S\r\n"))),
                   from, to);
  // The bound applies in the order firings are found, before they are sorted. The series late is
  // read first and takes 200 places, leaving 256 - 200 = 56 for early, whose other 144 firings are
  // lost.
  ASSERT_EQ(s.scan.firings.size(), 256u);
  EXPECT_EQ(s.scan.firings.front().at, at("20240101T090000Z"));
  EXPECT_EQ(s.scan.firings[55].at, at("20240101T090000Z") + 55 * 86400);
  // Indexes 0 to 55 belong to early, so the first firing of late follows at 56.
  EXPECT_EQ(s.scan.firings[56].at, at("20240601T090000Z"));
  EXPECT_EQ(s.scan.firings.back().at, at("20240601T090000Z") + 199 * 86400);
}

}  // namespace
}  // namespace tolvin::ical
