#pragma once

#include "transport/ble/bluez_exported_object.h"
#include <QDBusConnection>
#include <functional>

namespace zorim {

/// The LE advertisement this device exports to bluetoothd: connectable ("peripheral"), carrying the
/// link service's UUID. bluetoothd calls `Release` when it drops the advertisement on its own.
class BluezAdvertisement : public BluezExportedObject {
    Q_OBJECT
public:
    BluezAdvertisement(QDBusConnection bus, QString trustedSender, std::function<void()> onReleased);
    ~BluezAdvertisement() override;
    BluezAdvertisement(const BluezAdvertisement &) = delete;
    BluezAdvertisement &operator=(const BluezAdvertisement &) = delete;

    /// Puts the object on the bus; false when the path is taken.
    bool exportObject();

    QString introspect(const QString &path) const override;

private:
    void serve(const QDBusMessage &message) override;

    QDBusConnection _bus;
    QString _trustedSender;
    std::function<void()> _onReleased;
    bool _exported = false;
};

} // namespace zorim
