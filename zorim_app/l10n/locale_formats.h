#pragma once

#include <QString>

#include <unicode/uversion.h>

#include <map>
#include <memory>

U_NAMESPACE_BEGIN
class DateFormat;
class TimeZone;
U_NAMESPACE_END

namespace zorim::app {

/// The date, time and number formats of one interface locale, made with ICU from CLDR skeletons so
/// that every language gets its own order, digits and four-digit years. Building a pattern costs
/// about a hundred formattings, so an instance is made once per locale and kept (`LocaleFormatCache`).
/// Not thread-safe (ICU's date formatters are not): use it on the thread that owns it.
class LocaleFormats {
public:
    /// `localeName` as `AppLocalizations::localeName` gives it; times are shown in `zone`.
    LocaleFormats(const QString &localeName, const icu::TimeZone &zone);
    ~LocaleFormats();
    LocaleFormats(const LocaleFormats &) = delete;
    LocaleFormats &operator=(const LocaleFormats &) = delete;

    /// Milliseconds since the epoch, formatted with the skeleton yMd ("6/9/2026", "9.6.2026").
    QString numericDate(qint64 epochMs) const;
    /// Skeleton yMMMMd ("June 9, 2026").
    QString longDate(qint64 epochMs) const;
    /// Skeleton yMMMMEEEEd ("Tuesday, June 9, 2026").
    QString fullDate(qint64 epochMs) const;
    /// Skeleton jm: the locale's short hour and minute ("10:13 AM", "10:13", "上午10:13").
    QString time(qint64 epochMs) const;
    /// Skeleton EEEE: the full day name ("Tuesday").
    QString weekdayName(qint64 epochMs) const;

    /// The locale's decimal pattern, with at most `maxFractionDigits` digits after the separator.
    QString decimal(double value, int maxFractionDigits = 3) const;
    /// The locale's percent pattern for a fraction (0.25 is "25%", "%25", "٢٥٪؜").
    QString percent(double fraction) const;

    const QString &localeName() const { return _localeName; }

private:
    struct Impl;
    QString _localeName;
    std::unique_ptr<Impl> _impl;
};

/// The formats of every locale asked for so far, all in one time zone.
class LocaleFormatCache {
public:
    /// Times in the platform's time zone.
    LocaleFormatCache();
    /// Times in the given zone (an IANA name such as "Europe/Paris").
    explicit LocaleFormatCache(const QString &zoneId);
    ~LocaleFormatCache();
    LocaleFormatCache(const LocaleFormatCache &) = delete;
    LocaleFormatCache &operator=(const LocaleFormatCache &) = delete;

    const LocaleFormats &formats(const QString &localeName);
    const icu::TimeZone &zone() const { return *_zone; }

private:
    std::unique_ptr<icu::TimeZone> _zone;
    std::map<QString, std::unique_ptr<LocaleFormats>> _formats;
};

} // namespace zorim::app
