#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "app/app_component.h"
#include "core/clock.h"

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class Calendar;
class DateFormat;
class TimeZone;
U_NAMESPACE_END

namespace zorim::app {

namespace shell_texts {
class Localizations;
}

/// The time label of a chat message: "just now", the clock time today, "yesterday", the weekday
/// within three days, else the full date. Formats come from ICU skeletons ("jm", "yMd", "EEEE")
/// in the texts' locale and are built once per locale.
class DatesController : public AppComponent {
    Q_OBJECT

public:
    /// `now` and `zone` (copied) default to the system's clock and time zone.
    explicit DatesController(AppServices &services, std::function<TimePoint()> now = {},
                             const icu::TimeZone *zone = nullptr);
    ~DatesController() override;

    QString getVerboseDateTimeRepresentation(TimePoint time, const shell_texts::Localizations &texts);

private:
    struct Formats {
        std::unique_ptr<icu::DateFormat> clock;   // "jm"
        std::unique_ptr<icu::DateFormat> date;    // "yMd"
        std::unique_ptr<icu::DateFormat> weekday; // "EEEE"
    };
    Formats &formatsFor(const QString &localeName);
    /// Moves the local day boundaries to the day of `nowMs` when it left them.
    void followDay(double nowMs);

    /// Local midnights of yesterday, today and tomorrow (epoch ms), recomputed when the day changes.
    struct DayBounds {
        double yesterday = 0;
        double today = 0;
        double tomorrow = -1;
    };

    std::function<TimePoint()> _now;
    std::unique_ptr<icu::TimeZone> _zone;
    std::unique_ptr<icu::Calendar> _calendar;
    std::unordered_map<std::string, Formats> _formats;
    QString _lastLocale;
    Formats *_lastFormats = nullptr;
    DayBounds _day;
};

} // namespace zorim::app
