#include "l10n/locale_formats.h"
#include "l10n/locale_resolution.h"
#include "l10n/time_labels.h"

#include "core/clock.h"
#include "core/errors.h"

#include <QDateTime>
#include <gtest/gtest.h>

using namespace zorim;
using namespace zorim::app;

namespace {

qint64 utcMs(const char *iso) {
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toMSecsSinceEpoch();
}

TimePoint at(const char *iso) {
    return TimePoint(std::chrono::milliseconds(utcMs(iso)));
}

// Digits of any script as ASCII, so a year can be checked in every language.
QString asciiDigits(const QString &text) {
    QString out;
    for (QChar c : text)
        out += c.isDigit() ? QChar(u'0' + c.digitValue()) : c;
    return out;
}

// A clock that can be set back as well as forth, so one set of labels meets many days.
class SetClock final : public Clock {
public:
    TimePoint now() const override { return at; }
    TimerId schedule(Micros, std::function<void()>) override { return 0; }
    void cancel(TimerId) override {}
    TimePoint at;
};

} // namespace

TEST(TimeLabels, LabelsFollowTheCalendarOfTheZoneAcrossDaylightSavingChanges) {
    // Paris: summer time from 2026-03-29 02:00 (UTC+1 to UTC+2) to 2026-10-25 03:00.
    LocaleFormatCache formats(QStringLiteral("Europe/Paris"));
    const auto english = lookupAppLocalizations({"en", {}, {}});
    const QString nb = QStringLiteral("\u202F"); // ICU 72's English hour-minute form before AM/PM
    struct Case {
        const char *now;
        const char *message;
        QString label;
    };
    const std::vector<Case> cases = {
        // Wednesday 2026-06-10 12:00 in Paris.
        {"2026-06-10T10:00:00Z", "2026-06-10T09:59:30Z", "Just now"},
        {"2026-06-10T10:00:00Z", "2026-06-10T10:05:00Z", "Just now"}, // in the future
        {"2026-06-10T10:00:00Z", "2026-06-10T09:59:00Z", "Just now"}, // exactly one minute
        {"2026-06-10T10:00:00Z", "2026-06-10T09:58:59Z", "11:58" + nb + "AM"},
        {"2026-06-10T10:00:00Z", "2026-06-09T22:00:00Z", "12:00" + nb + "AM"}, // midnight today
        {"2026-06-10T10:00:00Z", "2026-06-09T21:59:00Z", "Yesterday, 11:59" + nb + "PM"},
        {"2026-06-10T10:00:00Z", "2026-06-08T10:00:00Z", "Monday, 12:00" + nb + "PM"},
        {"2026-06-10T10:00:00Z", "2026-06-07T10:00:00Z", "Sunday, 12:00" + nb + "PM"},   // three whole days
        {"2026-06-10T10:00:00Z", "2026-06-06T10:00:01Z", "Saturday, 12:00" + nb + "PM"}, // not yet four
        {"2026-06-10T10:00:00Z", "2026-06-06T10:00:00Z", "6/6/2026, 12:00" + nb + "PM"},
        // Monday 00:30 after the spring change: Sunday had 23 hours, and 24 hours before now is
        // still Saturday, but the message was sent on Sunday.
        {"2026-03-29T22:30:00Z", "2026-03-28T23:10:00Z", "Yesterday, 12:10" + nb + "AM"},
        {"2026-03-29T22:30:00Z", "2026-03-28T22:50:00Z", "Saturday, 11:50" + nb + "PM"},
        // Sunday 23:30 at the end of the autumn change: that day had 25 hours, and 24 hours before
        // now is already Sunday, but the message was sent on Saturday.
        {"2026-10-25T22:30:00Z", "2026-10-24T21:00:00Z", "Yesterday, 11:00" + nb + "PM"},
        {"2026-10-25T22:30:00Z", "2026-10-24T22:30:00Z", "12:30" + nb + "AM"},
    };
    // Labels made afresh, and one set kept while "now" moves between days, as a chat list keeps it.
    SetClock moving;
    TimeLabels kept(moving, formats);
    for (const auto &c : cases) {
        ManualClock clock(at(c.now));
        TimeLabels labels(clock, formats);
        EXPECT_EQ(labels.label(utcMs(c.message), *english), c.label) << c.now << " " << c.message;
        moving.at = at(c.now);
        EXPECT_EQ(kept.label(utcMs(c.message), *english), c.label) << "kept " << c.now << " " << c.message;
    }
}

TEST(TimeLabels, OtherLanguagesUseTheirOwnFormats) {
    LocaleFormatCache formats(QStringLiteral("Europe/Paris"));
    ManualClock clock(at("2026-06-10T10:00:00Z"));
    TimeLabels labels(clock, formats);
    const auto german = lookupAppLocalizations({"de", {}, {}});
    EXPECT_EQ(labels.label(utcMs("2026-06-01T10:00:00Z"), *german), "1.6.2026, 12:00");
    const auto taiwan = lookupAppLocalizations({"zh", {}, "TW"});
    EXPECT_EQ(labels.label(utcMs("2026-06-10T07:15:00Z"), *taiwan), QStringLiteral("上午9:15"));
}

TEST(LocaleFormats, DatesHaveFourDigitYearsAndNoLiteralPatternLetters) {
    LocaleFormatCache cache(QStringLiteral("Asia/Taipei"));
    const qint64 time = utcMs("2026-06-09T07:15:00Z"); // 15:15 in Taipei
    for (const auto &locale : supportedLocales()) {
        const auto texts = lookupAppLocalizations(locale);
        const LocaleFormats &formats = cache.formats(texts->localeName());
        const std::string name = texts->localeName().toStdString();
        for (const QString &date : {formats.numericDate(time), formats.longDate(time), formats.fullDate(time)})
            EXPECT_TRUE(asciiDigits(date).contains(u"2026")) << name << " " << date.toStdString();
        EXPECT_FALSE(formats.time(time).contains(u'B')) << name << " " << formats.time(time).toStdString();
        EXPECT_TRUE(asciiDigits(formats.time(time)).contains(u"15") ||
                    asciiDigits(formats.time(time)).contains(u"3:15"))
            << name << " " << formats.time(time).toStdString();
        EXPECT_FALSE(formats.weekdayName(time).isEmpty()) << name;
    }
    EXPECT_EQ(cache.formats(QStringLiteral("zh_TW")).time(time), QStringLiteral("下午3:15"));
    EXPECT_EQ(cache.formats(QStringLiteral("en")).numericDate(time), "6/9/2026");
}

TEST(LocaleFormats, NumbersFollowTheLocaleWithNativeDigitsWhereTheLocaleUsesThem) {
    LocaleFormatCache cache(QStringLiteral("UTC"));
    EXPECT_EQ(cache.formats(QStringLiteral("en")).decimal(12345.678), "12,345.678");
    EXPECT_EQ(cache.formats(QStringLiteral("de")).decimal(12345.678, 1), "12.345,7");
    EXPECT_EQ(cache.formats(QStringLiteral("en")).decimal(1024, 0), "1,024");
    EXPECT_EQ(cache.formats(QStringLiteral("en")).percent(0.25), "25%");
    EXPECT_EQ(cache.formats(QStringLiteral("tr")).percent(0.25), "%25");

    const LocaleFormats &arabic = cache.formats(QStringLiteral("ar"));
    const QString arabicDigits = QStringLiteral("٠١٢٣٤٥٦٧٨٩");
    for (const QString &text :
         {arabic.decimal(12345.678), arabic.percent(0.25), arabic.numericDate(utcMs("2026-06-09T07:15:00Z"))}) {
        EXPECT_TRUE(std::any_of(text.begin(), text.end(), [&](QChar c) { return arabicDigits.contains(c); }))
            << text.toStdString();
        EXPECT_FALSE(std::any_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
            << text.toStdString();
    }
    EXPECT_THROW({ LocaleFormatCache unknown(QStringLiteral("Mars/Olympus")); }, zorim::ArgumentError);
}
