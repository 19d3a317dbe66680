#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QVariantMap>
#include <optional>
#include <string>

namespace zorim::test {

/// A private D-Bus bus with a mocked bluetoothd on it (python3-dbusmock's bluez5 template), for one
/// test fixture or benchmark. Both processes are started here and stopped by their process ids.
/// GATT objects and the managers of the peripheral role are added at run time; the mock also gets
/// a few methods of a test peer ("org.zorimtalk.TestPeer" on /org/bluez) that call this process
/// as bluetoothd would, since only bluetoothd's bus name may call the exported objects.
class BluezMock {
public:
    BluezMock() = default;
    ~BluezMock() { stop(); }
    BluezMock(const BluezMock &) = delete;
    BluezMock &operator=(const BluezMock &) = delete;

    /// Starts the bus; with `refuseBluez` its policy refuses every call to bluetoothd's name.
    bool startBus(bool refuseBluez = false);
    /// Starts the mock on the bus and waits (at most 30 s of real time) until it owns "org.bluez".
    bool startBluetoothd();
    bool start() { return startBus() && startBluetoothd(); }
    void stop();
    /// Back to the bare template (no adapter, no devices) and the test peer's methods added again.
    void reset();
    /// Why a start failed.
    const std::string &error() const { return _error; }

    /// A new connection of this process to the private bus; closed by `closeConnection`.
    QDBusConnection connect(const QString &name);
    static void closeConnection(const QString &name);
    QDBusConnection control() { return QDBusConnection(kControl); }

    /// Calls the mock (or, through it, this process) from the control connection, spinning the event
    /// loop meanwhile so that this process can answer when the mock calls it.
    QDBusMessage call(const QString &path, const QString &interface, const QString &method,
                      const QVariantList &args = {});

    QString addAdapter(const QString &name = QStringLiteral("hci0"));
    /// Adds GattManager1 and LEAdvertisingManager1 to the adapter, as a BlueZ with LE does.
    void enablePeripheral(const QString &adapterPath);
    QString addDevice(const QString &address, const QString &adapterName = QStringLiteral("hci0"));
    /// Gives the device the link's GATT service with a characteristic of these flags, and makes its
    /// `Connect` report `ServicesResolved` unless `resolveOnConnect` is false. Answers the
    /// characteristic's path.
    QString addLinkService(const QString &devicePath, const QStringList &flags, std::optional<int> mtu,
                           bool resolveOnConnect = true);
    /// Changes properties of a mocked object and emits PropertiesChanged.
    void setProperties(const QString &path, const QString &interface, const QVariantMap &properties);
    /// The arguments of each call of `method` on the object at `path`.
    QList<QVariantList> calls(const QString &path, const QString &method);
    void clearCalls(const QString &path);

    /// `WriteValue` from bluetoothd's name to `path` of `destination`; the error name, or "" when accepted.
    QString deliverWrite(const QString &destination, const QString &path, const QByteArray &value,
                         const QVariantMap &options);
    /// A method without arguments of `destination`'s object, called from bluetoothd's name.
    QString callAsBluetoothd(const QString &destination, const QString &path, const QString &interface,
                             const QString &method);
    /// `destination`'s GetManagedObjects / Properties.GetAll, read from bluetoothd's name.
    QDBusMessage readObjects(const QString &destination, const QString &path);
    QVariantMap readProperties(const QString &destination, const QString &path, const QString &interface);

    QString address() const { return _address; }

private:
    static inline const QString kControl = QStringLiteral("zorim-bluez-mock-control");

    QTemporaryDir _dir;
    QString _address;
    qint64 _busPid = 0;
    qint64 _mockPid = 0;
    QProcess _bus;
    QProcess _mock;
    std::string _error;
};

} // namespace zorim::test
