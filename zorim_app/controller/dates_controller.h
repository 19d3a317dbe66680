#pragma once

#include <QString>

#include "app/app_component.h"
#include "core/clock.h"
#include "l10n/locale_formats.h"
#include "l10n/time_labels.h"

namespace zorim::app {

class AppLocalizations;

/// The time label of a chat message for the chat bubbles: "just now", the clock time today,
/// "yesterday", the weekday within three days, else the numeric date. The labels and their
/// formats are the interface's (`TimeLabels`, formats cached per locale).
class DatesController : public AppComponent {
    Q_OBJECT

public:
    /// Times are shown in the platform's time zone, or in `zoneId` (an IANA name) when given;
    /// `clock` must outlive the controller.
    explicit DatesController(AppServices &services, const Clock &clock, const QString &zoneId = {});

    QString getVerboseDateTimeRepresentation(TimePoint time, const AppLocalizations &texts) const;

private:
    LocaleFormatCache _formats;
    TimeLabels _labels;
};

} // namespace zorim::app
