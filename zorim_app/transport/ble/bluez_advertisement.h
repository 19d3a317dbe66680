#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <functional>

namespace zorim {

/// The LE advertisement this device exports to bluetoothd: connectable ("peripheral"), carrying the
/// link service's UUID. bluetoothd calls `Release` when it drops the advertisement on its own.
class BluezAdvertisement : public QDBusVirtualObject {
    Q_OBJECT
public:
    BluezAdvertisement(QDBusConnection bus, QString trustedSender, std::function<void()> onReleased);
    ~BluezAdvertisement() override;
    BluezAdvertisement(const BluezAdvertisement &) = delete;
    BluezAdvertisement &operator=(const BluezAdvertisement &) = delete;

    /// Puts the object on the bus; false when the path is taken.
    bool exportObject();

    QString introspect(const QString &path) const override;
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;

private:
    void serve(const QDBusMessage &message);

    QDBusConnection _bus;
    QString _trustedSender;
    std::function<void()> _onReleased;
    bool _exported = false;
};

} // namespace zorim
