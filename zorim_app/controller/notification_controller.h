#pragma once

#include <QElapsedTimer>
#include <QString>
#include <map>
#include <optional>

#include "app/app_component.h"
#include "utils/once.h"

namespace zorim::app {

/// The interface to local notifications, which are never enabled on the desktop: the show
/// operations wait for the (empty) initialisation and return. It keeps the per-peer cool-down map
/// that an enabled host fills.
class NotificationController : public AppComponent {
    Q_OBJECT

public:
    explicit NotificationController(AppServices &services);

    QCoro::Task<> onInit() override;
    QCoro::Task<> onClose() override;
    QCoro::Task<> ready();

    QCoro::Task<> showChatReceivedNotification(QString senderName, QString text, QString ownUserName,
                                               QString senderDeviceId);
    QCoro::Task<> showFileTransferNotification(QString senderName, QString fileName);
    /// Requires the message's "author" to be text; shows nothing on the desktop.
    void showGroupReceivedNotification(const QString &groupId, const QString &author);
    void showUserNearbyNotification(const QString &deviceId);
    /// Moves a peer's cool-down entry from its old id to its new id.
    QCoro::Task<> recognizePeer(QString oldId, QString newId);
    /// Nothing on the desktop.
    std::optional<bool> permissionGranted() const { return std::nullopt; }

    bool enabled() const { return _enabled; }
    /// The stopwatch time (ms) of each peer's last notification.
    const std::map<QString, qint64> &cooldowns() const { return _cooldowns; }
    /// What a shown notification records for its peer.
    void noteNotified(const QString &peerId);

private:
    QCoro::Task<> _initialize();

    QElapsedTimer _stopwatch;
    std::map<QString, qint64> _cooldowns;
    bool _enabled = false;
    bool _disposed = false;
    Once _ready;
};

} // namespace zorim::app
