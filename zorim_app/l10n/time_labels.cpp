#include "l10n/time_labels.h"

#include "core/errors.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <chrono>
#include <memory>
#include <tuple>

namespace zorim::app {

namespace {

constexpr qint64 kJustNowMs = 60'000;
constexpr qint64 kDayMs = 86'400'000;
constexpr qint64 kWeekdayDays = 3; // more whole days than this: the numeric date

using CalendarDate = std::tuple<int32_t, int32_t, int32_t>;

CalendarDate dateOf(icu::Calendar &calendar, UDate time, int dayOffset = 0) {
    UErrorCode status = U_ZERO_ERROR;
    calendar.setTime(time, status);
    if (dayOffset != 0) calendar.add(UCAL_DATE, dayOffset, status);
    CalendarDate date{calendar.get(UCAL_EXTENDED_YEAR, status), calendar.get(UCAL_MONTH, status),
                      calendar.get(UCAL_DATE, status)};
    if (U_FAILURE(status)) throw StateError("Calendar date unavailable");
    return date;
}

} // namespace

QString TimeLabels::label(qint64 epochMs, const AppLocalizations &texts) const {
    const qint64 nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(_clock.now().time_since_epoch()).count();
    // 1. At most a minute old, or in the future.
    if (epochMs >= nowMs - kJustNowMs) return texts.just_now();

    const LocaleFormats &formats = _formats.formats(texts.localeName());
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(_formats.zone(), status);
    if (U_FAILURE(status)) throw StateError("Calendar unavailable");
    const CalendarDate date = dateOf(calendar, static_cast<UDate>(epochMs));
    const QString time = formats.time(epochMs);
    // 2. Today.
    if (date == dateOf(calendar, static_cast<UDate>(nowMs))) return time;
    // 3. The calendar day before today; "now minus 24 hours" would name the wrong day next to a
    //    daylight-saving change.
    if (date == dateOf(calendar, static_cast<UDate>(nowMs), -1)) return texts.yesterday(time);
    // 4. More than three whole days ago: the numeric date.
    if ((nowMs - epochMs) / kDayMs > kWeekdayDays) return texts.full_date(formats.numericDate(epochMs), time);
    // 5. Otherwise the day name.
    return texts.weekday(formats.weekdayName(epochMs), time);
}

} // namespace zorim::app
