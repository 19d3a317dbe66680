#include "l10n/time_labels.h"

#include "core/errors.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <chrono>

namespace zorim::app {

namespace {

constexpr qint64 kJustNowMs = 60'000;
constexpr qint64 kDayMs = 86'400'000;
constexpr qint64 kWeekdayDays = 3; // more whole days than this: the numeric date

} // namespace

TimeLabels::TimeLabels(const Clock &clock, LocaleFormatCache &formats) : _clock(clock), _formats(formats) {
    UErrorCode status = U_ZERO_ERROR;
    _calendar = std::make_unique<icu::GregorianCalendar>(_formats.zone(), status);
    if (U_FAILURE(status)) throw StateError("Calendar unavailable");
}

TimeLabels::~TimeLabels() = default;

void TimeLabels::followDay(qint64 nowMs) const {
    if (nowMs >= _todayStart && nowMs < _tomorrowStart) return;
    // Calendar arithmetic on the local date: "now minus 24 hours" would name the wrong day next to
    // a daylight-saving change.
    UErrorCode status = U_ZERO_ERROR;
    _calendar->setTime(static_cast<UDate>(nowMs), status);
    const int32_t year = _calendar->get(UCAL_EXTENDED_YEAR, status);
    const int32_t month = _calendar->get(UCAL_MONTH, status);
    const int32_t day = _calendar->get(UCAL_DATE, status);
    _calendar->clear();
    _calendar->set(UCAL_EXTENDED_YEAR, year);
    _calendar->set(UCAL_MONTH, month);
    _calendar->set(UCAL_DATE, day);
    const UDate today = _calendar->getTime(status);
    _calendar->add(UCAL_DATE, -1, status);
    const UDate yesterday = _calendar->getTime(status);
    _calendar->add(UCAL_DATE, 2, status);
    const UDate tomorrow = _calendar->getTime(status);
    if (U_FAILURE(status)) throw StateError("Calendar date unavailable");
    _yesterdayStart = static_cast<qint64>(yesterday);
    _todayStart = static_cast<qint64>(today);
    _tomorrowStart = static_cast<qint64>(tomorrow);
}

QString TimeLabels::label(qint64 epochMs, const AppLocalizations &texts) const {
    const qint64 nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(_clock.now().time_since_epoch()).count();
    // 1. At most a minute old, or in the future.
    if (epochMs >= nowMs - kJustNowMs) return texts.just_now();

    const LocaleFormats &formats = _formats.formats(texts.localeName());
    const QString time = formats.time(epochMs);
    followDay(nowMs);
    // 2. Today (anything later is already "just now").
    if (epochMs >= _todayStart) return time;
    // 3. The calendar day before today.
    if (epochMs >= _yesterdayStart) return texts.yesterday(time);
    // 4. More than three whole days ago: the numeric date.
    if ((nowMs - epochMs) / kDayMs > kWeekdayDays) return texts.full_date(formats.numericDate(epochMs), time);
    // 5. Otherwise the day name.
    return texts.weekday(formats.weekdayName(epochMs), time);
}

} // namespace zorim::app
