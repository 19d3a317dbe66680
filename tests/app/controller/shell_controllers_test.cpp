/*
 * Tests three shell controllers. SettingsController persists a retention policy and a notification
 * cooldown through a fake preferences store. NotificationController shows nothing but keeps
 * per-peer cooldown timestamps that can move to a new peer id. DatesController picks a label for
 * an instant relative to a manual clock in a named time zone. Settings tests register the fake
 * store in AppServices and await its reset in TearDown.
 */
#include <gtest/gtest.h>

#include <memory>

#include "app/app_services.h"
#include "await_task.h"
#include "controller/dates_controller.h"
#include "controller/notification_controller.h"
#include "controller/settings_controller.h"
#include "fake_preferences_store.h"
#include "l10n/locale_resolution.h"

namespace zorim::app {
namespace {

using namespace std::chrono_literals;

class SettingsControllerTest : public ::testing::Test {
protected:
    void SetUp() override { services.registerService<PreferencesStore>(prefs); }
    void TearDown() override { test::awaitTask(services.reset()); }

    std::shared_ptr<test::FakePreferencesStore> prefs = std::make_shared<test::FakePreferencesStore>();
    AppServices services;
};

TEST_F(SettingsControllerTest, DefaultsWhenNothingIsStoredAndSavedValuesAfterwards) {
    auto settings = services.registerService(std::make_shared<SettingsController>(services));
    test::awaitTask(settings->ready());
    EXPECT_EQ(settings->messageRetentionPolicy.value(), "unlimited");
    EXPECT_EQ(settings->notificationCooldown.value(), 5);
    test::awaitTask(settings->saveMessageRetentionPolicy(QStringLiteral("30")));
    test::awaitTask(settings->saveNotificationCooldown(60));
    EXPECT_EQ(prefs->getString("messageRetentionPolicy"), "30");
    EXPECT_EQ(prefs->getInt("notificationCooldown"), 60);

    // A fresh AppServices over the same store acts as the next start, so the values can only come
    // back through the store.
    AppServices next;
    next.registerService<PreferencesStore>(prefs);
    auto again = std::make_shared<SettingsController>(next);
    test::awaitTask(again->ready());
    EXPECT_EQ(again->messageRetentionPolicy.value(), "30");
    EXPECT_EQ(again->notificationCooldown.value(), 60);
}

TEST_F(SettingsControllerTest, ARefusedSaveLeavesTheValueAndTheStoreUnchanged) {
    prefs->values["messageRetentionPolicy"] = std::string("10");
    auto settings = services.registerService(std::make_shared<SettingsController>(services));
    // Writes fail only after construction, so the initial load still reads "10" and every later
    // save is refused.
    prefs->failAllWrites = true;
    // Both save methods are tried in turn; each must throw StateError with the same message.
    for (int which = 0; which < 2; ++which) {
        try {
            if (which == 0) {
                test::awaitTask(settings->saveMessageRetentionPolicy(QStringLiteral("unlimited")));
            } else {
                test::awaitTask(settings->saveNotificationCooldown(15));
            }
            FAIL() << "a refused setting looked saved";
        } catch (const StateError &e) {
            EXPECT_STREQ(e.what(), "Setting could not be saved");
        }
    }
    // "unlimited" must not show while "10" stays stored and trims every opened chat at the next start.
    EXPECT_EQ(settings->messageRetentionPolicy.value(), "10");
    EXPECT_EQ(prefs->getString("messageRetentionPolicy"), "10");
    // The cooldown keeps its default of 5 and its key is never created in the store.
    EXPECT_EQ(settings->notificationCooldown.value(), 5);
    EXPECT_FALSE(prefs->contains("notificationCooldown"));
}

TEST_F(SettingsControllerTest, StartupNotificationRequestsShareOneAndNeverCallBack) {
    services.registerService(std::make_shared<NotificationController>(services));
    auto settings = services.registerService(std::make_shared<SettingsController>(services));
    int calls = 0;
    // Both requests are made before either is awaited; they complete, and neither callback runs.
    auto first = settings->requestStartupNotifications([&calls]() { ++calls; });
    auto second = settings->requestStartupNotifications([&calls]() { ++calls; });
    test::awaitTask(std::move(first));
    test::awaitTask(std::move(second));
    EXPECT_EQ(calls, 0);
    // Here notifications stay not permitted, while permissionsGranted reports true after the
    // location check.
    settings->refreshNotificationPermission();
    EXPECT_FALSE(settings->notificationsPermitted.value());
    settings->updateLocationPermissionNeeded();
    EXPECT_TRUE(settings->permissionsGranted.value());
}

TEST(NotificationControllerTest, StaysInertAndMovesACooldownToThePeersNewId) {
    AppServices services;
    auto notifications = services.registerService(std::make_shared<NotificationController>(services));
    test::awaitTask(notifications->showChatReceivedNotification("Ana", "hi", "me", "peer-1"));
    test::awaitTask(notifications->showFileTransferNotification("Ana", "a file"));
    EXPECT_FALSE(notifications->enabled());
    EXPECT_EQ(notifications->permissionGranted(), std::nullopt);
    EXPECT_TRUE(notifications->cooldowns().empty());
    // noteNotified stamps a cooldown under the temporary id; recognizePeer then moves that entry
    // to the device id with the same timestamp, and does nothing for an id that has no entry.
    notifications->noteNotified(QStringLiteral("temp_abc"));
    const auto at = notifications->cooldowns().at(QStringLiteral("temp_abc"));
    test::awaitTask(notifications->recognizePeer(QStringLiteral("temp_abc"), QStringLiteral("device-9")));
    EXPECT_EQ(notifications->cooldowns().count(QStringLiteral("temp_abc")), 0u);
    EXPECT_EQ(notifications->cooldowns().at(QStringLiteral("device-9")), at);
    test::awaitTask(notifications->recognizePeer(QStringLiteral("unknown"), QStringLiteral("x")));
    EXPECT_EQ(notifications->cooldowns().size(), 1u);
    // Resetting the services clears the controller's cooldowns.
    test::awaitTask(services.reset());
    EXPECT_TRUE(notifications->cooldowns().empty());
}

/// Labels at fixed instants in a fixed zone, "now" on a manual clock.
class DatesControllerTest : public ::testing::Test {
protected:
    // make keeps the clock in the fixture and hands it to the controller; calling make again
    // replaces that clock.
    std::unique_ptr<DatesController> make(const char *zone, TimePoint now) {
        clock = std::make_unique<ManualClock>(now);
        return std::make_unique<DatesController>(services, *clock, QString::fromLatin1(zone));
    }
    // Builds an instant from a UTC calendar date and time through sys_days, so the cases do not
    // depend on the machine's zone.
    static TimePoint utc(int y, unsigned m, unsigned d, int h, int min) {
        using namespace std::chrono;
        return TimePoint(sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min));
    }

    AppServices services;
    std::unique_ptr<ManualClock> clock;
    const std::unique_ptr<AppLocalizations> english = lookupAppLocalizations({QStringLiteral("en"), {}, {}});
};

TEST_F(DatesControllerTest, TheFiveCases) {
    const TimePoint now = utc(2027, 1, 15, 12, 0); // a Friday
    auto dates = make("UTC", now);
    // Five minutes ahead and up to 60 s back read "Just now". At 61 s back the time is shown,
    // 11:58, because noon minus 61 s is 11:58:59 and only whole minutes appear. Earlier that day
    // gives the time alone, the calendar day before gives "Yesterday", three days back the
    // weekday, four days back the full numeric date. English times put a narrow no-break space
    // before AM or PM.
    const struct {
        TimePoint time;
        const char *label;
    } cases[] = {
        {now + 5min, "Just now"},
        {now - 30s, "Just now"},
        {now - 60s, "Just now"},
        {now - 61s, "11:58\u202fAM"},
        {utc(2027, 1, 15, 0, 1), "12:01\u202fAM"},
        {utc(2027, 1, 14, 23, 59), "Yesterday, 11:59\u202fPM"},
        {utc(2027, 1, 12, 9, 5), "Tuesday, 9:05\u202fAM"},   // three days ago
        {utc(2027, 1, 11, 9, 5), "1/11/2027, 9:05\u202fAM"}, // four days ago
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dates->getVerboseDateTimeRepresentation(c.time, *english).toStdString(), c.label);
    }
    // German formats, in whatever words the German texts join them with.
    const auto german = lookupAppLocalizations({QStringLiteral("de"), {}, {}});
    // The expected German text comes from the German full_date with an unpadded day and month and
    // a two-digit hour.
    EXPECT_EQ(dates->getVerboseDateTimeRepresentation(utc(2027, 1, 11, 9, 5), *german),
              german->full_date(QStringLiteral("11.1.2027"), QStringLiteral("09:05")));
}

TEST_F(DatesControllerTest, YesterdayIsTheCalendarDayBeforeAcrossADaylightSavingChange) {
    // Sunday 28 March 2027 has 23 hours in Berlin. Monday 00:30 local minus 86,400 s is Saturday.
    auto dates = make("Europe/Berlin", utc(2027, 3, 28, 22, 30)); // Monday 29 March, 00:30 CEST
    // Subtracting 86,400 s from the Monday instant lands on Saturday, so "Yesterday" for this
    // Sunday shows the controller compares calendar days in the zone.
    const auto sunday = utc(2027, 3, 28, 0, 0);                   // Sunday 28 March, 01:00 CET
    EXPECT_EQ(dates->getVerboseDateTimeRepresentation(sunday, *english).toStdString(), "Yesterday, 1:00\u202fAM");
    const auto saturday = utc(2027, 3, 27, 22, 0); // Saturday 27 March, 23:00 CET
    EXPECT_EQ(dates->getVerboseDateTimeRepresentation(saturday, *english).toStdString(), "Saturday, 11:00\u202fPM");
}

} // namespace
} // namespace zorim::app
