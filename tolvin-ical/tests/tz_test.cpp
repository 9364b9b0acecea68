// Time zones a calendar defines for itself: the subset that is read, the
// refused forms, and resolve() against zoneinfo for real zones written as
// yearly rules and as lists of dates.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "oracle.hpp"
#include "tolvin/ical/time.hpp"
#include "tolvin/ical/tz.hpp"

namespace tolvin::ical {
namespace {

// Drops the Z flag, so the same helper writes both wall readings and the UTC instants expected
// from them. The text must parse, because the optional is dereferenced unchecked.
int64_t wall(const char* text) { return time::parse_time(text)->seconds; }

// Reads the first root component as a zone; an empty result means the definition was refused. at()
// throws if the text holds no component.
std::optional<VTimezone> zone_of(const std::string& text) {
  auto roots = parse(text);
  return VTimezone::from_component(roots.at(0));
}

// The body must end with its own line break, or END would join the last property.
std::string obs(const std::string& kind, const std::string& body) {
  return "BEGIN:" + kind + "\r\n" + body + "END:" + kind + "\r\n";
}
// The tzid goes in exactly as given, spaces included, which the index test relies on.
std::string vtz(const std::string& children, const std::string& tzid = "Z") {
  return "BEGIN:VTIMEZONE\r\nTZID:" + tzid + "\r\n" + children + "END:VTIMEZONE\r\n";
}

const std::string kStd = obs("STANDARD",
                             "DTSTART:19671029T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
                             "TZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\n");
// Builds a daylight observance to pair with kStd. An empty rule leaves out the RRULE line, so that
// extra can carry RDATE or EXDATE alone.
std::string day(const std::string& rule, const std::string& extra = "") {
  return obs("DAYLIGHT", "DTSTART:19870405T020000\r\n" + (rule.empty() ? "" : "RRULE:" + rule + "\r\n") + extra +
                             "TZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\n");
}

TEST(Tz, ReadsTheSubset) {
  auto z = zone_of(vtz(kStd + day("FREQ=YEARLY;BYMONTH=4;BYDAY=1SU;UNTIL=20060402T070000Z;WKST=SU;INTERVAL=1")));
  ASSERT_TRUE(z);
  ASSERT_EQ(z->observances().size(), 2u);
  const Observance& s = z->observances()[0];
  // Offsets are signed seconds east of UTC: -0400 is -4 * 3600.
  EXPECT_EQ(s.offset_from, -14400);
  EXPECT_EQ(s.offset_to, -18000);
  // Onsets are stored as UTC instants, converted with the offset in force before the change: 02:00
  // at -0400 is 06:00 UTC.
  EXPECT_EQ(s.onsets, std::vector<int64_t>{wall("19671029T060000")});
  EXPECT_EQ(s.start_year, 1967);
  // The rule holds the end, whether it goes by weekday, the month, the ordinal, the weekday (0 is
  // Sunday) and the wall time in seconds. 7200 is 02:00.
  EXPECT_EQ(s.rule, (YearlyRule{std::nullopt, true, 10, -1, 0, 7200}));
  // UNTIL is kept as a UTC instant. WKST and INTERVAL=1 are accepted and leave no trace in the
  // rule.
  EXPECT_EQ(z->observances()[1].rule, (YearlyRule{wall("20060402T070000"), true, 4, 1, 0, 7200}));
  // Without BYMONTH and BYDAY: the DTSTART's month and day.
  auto plain = zone_of(vtz(obs("STANDARD",
                               "DTSTART:19960229T013000\r\nRRULE:FREQ=YEARLY\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0000\r\n")));
  ASSERT_TRUE(plain);
  // With the weekday flag false, the fourth value is the day of the month, here 29, and 5400 is
  // 01:30.
  EXPECT_EQ(plain->observances()[0].rule, (YearlyRule{std::nullopt, false, 2, 29, 0, 5400}));
}

TEST(Tz, RefusedForms) {
  std::string many;
  for (int i = 0; i < 257; ++i) many += kStd;
  std::string rdates = "DTSTART:19700101T000000\r\nRDATE:";
  // The loop writes 9,999 dates, and DTSTART makes the 10,000th onset. They repeat one date, so
  // the refusal at 10,001 shows that onsets are counted before any duplicates could be merged.
  for (int i = 1; i < 10000; ++i) rdates += (i > 1 ? "," : "") + std::string("19700102T000000");
  const std::string ten_thousand = rdates + "\r\n";
  // Extends rdates rather than ten_thousand, which already ends its line.
  const std::string one_more = rdates + ",19700103T000000\r\n";
  // Supplies valid offsets, so that a refusal comes from the DTSTART or RDATE lines passed in.
  auto with = [](const std::string& dtstart_and_more) {
    return vtz(obs("STANDARD", dtstart_and_more + "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0000\r\n"));
  };
  struct Case {
    std::string name, text;
    bool reads;
  };
  // Accepted forms come first. Many refused rows change one detail of an accepted one, and most
  // still contain the valid kStd: a single bad observance refuses the whole zone instead of being
  // skipped.
  const std::vector<Case> cases = {
      {"two observances", vtz(kStd + day("FREQ=YEARLY;BYMONTH=4;BYDAY=1SU")), true},
      {"ordinal with plus", vtz(kStd + day("FREQ=YEARLY;BYMONTH=4;BYDAY=+1SU")), true},
      {"until as a date", vtz(kStd + day("FREQ=YEARLY;BYMONTH=4;BYDAY=1SU;UNTIL=20060402")), true},
      {"10,000 onsets", with(ten_thousand), true},
      {"RDATE with VALUE=DATE-TIME", with("DTSTART:19700101T000000\r\nRDATE;VALUE=date-time:19710101T000000\r\n"), true},
      {"COUNT", vtz(kStd + day("FREQ=YEARLY;BYMONTH=4;BYDAY=1SU;COUNT=3")), false},
      {"BYMONTHDAY", vtz(kStd + day("FREQ=YEARLY;BYMONTH=4;BYMONTHDAY=5")), false},
      {"two BYDAY values", vtz(kStd + day("FREQ=YEARLY;BYMONTH=4;BYDAY=1SU,2SU")), false},
      {"weekday without ordinal", vtz(kStd + day("FREQ=YEARLY;BYMONTH=4;BYDAY=SU")), false},
      {"ordinal 5", vtz(kStd + day("FREQ=YEARLY;BYMONTH=4;BYDAY=5SU")), false},
      {"ordinal 0", vtz(kStd + day("FREQ=YEARLY;BYMONTH=4;BYDAY=0SU")), false},
      {"sign alone", vtz(kStd + day("FREQ=YEARLY;BYMONTH=4;BYDAY=+SU")), false},
      {"INTERVAL=2", vtz(kStd + day("FREQ=YEARLY;BYMONTH=4;BYDAY=1SU;INTERVAL=2")), false},
      {"monthly", vtz(kStd + day("FREQ=MONTHLY;BYDAY=1SU")), false},
      {"no FREQ", vtz(kStd + day("BYMONTH=4;BYDAY=1SU")), false},
      {"BYMONTH=13", vtz(kStd + day("FREQ=YEARLY;BYMONTH=13;BYDAY=1SU")), false},
      {"piece without =", vtz(kStd + day("FREQ=YEARLY;BYMONTH")), false},
      {"EXDATE", vtz(kStd + day("", "EXDATE:19880403T020000\r\n")), false},
      {"RDATE VALUE=PERIOD", vtz(kStd + day("", "RDATE;VALUE=PERIOD:19880403T020000/PT1H\r\n")), false},
      {"RDATE VALUE=DATE", vtz(kStd + day("", "RDATE;VALUE=DATE:19880403\r\n")), false},
      {"RDATE ending in a comma", vtz(kStd + day("", "RDATE:19880403T020000,\r\n")), false},
      {"RDATE with Z", vtz(kStd + day("", "RDATE:19880403T020000Z\r\n")), false},
      {"10,001 onsets", with(one_more), false},
      {"DTSTART with Z", with("DTSTART:19700101T000000Z\r\n"), false},
      {"DTSTART a date", with("DTSTART:19700101\r\n"), false},
      {"no DTSTART", with(""), false},
      {"X- child", vtz(kStd + obs("X-EXTRA", "X:1\r\n")), false},
      {"no children", vtz(""), false},
      {"257 children", vtz(many), false},
      {"offset +05:30", vtz(obs("STANDARD", "DTSTART:19700101T000000\r\nTZOFFSETFROM:+05:30\r\nTZOFFSETTO:+0530\r\n")), false},
      {"no TZOFFSETTO", vtz(obs("STANDARD", "DTSTART:19700101T000000\r\nTZOFFSETFROM:+0530\r\n")), false},
  };
  // Only whether the zone reads is compared here; the values it holds are checked in the other
  // tests.
  for (const auto& c : cases) EXPECT_EQ(zone_of(c.text).has_value(), c.reads) << c.name;
}

TEST(Tz, UtcOffsets) {
  // Offsets need a sign and exactly four or six digits: +0530 is 5 * 3600 + 30 * 60 = 19800. Hours
  // stop at 23, minutes and seconds at 59, and outer spaces are trimmed. The row with the hex
  // escapes is a Unicode minus sign, which does not count as a sign; its literal is split so that
  // 0530 is not read as part of the escape.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"+0530", 19800},       {"+053000", 19800},     {" -0800 ", -28800},   {"-0000", 0},
      {"+235959", 86399},     {"-0001", -60},         {"+05:30", std::nullopt}, {"+5", std::nullopt},
      {"+2400", std::nullopt}, {"+0560", std::nullopt}, {"+053060", std::nullopt}, {"0530", std::nullopt},
      {"+053", std::nullopt}, {"\xE2\x88\x92" "0530", std::nullopt}, {"+05300", std::nullopt}};
  for (const auto& [text, v] : cases) EXPECT_EQ(tz::parse_utc_offset(text), v) << text;
}

TEST(Tz, MonthFunctions) {
  EXPECT_EQ(tz::days_in_month(2024, 2), 29);
  // 1900 is divisible by 100 but not by 400, so it is no leap year; 2000 is one.
  EXPECT_EQ(tz::days_in_month(1900, 2), 28);
  EXPECT_EQ(tz::days_in_month(2000, 2), 29);
  EXPECT_EQ(tz::days_in_month(2023, 12), 31);
  EXPECT_EQ(tz::days_in_month(2023, 4), 30);
  // The arguments are year, month, ordinal and weekday, with 0 for Sunday. A negative ordinal
  // counts back from the end of the month.
  EXPECT_EQ(tz::nth_weekday_of_month(2007, 3, 2, 0), 11);
  EXPECT_EQ(tz::nth_weekday_of_month(2007, 11, 1, 0), 4);
  EXPECT_EQ(tz::nth_weekday_of_month(2006, 10, -1, 0), 29);
  // February 2024 has five Thursdays, so the last and the fifth are both the 29th. It has only
  // four Fridays, so ordinals 5 and -5 must give nullopt and not slip into a neighbouring month.
  EXPECT_EQ(tz::nth_weekday_of_month(2024, 2, -1, 4), 29);
  EXPECT_EQ(tz::nth_weekday_of_month(2024, 2, 5, 4), 29);
  EXPECT_EQ(tz::nth_weekday_of_month(2024, 2, 5, 5), std::nullopt);
  EXPECT_EQ(tz::nth_weekday_of_month(2024, 2, -5, 5), std::nullopt);
  EXPECT_EQ(tz::nth_weekday_of_month(2024, 13, 1, 0), std::nullopt);
  EXPECT_EQ(tz::weekday_of(0), 4);
  // Day -1 is a Wednesday. A plain % in C++ gives negative remainders for such days, so the result
  // has to be brought back into 0 to 6.
  EXPECT_EQ(tz::weekday_of(-1), 3);
}

TEST(Tz, IndexKeepsTheFirstDefinition) {
  // The first two zones share an id once spaces are trimmed but differ in offset, which shows
  // which one was kept. The refused zone and the one without a TZID must not stop the others from
  // being indexed.
  auto roots = parse("BEGIN:VCALENDAR\r\n" + vtz(obs("STANDARD", "DTSTART:19700101T000000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\n"), " Europe/X ") +
                     vtz(obs("STANDARD", "DTSTART:19700101T000000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0200\r\n"), "Europe/X") +
                     vtz(obs("X-BAD", "X:1\r\n"), "Bad") +
                     "BEGIN:VTIMEZONE\r\nX:no tzid\r\nEND:VTIMEZONE\r\nEND:VCALENDAR\r\n");
  TzIndex index(roots[0]);
  ASSERT_NE(index.get("Europe/X"), nullptr);
  // At +0100, 3600 becomes 0; the second definition would give -3600.
  EXPECT_EQ(index.get("Europe/X")->resolve(3600), 0);
  // Lookup trims spaces and ignores case, and must return the same object, not an equal copy.
  EXPECT_EQ(index.get(" europe/x"), index.get("Europe/X"));
  EXPECT_EQ(index.get("Bad"), nullptr);
  EXPECT_EQ(index.get("Nowhere"), nullptr);
}

TEST(Tz, ResolveEdges) {
  // Standard time starts on the last Sunday of October from 1967, daylight time on the first
  // Sunday of April from 1987. Neither rule ends.
  auto ny = zone_of(vtz(kStd + day("FREQ=YEARLY;BYMONTH=4;BYDAY=1SU")));
  ASSERT_TRUE(ny);
  // Skipped hour, repeated hour, the day after, and two days before a change.
  EXPECT_EQ(ny->resolve(wall("20050403T023000")), wall("20050403T073000"));
  // 01:30 happens twice on this day. The earlier instant wins, so -0400 applies and gives 05:30
  // UTC.
  EXPECT_EQ(ny->resolve(wall("20051030T013000")), wall("20051030T053000"));
  EXPECT_EQ(ny->resolve(wall("20051031T030000")), wall("20051031T080000"));
  EXPECT_EQ(ny->resolve(wall("20050401T030000")), wall("20050401T080000"));
  // Before every onset: the offset before the earliest observance's start.
  EXPECT_EQ(ny->resolve(wall("19600101T000000")), wall("19600101T040000"));
  // A rule that ended keeps its last onset for any later reading.
  auto ended = zone_of(vtz(obs("STANDARD", "DTSTART:19700101T000000\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0500\r\n") +
                           day("FREQ=YEARLY;BYMONTH=4;BYDAY=1SU;UNTIL=19980405T070000Z")));
  ASSERT_TRUE(ended);
  // The UNTIL instant is itself the last daylight onset, 02:00 at -0500. Nothing follows it, so
  // -0400 still holds in 2030.
  EXPECT_EQ(ended->resolve(wall("20300101T000000")), wall("20300101T040000"));
  // A 29th of February rule places its onset in the latest leap year searched.
  auto leap = zone_of(vtz(obs("STANDARD", "DTSTART:19700101T000000\r\nTZOFFSETFROM:+0000\r\nTZOFFSETTO:+0000\r\n") +
                          obs("DAYLIGHT", "DTSTART:19960229T020000\r\nRRULE:FREQ=YEARLY\r\nTZOFFSETFROM:+0000\r\nTZOFFSETTO:+0100\r\n") +
                          obs("STANDARD", "DTSTART:20000601T000000\r\nRDATE:20040601T000000,20050601T000000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0000\r\n")));
  ASSERT_TRUE(leap);
  // The onset of 29 February 2004 is in force, so +0100 puts midnight at 23:00 the day before.
  EXPECT_EQ(leap->resolve(wall("20040301T000000")), wall("20040229T230000"));
  // 2005 has no 29 February, and the listed onset of 1 June 2004 is the latest one, so the offset
  // is zero.
  EXPECT_EQ(leap->resolve(wall("20050301T000000")), wall("20050301T000000"));
  // A zone with no observances leaves the reading unchanged.
  EXPECT_EQ(VTimezone().resolve(12345), 12345);
}

// One zone checked at every transition (±1 s, ±1 h) and at random readings.
struct ZoneCheck {
  std::string name;
  std::string zone;
  std::string from, to;
  std::string vtimezone;  // empty: the RDATE form zoneinfo's transitions give
};

// Sends one zone to the Python oracle and compares resolve() with each answer. An ASSERT failure
// here leaves only this function, so the caller goes on to its next zone.
void check_against_zoneinfo(const ZoneCheck& c) {
  SCOPED_TRACE(c.name);
  // The fixed seed is there to make the random readings repeat from run to run. The rdate flag is
  // set exactly when the caller gave no definition, since the text is then taken from the reply.
  nlohmann::json req = {{"zone", c.zone}, {"from", c.from}, {"to", c.to},
                        {"random", 400}, {"seed", 11}, {"rdate", c.vtimezone.empty()}};
  auto out = nlohmann::json::parse(testing::run_oracle("zone_cases.py", req.dump()));
  const std::string text = c.vtimezone.empty() ? out["vtimezone"].get<std::string>() : c.vtimezone;
  auto zone = zone_of(text);
  ASSERT_TRUE(zone) << text;
  size_t wrong = 0;
  for (const auto& pair : out["cases"]) {
    // Each case pairs a wall reading with the UTC instant zoneinfo gives for it.
    const int64_t w = pair[0], expected = pair[1];
    const int64_t got = zone->resolve(w);
    // wrong goes up only on a mismatch, because && stops first otherwise. The first five are
    // printed, but all are counted for the check at the end.
    if (got != expected && wrong++ < 5)
      ADD_FAILURE() << "wall " << w << ": got offset " << (w - got) << ", zoneinfo " << (w - expected);
  }
  // The random readings alone make 400, so a larger count shows that transitions were covered too.
  EXPECT_GT(out["cases"].size(), 400u);
  EXPECT_EQ(wrong, 0u);
}

// Several observances hand over to each other. The daylight rule ending in 1973 and the one
// starting in 1976 are bridged by an observance with just two onsets, in January 1974 and February
// 1975. Each UNTIL is the UTC instant of that rule's last onset: 07:00Z is 02:00 at -0500.
// Treating UNTIL as exclusive would lose that year's change.
const char* kNewYorkHistory =
    "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\nLAST-MODIFIED:20050809T050000Z\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19670430T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=-1SU;UNTIL=19730429T070000Z\r\n"
    "TZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nTZNAME:EDT\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nDTSTART:19671029T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;UNTIL=20061029T060000Z\r\n"
    "TZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nTZNAME:EST\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19740106T020000\r\nRDATE:19750223T020000\r\n"
    "TZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nTZNAME:EDT\r\nEND:DAYLIGHT\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19760425T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=-1SU;UNTIL=19860427T070000Z\r\n"
    "TZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nTZNAME:EDT\r\nEND:DAYLIGHT\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19870405T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU;UNTIL=20060402T070000Z\r\n"
    "TZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nTZNAME:EDT\r\nEND:DAYLIGHT\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:20070311T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\n"
    "TZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nTZNAME:EDT\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nDTSTART:20071104T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\n"
    "TZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nTZNAME:EST\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

// Has no onset before March 2007. Readings from January 2007 therefore rest on the earliest
// observance's TZOFFSETFROM, -0500.
const char* kNewYork2007 =
    "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\nLAST-MODIFIED:20050809T050000Z\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:20070311T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\n"
    "TZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nTZNAME:EDT\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nDTSTART:20071104T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\n"
    "TZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nTZNAME:EST\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

// One onset each way and no rules, with the later observance written first. Early 2007 reads
// correctly only if the earliest observance is found by time: taking the first one written would
// give -0400 instead of -0500.
const char* kNewYorkOnce =
    "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\nLAST-MODIFIED:20050809T050000Z\r\n"
    "BEGIN:STANDARD\r\nDTSTART:20071104T020000\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nTZNAME:EST\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:20070311T020000\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nTZNAME:EDT\r\nEND:DAYLIGHT\r\n"
    "END:VTIMEZONE\r\n";

// Both changes fall at 01:00 UTC, but each DTSTART is in the wall time before its change: 01:00 at
// +0000 in March, 02:00 at +0100 in October.
const char* kLondon =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/London\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19810329T010000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
    "TZOFFSETFROM:+0000\r\nTZOFFSETTO:+0100\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nDTSTART:19961027T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
    "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

// In the south, daylight time runs across the new year, so the onset in force in January belongs
// to the previous year. Early 2008 comes before both onsets and takes +1100 from the April
// observance.
const char* kSydney =
    "BEGIN:VTIMEZONE\r\nTZID:Australia/Sydney\r\n"
    "BEGIN:STANDARD\r\nDTSTART:20080406T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU\r\n"
    "TZOFFSETFROM:+1100\r\nTZOFFSETTO:+1000\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:20081005T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=1SU\r\n"
    "TZOFFSETFROM:+1000\r\nTZOFFSETTO:+1100\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";

// The clock moves by half an hour only, so 02:00 to 02:30 is skipped in October and 01:30 to 02:00
// repeats in April. Code that assumes whole-hour shifts fails here.
const char* kLordHowe =
    "BEGIN:VTIMEZONE\r\nTZID:Australia/Lord_Howe\r\n"
    "BEGIN:STANDARD\r\nDTSTART:20080406T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU\r\n"
    "TZOFFSETFROM:+1100\r\nTZOFFSETTO:+1030\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:20081005T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=1SU\r\n"
    "TZOFFSETFROM:+1030\r\nTZOFFSETTO:+1100\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";

// No daylight time, just one 15-minute step at the start of 1986. The first observance changes
// nothing itself, as both its offsets are +0530.
const char* kKathmandu =
    "BEGIN:VTIMEZONE\r\nTZID:Asia/Kathmandu\r\n"
    "BEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0530\r\nTZOFFSETTO:+0530\r\nEND:STANDARD\r\n"
    "BEGIN:STANDARD\r\nDTSTART:19860101T000000\r\nTZOFFSETFROM:+0530\r\nTZOFFSETTO:+0545\r\nEND:STANDARD\r\n"
    "END:VTIMEZONE\r\n";

TEST(TzOracle, YearlyRuleForms) {
  // Each range stays within the years its definition describes. The one-change form stops on 1
  // March 2008, before New York's next change on 9 March, which it does not contain.
  for (const ZoneCheck& c : {
           ZoneCheck{"New York, the full history", "America/New_York", "1971-01-01", "2037-12-31", kNewYorkHistory},
           ZoneCheck{"New York since 2007", "America/New_York", "2007-01-01", "2037-12-31", kNewYork2007},
           ZoneCheck{"New York, one change each way", "America/New_York", "2007-01-01", "2008-03-01", kNewYorkOnce},
           ZoneCheck{"London", "Europe/London", "1997-01-01", "2037-12-31", kLondon},
           ZoneCheck{"Sydney", "Australia/Sydney", "2008-01-01", "2037-12-31", kSydney},
           ZoneCheck{"Lord Howe", "Australia/Lord_Howe", "2008-01-01", "2037-12-31", kLordHowe},
           ZoneCheck{"Kathmandu", "Asia/Kathmandu", "1971-01-01", "2037-12-31", kKathmandu},
       })
    check_against_zoneinfo(c);
}

TEST(TzOracle, DateListForms) {
  // The empty last field makes the oracle supply the zone as dates, so the same places are checked
  // through stored onsets instead of yearly rules.
  for (const char* zone : {"America/New_York", "Europe/London", "Australia/Sydney", "Australia/Lord_Howe",
                           "Asia/Kathmandu"})
    check_against_zoneinfo({std::string(zone) + " as dates", zone, "1971-01-01", "2037-12-31", ""});
}

TEST(TzOracle, FoldTakesTheFirstInstant) {
  auto ny = zone_of(kNewYorkHistory);
  ASSERT_TRUE(ny);
  // 01:30 occurs at 05:30 UTC in daylight time and again at 06:30 UTC in standard time.
  EXPECT_EQ(ny->resolve(wall("20071104T013000")), time::parse_time("20071104T053000Z")->seconds);
}

}  // namespace
}  // namespace tolvin::ical
