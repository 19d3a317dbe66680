#pragma once

#include <QProperty>
#include <QString>
#include <functional>
#include <memory>

#include "app/app_component.h"
#include "core/async.h"
#include "utils/once.h"

namespace zorim::app {

class PreferencesStore;

/// The two settings outside the profile (messages kept per conversation, the notification
/// cool-down) and the permission flags of the settings screen.
class SettingsController : public AppComponent {
    Q_OBJECT

public:
    static constexpr std::string_view kRetentionKey = "messageRetentionPolicy";
    static constexpr std::string_view kCooldownKey = "notificationCooldown";

    explicit SettingsController(AppServices &services);

    QCoro::Task<> onInit() override;
    QCoro::Task<> ready();

    /// "10", "30", "50", "100" or "unlimited". A write the store refuses leaves the value as it was
    /// and fails with "Setting could not be saved": an unsaved "unlimited" must not look saved
    /// while the old limit deletes messages at the next start.
    QCoro::Task<> saveMessageRetentionPolicy(QString policy);
    /// Minutes; fails the same way.
    QCoro::Task<> saveNotificationCooldown(int minutes);

    /// The desktop needs no runtime permission: the flag reads granted.
    void updateLocationPermissionNeeded();
    void refreshNotificationPermission();
    /// At most one request at a time; on the desktop it only looks the notifier up.
    QCoro::Task<> requestStartupNotifications(std::function<void()> callback);

    QProperty<QString> messageRetentionPolicy{QStringLiteral("unlimited")};
    QProperty<int> notificationCooldown{5};
    QProperty<bool> permissionsGranted{false};
    QProperty<bool> notificationsPermitted{false};

private:
    QCoro::Task<> _load();
    QCoro::Task<> _requestStartupNotifications(std::function<void()> callback);

    std::shared_ptr<PreferencesStore> _preferences;
    Once _ready;
    SingleFlight<void> _startupRequest;
};

} // namespace zorim::app
