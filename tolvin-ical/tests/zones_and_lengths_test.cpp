// Occurrence lengths across daylight-saving changes, ends and exception dates
// written in other zones, and what stays refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvin/ical/alarm.hpp"
#include "tolvin/ical/recur.hpp"
#include "tolvin/ical/time.hpp"

namespace tolvin::ical {
namespace {

// The parse result is dereferenced unchecked, so text must be a literal that parses. Both UTC
// times and bare dates are passed in.
int64_t at(const char* text) { return time::parse_time(text)->seconds; }

// New York as RFC 5545 defines it since 2007, and London.
const std::string kZones =
    "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:20070311T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\n"
    "TZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nDTSTART:20071104T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\n"
    "TZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Europe/London\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19810329T010000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
    "TZOFFSETFROM:+0000\r\nTZOFFSETTO:+0100\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nDTSTART:19961027T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
    "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

// Keeps the parsed tree beside the outcome, so the components live on after expand_one returns.
// Moving the vector leaves them at their addresses.
struct Expansion {
  std::vector<Component> roots;
  // A placeholder that expand_one overwrites. Starting as a refusal means an Expansion that was
  // never filled cannot pass for an empty but successful result.
  Refusable<std::vector<Occurrence>> outcome = RecurError::Malformed;
};

// Wraps the lines in a single event after the two zone definitions and expands it over the window
// from ws to we. Each property in event_lines must bring its own CRLF, because the text is joined
// as it stands. A TZID other than New York or London is therefore undefined here.
Expansion expand_one(const std::string& event_lines, int64_t ws, int64_t we) {
  Expansion e;
  e.roots = parse("BEGIN:VCALENDAR\r\n" + kZones + "BEGIN:VEVENT\r\nUID:u\r\n" + event_lines +
                  "END:VEVENT\r\nEND:VCALENDAR\r\n");
  TzIndex tz(e.roots[0]);
  uint64_t budget = 100000;
  auto series = expand_calendar(tz, e.roots[0], ws, we, budget);
  // at(0) throws when no series came back, so the test fails instead of reading past the end.
  e.outcome = std::move(series.at(0).outcome);
  return e;
}

// A refusal gives an empty list, just like an expansion without occurrences. Comparing with a
// non-empty list catches both; use refusal to tell them apart.
std::vector<std::pair<int64_t, int64_t>> spans(const Expansion& e) {
  std::vector<std::pair<int64_t, int64_t>> out;
  if (auto* occ = std::get_if<std::vector<Occurrence>>(&e.outcome))
    for (const auto& o : *occ) out.emplace_back(o.start, o.end);
  return out;
}

// nullopt means the event was expanded, even when no occurrence fell in the window.
std::optional<RecurError> refusal(const Expansion& e) {
  if (auto* r = std::get_if<RecurError>(&e.outcome)) return *r;
  return std::nullopt;
}

// The March window surrounds the New York change of 11 March 2007, with whole days on both sides.
// In the June window both zones are on summer time: New York at -0400, London at +0100.
const int64_t kMarch = at("20070309T000000Z"), kMarchEnd = at("20070313T000000Z");
const int64_t kJune = at("20240609T000000Z"), kJuneEnd = at("20240615T000000Z");

TEST(ExactLengths, OneHourFromASkippedStart) {
  // 02:30 does not exist on 11 March 2007: the start moves on to 03:30 EDT
  // (07:30Z) and the hour is an hour.
  for (const char* length : {"DTEND;TZID=America/New_York:20070310T033000\r\n", "DURATION:PT1H\r\n"}) {
    // The same hour is written once as an end and once as a duration, and both forms must give the
    // same spans.
    auto e = expand_one("DTSTART;TZID=America/New_York:20070310T023000\r\n" + std::string(length) +
                            "RRULE:FREQ=DAILY;COUNT=2\r\n",
                        kMarch, kMarchEnd);
    // Repeating the wall-clock end would put 03:30 EDT, 07:30Z, on 11 March and leave an empty
    // span. Carrying over the exact length of the first occurrence gives 08:30Z.
    EXPECT_EQ(spans(e), (std::vector<std::pair<int64_t, int64_t>>{{at("20070310T073000Z"), at("20070310T083000Z")},
                                                                   {at("20070311T073000Z"), at("20070311T083000Z")}}))
        << length;
  }
}

TEST(ExactLengths, ThreeHoursAcrossTheSpringChange) {
  const std::string lines =
      "DTSTART;TZID=America/New_York:20070310T010000\r\nDTEND;TZID=America/New_York:20070310T040000\r\n"
      "RRULE:FREQ=DAILY;COUNT=3\r\n"
      "BEGIN:VALARM\r\nACTION:EMAIL\r\nTRIGGER;RELATED=END:PT0S\r\nEND:VALARM\r\n";
  auto e = expand_one(lines, kMarch, kMarchEnd);
  // On 11 March the start is 01:00 EST, 06:00Z, and three exact hours end at 09:00Z, which is
  // 05:00 EDT. A repeated wall-clock end of 04:00 EDT would be 08:00Z, only two hours. By 12 March
  // both ends are in EDT, so the UTC times are an hour earlier.
  EXPECT_EQ(spans(e), (std::vector<std::pair<int64_t, int64_t>>{{at("20070310T060000Z"), at("20070310T090000Z")},
                                                                 {at("20070311T060000Z"), at("20070311T090000Z")},
                                                                 {at("20070312T050000Z"), at("20070312T080000Z")}}));
  // The reminder at the end of the day of the change moves with it.
  auto roots = parse("BEGIN:VCALENDAR\r\n" + kZones + "BEGIN:VEVENT\r\nUID:u\r\n" + lines + "END:VEVENT\r\nEND:VCALENDAR\r\n");
  TzIndex tz(roots[0]);
  uint64_t budget = 50000;
  // This one-day window holds only the second occurrence's end. The ends on 10 March at 09:00Z and
  // 12 March at 08:00Z lie outside it, hence exactly one firing.
  auto scan = alarm::scan(tz, roots[0], at("20070311T000000Z"), at("20070312T000000Z"), budget);
  // Must stop the test on failure, since the next line indexes the first firing.
  ASSERT_EQ(scan.firings.size(), 1u);
  EXPECT_EQ(scan.firings[0].at, at("20070311T090000Z"));
}

TEST(ExactLengths, DaysAreCalendarDays) {
  // A day across the change is 23 hours; the hours after it are exact.
  auto day = expand_one("DTSTART;TZID=America/New_York:20070310T120000\r\nDURATION:P1DT2H\r\n", kMarch, kMarchEnd);
  // Noon EST is 17:00Z. One calendar day later is noon EDT, 16:00Z, and two exact hours then give
  // 18:00Z. Treating P1DT2H as 26 hours would give 19:00Z.
  EXPECT_EQ(spans(day), (std::vector<std::pair<int64_t, int64_t>>{{at("20070310T170000Z"), at("20070311T180000Z")}}));
  // Bare dates carry no zone, so the change on the 11th does not move either end.
  auto dates = expand_one("DTSTART;VALUE=DATE:20070310\r\nDTEND;VALUE=DATE:20070312\r\n", kMarch, kMarchEnd);
  EXPECT_EQ(spans(dates), (std::vector<std::pair<int64_t, int64_t>>{{at("20070310"), at("20070312")}}));
}

TEST(OtherZones, FlightEndingInLondon) {
  // Leaves New York at 18:00 EDT, lands in London at 06:00 BST: 7 hours.
  auto flight = expand_one(
      "DTSTART;TZID=America/New_York:20240610T180000\r\nDTEND;TZID=Europe/London:20240611T060000\r\n"
      "RRULE:FREQ=DAILY;COUNT=2\r\n",
      kJune, kJuneEnd);
  // The end is resolved in its own zone, 06:00 BST being 05:00Z. Read as New York time it would be
  // 10:00Z. The second occurrence repeats the seven hours.
  EXPECT_EQ(spans(flight), (std::vector<std::pair<int64_t, int64_t>>{{at("20240610T220000Z"), at("20240611T050000Z")},
                                                                      {at("20240611T220000Z"), at("20240612T050000Z")}}));
  // The same flight with its end in UTC, and below with its start in UTC, must give the same
  // instants.
  auto utc_end = expand_one("DTSTART;TZID=America/New_York:20240610T180000\r\nDTEND:20240611T050000Z\r\n", kJune, kJuneEnd);
  EXPECT_EQ(spans(utc_end), (std::vector<std::pair<int64_t, int64_t>>{{at("20240610T220000Z"), at("20240611T050000Z")}}));
  auto from_utc = expand_one("DTSTART:20240610T220000Z\r\nDTEND;TZID=Europe/London:20240611T060000\r\n", kJune, kJuneEnd);
  EXPECT_EQ(spans(from_utc), (std::vector<std::pair<int64_t, int64_t>>{{at("20240610T220000Z"), at("20240611T050000Z")}}));
}

TEST(OtherZones, ExceptionDateWrittenInLondon) {
  // 09:00 EDT on 12 June is 14:00 in London.
  auto e = expand_one("DTSTART;TZID=America/New_York:20240610T090000\r\nRRULE:FREQ=DAILY;COUNT=4\r\n"
                      "EXDATE;TZID=Europe/London:20240612T140000\r\n",
                      kJune, kJuneEnd);
  // The exception matches by instant: 14:00 BST and 09:00 EDT are both 13:00Z. The excluded day
  // still uses up one of the four counts, so 14 June does not appear although the window includes
  // it. With no end or duration given, each occurrence ends where it starts.
  EXPECT_EQ(spans(e), (std::vector<std::pair<int64_t, int64_t>>{{at("20240610T130000Z"), at("20240610T130000Z")},
                                                                 {at("20240611T130000Z"), at("20240611T130000Z")},
                                                                 {at("20240613T130000Z"), at("20240613T130000Z")}}));
}

TEST(Kept, StillRefusedOrLeftOut) {
  struct Case {
    std::string name, lines;
    std::optional<RecurError> reason;
  };
  // An undefined zone on the start has its own reason, UnresolvableZone, while on an end or an
  // exception date it gives Unmodelled. A floating end is refused too, not read in the start's
  // zone.
  const std::vector<Case> cases = {
      {"floating end of a zoned start", "DTSTART;TZID=America/New_York:20240610T180000\r\nDTEND:20240611T060000\r\n",
       RecurError::Unmodelled},
      {"end in an undefined zone", "DTSTART;TZID=America/New_York:20240610T180000\r\nDTEND;TZID=Asia/Tokyo:20240611T060000\r\n",
       RecurError::Unmodelled},
      {"exception date in an undefined zone",
       "DTSTART;TZID=America/New_York:20240610T090000\r\nRRULE:FREQ=DAILY\r\nEXDATE;TZID=Asia/Tokyo:20240612T220000\r\n",
       RecurError::Unmodelled},
      {"start in an undefined zone", "DTSTART;TZID=Asia/Tokyo:20240610T090000\r\n", RecurError::UnresolvableZone},
      {"ordinal BYDAY with BYMONTHDAY", "DTSTART:20240610T090000Z\r\nRRULE:FREQ=MONTHLY;BYDAY=1MO;BYMONTHDAY=10\r\n",
       RecurError::Unmodelled},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(expand_one(c.lines, kJune, kJuneEnd)), c.reason) << c.name;
  // An override of this and the following occurrences.
  auto roots = parse("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:r\r\nDTSTART:20240610T090000Z\r\nRRULE:FREQ=DAILY\r\n"
                     "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:r\r\nRECURRENCE-ID;RANGE=THISANDFUTURE:20240612T090000Z\r\n"
                     "DTSTART:20240612T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // Built by hand because expand_one holds only one event. Both events share a UID, so the
  // override belongs to the daily series, and UTC times need no zone definitions.
  TzIndex tz(roots[0]);
  uint64_t budget = 10000;
  auto series = expand_calendar(tz, roots[0], kJune, kJuneEnd, budget);
  // The whole series is refused, not just the part from 12 June on. std::get throws if it was
  // expanded after all.
  EXPECT_EQ(std::get<RecurError>(series.at(0).outcome), RecurError::Unmodelled);
  // A start the rule does not produce is no occurrence (Monday 10 June, rule on Tuesdays).
  auto tuesdays = expand_one("DTSTART:20240610T090000Z\r\nRRULE:FREQ=WEEKLY;BYDAY=TU;COUNT=1\r\n", kJune, kJuneEnd);
  // The only count goes to Tuesday 11 June, so the Monday start is neither listed nor counted.
  EXPECT_EQ(spans(tuesdays), (std::vector<std::pair<int64_t, int64_t>>{{at("20240611T090000Z"), at("20240611T090000Z")}}));
}

TEST(Fold, RepeatedHourTakesTheFirstInstant) {
  auto e = expand_one("DTSTART;TZID=America/New_York:20071104T013000\r\nDURATION:PT1H\r\n", at("20071103T000000Z"),
                      at("20071106T000000Z"));
  // 01:30 comes twice that night, at 05:30Z in EDT and 06:30Z in EST. The start takes the first,
  // and the hour ends at the second.
  EXPECT_EQ(spans(e), (std::vector<std::pair<int64_t, int64_t>>{{at("20071104T053000Z"), at("20071104T063000Z")}}));
}

}  // namespace
}  // namespace tolvin::ical
