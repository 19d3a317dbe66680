#pragma once

#include "l10n/app_localizations.h"
#include "l10n/locale_formats.h"

#include "core/clock.h"

#include <QString>

#include <memory>

U_NAMESPACE_BEGIN
class Calendar;
U_NAMESPACE_END

namespace zorim::app {

/// The time label of a chat message in the language of the given texts: "Just now", the time, a
/// "Yesterday" label, the day name or the numeric date with the time. Dates are calendar dates in
/// the cache's time zone. Not thread-safe (it keeps the bounds of the current day).
class TimeLabels {
public:
    TimeLabels(const Clock &clock, LocaleFormatCache &formats);
    ~TimeLabels();
    TimeLabels(const TimeLabels &) = delete;
    TimeLabels &operator=(const TimeLabels &) = delete;

    QString label(qint64 epochMs, const AppLocalizations &texts) const;

private:
    /// Local midnights (epoch ms) of yesterday, today and tomorrow for the day of `nowMs`; a list of
    /// chat bubbles asks for the same day thousands of times.
    void followDay(qint64 nowMs) const;

    const Clock &_clock;
    LocaleFormatCache &_formats;
    std::unique_ptr<icu::Calendar> _calendar;
    mutable qint64 _yesterdayStart = 0;
    mutable qint64 _todayStart = 0;
    mutable qint64 _tomorrowStart = -1;
};

} // namespace zorim::app
