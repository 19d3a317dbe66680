/*
 * Tests ISO-8601 writing and reading. UTC output uses three fraction digits unless the
 * microseconds are nonzero, in which case it uses six. Local output has no zone designator and
 * parses back flagged as not UTC. The parser also takes a space separator, missing seconds and
 * offsets with or without a colon, and it refuses impossible dates, a date alone, an empty
 * fraction and trailing text.
 */
#include "core/iso_time.h"

#include "core/errors.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace zorim;
using namespace std::chrono;

namespace {

// Builds a UTC time point from calendar fields by adding the clock parts to the day's sys_days
// value.
TimePoint utc(int y, unsigned m, unsigned d, int h, int mi, int s, long micros) {
    return TimePoint(sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
                     microseconds(micros));
}

TEST(IsoTimeTest, WritesMillisecondsAndMicrosecondsOnlyWhenNotZero) {
    struct Case {
        TimePoint time;
        const char *text;
    } cases[] = {
        {utc(2025, 3, 1, 14, 5, 9, 120417), "2025-03-01T14:05:09.120417Z"},
        {utc(2025, 3, 1, 9, 30, 0, 0), "2025-03-01T09:30:00.000Z"},
        {utc(2025, 3, 1, 9, 30, 0, 120000), "2025-03-01T09:30:00.120Z"},
        {utc(1969, 12, 31, 23, 59, 59, 999999), "1969-12-31T23:59:59.999999Z"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(formatIsoUtc(c.time), c.text);
        // The bool in IsoDateTime is true here because each of these texts ends in Z.
        EXPECT_EQ(parseIso(c.text), (IsoDateTime{c.time, true})) << c.text;
    }
}

TEST(IsoTimeTest, LocalTimeRoundTripsWithoutDesignator) {
    // Berlin is two hours ahead of UTC in July, so 12:00 UTC prints as 14:00, and 5 microseconds
    // force the six-digit fraction.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    const TimePoint t = utc(2025, 7, 1, 12, 0, 0, 5);
    const auto text = formatIsoLocal(t);
    EXPECT_EQ(text, "2025-07-01T14:00:00.000005");
    EXPECT_EQ(parseIso(text), (IsoDateTime{t, false}));
    // The zone is cleared again so later tests see the process default.
    unsetenv("TZ");
    tzset();
}

TEST(IsoTimeTest, ReadsOtherIsoFormsAndRefusesGarbage) {
    EXPECT_EQ(parseIso("2025-03-01 14:05:09Z").time, utc(2025, 3, 1, 14, 5, 9, 0));
    EXPECT_EQ(parseIso("2025-03-01T14:05Z").time, utc(2025, 3, 1, 14, 5, 0, 0));
    // The seventh fraction digit is cut off (1234567 becomes 123456 microseconds), and the +02:00
    // offset is subtracted, giving 12:05 UTC.
    EXPECT_EQ(parseIso("2025-03-01T14:05:09.1234567+02:00").time, utc(2025, 3, 1, 12, 5, 9, 123456));
    // A -0130 offset is added back: 14:05 plus 1h30 gives 15:35 UTC.
    EXPECT_EQ(parseIso("2025-03-01T14:05:09-0130").time, utc(2025, 3, 1, 15, 35, 9, 0));
    for (const char *bad : {"", "2025-02-30T00:00:00Z", "2025-03-01", "2025-03-01T14:05:09.Z", "2025-03-01T14:05:09Zx",
                            "25-03-01T14:05:09Z", "2025-13-01T00:00:00Z"}) {
        EXPECT_THROW(parseIso(bad), FormatError) << bad;
    }
}

} // namespace
