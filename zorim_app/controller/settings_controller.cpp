/*
 * Loads the retention policy and the notification cool-down from the preferences store through
 * `ready`, which `onInit` starts in the background and each save awaits before writing. A save
 * updates its property only after the store accepted the write, so a refused write throws and the
 * shown value stays as it was. The permission flags are set directly, the notification flag from
 * the notifier when one is registered.
 */
#include "controller/settings_controller.h"

#include "app/app_services.h"
#include "controller/notification_controller.h"
#include "core/errors.h"
#include "service/preferences/preferences_store.h"

namespace zorim::app {

SettingsController::SettingsController(AppServices &services)
    : AppComponent(services), _preferences(services.read<PreferencesStore>()) {}

QCoro::Task<> SettingsController::onInit() {
    startDetached(ready(), QStringLiteral("Settings unavailable: "));
    co_return;
}

QCoro::Task<> SettingsController::ready() {
    return _ready.run([this]() { return _load(); });
}

QCoro::Task<> SettingsController::_load() {
    const auto policy = _preferences->getString(kRetentionKey);
    // Missing keys fall back to "unlimited" and 5 minutes, the same values the properties start
    // with.
    messageRetentionPolicy = policy ? QString::fromStdString(*policy) : QStringLiteral("unlimited");
    // The stored integer is narrowed to int for the property.
    notificationCooldown = static_cast<int>(_preferences->getInt(kCooldownKey).value_or(5));
    co_return;
}

QCoro::Task<> SettingsController::saveMessageRetentionPolicy(QString policy) {
    co_await ready();
    if (!_preferences->setString(kRetentionKey, policy.toStdString())) throw StateError("Setting could not be saved");
    messageRetentionPolicy = policy;
}

QCoro::Task<> SettingsController::saveNotificationCooldown(int minutes) {
    co_await ready();
    if (!_preferences->setInt(kCooldownKey, minutes)) throw StateError("Setting could not be saved");
    notificationCooldown = minutes;
}

void SettingsController::updateLocationPermissionNeeded() {
    permissionsGranted = true;
}

void SettingsController::refreshNotificationPermission() {
    try {
        // Without a registered notifier the flag is left unchanged.
        if (!services().contains<NotificationController>()) return;
        // The desktop notifier gives no answer, which reads as not permitted.
        notificationsPermitted = services().read<NotificationController>()->permissionGranted().value_or(false);
    } catch (const std::exception &) {
        // The flag stays as it was.
    }
}

QCoro::Task<> SettingsController::requestStartupNotifications(std::function<void()> callback) {
    auto request = _startupRequest.run([this, callback]() { return _requestStartupNotifications(callback); });
    co_await std::move(request);
}

QCoro::Task<> SettingsController::_requestStartupNotifications(std::function<void()>) {
    // Notifications are never enabled on the desktop: the notifier is looked up and the callback
    // is not called.
    if (!services().contains<NotificationController>()) co_return;
    auto notifications = services().read<NotificationController>();
    co_await notifications->ready();
}

} // namespace zorim::app
