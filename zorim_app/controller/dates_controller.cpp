/*
 * Formats chat-message times: the zone-specific or default format cache feeds `TimeLabels`, which
 * turns a time point's epoch milliseconds into a localized label.
 */
#include "controller/dates_controller.h"

#include "l10n/app_localizations.h"

namespace zorim::app {

DatesController::DatesController(AppServices &services, const Clock &clock, const QString &zoneId)
    : AppComponent(services), _formats(zoneId.isEmpty() ? LocaleFormatCache() : LocaleFormatCache(zoneId)),
      _labels(clock, _formats) {}

QString DatesController::getVerboseDateTimeRepresentation(TimePoint time, const AppLocalizations &texts) const {
    return _labels.label(epochMillis(time), texts);
}

} // namespace zorim::app
