#pragma once

#include "transport/ble/bluez_exported_object.h"
#include <QByteArray>
#include <QDBusConnection>
#include <functional>
#include <optional>

namespace zorim {

/// The GATT application this device exports to bluetoothd: one primary service holding the link
/// characteristic (write, write without response, notify). Every write is checked here, so the
/// backend only ever sees accepted ones.
class BluezGattApplication : public BluezExportedObject {
    Q_OBJECT
public:
    /// An accepted write: the central's device object, the MTU bluetoothd reported, the bytes.
    struct Write {
        QString devicePath;
        std::optional<int> mtu;
        QByteArray value;
    };
    using WriteHandler = std::function<void(const Write &)>;

    /// Only calls from `trustedSender` (bluetoothd's unique bus name) are served: any other local
    /// process on the bus could otherwise inject link fragments as if a central had written them.
    BluezGattApplication(QDBusConnection bus, QString trustedSender, WriteHandler onWrite);
    ~BluezGattApplication() override;
    BluezGattApplication(const BluezGattApplication &) = delete;
    BluezGattApplication &operator=(const BluezGattApplication &) = delete;

    /// Puts the objects on the bus; false when the path is taken.
    bool exportObjects();
    /// Sends `value` as a notification of the characteristic to every subscribed central; false when
    /// no central subscribed, so nothing was sent.
    bool notify(const QByteArray &value);
    bool notifying() const { return _notifying; }

    static QString servicePath();
    static QString characteristicPath();

    QString introspect(const QString &path) const override;

private:
    void serve(const QDBusMessage &message) override;
    void writeValue(const QDBusMessage &message);
    QVariantMap properties(const QString &path, const QString &interface) const;

    QDBusConnection _bus;
    QString _trustedSender;
    WriteHandler _onWrite;
    bool _exported = false;
    bool _notifying = false;
    QByteArray _value;
};

} // namespace zorim
