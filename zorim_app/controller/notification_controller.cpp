/*
 * Records per-peer cool-down times, measured on a stopwatch started at construction. The show
 * calls only wait on the one-time initialisation, which does nothing. `onClose` marks the
 * controller disposed and clears the map, so any later `noteNotified` records nothing.
 */
#include "controller/notification_controller.h"

namespace zorim::app {

NotificationController::NotificationController(AppServices &services) : AppComponent(services) {
    _stopwatch.start();
}

QCoro::Task<> NotificationController::onInit() {
    startDetached(ready(), QStringLiteral("Notification unavailable: "));
    co_return;
}

QCoro::Task<> NotificationController::onClose() {
    _disposed = true;
    _stopwatch.invalidate();
    _cooldowns.clear();
    co_await AppComponent::onClose();
}

QCoro::Task<> NotificationController::ready() {
    return _ready.run([this]() { return _initialize(); });
}

QCoro::Task<> NotificationController::_initialize() {
    // No local-notification facility on the desktop: notifications stay disabled.
    co_return;
}

QCoro::Task<> NotificationController::showChatReceivedNotification(QString, QString, QString, QString) {
    co_await ready();
}

QCoro::Task<> NotificationController::showFileTransferNotification(QString, QString) {
    co_await ready();
}

void NotificationController::showGroupReceivedNotification(const QString &, const QString &) {}

void NotificationController::showUserNearbyNotification(const QString &) {}

QCoro::Task<> NotificationController::recognizePeer(QString oldId, QString newId) {
    // Only an existing entry moves, keeping its time; an unknown old id leaves the map unchanged,
    // and an entry already under the new id is overwritten.
    auto it = _cooldowns.find(oldId);
    if (it != _cooldowns.end()) {
        const qint64 at = it->second;
        _cooldowns.erase(it);
        _cooldowns[newId] = at;
    }
    co_return;
}

void NotificationController::noteNotified(const QString &peerId) {
    // The value is milliseconds since the controller was constructed.
    if (!_disposed) _cooldowns[peerId] = _stopwatch.elapsed();
}

} // namespace zorim::app
