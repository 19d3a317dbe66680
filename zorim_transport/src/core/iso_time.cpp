/*
 * Converts between microsecond time points and ISO 8601 text. formatIso splits the count into
 * whole seconds and a non-negative fraction. It breaks the seconds into calendar fields with the C
 * library, in UTC or in local time, then prints milliseconds plus any remaining microseconds.
 * parseIso walks the text with a Cursor and checks field ranges and the calendar date. It then
 * converts zoned times by civil-day arithmetic and unzoned times through mktime, so local results
 * follow the process time zone.
 */
#include "core/iso_time.h"

#include <cstdio>
#include <ctime>

#include "core/errors.h"

namespace zorim {
namespace {

using namespace std::chrono;

// A read position over the text; peek answers '\0' past the end, so take fails there without its
// own bound check.
struct Cursor {
    std::string_view text;
    std::size_t pos = 0;

    bool atEnd() const { return pos >= text.size(); }
    char peek() const { return atEnd() ? '\0' : text[pos]; }
    bool take(char c) {
        if (peek() != c) return false;
        ++pos;
        return true;
    }
    // Reads exactly count ASCII digits as a decimal number and throws when fewer characters remain
    // or any is not a digit, so signs and spaces are refused; "2025-03" with count 4 gives 2025
    // and leaves pos on the '-'.
    int digits(std::size_t count) {
        if (pos + count > text.size()) throw FormatError("Invalid date-time");
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text[pos + i];
            if (c < '0' || c > '9') throw FormatError("Invalid date-time");
            value = value * 10 + (c - '0');
        }
        pos += count;
        return value;
    }
};

// Days since 1970-01-01 for a proleptic Gregorian date, so 1970-01-02 gives 1; parseIso only calls
// it after the date has passed year_month_day::ok.
std::int64_t daysFromCivil(int y, unsigned m, unsigned d) {
    return sys_days(year(y) / month(m) / day(d)).time_since_epoch().count();
}

} // namespace

std::string formatIso(TimePoint time, bool utc) {
    const auto micros = time.time_since_epoch().count();
    // Division truncates toward zero, so before the epoch the remainder is negative; borrowing one
    // second keeps the fraction in 0..999999, e.g. -1500000 µs becomes -2 s plus 500000 µs.
    std::int64_t seconds = micros / 1'000'000;
    std::int64_t fraction = micros % 1'000'000;
    if (fraction < 0) {
        fraction += 1'000'000;
        seconds -= 1;
    }
    std::tm parts{};
    const std::time_t t = static_cast<std::time_t>(seconds);
    if (utc) {
        gmtime_r(&t, &parts);
    } else {
        localtime_r(&t, &parts);
    }
    char buffer[48];
    // A fraction of 120417 µs gives millis 120 and rest 417, printed as ".120" and then "417".
    const int millis = static_cast<int>(fraction / 1000);
    const int rest = static_cast<int>(fraction % 1000);
    int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", parts.tm_year + 1900,
                          parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
    std::string out(buffer, static_cast<std::size_t>(n));
    if (rest != 0) {
        n = std::snprintf(buffer, sizeof buffer, "%03d", rest);
        out.append(buffer, static_cast<std::size_t>(n));
    }
    // Only UTC output carries a designator; parseIso reads text without one back as local time.
    if (utc) out.push_back('Z');
    return out;
}

IsoDateTime parseIso(std::string_view text) {
    Cursor c{text};
    const int y = c.digits(4);
    if (!c.take('-')) throw FormatError("Invalid date-time");
    const int mo = c.digits(2);
    if (!c.take('-')) throw FormatError("Invalid date-time");
    const int d = c.digits(2);
    if (!c.take('T') && !c.take(' ') && !c.take('t')) throw FormatError("Invalid date-time");
    const int h = c.digits(2);
    if (!c.take(':')) throw FormatError("Invalid date-time");
    const int mi = c.digits(2);
    int s = 0;
    std::int64_t micros = 0;
    // Seconds are optional, and a fraction is only read after seconds; a comma is accepted as the
    // decimal sign too.
    if (c.take(':')) {
        s = c.digits(2);
        if (c.take('.') || c.take(',')) {
            int count = 0;
            // Keeps the first six fraction digits and skips the rest; the loop below scales short
            // fractions, so ".12" gives 12 and then 120000 µs.
            while (!c.atEnd() && c.peek() >= '0' && c.peek() <= '9') {
                if (count < 6) micros = micros * 10 + (c.peek() - '0');
                ++count;
                ++c.pos;
            }
            if (count == 0) throw FormatError("Invalid date-time");
            for (int i = count; i < 6; ++i) micros *= 10;
        }
    }
    // A coarse range check ahead of the calendar check; an hour of 24 passes here.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 24 || mi > 59 || s > 59) throw FormatError("Invalid date-time");
    // Rejects days past the end of their month, such as 2025-02-29 or 2025-04-31.
    if (!year_month_day(year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))).ok()) {
        throw FormatError("Invalid date-time");
    }

    bool utc = false;
    std::int64_t offsetSeconds = 0;
    if (c.take('Z') || c.take('z')) {
        utc = true;
    } else if (c.peek() == '+' || c.peek() == '-') {
        const bool negative = c.peek() == '-';
        ++c.pos;
        const int oh = c.digits(2);
        int om = 0;
        if (c.take(':')) {
            om = c.digits(2);
        } else if (!c.atEnd()) {
            om = c.digits(2);
        }
        // The offset is subtracted below, so 14:00 at "+02:00" becomes 12:00 UTC; any offset marks
        // the result as UTC.
        offsetSeconds = (oh * 3600 + om * 60) * (negative ? -1 : 1);
        utc = true;
    }
    // Trailing characters after the time or zone are refused.
    if (!c.atEnd()) throw FormatError("Invalid date-time");

    std::int64_t epochSeconds = 0;
    if (utc) {
        epochSeconds = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                       mi * 60 + s - offsetSeconds;
    } else {
        std::tm parts{};
        parts.tm_year = y - 1900;
        parts.tm_mon = mo - 1;
        parts.tm_mday = d;
        parts.tm_hour = h;
        parts.tm_min = mi;
        parts.tm_sec = s;
        // A value of -1 lets mktime decide whether daylight saving applies at that wall time.
        parts.tm_isdst = -1;
        epochSeconds = static_cast<std::int64_t>(std::mktime(&parts));
    }
    // Adds the fraction after the offset, so the microseconds are unaffected by the zone.
    return IsoDateTime{TimePoint(Micros(epochSeconds * 1'000'000 + micros)), utc};
}

} // namespace zorim
