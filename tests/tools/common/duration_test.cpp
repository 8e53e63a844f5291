// Durations as --timeout takes them: every form SYSTEMD_BUS_TIMEOUT accepts,
// and each way a text fails to be one.
#include "duration.h"
#include "fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tools::duration_status;

// Parses each text of a table with parse_duration under one pair of bounds and checks the status,
// then whichever output belongs to that status: the microseconds when it is ok, the unit's name
// when the unit is unknown. On every failure the result must also be left untouched. All amounts
// are in microseconds, so the constants here let a row say 90 * s for "1min30s".
constexpr uint64_t ms = 1000, s = 1000 * ms;
// Both bounds are themselves allowed: 1ms and 366d parse, while 999us and 367d are out of range.
constexpr uint64_t least = ms, most = 366 * 86400 * s; // quendra-call's bounds

struct duration_case {
    const char *name;
    const char *text;
    duration_status status;
    // Rows that fail put 0 here, which is not compared; the test looks for its own starting value
    // instead.
    uint64_t usec;    // when ok
    const char *unit; // when the unit is unknown
};

void PrintTo(const duration_case &c, std::ostream *os) { *os << c.name; }

// The parts of a text are added up, so "1d 1day 1days 1w 1week 1weeks" is 3 + 21 = 24 days, and
// the range applies to the sum: "365d 2d" fails although each part would pass. A year is 31557600
// s, or 365.25 days, and a month a twelfth of that, 2629800 s. Case matters, as "1m" is a minute
// and "1M" a month. Fractions are cut, not rounded: 0.0015009s is 1500.9 microseconds and gives
// 1500.
const duration_case cases[] = {
    {"PlainWholeSeconds", "2", duration_status::ok, 2 * s, ""},
    {"PlainFractionalSeconds", "0.5", duration_status::ok, 500 * ms, ""},
    {"Seconds", "2s", duration_status::ok, 2 * s, ""},
    {"SecondsSpeltOut", "3sec 1second 2seconds", duration_status::ok, 6 * s, ""},
    {"Milliseconds", "500ms", duration_status::ok, 500 * ms, ""},
    {"MillisecondsSpeltOut", "20msec", duration_status::ok, 20 * ms, ""},
    {"Microseconds", "1500us 500usec", duration_status::ok, 2 * ms, ""},
    {"MicrosecondsWithTheMicroSign", "1000\xc2\xb5s 1000\xce\xbcs", duration_status::ok, 2 * ms, ""},
    {"Minutes", "1min", duration_status::ok, 60 * s, ""},
    {"MinutesEveryWay", "1m 1minute 2minutes", duration_status::ok, 240 * s, ""},
    {"FractionalMinutes", "1.5min", duration_status::ok, 90 * s, ""},
    {"Hours", "1h 1hr 1hour 1hours", duration_status::ok, 4 * 3600 * s, ""},
    {"DaysAndWeeks", "1d 1day 1days 1w 1week 1weeks", duration_status::ok, 24 * 86400 * s, ""},
    {"MonthsAndYears", "1M 1month 1months", duration_status::ok, 3 * 2629800 * s, ""},
    {"AYear", "1y", duration_status::ok, 31557600 * s, ""},
    {"PartsWithoutBlanks", "1min30s", duration_status::ok, 90 * s, ""},
    {"BlankBetweenNumberAndUnit", " 2 s ", duration_status::ok, 2 * s, ""},
    {"DigitsPastTheMicrosecondAreCut", "0.0015009s", duration_status::ok, 1500, ""},
    {"TheLeastAllowed", "1ms", duration_status::ok, ms, ""},
    {"TheMostAllowed", "366d", duration_status::ok, most, ""},

    {"UnknownUnitIsNamed", "2fortnights", duration_status::unknown_unit, 0, "fortnights"},
    {"UnitsAreCaseSensitive", "2S", duration_status::unknown_unit, 0, "S"},
    {"UnknownUnitAfterAGoodPart", "1min 2x", duration_status::unknown_unit, 0, "x"},
    {"UnknownUnitIsCutToFit", "1abcdefghijklmnopqrstuvwxyz", duration_status::unknown_unit, 0,
     "abcdefghijklmno"},
    {"Empty", "", duration_status::not_a_duration, 0, ""},
    {"Blanks", "  ", duration_status::not_a_duration, 0, ""},
    {"UnitWithoutNumber", "s", duration_status::not_a_duration, 0, ""},
    {"Negative", "-1s", duration_status::not_a_duration, 0, ""},
    {"FractionWithoutDigits", "1.s", duration_status::not_a_duration, 0, ""},
    {"FractionWithoutWholePart", ".5s", duration_status::not_a_duration, 0, ""},
    {"TwoDecimalPoints", "1.5.2", duration_status::not_a_duration, 0, ""},
    {"NumberAfterABareNumber", "1 2s", duration_status::not_a_duration, 0, ""},
    {"BelowTheLeast", "999us", duration_status::out_of_range, 0, ""},
    {"Zero", "0", duration_status::out_of_range, 0, ""},
    {"PastTheMost", "367d", duration_status::out_of_range, 0, ""},
    {"PastTheMostBySumming", "365d 2d", duration_status::out_of_range, 0, ""},
    {"HugeNumber", "99999999999999999999999999s", duration_status::out_of_range, 0, ""},
    {"HugeNumberOfYears", "18446744073709551615y", duration_status::out_of_range, 0, ""},
};

class Duration : public ::testing::TestWithParam<duration_case> {};

TEST_P(Duration, IsReadAsSystemdWritesIt) {
    const duration_case &c = GetParam();
    // A starting value that no good row expects, so that a failing parse which wrote to the result
    // would show.
    uint64_t usec = 7;
    // The size is part of the test: 16 bytes hold 15 characters and the closing NUL, which is why
    // the row UnknownUnitIsCutToFit expects its unit to end at "o". Change the two together.
    char unit[16] = "";
    EXPECT_EQ(tools::parse_duration(c.text, least, most, &usec, unit, sizeof unit), c.status);
    if (c.status == duration_status::ok) {
        EXPECT_EQ(usec, c.usec);
    } else {
        EXPECT_EQ(usec, 7u) << "the result is left alone";
    }
    if (c.status == duration_status::unknown_unit) {
        EXPECT_STREQ(unit, c.unit);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, Duration, ::testing::ValuesIn(cases), quendra_test::row_name);

} // namespace
