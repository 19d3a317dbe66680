#pragma once

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QMap>
#include <QString>
#include <QVariantMap>
#include <chrono>
#include <string>

// Names, time-outs and D-Bus shapes of bluetoothd's interface, in one place for the backend and the
// objects it exports.
namespace zorim::bluez {

using namespace std::chrono_literals;

inline const QString kService = QStringLiteral("org.bluez");
inline const QString kAdapterInterface = QStringLiteral("org.bluez.Adapter1");
inline const QString kDeviceInterface = QStringLiteral("org.bluez.Device1");
inline const QString kGattServiceInterface = QStringLiteral("org.bluez.GattService1");
inline const QString kGattCharacteristicInterface = QStringLiteral("org.bluez.GattCharacteristic1");
inline const QString kGattManagerInterface = QStringLiteral("org.bluez.GattManager1");
inline const QString kAdvertisingManagerInterface = QStringLiteral("org.bluez.LEAdvertisingManager1");
inline const QString kAdvertisementInterface = QStringLiteral("org.bluez.LEAdvertisement1");
inline const QString kObjectManagerInterface = QStringLiteral("org.freedesktop.DBus.ObjectManager");
inline const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
inline const QString kIntrospectableInterface = QStringLiteral("org.freedesktop.DBus.Introspectable");

/// Answers bluetoothd turns into ATT error codes: 13 (invalid attribute value length) is what the
/// link answers for every refused write.
inline const QString kErrorInvalidValueLength = QStringLiteral("org.bluez.Error.InvalidValueLength");
inline const QString kErrorNotPermitted = QStringLiteral("org.bluez.Error.NotPermitted");
inline const QString kErrorNotSupported = QStringLiteral("org.bluez.Error.NotSupported");
inline const QString kErrorInProgress = QStringLiteral("org.bluez.Error.InProgress");
inline const QString kErrorAccessDenied = QStringLiteral("org.freedesktop.DBus.Error.AccessDenied");
inline const QString kErrorServiceUnknown = QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown");
inline const QString kErrorNameHasNoOwner = QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner");

/// Where this device's GATT application and advertisement live on its own connection.
inline const QString kApplicationPath = QStringLiteral("/org/zorimtalk/ble/app");
inline const QString kAdvertisementPath = QStringLiteral("/org/zorimtalk/ble/advertisement");

/// A call to bluetoothd that gets no answer within this is failed by the bus library.
inline constexpr int kCallTimeoutMs = 25000;
/// Connecting returns before the remote GATT database is read; this long for `ServicesResolved`.
inline constexpr auto kServicesResolvedTimeout = 15s;

/// The largest ATT attribute value; a longer write is refused.
inline constexpr int kMaxAttributeValue = 512;

/// `a{sa{sv}}`: the interfaces of one object with their properties.
using InterfaceMap = QMap<QString, QVariantMap>;
/// `a{oa{sa{sv}}}`: the answer of `GetManagedObjects`.
using ManagedObjects = QMap<QDBusObjectPath, InterfaceMap>;

/// Makes the two map types known to the bus library; safe to call more than once.
void registerDBusTypes();

/// The payload one ATT packet carries for a negotiated MTU: MTU - 3, clamped to 20..512.
int packetLengthForMtu(int mtu);

/// "AA:BB:CC:DD:EE:FF" from a device object path ".../dev_AA_BB_CC_DD_EE_FF"; empty otherwise.
QString addressFromDevicePath(const QString &path);

/// Whether `path` is `parent` or an object below it.
bool isBelow(const QString &path, const QString &parent);

/// An error answer's name, for fixed failure texts ("BlueZ Connect failed: org.bluez.Error.Failed").
std::string failureText(const char *operation, const QDBusMessage &reply);

} // namespace zorim::bluez
