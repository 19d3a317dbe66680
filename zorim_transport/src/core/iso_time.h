#pragma once

#include <string>
#include <string_view>

#include "core/clock.h"

namespace zorim {

/// A point in time and whether it is written as UTC or as local wall time.
struct IsoDateTime {
    TimePoint time;
    bool utc = false;

    friend bool operator==(const IsoDateTime &, const IsoDateTime &) = default;
};

/// ISO 8601 with milliseconds, plus three digits of microseconds when those are not zero:
/// "2025-03-01T14:05:09.120417Z" in UTC, or the local wall time with no zone designator.
std::string formatIso(TimePoint time, bool utc);
inline std::string formatIso(const IsoDateTime &value) { return formatIso(value.time, value.utc); }
inline std::string formatIsoUtc(TimePoint time) { return formatIso(time, true); }
inline std::string formatIsoLocal(TimePoint time) { return formatIso(time, false); }

/// Reads an ISO 8601 date-time ("T" or a space between date and time, optional seconds and
/// fraction, "Z" or an offset or nothing); without a zone it is local time. Fractions beyond
/// microseconds are cut. Anything else is the format error "Invalid date-time".
IsoDateTime parseIso(std::string_view text);

} // namespace zorim
