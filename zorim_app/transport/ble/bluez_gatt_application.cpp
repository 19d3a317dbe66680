/*
 * Exports one GATT application to bluetoothd as a virtual object tree, with the application root
 * as object manager and one primary service holding one characteristic. Every call arrives in
 * `serve`, which refuses any sender other than `_trustedSender`. It answers `GetManagedObjects`
 * and property reads from `properties`, sets `_notifying` on StartNotify and StopNotify, and
 * passes writes to `writeValue`, which checks each one before handing a `Write` to the handler.
 * `notify` stores the value and emits `PropertiesChanged` only while `_notifying` is set.
 * `exportObjects` must succeed before bluetoothd can reach any of it, and the destructor removes
 * only a tree that was registered.
 */
#include "transport/ble/bluez_gatt_application.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QMetaObject>
#include <QThread>

#include "transport/ble/ble_limits.h"
#include "transport/ble/bluez_dbus.h"

namespace zorim {

namespace {
// `servicePath`, `characteristicPath`, `introspect` and `GetManagedObjects` all build on these two
// names, so changing one keeps them in step.
const QString kServiceNode = QStringLiteral("service0");
const QString kCharacteristicNode = QStringLiteral("char0");

// Wraps member XML in an interface element: ("X", "<method name=\"M\"/>") gives <interface
// name="X"><method name="M"/></interface>.
QString introspectionOf(const QString &interface, const char *members) {
    return QStringLiteral("<interface name=\"%1\">%2</interface>").arg(interface, QLatin1String(members));
}
} // namespace

BluezGattApplication::BluezGattApplication(QDBusConnection bus, QString trustedSender, WriteHandler onWrite)
    : _bus(std::move(bus)), _trustedSender(std::move(trustedSender)), _onWrite(std::move(onWrite)) {
    // Registered here so that the ManagedObjects reply in `serve` can be marshalled.
    bluez::registerDBusTypes();
}

BluezGattApplication::~BluezGattApplication() {
    // A failed registration leaves nothing of this object's to remove, so only a successful export
    // is unregistered.
    if (_exported) _bus.unregisterObject(bluez::kApplicationPath, QDBusConnection::UnregisterTree);
}

QString BluezGattApplication::servicePath() {
    return bluez::kApplicationPath + '/' + kServiceNode;
}
QString BluezGattApplication::characteristicPath() {
    return servicePath() + '/' + kCharacteristicNode;
}

bool BluezGattApplication::exportObjects() {
    // SubPath routes calls for service0 and char0 below the root to this same object. Once this
    // succeeds, later calls return true without registering again.
    if (!_exported) _exported = _bus.registerVirtualObject(bluez::kApplicationPath, this, QDBusConnection::SubPath);
    return _exported;
}

bool BluezGattApplication::notify(const QByteArray &value) {
    // With no subscriber no signal goes out, and `_value` keeps its earlier contents.
    if (!_notifying) return false;
    _value = value;
    auto signal = QDBusMessage::createSignal(characteristicPath(), bluez::kPropertiesInterface,
                                             QStringLiteral("PropertiesChanged"));
    // PropertiesChanged takes the interface name, the changed properties and a list of invalidated
    // ones, which is left empty here.
    signal << bluez::kGattCharacteristicInterface << QVariantMap{{QStringLiteral("Value"), value}} << QStringList{};
    return _bus.send(signal);
}

QVariantMap BluezGattApplication::properties(const QString &path, const QString &interface) const {
    // Only these two exact path and interface pairs have properties. Anything else gets an empty
    // map, which GetAll returns as it is and Get then refuses.
    if (path == servicePath() && interface == bluez::kGattServiceInterface) {
        return {{QStringLiteral("UUID"), QString::fromLatin1(ble::kServiceUuid.data(), ble::kServiceUuid.size())},
                {QStringLiteral("Primary"), true}};
    }
    if (path == characteristicPath() && interface == bluez::kGattCharacteristicInterface) {
        return {{QStringLiteral("UUID"),
                 QString::fromLatin1(ble::kCharacteristicUuid.data(), ble::kCharacteristicUuid.size())},
                {QStringLiteral("Service"), QVariant::fromValue(QDBusObjectPath(servicePath()))},
                {QStringLiteral("Flags"), QStringList{QStringLiteral("write"), QStringLiteral("write-without-response"),
                                                      QStringLiteral("notify")}},
                {QStringLiteral("Notifying"), _notifying},
                {QStringLiteral("Value"), _value}};
    }
    return {};
}

QString BluezGattApplication::introspect(const QString &path) const {
    // Each node lists its interface and its one child, so a walk from the root reaches the
    // characteristic.
    if (path == bluez::kApplicationPath) {
        return introspectionOf(bluez::kObjectManagerInterface,
                               "<method name=\"GetManagedObjects\"><arg type=\"a{oa{sa{sv}}}\" direction=\"out\"/>"
                               "</method>") +
               QStringLiteral("<node name=\"%1\"/>").arg(kServiceNode);
    }
    if (path == servicePath()) {
        return introspectionOf(bluez::kGattServiceInterface,
                               "<property name=\"UUID\" type=\"s\" access=\"read\"/>"
                               "<property name=\"Primary\" type=\"b\" access=\"read\"/>") +
               QStringLiteral("<node name=\"%1\"/>").arg(kCharacteristicNode);
    }
    if (path == characteristicPath()) {
        return introspectionOf(bluez::kGattCharacteristicInterface,
                               "<method name=\"WriteValue\"><arg type=\"ay\" direction=\"in\"/>"
                               "<arg type=\"a{sv}\" direction=\"in\"/></method>"
                               "<method name=\"StartNotify\"/><method name=\"StopNotify\"/>"
                               "<property name=\"UUID\" type=\"s\" access=\"read\"/>"
                               "<property name=\"Service\" type=\"o\" access=\"read\"/>"
                               "<property name=\"Flags\" type=\"as\" access=\"read\"/>"
                               "<property name=\"Notifying\" type=\"b\" access=\"read\"/>"
                               "<property name=\"Value\" type=\"ay\" access=\"read\"/>");
    }
    return {};
}

void BluezGattApplication::serve(const QDBusMessage &message) {
    const QString path = message.path();
    const QString interface = message.interface();
    const QString member = message.member();
    const auto args = message.arguments();
    // This test runs before any other, so a call from another sender gets NotPermitted and reaches
    // neither `properties` nor the write handler.
    if (message.service() != _trustedSender) {
        _bus.send(message.createErrorReply(bluez::kErrorNotPermitted, QStringLiteral("Only bluetoothd may call")));
        return;
    }
    if (interface == bluez::kObjectManagerInterface && member == QLatin1String("GetManagedObjects") &&
        path == bluez::kApplicationPath) {
        bluez::ManagedObjects objects;
        // Built through `properties`, so GetManagedObjects and Properties.GetAll report the same
        // values.
        objects[QDBusObjectPath(servicePath())][bluez::kGattServiceInterface] =
            properties(servicePath(), bluez::kGattServiceInterface);
        objects[QDBusObjectPath(characteristicPath())][bluez::kGattCharacteristicInterface] =
            properties(characteristicPath(), bluez::kGattCharacteristicInterface);
        _bus.send(message.createReply(QVariant::fromValue(objects)));
        return;
    }
    // The first argument is the interface name for both Get and GetAll. Set, or a call without
    // arguments, falls through to NotSupported.
    if (interface == bluez::kPropertiesInterface && !args.isEmpty()) {
        const QVariantMap props = properties(path, args.at(0).toString());
        if (member == QLatin1String("GetAll")) {
            _bus.send(message.createReply(props));
            return;
        }
        // An unknown property name, or a path and interface with no properties, also ends in
        // NotSupported.
        if (member == QLatin1String("Get") && args.size() == 2 && props.contains(args.at(1).toString())) {
            // Get answers a variant, so the value is wrapped in QDBusVariant rather than sent as
            // its bare type.
            _bus.send(message.createReply(QVariant::fromValue(QDBusVariant(props.value(args.at(1).toString())))));
            return;
        }
    }
    // A call with no interface field is matched on its member name alone.
    if (interface == bluez::kGattCharacteristicInterface || interface.isEmpty()) {
        // WriteValue is passed on for any path; `writeValue` refuses every path other than the
        // characteristic.
        if (member == QLatin1String("WriteValue")) {
            writeValue(message);
            return;
        }
        if (path == characteristicPath() &&
            (member == QLatin1String("StartNotify") || member == QLatin1String("StopNotify"))) {
            // A single flag holds the state, so one StopNotify clears it whatever number of
            // StartNotify calls came before.
            _notifying = member == QLatin1String("StartNotify");
            _bus.send(message.createReply());
            return;
        }
    }
    _bus.send(message.createErrorReply(bluez::kErrorNotSupported, QStringLiteral("Not supported")));
}

void BluezGattApplication::writeValue(const QDBusMessage &message) {
    const auto args = message.arguments();
    // Every refusal answers InvalidValueLength, whatever the reason for it.
    const auto refuse = [&]() {
        _bus.send(message.createErrorReply(bluez::kErrorInvalidValueLength, QStringLiteral("Write refused")));
    };
    // The arguments must be exactly a byte array and an options map; for example, a value that
    // arrives as a string fails the type test.
    if (message.path() != characteristicPath() || args.size() != 2 ||
        args.at(0).metaType() != QMetaType::fromType<QByteArray>()) {
        refuse();
        return;
    }
    const QByteArray value = args.at(0).toByteArray();
    QVariantMap options;
    // The options come as an undemarshalled QDBusArgument; anything else leaves the map empty.
    if (args.at(1).canConvert<QDBusArgument>()) options = qdbus_cast<QVariantMap>(args.at(1));
    // A missing offset counts as 0. A fragment with offset 20 is refused, so only values written
    // whole from offset 0 get through.
    const QVariant offset = options.value(QStringLiteral("offset"), 0);
    QString device;
    const QVariant deviceOption = options.value(QStringLiteral("device"));
    if (deviceOption.canConvert<QDBusObjectPath>()) device = deviceOption.value<QDBusObjectPath>().path();
    // Without the writing device there is no link to hand the bytes to.
    if (offset.toInt() != 0 || value.size() > bluez::kMaxAttributeValue || device.isEmpty()) {
        // For example, a 513-byte value exceeds kMaxAttributeValue and ends here.
        refuse();
        return;
    }
    Write write{device, std::nullopt, value};
    // `mtu` stays empty when bluetoothd sent none, so the handler can tell a reported MTU from a
    // missing one.
    if (options.contains(QStringLiteral("mtu"))) write.mtu = options.value(QStringLiteral("mtu")).toInt();
    // The reply goes out before the handler runs, so the handler's work or a throw from it cannot
    // hold back the answer to the central.
    _bus.send(message.createReply());
    if (_onWrite) _onWrite(write);
}

} // namespace zorim
