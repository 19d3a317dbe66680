#include "controller/dates_controller.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "core/errors.h"
#include "service/locale/localizations.h"

namespace zorim::app {

namespace {

constexpr auto kDay = std::chrono::seconds(86400);

QString toQString(const icu::UnicodeString &text) {
    return QString(reinterpret_cast<const QChar *>(text.getBuffer()), text.length());
}

std::unique_ptr<icu::DateFormat> formatFor(icu::DateTimePatternGenerator &generator, const icu::Locale &locale,
                                           const char *skeleton, const icu::TimeZone &zone) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString pattern = generator.getBestPattern(icu::UnicodeString(skeleton), status);
    auto format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
    if (U_FAILURE(status)) throw StateError("Date format unavailable");
    format->setTimeZone(zone);
    return format;
}

} // namespace

DatesController::DatesController(AppServices &services, std::function<TimePoint()> now, const icu::TimeZone *zone)
    : AppComponent(services), _now(now ? std::move(now) : std::function<TimePoint()>(systemNow)),
      _zone(zone ? zone->clone() : icu::TimeZone::createDefault()) {
    UErrorCode status = U_ZERO_ERROR;
    _calendar = std::make_unique<icu::GregorianCalendar>(*_zone, status);
    if (U_FAILURE(status)) throw StateError("Calendar unavailable");
}

DatesController::~DatesController() = default;

DatesController::Formats &DatesController::formatsFor(const QString &localeName) {
    if (_lastFormats && localeName == _lastLocale) return *_lastFormats;
    const std::string name = localeName.toStdString();
    auto it = _formats.find(name);
    if (it == _formats.end()) {
        const icu::Locale locale(name.c_str());
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(locale, status));
        if (U_FAILURE(status)) throw StateError("Date format unavailable");
        Formats formats;
        formats.clock = formatFor(*generator, locale, "jm", *_zone);
        formats.date = formatFor(*generator, locale, "yMd", *_zone);
        formats.weekday = formatFor(*generator, locale, "EEEE", *_zone);
        it = _formats.emplace(name, std::move(formats)).first;
    }
    _lastLocale = localeName;
    _lastFormats = &it->second;
    return it->second;
}

void DatesController::followDay(double nowMs) {
    if (nowMs >= _day.today && nowMs < _day.tomorrow) return;
    // Calendar arithmetic, not now minus 86,400 s: next to a daylight-saving change that would
    // land on the wrong day.
    UErrorCode status = U_ZERO_ERROR;
    _calendar->setTime(nowMs, status);
    _calendar->set(UCAL_HOUR_OF_DAY, 0);
    _calendar->set(UCAL_MINUTE, 0);
    _calendar->set(UCAL_SECOND, 0);
    _calendar->set(UCAL_MILLISECOND, 0);
    const double today = _calendar->getTime(status);
    _calendar->add(UCAL_DATE, -1, status);
    const double yesterday = _calendar->getTime(status);
    _calendar->add(UCAL_DATE, 2, status);
    const double tomorrow = _calendar->getTime(status);
    if (U_FAILURE(status)) throw StateError("Calendar unavailable");
    _day = DayBounds{yesterday, today, tomorrow};
}

QString DatesController::getVerboseDateTimeRepresentation(TimePoint time, const shell_texts::Localizations &texts) {
    const TimePoint now = _now();
    if (time >= now - std::chrono::seconds(60)) return texts.just_now();

    Formats &formats = formatsFor(texts.localeName());
    const auto at = static_cast<double>(epochMillis(time));
    icu::UnicodeString clockText;
    formats.clock->format(at, clockText);
    const QString clock = toQString(clockText);

    followDay(static_cast<double>(epochMillis(now)));
    if (at >= _day.today) return clock;
    if (at >= _day.yesterday) return texts.yesterday(clock);

    if ((now - time) / kDay > 3) {
        icu::UnicodeString dateText;
        formats.date->format(at, dateText);
        return texts.full_date(toQString(dateText), clock);
    }
    icu::UnicodeString weekdayText;
    formats.weekday->format(at, weekdayText);
    return texts.weekday(toQString(weekdayText), clock);
}

} // namespace zorim::app
