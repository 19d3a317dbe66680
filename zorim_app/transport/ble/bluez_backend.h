#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <map>
#include <memory>
#include <optional>

#include "core/async.h"
#include "core/clock.h"
#include "transport/ble/ble_backend.h"
#include "transport/ble/ble_limits.h"
#include "transport/ble/bluez_dbus.h"

namespace zorim {

class BluezAdvertisement;
class BluezGattApplication;

/// The radio on a Linux desktop: bluetoothd over D-Bus for both roles. As central it discovers with the
/// service filter and talks to remote `GattCharacteristic1` objects; as peripheral it exports a GATT
/// application and an LE advertisement. Device ids are Bluetooth addresses ("AA:BB:CC:DD:EE:FF").
///
/// bluetoothd tells a peripheral nothing about which central subscribed: a central's link is `ready`
/// from its first accepted write and `disconnected` when its `Device1.Connected` turns false.
class BluezBackend : public QObject, public BleBackend {
    Q_OBJECT
public:
    /// `bus` is the system bus in the program; `clock` bounds the waits that no D-Bus call bounds.
    BluezBackend(QDBusConnection bus, Clock &clock, QObject *parent = nullptr);
    ~BluezBackend() override;

    BleEventStream &events() override { return _events; }
    QCoro::Task<BleCapabilities> capabilities() override;
    QCoro::Task<BleAvailability> availability() override;
    QCoro::Task<> requestPermissions() override;
    QCoro::Task<> startScan() override;
    QCoro::Task<> stopScan() override;
    QCoro::Task<> startPeripheral() override;
    QCoro::Task<> stopPeripheral() override;
    QCoro::Task<> connect(std::string deviceId) override;
    QCoro::Task<> disconnect(std::string deviceId, BleRole role) override;
    QCoro::Task<> send(std::string deviceId, BleRole role, Bytes bytes) override;
    QCoro::Task<int> maximumPacketLength(std::string deviceId, BleRole role) override;
    QCoro::Task<> dispose() override;

private Q_SLOTS:
    void onInterfacesAdded(const QDBusMessage &message);
    void onInterfacesRemoved(const QDBusMessage &message);
    void onPropertiesChanged(const QDBusMessage &message);

private:
    /// What bluetoothd's object tree says about the adapter, read afresh.
    struct AdapterView {
        BleAvailability availability = BleAvailability::unsupported;
        bool peripheral = false;
    };
    struct DeviceRecord {
        std::string address;
        QStringList uuids; // lower case
    };
    /// A central link from `connect` until a disconnection or `disconnect`.
    struct CentralLink {
        QString devicePath;
        std::uint64_t generation = 0;
        QString characteristicPath; // set once the link is prepared
        std::optional<int> packetLength;
        bool servicesResolved = false;
        /// bluetoothd answered this attempt's Connect: a disconnection reported before that belongs
        /// to an earlier connection of the same device.
        bool connectAnswered = false;
        std::shared_ptr<detail::SharedOutcome<void>> resolved = std::make_shared<detail::SharedOutcome<void>>();
    };
    /// A central that wrote to this device's characteristic.
    struct SubscribedCentral {
        QString devicePath;
        int packetLength = ble::kMinPacketLength;
    };

    QCoro::Task<QDBusMessage> call(QDBusMessage message);
    QCoro::Task<AdapterView> readAdapter();
    void absorbObjects(const bluez::ManagedObjects &objects);
    void absorbDevice(const QString &path, const QVariantMap &properties);
    void installListeners();
    void removeListeners();
    QCoro::Task<> prepareCentral(std::string deviceId, QString devicePath, std::uint64_t generation);
    QCoro::Task<> waitForServices(std::string deviceId, std::uint64_t generation);
    bool stillConnecting(const std::string &deviceId, std::uint64_t generation) const;
    QCoro::Task<> startPeripheralNow();
    QCoro::Task<> stopPeripheralNow();
    QCoro::Task<QString> bluetoothdName();
    void onWrite(const QString &devicePath, std::optional<int> mtu, Bytes value);
    void onAdvertisementReleased();
    void dropCentral(const std::string &deviceId, bool tell);
    void dropSubscriber(const std::string &deviceId);
    void emitEvent(BleEvent event);
    std::string deviceIdFor(const QString &devicePath) const;
    std::optional<QString> devicePathFor(const std::string &deviceId) const;

    QDBusConnection _bus;
    Clock &_clock;
    BleEventStream _events;
    QString _adapterPath;
    std::map<QString, DeviceRecord> _devices; // by object path
    std::map<std::string, CentralLink> _centrals;
    std::map<std::string, SubscribedCentral> _subscribers;
    std::unique_ptr<BluezGattApplication> _application;
    std::unique_ptr<BluezAdvertisement> _advertisement;
    bool _applicationRegistered = false;
    SerialChain _peripheralCommands;
    std::uint64_t _nextGeneration = 0;
    bool _listening = false;
    bool _scanning = false;
    bool _advertising = false;
    bool _disposed = false;
};

} // namespace zorim
