// Recurrence rules and their expansion: the rule reader's table, the month
// days, the walk's edges, and RFC 5545's own examples against the reference.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "oracle.hpp"
#include "tolvin/ical/recur.hpp"
#include "tolvin/ical/time.hpp"

namespace tolvin::ical {
namespace {

using recur::ByDayEntry;
using recur::Freq;
using recur::RRule;

// The text must be a valid time, since the result is dereferenced unchecked. Only the seconds are
// kept, so a date stands for its midnight.
int64_t at(const char* text) { return time::parse_time(text)->seconds; }

// Gives the reason a rule was refused, or nullopt when it was accepted. The tables below can thus
// compare both outcomes in one expression.
std::optional<RecurError> refusal(const std::string& rule) {
  auto r = RRule::parse(rule);
  if (auto* e = std::get_if<RecurError>(&r)) return *e;
  return std::nullopt;
}

TEST(RRuleParse, AcceptedForms) {
  auto daily = std::get<RRule>(RRule::parse("FREQ=DAILY"));
  // A bare FREQ fills in the defaults: interval 1 and a week starting on Monday, which is number
  // 1. COUNT, UNTIL and the BY lists stay unset.
  EXPECT_EQ(daily, (RRule{Freq::Daily, 1, std::nullopt, std::nullopt, 1, {}, {}, {}, {}}));
  // Spaces around keys, values and list items are dropped and case is ignored. Weekdays count from
  // Sunday as 0, so MO is 1 and WE is 3. A day without an ordinal holds nullopt.
  auto weekly = std::get<RRule>(RRule::parse(" freq = weekly ; byday = mo , we "));
  EXPECT_EQ(weekly.freq, Freq::Weekly);
  EXPECT_EQ(weekly.by_day, (std::vector<ByDayEntry>{{std::nullopt, 1}, {std::nullopt, 3}}));
  // One trailing semicolon is accepted, whereas a trailing comma in a list is refused in the table
  // below.
  EXPECT_EQ(std::get<RRule>(RRule::parse("FREQ=DAILY;")).freq, Freq::Daily);
  EXPECT_EQ(std::get<RRule>(RRule::parse("FREQ=DAILY;INTERVAL=1000")).interval, 1000u);
  EXPECT_EQ(std::get<RRule>(RRule::parse("FREQ=DAILY;COUNT=+5")).count, 5u);
  EXPECT_EQ(std::get<RRule>(RRule::parse("FREQ=YEARLY;BYMONTH=01")).by_month, std::vector<int32_t>{1});
  EXPECT_EQ(std::get<RRule>(RRule::parse("FREQ=MONTHLY;BYMONTHDAY=-31")).by_month_day, std::vector<int32_t>{-31});
  // The ordinal keeps its sign: +1MO is the first Monday and -1fr the last Friday.
  EXPECT_EQ(std::get<RRule>(RRule::parse("FREQ=MONTHLY;BYDAY=+1MO,-1fr")).by_day,
            (std::vector<ByDayEntry>{{1, 1}, {-1, 5}}));
  EXPECT_EQ(std::get<RRule>(RRule::parse("FREQ=YEARLY;BYDAY=-53SU")).by_day, (std::vector<ByDayEntry>{{-53, 0}}));
  auto setpos = std::get<RRule>(RRule::parse("FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1"));
  EXPECT_EQ(setpos.by_set_pos, std::vector<int32_t>{-1});
  auto until = std::get<RRule>(RRule::parse("FREQ=DAILY;UNTIL=20240105;WKST=su"));
  // The flags are compared along with the seconds, because UNTIL as a date and UNTIL as midnight
  // of that day end a series differently, as WalkEdges shows.
  EXPECT_EQ(until.until, (TimeValue{at("20240105"), false, true}));
  EXPECT_EQ(until.wkst, 0);
  std::string many = "FREQ=YEARLY;BYMONTH=1";
  // The rule starts with one month and the loop adds 511 more. Repeated values are neither merged
  // nor refused, so the list reaches exactly 512 entries, and one more is too many.
  for (int i = 1; i < 512; ++i) many += ",1";
  EXPECT_EQ(std::get<RRule>(RRule::parse(many)).by_month.size(), 512u);
  EXPECT_EQ(refusal(many + ",1"), RecurError::Malformed);
}

TEST(RRuleParse, RefusalTable) {
  // Unmodelled is for parts that are not expanded, such as HOURLY or BYHOUR, but also for unknown
  // keys such as X-EXTRA. Malformed is for bad syntax and for values out of range, such as
  // INTERVAL=1001 or BYMONTH=13.
  const std::vector<std::pair<std::string, RecurError>> cases = {
      {"FREQ=DAILY;FREQ=DAILY", RecurError::Malformed},
      {"FREQ=DAILY;freq=daily", RecurError::Malformed},
      {"FREQ", RecurError::Malformed},
      {"", RecurError::Malformed},
      {"COUNT=3", RecurError::Malformed},
      {"FREQ=HOURLY", RecurError::Unmodelled},
      {"FREQ=MINUTELY", RecurError::Unmodelled},
      {"FREQ=SECONDLY", RecurError::Unmodelled},
      {"FREQ=FORTNIGHTLY", RecurError::Malformed},
      {"FREQ=YEARLY;BYYEARDAY=100", RecurError::Unmodelled},
      {"FREQ=YEARLY;BYWEEKNO=20", RecurError::Unmodelled},
      {"FREQ=DAILY;BYHOUR=9", RecurError::Unmodelled},
      {"FREQ=DAILY;BYMINUTE=0", RecurError::Unmodelled},
      {"FREQ=DAILY;BYSECOND=0", RecurError::Unmodelled},
      {"FREQ=DAILY;X-EXTRA=1", RecurError::Unmodelled},
      {"FREQ=FORTNIGHTLY;BYHOUR=9", RecurError::Malformed},
      {"BYHOUR=9;FREQ=FORTNIGHTLY", RecurError::Unmodelled},
      {"FREQ=DAILY;INTERVAL=1001", RecurError::Malformed},
      {"FREQ=DAILY;INTERVAL=0", RecurError::Malformed},
      {"FREQ=DAILY;COUNT=0", RecurError::Malformed},
      {"FREQ=DAILY;COUNT=-5", RecurError::Malformed},
      {"FREQ=MONTHLY;BYMONTHDAY=1,-2147483648", RecurError::Malformed},  // no negation overflow
      {"FREQ=MONTHLY;BYDAY=MO;BYSETPOS=-2147483648", RecurError::Malformed},
      {"FREQ=MONTHLY;BYMONTHDAY=-2147483649", RecurError::Malformed},
      {"FREQ=DAILY;COUNT=", RecurError::Malformed},
      {"FREQ=DAILY;COUNT=4294967296", RecurError::Malformed},
      {"FREQ=DAILY;COUNT=3;UNTIL=20240101T000000Z", RecurError::Malformed},
      {"FREQ=DAILY;UNTIL=2024-01-01", RecurError::Malformed},
      {"FREQ=DAILY;WKST=XX", RecurError::Malformed},
      {"FREQ=YEARLY;BYMONTH=13", RecurError::Malformed},
      {"FREQ=YEARLY;BYMONTH=-1", RecurError::Malformed},
      {"FREQ=YEARLY;BYMONTH=", RecurError::Malformed},
      {"FREQ=YEARLY;BYMONTH=1,,2", RecurError::Malformed},
      {"FREQ=YEARLY;BYMONTH=1,2,", RecurError::Malformed},
      {"FREQ=MONTHLY;BYMONTHDAY=0", RecurError::Malformed},
      {"FREQ=MONTHLY;BYMONTHDAY=32", RecurError::Malformed},
      {"FREQ=WEEKLY;BYMONTHDAY=1", RecurError::Unmodelled},
      {"FREQ=YEARLY;BYDAY=54MO", RecurError::Malformed},
      {"FREQ=YEARLY;BYDAY=0MO", RecurError::Malformed},
      {"FREQ=YEARLY;BYDAY=+MO", RecurError::Malformed},
      {"FREQ=YEARLY;BYDAY=M", RecurError::Malformed},
      {"FREQ=YEARLY;BYDAY=XX", RecurError::Malformed},
      {"FREQ=YEARLY;BYDAY=1M\xC3\xB6", RecurError::Malformed},
      {"FREQ=WEEKLY;BYDAY=1MO", RecurError::Malformed},
      {"FREQ=DAILY;BYDAY=-1MO", RecurError::Malformed},
      {"FREQ=MONTHLY;BYDAY=1MO;BYMONTHDAY=1", RecurError::Unmodelled},
      {"FREQ=MONTHLY;BYSETPOS=-1", RecurError::Malformed},
      {"FREQ=MONTHLY;BYDAY=MO;BYSETPOS=0", RecurError::Malformed},
      {"FREQ=MONTHLY;BYDAY=MO;BYSETPOS=367", RecurError::Malformed},
      {"FREQ=DAILY;noequals", RecurError::Malformed},
  };
  // Where a rule has two faults, the one written first decides. FREQ=FORTNIGHTLY;BYHOUR=9 is
  // Malformed, while the same parts in reverse order are Unmodelled. Reading the parts in another
  // order would break that pair.
  for (const auto& [rule, reason] : cases) EXPECT_EQ(refusal(rule), reason) << rule;
}

TEST(RRuleMonthDays, Cases) {
  // Runs month_days for one month and turns the day numbers it appends into days of that month.
  // The start argument is the day of the month that applies when the rule has no BYDAY or
  // BYMONTHDAY.
  auto days = [](const std::string& rule, int64_t y, int m, int start, uint64_t budget_in, uint64_t* left = nullptr,
                 std::optional<RecurError>* error = nullptr) {
    RRule r = std::get<RRule>(RRule::parse(rule));
    std::vector<int64_t> out;
    // month_days lowers the budget it is given, so a local variable is passed and the remainder is
    // handed out through left.
    uint64_t budget = budget_in;
    auto e = r.month_days(y, m, start, out, budget);
    if (left) *left = budget;
    if (error) *error = e;
    std::vector<int64_t> dom;
    // The first of the month gives a difference of 0, hence the added 1.
    for (int64_t d : out) dom.push_back(d - time::days_from_civil(y, m, 1) + 1);
    return dom;
  };
  uint64_t left = 0;
  // April has no 31st, so no day comes out. Looking at the entry still costs one unit, which takes
  // the budget from 10 to 9.
  EXPECT_EQ(days("FREQ=MONTHLY;BYMONTHDAY=31", 2024, 4, 1, 10, &left), std::vector<int64_t>{});
  EXPECT_EQ(left, 9u);
  // Negative days count back from the end of the month, and February 2024 has 29 days.
  EXPECT_EQ(days("FREQ=MONTHLY;BYMONTHDAY=-1", 2024, 2, 1, 10), std::vector<int64_t>{29});
  // January 2024 has five Mondays. They cost six units, one more than the days found.
  EXPECT_EQ(days("FREQ=MONTHLY;BYDAY=MO", 2024, 1, 1, 10, &left), (std::vector<int64_t>{1, 8, 15, 22, 29}));
  EXPECT_EQ(left, 4u);
  // With no BY part the start day is used. In a month too short for it the result is empty and not
  // moved to the 30th.
  EXPECT_EQ(days("FREQ=MONTHLY", 2024, 4, 31, 10), std::vector<int64_t>{});
  EXPECT_EQ(days("FREQ=MONTHLY", 2024, 5, 31, 10), std::vector<int64_t>{31});
  // With both lists a day must satisfy both. In September 2024 the 13th is a Friday and the 14th a
  // Saturday, so one day remains.
  EXPECT_EQ(days("FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13,14", 2024, 9, 1, 10), std::vector<int64_t>{13});
  // The days come out in the order of the BYDAY entries and not by date: last Sunday 28, fifth
  // Monday 29, first Tuesday 2. Code that needs them by date has to sort them.
  EXPECT_EQ(days("FREQ=MONTHLY;BYDAY=-1SU,5MO,1TU", 2024, 1, 1, 10), (std::vector<int64_t>{28, 29, 2}));
  std::optional<RecurError> error;
  // Two units pay for two days and the third entry finds the budget empty. The error is returned,
  // but the days found before it stay in the output.
  EXPECT_EQ(days("FREQ=MONTHLY;BYMONTHDAY=1,2,3", 2024, 1, 1, 2, &left, &error), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(error, RecurError::Exhausted);
  EXPECT_EQ(left, 0u);
}

// A calendar with New York's zone (RFC 5545's definition) and some events.
std::string calendar(const std::string& events) {
  // Zones are looked up in the document itself, so the definition has to travel with the events.
  // The last two blocks have no UNTIL and give the offsets for the 2024 tests: -0400 from the
  // second Sunday in March, -0500 from the first Sunday in November.
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//tolvin tests//EN\r\n"
         "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\n"
         "BEGIN:DAYLIGHT\r\nDTSTART:19670430T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=-1SU;UNTIL=19730429T070000Z\r\n"
         "TZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nEND:DAYLIGHT\r\n"
         "BEGIN:STANDARD\r\nDTSTART:19671029T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;UNTIL=20061029T060000Z\r\n"
         "TZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nEND:STANDARD\r\n"
         "BEGIN:DAYLIGHT\r\nDTSTART:19740106T020000\r\nRDATE:19750223T020000\r\n"
         "TZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nEND:DAYLIGHT\r\n"
         "BEGIN:DAYLIGHT\r\nDTSTART:19760425T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=-1SU;UNTIL=19860427T070000Z\r\n"
         "TZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nEND:DAYLIGHT\r\n"
         "BEGIN:DAYLIGHT\r\nDTSTART:19870405T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU;UNTIL=20060402T070000Z\r\n"
         "TZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nEND:DAYLIGHT\r\n"
         "BEGIN:DAYLIGHT\r\nDTSTART:20070311T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\n"
         "TZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nEND:DAYLIGHT\r\n"
         "BEGIN:STANDARD\r\nDTSTART:20071104T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\n"
         "TZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n" +
         events + "END:VCALENDAR\r\n";
}

// The dtstart argument begins right after the property name, so it carries its own colon or
// parameters, as in ":20240301T100000Z" or the result of ny(). The extra lines must end in CRLF.
std::string event(const std::string& uid, const std::string& dtstart, const std::string& lines) {
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:19970901T000000Z\r\nDTSTART" + dtstart + "\r\n" + lines +
         "END:VEVENT\r\n";
}
std::string ny(const std::string& wall) { return ";TZID=America/New_York:" + wall; }

struct Expanded {
  // One outcome per series in the order expand_calendar returns them, either the occurrences or
  // the reason for refusal.
  std::vector<Refusable<std::vector<Occurrence>>> series;
  uint64_t spent = 0;
};

Expanded expand_text(const std::string& text, int64_t ws, int64_t we, uint64_t budget = 1000000) {
  // The trees are kept until the program ends. When the outer vector grows it moves the inner
  // vectors, whose elements stay at their addresses, so occurrences from earlier calls remain
  // valid.
  static std::vector<std::vector<Component>> keep;  // the occurrences point into the tree
  keep.push_back(parse(text));
  const Component& root = keep.back()[0];
  TzIndex tz(root);
  Expanded out;
  // expand_calendar takes the units it uses out of budget, so the starting amount is saved to work
  // out what was spent.
  const uint64_t before = budget;
  for (auto& s : expand_calendar(tz, root, ws, we, budget)) out.series.push_back(std::move(s.outcome));
  out.spent = before - budget;
  return out;
}

// A refused series gives an empty list, just as one without occurrences does. Where that
// difference matters, refused() has to be asked as well.
std::vector<int64_t> starts(const Refusable<std::vector<Occurrence>>& r) {
  std::vector<int64_t> out;
  if (auto* occ = std::get_if<std::vector<Occurrence>>(&r))
    for (const auto& o : *occ) out.push_back(o.start);
  return out;
}

std::optional<RecurError> refused(const Refusable<std::vector<Occurrence>>& r) {
  if (auto* e = std::get_if<RecurError>(&r)) return *e;
  return std::nullopt;
}

// RFC 5545 section 3.8.5.3: (start, rule and extra lines) of each example.
struct RfcExample {
  std::string dtstart, lines;
  // Set for examples that use parts the expander refuses. For these the test expects Unmodelled in
  // place of a list of starts.
  bool unmodelled = false;
};

// The starts are New York wall times, while most UNTIL values are in UTC. 19971224T000000Z is
// 19:00 on 23 December in New York, so the 09:00 occurrence of the 23rd is the last one possible.
const std::vector<RfcExample> kRfcExamples = {
    {"19970902T090000", "RRULE:FREQ=DAILY;COUNT=10\r\n"},
    {"19970902T090000", "RRULE:FREQ=DAILY;UNTIL=19971224T000000Z\r\n"},
    {"19970902T090000", "RRULE:FREQ=DAILY;INTERVAL=2\r\n"},
    {"19970902T090000", "RRULE:FREQ=DAILY;INTERVAL=10;COUNT=5\r\n"},
    {"19980101T090000", "RRULE:FREQ=YEARLY;UNTIL=20000131T140000Z;BYMONTH=1;BYDAY=SU,MO,TU,WE,TH,FR,SA\r\n"},
    {"19980101T090000", "RRULE:FREQ=DAILY;UNTIL=20000131T140000Z;BYMONTH=1\r\n"},
    {"19970902T090000", "RRULE:FREQ=WEEKLY;COUNT=10\r\n"},
    {"19970902T090000", "RRULE:FREQ=WEEKLY;UNTIL=19971224T000000Z\r\n"},
    {"19970902T090000", "RRULE:FREQ=WEEKLY;INTERVAL=2;WKST=SU\r\n"},
    {"19970902T090000", "RRULE:FREQ=WEEKLY;UNTIL=19971007T000000Z;WKST=SU;BYDAY=TU,TH\r\n"},
    {"19970902T090000", "RRULE:FREQ=WEEKLY;COUNT=10;WKST=SU;BYDAY=TU,TH\r\n"},
    {"19970901T090000", "RRULE:FREQ=WEEKLY;INTERVAL=2;UNTIL=19971224T000000Z;WKST=SU;BYDAY=MO,WE,FR\r\n"},
    {"19970902T090000", "RRULE:FREQ=WEEKLY;INTERVAL=2;COUNT=8;WKST=SU;BYDAY=TU,TH\r\n"},
    {"19970905T090000", "RRULE:FREQ=MONTHLY;COUNT=10;BYDAY=1FR\r\n"},
    {"19970905T090000", "RRULE:FREQ=MONTHLY;UNTIL=19971224T000000Z;BYDAY=1FR\r\n"},
    {"19970907T090000", "RRULE:FREQ=MONTHLY;INTERVAL=2;COUNT=10;BYDAY=1SU,-1SU\r\n"},
    {"19970922T090000", "RRULE:FREQ=MONTHLY;COUNT=6;BYDAY=-2MO\r\n"},
    {"19970928T090000", "RRULE:FREQ=MONTHLY;BYMONTHDAY=-3\r\n"},
    {"19970902T090000", "RRULE:FREQ=MONTHLY;COUNT=10;BYMONTHDAY=2,15\r\n"},
    {"19970930T090000", "RRULE:FREQ=MONTHLY;COUNT=10;BYMONTHDAY=1,-1\r\n"},
    {"19970910T090000", "RRULE:FREQ=MONTHLY;INTERVAL=18;COUNT=10;BYMONTHDAY=10,11,12,13,14,15\r\n"},
    {"19970902T090000", "RRULE:FREQ=MONTHLY;INTERVAL=2;BYDAY=TU\r\n"},
    {"19970610T090000", "RRULE:FREQ=YEARLY;COUNT=10;BYMONTH=6,7\r\n"},
    {"19970310T090000", "RRULE:FREQ=YEARLY;INTERVAL=2;COUNT=10;BYMONTH=1,2,3\r\n"},
    {"19970101T090000", "RRULE:FREQ=YEARLY;INTERVAL=3;COUNT=10;BYYEARDAY=1,100,200\r\n", true},
    {"19970519T090000", "RRULE:FREQ=YEARLY;BYDAY=20MO\r\n"},
    {"19970512T090000", "RRULE:FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO\r\n", true},
    {"19970313T090000", "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=TH\r\n"},
    {"19970605T090000", "RRULE:FREQ=YEARLY;BYDAY=TH;BYMONTH=6,7,8\r\n"},
    {"19970902T090000", "EXDATE;TZID=America/New_York:19970902T090000\r\nRRULE:FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13\r\n"},
    {"19970913T090000", "RRULE:FREQ=MONTHLY;BYDAY=SA;BYMONTHDAY=7,8,9,10,11,12,13\r\n"},
    {"19961105T090000", "RRULE:FREQ=YEARLY;INTERVAL=4;BYMONTH=11;BYDAY=TU;BYMONTHDAY=2,3,4,5,6,7,8\r\n"},
    {"19970904T090000", "RRULE:FREQ=MONTHLY;COUNT=3;BYDAY=TU,WE,TH;BYSETPOS=3\r\n"},
    {"19970929T090000", "RRULE:FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-2\r\n"},
    {"19970902T090000", "RRULE:FREQ=HOURLY;INTERVAL=3;UNTIL=19970902T170000Z\r\n", true},
    {"19970902T090000", "RRULE:FREQ=MINUTELY;INTERVAL=15;COUNT=6\r\n", true},
    {"19970902T090000", "RRULE:FREQ=MINUTELY;INTERVAL=90;COUNT=4\r\n", true},
    {"19970902T090000", "RRULE:FREQ=DAILY;BYHOUR=9,10,11,12,13,14,15,16;BYMINUTE=0,20,40\r\n", true},
    {"19970902T090000", "RRULE:FREQ=MINUTELY;INTERVAL=20;BYHOUR=9,10,11,12,13,14,15,16\r\n", true},
    {"19970805T090000", "RRULE:FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=MO\r\n"},
    {"19970805T090000", "RRULE:FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=SU\r\n"},
    {"20070115T090000", "RRULE:FREQ=MONTHLY;BYMONTHDAY=15,30;COUNT=5\r\n"},
};

TEST(RecurOracle, Rfc5545Examples) {
  std::string events;
  for (size_t i = 0; i < kRfcExamples.size(); ++i)
    events += event("rfc-" + std::to_string(i), ny(kRfcExamples[i].dtstart), kRfcExamples[i].lines);
  const std::string text = calendar(events);
  const int64_t ws = at("19961101T000000Z"), we = at("20070601T000000Z");
  // Per example its own window, so that no open series passes 1,024 readings.
  nlohmann::json reqs = nlohmann::json::array();
  std::vector<std::pair<int64_t, int64_t>> windows;
  for (size_t i = 0; i < kRfcExamples.size(); ++i) {
    // The last row starts in 2007 and gets its own window. It is picked by position, so new
    // examples have to go before it.
    const int64_t from = i + 1 == kRfcExamples.size() ? at("20070101T000000Z") : ws;
    const int64_t to = i + 1 == kRfcExamples.size() ? we : at("20000201T000000Z");
    windows.emplace_back(from, to);
    // The reference gets the same text and window that expand_text gets below. Each example is a
    // calendar of its own, so that a refusal or a high cost in one does not affect another.
    reqs.push_back({{"text", calendar(event("rfc-" + std::to_string(i), ny(kRfcExamples[i].dtstart),
                                            kRfcExamples[i].lines))},
                    {"from", from},
                    {"to", to}});
  }
  const auto ref = nlohmann::json::parse(testing::run_oracle("expand_ref.py", reqs.dump()));
  ASSERT_EQ(ref.size(), kRfcExamples.size());
  for (size_t i = 0; i < kRfcExamples.size(); ++i) {
    SCOPED_TRACE("example " + std::to_string(i) + ": " + kRfcExamples[i].lines);
    Expanded ours = expand_text(reqs[i]["text"].get<std::string>(), windows[i].first, windows[i].second);
    ASSERT_EQ(ours.series.size(), 1u);
    // Refused examples were sent to the reference too, which keeps its answers aligned with the
    // table by index. Their answers are not used.
    if (kRfcExamples[i].unmodelled) {
      EXPECT_EQ(refused(ours.series[0]), RecurError::Unmodelled);
      continue;
    }
    ASSERT_EQ(refused(ours.series[0]), std::nullopt);
    const auto expected = ref[i][0]["starts"].get<std::vector<int64_t>>();
    // An empty reference list would match an empty result and prove nothing, so it counts as a
    // failure.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(starts(ours.series[0]), expected);
  }
}

TEST(Expand, SingleEventsAndDurations) {
  const int64_t ws = at("20240101T000000Z"), we = at("20241231T000000Z");
  // The four events cover a DURATION, a date without an end, an end before the start, and a start
  // after the window.
  auto e = expand_text(calendar(event("a", ":20240301T100000Z", "DURATION:PT1H\r\n") +
                                event("b", ";VALUE=DATE:20240302", "") +
                                event("c", ":20240303T100000Z", "DTEND:20240303T090000Z\r\n") +
                                event("d", ":20250303T100000Z", "")),
                       ws, we);
  ASSERT_EQ(e.series.size(), 4u);
  const auto& a = std::get<std::vector<Occurrence>>(e.series[0]);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].end - a[0].start, 3600);
  const auto& b = std::get<std::vector<Occurrence>>(e.series[1]);
  EXPECT_EQ(b.at(0).start, at("20240302"));
  // A start given as a date, without DTEND or DURATION, lasts one day.
  EXPECT_EQ(b.at(0).end - b.at(0).start, 86400);
  // DTEND is an hour before DTSTART. The occurrence is kept with its end set to its start, so its
  // length is zero and not negative.
  EXPECT_EQ(std::get<std::vector<Occurrence>>(e.series[2]).at(0).end, at("20240303T100000Z"));
  // Being outside the window is not a refusal: the series is present and empty.
  EXPECT_TRUE(std::get<std::vector<Occurrence>>(e.series[3]).empty());
}

TEST(Expand, RefusalsOfThePlan) {
  const int64_t ws = at("20240101T000000Z"), we = at("20241231T000000Z");
  struct Case {
    std::string event;
    // nullopt means that the event must expand.
    std::optional<RecurError> reason;
  };
  // Events 1 and 2 differ only in the Z, which makes the time UTC so that the unknown zone is not
  // needed. In 3 and 4 the end has another zone than the start, or none at all. Event 3 names a
  // zone the calendar does not define, yet the difference in zones is what gets reported, as
  // Unmodelled.
  const std::vector<Case> cases = {
      {event("1", ";TZID=Nowhere:20240301T100000", ""), RecurError::UnresolvableZone},
      {event("2", ";TZID=Nowhere:20240301T100000Z", ""), std::nullopt},
      {event("3", ny("20240301T100000"), "DTEND;TZID=Europe/Paris:20240301T110000\r\n"), RecurError::Unmodelled},
      {event("4", ny("20240301T100000"), "DTEND:20240301T110000\r\n"), RecurError::Unmodelled},
      {event("5", ny("20240301T100000"), "RRULE:FREQ=DAILY\r\nRRULE:FREQ=WEEKLY\r\n"), RecurError::Unmodelled},
      {event("6", ny("20240301T100000"), "RDATE;VALUE=PERIOD:20240302T100000/PT1H\r\n"), RecurError::Unmodelled},
      {event("7", ny("20240301T100000"), "EXDATE;TZID=Europe/Paris:20240302T100000\r\n"), RecurError::Unmodelled},
      {event("8", ny("20240301T100000"), "EXDATE:\r\n"), RecurError::Malformed},
      {event("9", ":2024-03-01", ""), RecurError::Malformed},
      {event("10", ny("20240301T100000"), "DURATION:1H\r\n"), RecurError::Malformed},
      {"BEGIN:VEVENT\r\nUID:11\r\nSUMMARY:no start\r\nEND:VEVENT\r\n", RecurError::NoStart},
      {event("12", ny("20240301T100000"), "RRULE:FREQ=DAILY;BYHOUR=9\r\n"), RecurError::Unmodelled},
      {event("13", ny("20240301T100000"), "RRULE:FREQ=DAILY;COUNT=0\r\n"), RecurError::Malformed},
  };
  for (const auto& c : cases) {
    auto e = expand_text(calendar(c.event), ws, we);
    ASSERT_EQ(e.series.size(), 1u);
    EXPECT_EQ(refused(e.series[0]), c.reason) << c.event;
  }
  std::string dates = "EXDATE:20240302T100000";
  // One date plus 511 repeats makes 512, the most that is accepted. Equal dates count separately,
  // so event z with a 513th is refused as Malformed.
  for (int i = 1; i < 512; ++i) dates += ",20240302T100000";
  EXPECT_EQ(refused(expand_text(calendar(event("x", ny("20240301T100000"), "") + ""), ws, we).series[0]), std::nullopt);
  EXPECT_EQ(refused(expand_text(calendar(event("y", ":20240301T100000", dates + "\r\n")), ws, we).series[0]), std::nullopt);
  EXPECT_EQ(refused(expand_text(calendar(event("z", ":20240301T100000", dates + ",20240303T100000\r\n")), ws, we).series[0]),
            RecurError::Malformed);
}

TEST(Expand, WalkEdges) {
  const int64_t ws = at("20240101T000000Z"), we = at("20241231T000000Z");
  // A weekly Tuesday rule starting on a Monday: the Monday is no occurrence.
  auto weekly = expand_text(calendar(event("w", ":20240101T090000Z", "RRULE:FREQ=WEEKLY;BYDAY=TU;COUNT=2\r\n")), ws, we);
  // COUNT=2 is filled by the Tuesdays of 2 and 9 January, so the Monday start does not use up a
  // count either.
  EXPECT_EQ(starts(weekly.series[0]), (std::vector<int64_t>{at("20240102T090000Z"), at("20240109T090000Z")}));
  // Monthly on the 31st skips shorter months; a 29 February start recurs in leap years only.
  auto monthly = expand_text(calendar(event("m", ":20240131T090000Z", "RRULE:FREQ=MONTHLY;COUNT=4\r\n")), ws, we);
  // COUNT counts occurrences and not months. February, April and June give nothing, so the fourth
  // one falls in July.
  EXPECT_EQ(starts(monthly.series[0]), (std::vector<int64_t>{at("20240131T090000Z"), at("20240331T090000Z"),
                                                              at("20240531T090000Z"), at("20240731T090000Z")}));
  auto leap = expand_text(calendar(event("l", ":20000229T090000Z", "RRULE:FREQ=YEARLY;COUNT=3\r\n")), at("19990101"),
                          at("20100101"));
  EXPECT_EQ(starts(leap.series[0]),
            (std::vector<int64_t>{at("20000229T090000Z"), at("20040229T090000Z"), at("20080229T090000Z")}));
  auto last = expand_text(
      calendar(event("s", ":20240101T090000Z", "RRULE:FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;COUNT=3\r\n")), ws,
      we);
  // BYSETPOS=-1 takes the last day of each month's set. The set here is the weekdays, so March
  // 2024 gives Friday the 29th, because the 30th and 31st are a weekend.
  EXPECT_EQ(starts(last.series[0]),
            (std::vector<int64_t>{at("20240131T090000Z"), at("20240229T090000Z"), at("20240329T090000Z")}));
  // UNTIL as a date includes that day; a date-time without Z at midnight excludes it.
  auto until_date = expand_text(calendar(event("u", ":20240101T090000", "RRULE:FREQ=DAILY;UNTIL=20240105\r\n")), ws, we);
  // The occurrence at 09:00 on 5 January is later than the midnight that the date stands for, yet
  // it is included: 1 to 5 January makes five.
  EXPECT_EQ(starts(until_date.series[0]).size(), 5u);
  auto until_time =
      expand_text(calendar(event("v", ":20240101T090000", "RRULE:FREQ=DAILY;UNTIL=20240105T000000\r\n")), ws, we);
  // Midnight as a time is an exact bound. 09:00 on the 5th lies after it, which leaves four.
  EXPECT_EQ(starts(until_time.series[0]).size(), 4u);
  // COUNT counts from DTSTART: three days in 1990 and none in the window.
  auto counted = expand_text(calendar(event("c", ":19900101T090000Z", "RRULE:FREQ=DAILY;COUNT=3\r\n")), ws, we);
  // The walk has to begin at DTSTART when there is a COUNT. Starting it near the window would give
  // three occurrences in 2024.
  EXPECT_TRUE(starts(counted.series[0]).empty());
  // Without COUNT an old open series costs only the days near the window.
  auto old = expand_text(calendar(event("o", ":19900101T090000Z", "RRULE:FREQ=DAILY\r\n")), at("20300101T000000Z"),
                         at("20300108T000000Z"));
  // The occurrences are those of 1 to 7 January at 09:00. The window closes at midnight on the
  // 8th, before that day's occurrence.
  EXPECT_EQ(starts(old.series[0]).size(), 7u);
  // From 1990 to 2030 there are 14,610 days. Staying under 60 units shows that the walk jumps
  // close to the window and does not step through them.
  EXPECT_LT(old.spent, 60u);
  EXPECT_GT(old.spent, 20u);
  // A yearly rule walking past 9999 ends there.
  auto far = expand_text(calendar(event("f", ":99980101T090000Z", "RRULE:FREQ=YEARLY\r\n")), at("99970101"),
                         std::numeric_limits<int64_t>::max());
  // The window end is the largest int64, so it does not stop the walk. The occurrences are those
  // of 9998 and 9999.
  EXPECT_EQ(starts(far.series[0]).size(), 2u);
}

TEST(Expand, ExdatesOverridesAndSeries) {
  const int64_t ws = at("20240101T000000Z"), we = at("20240131T000000Z");
  auto ex = expand_text(calendar(event("e", ny("20240101T090000"),
                                       "RRULE:FREQ=DAILY;COUNT=5\r\nEXDATE;VALUE=DATE:20240102\r\n"
                                       "EXDATE:20240104T140000Z\r\n")),
                        ws, we);
  // The EXDATE given as a date removes the occurrence on 2 January. The UTC one matches the 4th,
  // since 14:00Z is 09:00 in New York in winter. Removed occurrences still count toward COUNT=5,
  // so no sixth day is added.
  EXPECT_EQ(starts(ex.series[0]),
            (std::vector<int64_t>{at("20240101T140000Z"), at("20240103T140000Z"), at("20240105T140000Z")}));
  auto ov = expand_text(calendar(event("o", ny("20240101T090000"), "RRULE:FREQ=DAILY;COUNT=3\r\n") +
                                 event("o", ny("20240110T120000"), "RECURRENCE-ID;TZID=America/New_York:20240102T090000\r\n") +
                                 event("o", ny("20240111T120000"), "") +
                                 event("lonely", ny("20240112T120000"), "RECURRENCE-ID:20240101T000000Z\r\n")),
                        ws, we);
  // The event with a RECURRENCE-ID joins the first series of its UID. The second "o" event without
  // one forms its own series, and so does "lonely", which has no main event to join.
  ASSERT_EQ(ov.series.size(), 3u);
  // 2 January is replaced by the override, which appears at its own start: noon on the 10th in New
  // York is 17:00Z.
  EXPECT_EQ(starts(ov.series[0]), (std::vector<int64_t>{at("20240101T140000Z"), at("20240103T140000Z"),
                                                         at("20240110T170000Z")}));
  EXPECT_EQ(starts(ov.series[1]), std::vector<int64_t>{at("20240111T170000Z")});
  // An override without a main event is expanded at its own DTSTART, and its RECURRENCE-ID removes
  // nothing.
  EXPECT_EQ(starts(ov.series[2]), std::vector<int64_t>{at("20240112T170000Z")});
  auto range = expand_text(calendar(event("r", ny("20240101T090000"), "RRULE:FREQ=DAILY\r\n") +
                                    event("r", ny("20240110T120000"),
                                          "RECURRENCE-ID;RANGE=THISANDFUTURE;TZID=America/New_York:20240102T090000\r\n")),
                           ws, we);
  // RANGE=THISANDFUTURE would change later occurrences as well. The whole series is refused, so no
  // list is returned with those dates unchanged.
  EXPECT_EQ(refused(range.series[0]), RecurError::Unmodelled);
}

TEST(Expand, LimitsAndBudget) {
  const int64_t ws = at("20200101T000000Z"), we = at("20240101T000000Z");
  auto many = expand_text(calendar(event("d", ":20200101T090000Z", "RRULE:FREQ=DAILY\r\n")), ws, we);
  // The window holds 1,461 daily occurrences. The default budget of a million would cover them, so
  // it is the limit on a single series that stops this one.
  EXPECT_EQ(refused(many.series[0]), RecurError::Exhausted);
  auto none = expand_text(calendar(event("a", ":20200101T090000Z", "") + event("b", ":20200102T090000Z", "")), ws, we, 0);
  // Even a single event without a rule costs budget. With none left, both series are still listed
  // and marked Exhausted, so a caller can tell them from series that have no occurrences.
  EXPECT_EQ(refused(none.series[0]), RecurError::Exhausted);
  EXPECT_EQ(refused(none.series[1]), RecurError::Exhausted);
}

}  // namespace
}  // namespace tolvin::ical
