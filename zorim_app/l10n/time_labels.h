#pragma once

#include "l10n/app_localizations.h"
#include "l10n/locale_formats.h"

#include "core/clock.h"

#include <QString>

namespace zorim::app {

/// The time label of a chat message in the language of the given texts: "Just now", the time, a
/// "Yesterday" label, the day name or the numeric date with the time. Dates are calendar dates in
/// the cache's time zone.
class TimeLabels {
public:
    TimeLabels(const Clock &clock, LocaleFormatCache &formats) : _clock(clock), _formats(formats) {}

    QString label(qint64 epochMs, const AppLocalizations &texts) const;

private:
    const Clock &_clock;
    LocaleFormatCache &_formats;
};

} // namespace zorim::app
