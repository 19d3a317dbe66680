/*
 * Exports the advertisement as a virtual D-Bus object and answers its calls by hand. serve refuses
 * any sender other than the name given at construction, returns the fixed Type and ServiceUUIDs
 * properties through Get and GetAll, acknowledges Release before running the callback, and answers
 * everything else with NotSupported. The path is unregistered on destruction only if exporting
 * succeeded.
 */
#include "transport/ble/bluez_advertisement.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QMetaObject>
#include <QThread>

#include "transport/ble/ble_limits.h"
#include "transport/ble/bluez_dbus.h"

namespace zorim {

namespace {
QVariantMap advertisementProperties() {
    return {{QStringLiteral("Type"), QStringLiteral("peripheral")},
            {QStringLiteral("ServiceUUIDs"),
             QStringList{QString::fromLatin1(ble::kServiceUuid.data(), ble::kServiceUuid.size())}}};
}
} // namespace

BluezAdvertisement::BluezAdvertisement(QDBusConnection bus, QString trustedSender, std::function<void()> onReleased)
    : _bus(std::move(bus)), _trustedSender(std::move(trustedSender)), _onReleased(std::move(onReleased)) {}

BluezAdvertisement::~BluezAdvertisement() {
    if (_exported) _bus.unregisterObject(bluez::kAdvertisementPath);
}

bool BluezAdvertisement::exportObject() {
    // Tried again only while not exported, so a failed registration may be retried by a later
    // call.
    if (!_exported) _exported = _bus.registerVirtualObject(bluez::kAdvertisementPath, this);
    return _exported;
}

QString BluezAdvertisement::introspect(const QString &path) const {
    if (path != bluez::kAdvertisementPath) return {};
    return QStringLiteral("<interface name=\"%1\"><method name=\"Release\"/>"
                          "<property name=\"Type\" type=\"s\" access=\"read\"/>"
                          "<property name=\"ServiceUUIDs\" type=\"as\" access=\"read\"/></interface>")
        .arg(bluez::kAdvertisementInterface);
}

void BluezAdvertisement::serve(const QDBusMessage &message) {
    const auto args = message.arguments();
    // service() is the caller's bus name; the backend passes bluetoothd's owner name as the
    // trusted sender.
    if (message.service() != _trustedSender) {
        _bus.send(message.createErrorReply(bluez::kErrorNotPermitted, QStringLiteral("Only bluetoothd may call")));
        return;
    }
    // The first argument names the interface asked about; properties of any other interface fall
    // through to NotSupported.
    if (message.interface() == bluez::kPropertiesInterface && !args.isEmpty() &&
        args.at(0).toString() == bluez::kAdvertisementInterface) {
        const QVariantMap props = advertisementProperties();
        if (message.member() == QLatin1String("GetAll")) {
            _bus.send(message.createReply(props));
            return;
        }
        // An unknown property name also falls through to NotSupported.
        if (message.member() == QLatin1String("Get") && args.size() == 2 && props.contains(args.at(1).toString())) {
            // Get's answer is wrapped in QDBusVariant so that it goes out as a variant.
            _bus.send(message.createReply(QVariant::fromValue(QDBusVariant(props.value(args.at(1).toString())))));
            return;
        }
    }
    if (message.interface() == bluez::kAdvertisementInterface && message.member() == QLatin1String("Release")) {
        // The call is answered before the callback runs.
        _bus.send(message.createReply());
        if (_onReleased) _onReleased();
        return;
    }
    _bus.send(message.createErrorReply(bluez::kErrorNotSupported, QStringLiteral("Not supported")));
}

} // namespace zorim
