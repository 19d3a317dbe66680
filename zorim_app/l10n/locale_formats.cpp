/*
 * Builds ICU date formatters from fixed skeletons, plus decimal and percent number formatters, for
 * one locale, then formats epoch milliseconds and doubles with them. The constructor does all the
 * costly building once, and each formatting call only indexes a prepared formatter.
 * LocaleFormatCache owns one time zone and creates a LocaleFormats per locale name on first
 * request, passing that zone to every date formatter.
 */
#include "l10n/locale_formats.h"

#include "core/errors.h"

#include <unicode/dtptngen.h>
#include <unicode/numberformatter.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <array>

namespace zorim::app {

namespace {

// Reads ICU's UTF-16 buffer as QChar data; this QString constructor copies it, so the result does
// not depend on the ICU string.
QString toQString(const icu::UnicodeString &text) {
    return QString(reinterpret_cast<const QChar *>(text.getBuffer()), text.length());
}

enum Skeleton { NumericDate, LongDate, FullDate, Time, Weekday, SkeletonCount };
// Indexed by the enum above, so the order must match it; the j in jm asks for the locale's
// preferred hour cycle.
constexpr std::array<const char16_t *, SkeletonCount> kSkeletons = {u"yMd", u"yMMMMd", u"yMMMMEEEEd", u"jm", u"EEEE"};

} // namespace

struct LocaleFormats::Impl {
    std::array<std::unique_ptr<icu::SimpleDateFormat>, SkeletonCount> dates;
    std::array<icu::number::LocalizedNumberFormatter, 4> decimals; // 0 to 3 fraction digits
    icu::number::LocalizedNumberFormatter percent;

    QString format(Skeleton skeleton, qint64 epochMs) const {
        icu::UnicodeString out;
        dates[skeleton]->format(static_cast<UDate>(epochMs), out);
        return toQString(out);
    }
};

LocaleFormats::LocaleFormats(const QString &localeName, const icu::TimeZone &zone)
    : _localeName(localeName), _impl(std::make_unique<Impl>()) {
    const icu::Locale locale(localeName.toStdString().c_str());
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_FAILURE(status)) throw StateError("Date patterns unavailable for this locale");
    for (int i = 0; i < SkeletonCount; ++i) {
        // The generator turns each skeleton into the locale's own pattern, so field order and
        // separators come from CLDR data rather than from the skeleton.
        const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(kSkeletons[i]), status);
        auto format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
        if (U_FAILURE(status)) throw StateError("Date format unavailable for this locale");
        format->setTimeZone(zone);
        _impl->dates[i] = std::move(format);
    }
    const auto base = icu::number::NumberFormatter::withLocale(locale);
    // maxFraction drops trailing zeros: with 3 digits, 2.5 stays 2.5 and 1.23456 becomes 1.235.
    for (int digits = 0; digits < 4; ++digits)
        _impl->decimals[digits] = base.precision(icu::number::Precision::maxFraction(digits));
    // Multiplies by 100 and rounds to a whole number before the percent sign is added, so 0.256 is
    // shown as 26 percent.
    _impl->percent = base.unit(icu::MeasureUnit::getPercent())
                         .scale(icu::number::Scale::powerOfTen(2))
                         .precision(icu::number::Precision::integer());
}

LocaleFormats::~LocaleFormats() = default;

QString LocaleFormats::numericDate(qint64 epochMs) const {
    return _impl->format(NumericDate, epochMs);
}
QString LocaleFormats::longDate(qint64 epochMs) const {
    return _impl->format(LongDate, epochMs);
}
QString LocaleFormats::fullDate(qint64 epochMs) const {
    return _impl->format(FullDate, epochMs);
}
QString LocaleFormats::time(qint64 epochMs) const {
    return _impl->format(Time, epochMs);
}
QString LocaleFormats::weekdayName(qint64 epochMs) const {
    return _impl->format(Weekday, epochMs);
}

QString LocaleFormats::decimal(double value, int maxFractionDigits) const {
    UErrorCode status = U_ZERO_ERROR;
    // Requests outside the four prepared formatters are clamped: 7 uses three fraction digits, -1
    // uses none.
    const auto &formatter = _impl->decimals[static_cast<std::size_t>(std::clamp(maxFractionDigits, 0, 3))];
    const icu::UnicodeString out = formatter.formatDouble(value, status).toString(status);
    // On an ICU failure the value is still shown, in the C-locale form of QString::number.
    return U_SUCCESS(status) ? toQString(out) : QString::number(value);
}

QString LocaleFormats::percent(double fraction) const {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString out = _impl->percent.formatDouble(fraction, status).toString(status);
    return U_SUCCESS(status) ? toQString(out) : QString::number(fraction * 100) + u'%';
}

LocaleFormatCache::LocaleFormatCache() : _zone(icu::TimeZone::createDefault()) {}

LocaleFormatCache::LocaleFormatCache(const QString &zoneId)
    : _zone(icu::TimeZone::createTimeZone(icu::UnicodeString(reinterpret_cast<const char16_t *>(zoneId.utf16()),
                                                             static_cast<int32_t>(zoneId.size())))) {
    icu::UnicodeString id;
    // ICU answers an unknown zone name with the Etc/Unknown zone instead of failing, so that ID is
    // checked here to reject the name.
    if (_zone->getID(id) == icu::UnicodeString(u"Etc/Unknown")) throw ArgumentError("Unknown time zone");
}

LocaleFormatCache::~LocaleFormatCache() = default;

// Each locale's formats are built on first request and kept. The map holds them by unique_ptr, so
// a returned reference stays valid until the cache is destroyed.
const LocaleFormats &LocaleFormatCache::formats(const QString &localeName) {
    auto found = _formats.find(localeName);
    if (found == _formats.end())
        found = _formats.emplace(localeName, std::make_unique<LocaleFormats>(localeName, *_zone)).first;
    return *found->second;
}

} // namespace zorim::app
