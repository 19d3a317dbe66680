/*
 * Drives bluetoothd over D-Bus for both BLE roles and turns its signals into BleEvents.
 * readAdapter fetches the object tree; absorbObjects and absorbDevice keep the chosen adapter path
 * and a device table from path to address, which the InterfacesAdded, InterfacesRemoved and
 * PropertiesChanged handlers keep current. In the central role, connect records a CentralLink
 * under a fresh generation and prepareCentral connects, waits for ServicesResolved, finds the link
 * characteristic, sets the packet length from its MTU and subscribes, checking after each await
 * that the backend still exists and the link is still its own. In the peripheral role, the GATT
 * application and advertisement are exported and registered, and a central becomes a subscriber on
 * its first write. Once disposed, no event is published.
 */
#include "transport/ble/bluez_backend.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QPointer>
#include <algorithm>

#include <qcoro/qcorodbus.h>

#include "core/errors.h"
#include "transport/ble/bluez_advertisement.h"
#include "transport/ble/bluez_gatt_application.h"

namespace zorim {

namespace {

// The link service and characteristic UUIDs as Qt strings; UUIDs read from bluetoothd are
// lower-cased before they are compared with these.
const QString kServiceUuid = QString::fromLatin1(ble::kServiceUuid.data(), ble::kServiceUuid.size());
const QString kCharacteristicUuid =
    QString::fromLatin1(ble::kCharacteristicUuid.data(), ble::kCharacteristicUuid.size());

QDBusMessage bluezCall(const QString &path, const QString &interface, const QString &method) {
    return QDBusMessage::createMethodCall(bluez::kService, path, interface, method);
}

// Anything other than a method return, an error reply included, counts as a failure.
bool failed(const QDBusMessage &reply) {
    return reply.type() != QDBusMessage::ReplyMessage;
}

// A value taken from a message may still be an unparsed QDBusArgument, which needs qdbus_cast;
// other variants convert directly.
template <typename T> T argumentAs(const QVariant &value) {
    if (value.canConvert<QDBusArgument>()) return qdbus_cast<T>(value);
    return value.value<T>();
}

QStringList lowerCase(const QStringList &uuids) {
    QStringList lower;
    lower.reserve(uuids.size());
    for (const auto &uuid : uuids)
        lower.append(uuid.toLower());
    return lower;
}

// A missing Powered entry reads as false, and so as off.
BleAvailability poweredState(const QVariantMap &adapter) {
    return adapter.value(QStringLiteral("Powered")).toBool() ? BleAvailability::ready : BleAvailability::off;
}

QByteArray toByteArray(const Bytes &bytes) {
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

Bytes toBytes(const QByteArray &bytes) {
    return Bytes(reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                 reinterpret_cast<const std::uint8_t *>(bytes.constData()) + bytes.size());
}

} // namespace

BluezBackend::BluezBackend(QDBusConnection bus, Clock &clock, QObject *parent)
    : QObject(parent), _bus(std::move(bus)), _clock(clock) {
    bluez::registerDBusTypes();
}

BluezBackend::~BluezBackend() {
    // Set first so that signal handlers and emitEvent do nothing while the backend is taken apart.
    _disposed = true;
    removeListeners();
    // Waiters of a connection in progress must not stay suspended on state that is gone.
    for (auto &[id, link] : _centrals) {
        if (!link.resolved->done) {
            link.resolved->error = std::make_exception_ptr(StateError("BLE backend disposed"));
            link.resolved->finish();
        }
    }
}

// D-Bus plumbing -------------------------------------------------------------------------------------

QCoro::Task<QDBusMessage> BluezBackend::call(QDBusMessage message) {
    // A local copy of the bus: nothing after the suspension touches a member, since the backend
    // may be gone when the reply comes.
    QDBusConnection bus = _bus;
    QDBusPendingCall pending = bus.asyncCall(message, bluez::kCallTimeoutMs);
    QDBusMessage reply = co_await pending;
    co_return reply;
}

QCoro::Task<BluezBackend::AdapterView> BluezBackend::readAdapter() {
    // Becomes null if the backend is destroyed while the call is pending; checked right after
    // resuming.
    QPointer<BluezBackend> self(this);
    auto reading =
        call(bluezCall(QStringLiteral("/"), bluez::kObjectManagerInterface, QStringLiteral("GetManagedObjects")));
    const QDBusMessage reply = co_await std::move(reading);
    if (!self) throw StateError("BLE backend disposed");
    AdapterView view;
    if (failed(reply)) {
        // No bluetoothd on the bus is a machine without Bluetooth; a refusal by the bus is a denial.
        const QString name = reply.errorName();
        if (name == bluez::kErrorAccessDenied) {
            view.availability = BleAvailability::denied;
        } else if (name == bluez::kErrorServiceUnknown || name == bluez::kErrorNameHasNoOwner || !_bus.isConnected()) {
            view.availability = BleAvailability::unsupported;
        } else {
            // Any other error reads as off.
            view.availability = BleAvailability::off;
        }
        co_return view;
    }
    // A missing argument gives an empty tree, in which no adapter is found.
    const auto objects = argumentAs<bluez::ManagedObjects>(reply.arguments().value(0));
    absorbObjects(objects);
    // Without an adapter the view keeps its default availability and peripheral values.
    if (_adapterPath.isEmpty()) co_return view;
    const auto &interfaces = objects.value(QDBusObjectPath(_adapterPath));
    view.availability = poweredState(interfaces.value(bluez::kAdapterInterface));
    // The peripheral role needs both the GATT manager and the advertising manager on the adapter.
    view.peripheral =
        interfaces.contains(bluez::kGattManagerInterface) && interfaces.contains(bluez::kAdvertisingManagerInterface);
    co_return view;
}

// The remembered adapter is kept while the tree still shows it as an adapter; otherwise the first
// adapter in the map's order takes its place, or none. Devices are absorbed only after the adapter
// is settled, since absorbDevice ignores paths outside it.
void BluezBackend::absorbObjects(const bluez::ManagedObjects &objects) {
    const bool known =
        !_adapterPath.isEmpty() && objects.value(QDBusObjectPath(_adapterPath)).contains(bluez::kAdapterInterface);
    if (!known) {
        _adapterPath.clear();
        for (auto it = objects.begin(); it != objects.end(); ++it) {
            if (it.value().contains(bluez::kAdapterInterface)) {
                _adapterPath = it.key().path();
                break;
            }
        }
    }
    for (auto it = objects.begin(); it != objects.end(); ++it) {
        const auto device = it.value().find(bluez::kDeviceInterface);
        if (device != it.value().end()) absorbDevice(it.key().path(), device.value());
    }
}

// Only devices below the chosen adapter are recorded. The Address property wins; without one, an
// address parsed from the path is used only when none is known yet.
void BluezBackend::absorbDevice(const QString &path, const QVariantMap &properties) {
    if (_adapterPath.isEmpty() || !bluez::isBelow(path, _adapterPath)) return;
    // Creates the record on the first sight of a path.
    auto &record = _devices[path];
    if (const auto address = properties.value(QStringLiteral("Address")).toString(); !address.isEmpty()) {
        record.address = address.toStdString();
    } else if (record.address.empty()) {
        record.address = bluez::addressFromDevicePath(path).toStdString();
    }
    // UUIDs are replaced only when this map carries them, so a change of other properties keeps
    // the known list; they are lower-cased for the service check.
    if (properties.contains(QStringLiteral("UUIDs")))
        record.uuids = lowerCase(argumentAs<QStringList>(properties.value(QStringLiteral("UUIDs"))));
}

void BluezBackend::installListeners() {
    // The flag lets removeListeners and capabilities tell whether the three connections exist.
    _listening = true;
    _bus.connect(bluez::kService, QStringLiteral("/"), bluez::kObjectManagerInterface,
                 QStringLiteral("InterfacesAdded"), this, SLOT(onInterfacesAdded(QDBusMessage)));
    _bus.connect(bluez::kService, QStringLiteral("/"), bluez::kObjectManagerInterface,
                 QStringLiteral("InterfacesRemoved"), this, SLOT(onInterfacesRemoved(QDBusMessage)));
    // Every object of bluetoothd: the adapter, devices and their remote characteristics.
    _bus.connect(bluez::kService, QString(), bluez::kPropertiesInterface, QStringLiteral("PropertiesChanged"), this,
                 SLOT(onPropertiesChanged(QDBusMessage)));
}

void BluezBackend::removeListeners() {
    if (!_listening) return;
    _listening = false;
    _bus.disconnect(bluez::kService, QStringLiteral("/"), bluez::kObjectManagerInterface,
                    QStringLiteral("InterfacesAdded"), this, SLOT(onInterfacesAdded(QDBusMessage)));
    _bus.disconnect(bluez::kService, QStringLiteral("/"), bluez::kObjectManagerInterface,
                    QStringLiteral("InterfacesRemoved"), this, SLOT(onInterfacesRemoved(QDBusMessage)));
    _bus.disconnect(bluez::kService, QString(), bluez::kPropertiesInterface, QStringLiteral("PropertiesChanged"), this,
                    SLOT(onPropertiesChanged(QDBusMessage)));
}

// Signals of bluetoothd --------------------------------------------------------------------------------

void BluezBackend::onInterfacesAdded(const QDBusMessage &message) {
    const auto args = message.arguments();
    // The arguments are the object path and a map from interface name to its properties.
    if (_disposed || args.size() < 2) return;
    const QString path = args.at(0).value<QDBusObjectPath>().path();
    const auto interfaces = argumentAs<bluez::InterfaceMap>(args.at(1));
    // A new adapter is adopted only when none is known, and its power state is published right
    // away; a second adapter is ignored.
    if (interfaces.contains(bluez::kAdapterInterface) && _adapterPath.isEmpty()) {
        _adapterPath = path;
        emitEvent({BleEventType::availability,
                   {},
                   BleRole::central,
                   std::nullopt,
                   poweredState(interfaces.value(bluez::kAdapterInterface))});
    }
    const auto device = interfaces.find(bluez::kDeviceInterface);
    if (device == interfaces.end()) return;
    absorbDevice(path, device.value());
    const auto record = _devices.find(path);
    // Discovered is reported only while scanning, and only for a device whose recorded UUIDs
    // include the link service.
    if (_scanning && record != _devices.end() && record->second.uuids.contains(kServiceUuid))
        emitEvent({BleEventType::discovered, record->second.address, BleRole::central, std::nullopt, std::nullopt});
}

void BluezBackend::onInterfacesRemoved(const QDBusMessage &message) {
    const auto args = message.arguments();
    if (_disposed || args.size() < 2) return;
    const QString path = args.at(0).value<QDBusObjectPath>().path();
    const auto interfaces = argumentAs<QStringList>(args.at(1));
    if (interfaces.contains(bluez::kDeviceInterface)) {
        // Taken before the record is erased, since the id comes from the recorded address.
        const std::string id = deviceIdFor(path);
        // The central link is dropped only if it belongs to this very path; a subscriber with the
        // same id is dropped in any case.
        if (const auto link = _centrals.find(id); link != _centrals.end() && link->second.devicePath == path)
            dropCentral(id, true);
        dropSubscriber(id);
        _devices.erase(path);
    }
    // Losing the chosen adapter reads as unsupported until another adapter appears.
    if (interfaces.contains(bluez::kAdapterInterface) && path == _adapterPath) {
        _adapterPath.clear();
        emitEvent({BleEventType::availability, {}, BleRole::central, std::nullopt, BleAvailability::unsupported});
    }
}

void BluezBackend::onPropertiesChanged(const QDBusMessage &message) {
    const auto args = message.arguments();
    if (_disposed || args.size() < 2) return;
    // The changed object is the message's path; the arguments are the interface and its changed
    // properties.
    const QString path = message.path();
    const QString interface = args.at(0).toString();
    const auto changed = argumentAs<QVariantMap>(args.at(1));

    if (interface == bluez::kGattCharacteristicInterface) {
        const auto value = changed.find(QStringLiteral("Value"));
        if (value == changed.end()) return;
        // A changed Value is a notification from the peer; it goes to the first central link using
        // that characteristic, and to nobody otherwise.
        for (const auto &[id, link] : _centrals) {
            if (link.characteristicPath == path) {
                emitEvent({BleEventType::data, id, BleRole::central, toBytes(value->toByteArray()), std::nullopt});
                return;
            }
        }
        return;
    }
    if (interface == bluez::kAdapterInterface) {
        if (path == _adapterPath && changed.contains(QStringLiteral("Powered")))
            emitEvent({BleEventType::availability, {}, BleRole::central, std::nullopt, poweredState(changed)});
        return;
    }
    if (interface != bluez::kDeviceInterface) return;
    // Keeps the device's address and UUID list current.
    absorbDevice(path, changed);
    const std::string id = deviceIdFor(path);
    const auto link = _centrals.find(id);
    // False for a device that has no central link, or whose link was made on another path under
    // the same id.
    const bool ownLink = link != _centrals.end() && link->second.devicePath == path;
    if (ownLink && !link->second.connectAnswered) {
        // A notice of the previous connection, sent before this attempt's Connect was answered.
        if (changed.contains(QStringLiteral("Connected")) && !changed.value(QStringLiteral("Connected")).toBool())
            return;
    }
    if (ownLink && changed.value(QStringLiteral("ServicesResolved")).toBool()) {
        // The flag is set before the outcome finishes, so a waitForServices that starts later
        // returns at once.
        link->second.servicesResolved = true;
        if (!link->second.resolved->done) link->second.resolved->finish();
    }
    if (changed.contains(QStringLiteral("Connected")) && !changed.value(QStringLiteral("Connected")).toBool()) {
        // Both roles are dropped, each with its own disconnected event and only if present.
        if (ownLink) dropCentral(id, true);
        dropSubscriber(id);
        return;
    }
    // Each advertisement seen during a scan updates one of these.
    static const QStringList kAdvertised{QStringLiteral("UUIDs"), QStringLiteral("RSSI"),
                                         QStringLiteral("ManufacturerData"), QStringLiteral("ServiceData")};
    const auto record = _devices.find(path);
    if (!_scanning || record == _devices.end() || !record->second.uuids.contains(kServiceUuid)) return;
    // A change of Connected alone, for instance, raises no discovered event.
    if (std::any_of(kAdvertised.begin(), kAdvertised.end(), [&](const QString &key) { return changed.contains(key); }))
        emitEvent({BleEventType::discovered, id, BleRole::central, std::nullopt, std::nullopt});
}

// Adapter and scanning ----------------------------------------------------------------------------------

QCoro::Task<BleCapabilities> BluezBackend::capabilities() {
    // Listen first, so that no change between the reading and the listening is lost.
    if (!_listening && !_disposed) installListeners();
    auto reading = readAdapter();
    const AdapterView view = co_await std::move(reading);
    // The second field reports whether the adapter offers both managers needed for the peripheral
    // role.
    co_return BleCapabilities{true, view.peripheral, false};
}

QCoro::Task<BleAvailability> BluezBackend::availability() {
    // Unlike capabilities, this installs no listeners.
    auto reading = readAdapter();
    const AdapterView view = co_await std::move(reading);
    co_return view.availability;
}

QCoro::Task<> BluezBackend::requestPermissions() {
    // bluetoothd's bus policy is the only gate on a desktop; a refusal shows as `denied` availability.
    co_return;
}

QCoro::Task<> BluezBackend::startScan() {
    if (_disposed) throw StateError("BLE backend disposed");
    QPointer<BluezBackend> self(this);
    // The adapter is read first when none is known; disposal during that read ends the call
    // without an error.
    if (_adapterPath.isEmpty()) {
        auto reading = readAdapter();
        co_await std::move(reading);
        if (!self) co_return;
        if (_adapterPath.isEmpty()) throw StateError("BLE adapter unavailable");
    }
    auto filter = bluezCall(_adapterPath, bluez::kAdapterInterface, QStringLiteral("SetDiscoveryFilter"));
    // The filter limits discovery to LE devices advertising the link service.
    filter << QVariantMap{{QStringLiteral("UUIDs"), QStringList{kServiceUuid}},
                          {QStringLiteral("Transport"), QStringLiteral("le")}};
    auto filtering = call(filter);
    const QDBusMessage filtered = co_await std::move(filtering);
    if (!self) co_return;
    if (failed(filtered)) throw StateError(bluez::failureText("SetDiscoveryFilter", filtered));
    // Devices may turn up before the answer does.
    _scanning = true;
    auto starting = call(bluezCall(_adapterPath, bluez::kAdapterInterface, QStringLiteral("StartDiscovery")));
    const QDBusMessage started = co_await std::move(starting);
    if (!self) co_return;
    // InProgress means discovery is already running, which counts as started.
    if (failed(started) && started.errorName() != bluez::kErrorInProgress) {
        _scanning = false;
        throw StateError(bluez::failureText("StartDiscovery", started));
    }
}

QCoro::Task<> BluezBackend::stopScan() {
    // The flag is cleared before the call, so no discovered event follows even when StopDiscovery
    // fails.
    if (!_scanning || _adapterPath.isEmpty()) co_return;
    _scanning = false;
    auto stopping = call(bluezCall(_adapterPath, bluez::kAdapterInterface, QStringLiteral("StopDiscovery")));
    const QDBusMessage stopped = co_await std::move(stopping);
    if (failed(stopped)) throw StateError(bluez::failureText("StopDiscovery", stopped));
}

// Central role -----------------------------------------------------------------------------------------

QCoro::Task<> BluezBackend::connect(std::string deviceId) {
    if (_disposed) throw StateError("BLE backend disposed");
    // An existing link, ready or still being prepared, makes this return at once without waiting
    // for it.
    if (_centrals.contains(deviceId)) co_return;
    QPointer<BluezBackend> self(this);
    auto path = devicePathFor(deviceId);
    if (!path) {
        // A device bluetoothd knew before this backend listened.
        auto reading = readAdapter();
        co_await std::move(reading);
        if (!self) co_return;
        // Another connect may have claimed the device during the read.
        if (_centrals.contains(deviceId)) co_return;
        path = devicePathFor(deviceId);
        if (!path) throw StateError("Unknown BLE device");
    }
    // Identifies this attempt; every later check compares it, so a newer connect or a drop makes
    // this one stop.
    const std::uint64_t generation = ++_nextGeneration;
    CentralLink link;
    link.devicePath = *path;
    link.generation = generation;
    _centrals.emplace(deviceId, std::move(link));

    std::exception_ptr failure;
    try {
        auto preparing = prepareCentral(deviceId, *path, generation);
        co_await std::move(preparing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // Disposal drops every link itself.
    if (!self || _disposed) std::rethrow_exception(failure);
    // A link that a newer connect owns is not this attempt's to drop.
    if (const auto it = _centrals.find(deviceId); it == _centrals.end() || it->second.generation == generation) {
        // Errors of this disconnect are swallowed so that the caller receives the original
        // failure.
        auto dropping = disconnect(deviceId, BleRole::central);
        try {
            co_await std::move(dropping);
        } catch (...) {
        }
    }
    std::rethrow_exception(failure);
}

// True while the link recorded for the device is still the one made by this generation.
bool BluezBackend::stillConnecting(const std::string &deviceId, std::uint64_t generation) const {
    const auto it = _centrals.find(deviceId);
    return it != _centrals.end() && it->second.generation == generation;
}

// Throws when the link is gone or replaced, returns when services are already resolved, and
// otherwise awaits the link's outcome, which onPropertiesChanged finishes and dropCentral or the
// destructor fail.
QCoro::Task<> BluezBackend::waitForServices(std::string deviceId, std::uint64_t generation) {
    const auto it = _centrals.find(deviceId);
    if (it == _centrals.end() || it->second.generation != generation) throw StateError("BLE device disconnected");
    if (it->second.servicesResolved) co_return;
    const auto outcome = it->second.resolved;
    co_await detail::SharedOutcome<void>::Awaiter{outcome.get()};
}

QCoro::Task<> BluezBackend::prepareCentral(std::string deviceId, QString devicePath, std::uint64_t generation) {
    QPointer<BluezBackend> self(this);
    // Runs after every await: the backend must still exist and not be disposed, and the link must
    // still be this attempt's.
    const auto check = [&]() {
        if (!self || _disposed) throw StateError("BLE backend disposed");
        if (!stillConnecting(deviceId, generation)) throw StateError("BLE device disconnected");
    };

    auto connecting = call(bluezCall(devicePath, bluez::kDeviceInterface, QStringLiteral("Connect")));
    const QDBusMessage connected = co_await std::move(connecting);
    check();
    // AlreadyConnected is accepted as success.
    if (failed(connected) && connected.errorName() != QLatin1String("org.bluez.Error.AlreadyConnected"))
        throw StateError(bluez::failureText("Connect", connected));
    // From here on a Connected false notice is taken as a real disconnection.
    _centrals.at(deviceId).connectAnswered = true;

    if (!_centrals.at(deviceId).servicesResolved) {
        // The change may have come before this backend listened: ask once, then wait for it.
        auto get = bluezCall(devicePath, bluez::kPropertiesInterface, QStringLiteral("Get"));
        get << bluez::kDeviceInterface << QStringLiteral("ServicesResolved");
        auto asking = call(get);
        const QDBusMessage resolved = co_await std::move(asking);
        check();
        // The Get answer carries the value wrapped in a variant.
        if (!failed(resolved) && resolved.arguments().value(0).value<QDBusVariant>().variant().toBool())
            _centrals.at(deviceId).servicesResolved = true;
        if (!_centrals.at(deviceId).servicesResolved) {
            // dropCentral fails the outcome this waits on, so a drop ends the wait before the
            // time-out.
            auto waiting = withTimeout<void>(_clock, Micros(bluez::kServicesResolvedTimeout),
                                             waitForServices(deviceId, generation), "BLE service discovery timed out");
            co_await std::move(waiting);
            check();
        }
    }

    auto reading =
        call(bluezCall(QStringLiteral("/"), bluez::kObjectManagerInterface, QStringLiteral("GetManagedObjects")));
    const QDBusMessage tree = co_await std::move(reading);
    check();
    if (failed(tree)) throw StateError(bluez::failureText("GetManagedObjects", tree));
    const auto objects = argumentAs<bluez::ManagedObjects>(tree.arguments().value(0));
    QString servicePath;
    // The service is the first object below the device path with the service interface and the
    // link service UUID, in the map's order.
    for (auto it = objects.begin(); it != objects.end() && servicePath.isEmpty(); ++it) {
        const auto service = it.value().find(bluez::kGattServiceInterface);
        if (service != it.value().end() && bluez::isBelow(it.key().path(), devicePath) &&
            service->value(QStringLiteral("UUID")).toString().toLower() == kServiceUuid)
            servicePath = it.key().path();
    }
    QString characteristicPath;
    QVariantMap characteristic;
    // The characteristic must name that service in its Service property and carry the
    // characteristic UUID; the loop is skipped when no service was found.
    for (auto it = objects.begin(); it != objects.end() && !servicePath.isEmpty() && characteristicPath.isEmpty();
         ++it) {
        const auto found = it.value().find(bluez::kGattCharacteristicInterface);
        if (found == it.value().end()) continue;
        if (found->value(QStringLiteral("Service")).value<QDBusObjectPath>().path() != servicePath) continue;
        if (found->value(QStringLiteral("UUID")).toString().toLower() != kCharacteristicUuid) continue;
        characteristicPath = it.key().path();
        characteristic = found.value();
    }
    // When nothing was found the map is empty, the flags are empty too, and the check below
    // throws.
    const auto flags = argumentAs<QStringList>(characteristic.value(QStringLiteral("Flags")));
    if (characteristicPath.isEmpty() || !flags.contains(QStringLiteral("notify")) ||
        !flags.contains(QStringLiteral("write-without-response")))
        throw StateError("Missing ZorimTalk BLE service");

    // bluetoothd exchanges the MTU itself while connecting; without a reported one, the ATT minimum.
    auto &link = _centrals.at(deviceId);
    bool mtuKnown = false;
    const int mtu = characteristic.value(QStringLiteral("MTU")).toInt(&mtuKnown);
    // A missing, unparsable or non-positive MTU falls back to the minimum packet length.
    link.packetLength = mtuKnown && mtu > 0 ? bluez::packetLengthForMtu(mtu) : ble::kMinPacketLength;
    // Setting the path makes the link usable by send and routes notifications to it, even before
    // StartNotify is answered.
    link.characteristicPath = characteristicPath;

    auto subscribing =
        call(bluezCall(characteristicPath, bluez::kGattCharacteristicInterface, QStringLiteral("StartNotify")));
    const QDBusMessage subscribed = co_await std::move(subscribing);
    check();
    if (failed(subscribed)) throw StateError(bluez::failureText("StartNotify", subscribed));
    // ready is published only after notifications are subscribed.
    emitEvent({BleEventType::ready, deviceId, BleRole::central, std::nullopt, std::nullopt});
}

QCoro::Task<> BluezBackend::disconnect(std::string deviceId, BleRole role) {
    // The peripheral role has no per-device link to close here.
    if (role == BleRole::peripheral) co_return;
    std::optional<QString> path;
    if (const auto it = _centrals.find(deviceId); it != _centrals.end()) {
        path = it->second.devicePath;
    } else {
        path = devicePathFor(deviceId);
    }
    // Dropped with no disconnected event, since the caller asked for it; a connect still waiting
    // for services fails.
    dropCentral(deviceId, false);
    if (!path) co_return;
    auto dropping = call(bluezCall(*path, bluez::kDeviceInterface, QStringLiteral("Disconnect")));
    co_await std::move(dropping); // a failure here changes nothing: the link is already gone for us
}

void BluezBackend::dropCentral(const std::string &deviceId, bool tell) {
    const auto it = _centrals.find(deviceId);
    if (it == _centrals.end()) return;
    // The outcome is kept past the erase so that its waiters can still be failed.
    const auto resolved = it->second.resolved;
    _centrals.erase(it);
    // The event goes out after the link is erased, so a handler already sees it gone.
    if (tell) emitEvent({BleEventType::disconnected, deviceId, BleRole::central, std::nullopt, std::nullopt});
    if (!resolved->done) {
        resolved->error = std::make_exception_ptr(StateError("BLE device disconnected"));
        resolved->finish();
    }
}

// Both roles -------------------------------------------------------------------------------------------

QCoro::Task<> BluezBackend::send(std::string deviceId, BleRole role, Bytes bytes) {
    if (_disposed) throw StateError("BLE backend disposed");
    if (role == BleRole::peripheral) {
        // The role needs both the exported application and its registration.
        if (!_application || !_applicationRegistered) throw StateError("BLE peripheral unavailable");
        // Every subscribed central receives it; each link keeps only its own session's fragments.
        _application->notify(toByteArray(bytes));
        co_return;
    }
    const auto it = _centrals.find(deviceId);
    // A link still being prepared has no characteristic path yet and counts as not connected.
    if (it == _centrals.end() || it->second.characteristicPath.isEmpty()) throw StateError("BLE link not connected");
    auto write =
        bluezCall(it->second.characteristicPath, bluez::kGattCharacteristicInterface, QStringLiteral("WriteValue"));
    // The command type asks for a write without response, the flag checked in prepareCentral.
    write << toByteArray(bytes) << QVariantMap{{QStringLiteral("type"), QStringLiteral("command")}};
    auto writing = call(write);
    const QDBusMessage written = co_await std::move(writing);
    if (failed(written)) throw StateError(bluez::failureText("WriteValue", written));
}

QCoro::Task<int> BluezBackend::maximumPacketLength(std::string deviceId, BleRole role) {
    if (role == BleRole::central) {
        const auto it = _centrals.find(deviceId);
        // Before a length is known, and for an unknown device, the minimum.
        co_return it != _centrals.end() ? it->second.packetLength.value_or(ble::kMinPacketLength)
                                        : ble::kMinPacketLength;
    }
    // A notification reaches every subscriber, so the smallest length among them bounds it, kept
    // within the minimum and the maximum.
    if (_subscribers.empty()) co_return ble::kMinPacketLength;
    int smallest = ble::kMaxPacketLength;
    for (const auto &[id, central] : _subscribers)
        smallest = std::min(smallest, central.packetLength);
    co_return std::clamp(smallest, ble::kMinPacketLength, ble::kMaxPacketLength);
}

// Peripheral role --------------------------------------------------------------------------------------

QCoro::Task<> BluezBackend::startPeripheral() {
    // Start and stop both go through _peripheralCommands.
    auto run = _peripheralCommands.run<void>([this]() { return startPeripheralNow(); });
    co_await std::move(run);
}

QCoro::Task<> BluezBackend::stopPeripheral() {
    auto run = _peripheralCommands.run<void>([this]() { return stopPeripheralNow(); });
    co_await std::move(run);
}

// Asks the bus daemon for the unique name that owns bluetoothd's service name, or an empty string
// when the call fails; the exported objects answer only that name.
QCoro::Task<QString> BluezBackend::bluetoothdName() {
    auto ask =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
    ask << bluez::kService;
    auto asking = call(ask);
    const QDBusMessage owner = co_await std::move(asking);
    co_return failed(owner) ? QString() : owner.arguments().value(0).toString();
}

QCoro::Task<> BluezBackend::startPeripheralNow() {
    if (_disposed) throw StateError("BLE backend disposed");
    if (_advertising) co_return;
    QPointer<BluezBackend> self(this);
    auto reading = readAdapter();
    const AdapterView view = co_await std::move(reading);
    if (!self) co_return;
    // Needs a powered adapter with both managers.
    if (view.availability != BleAvailability::ready || !view.peripheral) throw StateError("BLE peripheral unavailable");
    auto naming = bluetoothdName();
    const QString owner = co_await std::move(naming);
    if (!self) co_return;
    if (owner.isEmpty()) throw StateError("BLE peripheral unavailable");

    // The application is exported and registered once and kept while registered; only the
    // advertisement is registered again on each start.
    if (!_applicationRegistered) {
        _application =
            std::make_unique<BluezGattApplication>(_bus, owner, [this](const BluezGattApplication::Write &w) {
                // Each write from a central goes to onWrite with its device path, MTU and value.
                onWrite(w.devicePath, w.mtu, toBytes(w.value));
            });
        if (!_application->exportObjects()) {
            _application.reset();
            throw StateError("BLE peripheral unavailable");
        }
        auto registration =
            bluezCall(_adapterPath, bluez::kGattManagerInterface, QStringLiteral("RegisterApplication"));
        // The application's object path and an empty options map.
        registration << QVariant::fromValue(QDBusObjectPath(bluez::kApplicationPath)) << QVariantMap{};
        auto registering = call(registration);
        const QDBusMessage registered = co_await std::move(registering);
        if (!self) co_return;
        if (failed(registered)) {
            _application.reset();
            throw StateError(bluez::failureText("RegisterApplication", registered));
        }
        _applicationRegistered = true;
    }

    if (!_advertisement) {
        // The advertisement object is kept across starts; a failed registration discards it.
        _advertisement = std::make_unique<BluezAdvertisement>(_bus, owner, [this]() { onAdvertisementReleased(); });
        if (!_advertisement->exportObject()) {
            _advertisement.reset();
            throw StateError("BLE peripheral unavailable");
        }
    }
    auto advertisement =
        bluezCall(_adapterPath, bluez::kAdvertisingManagerInterface, QStringLiteral("RegisterAdvertisement"));
    advertisement << QVariant::fromValue(QDBusObjectPath(bluez::kAdvertisementPath)) << QVariantMap{};
    auto advertising = call(advertisement);
    const QDBusMessage advertised = co_await std::move(advertising);
    if (!self) co_return;
    if (failed(advertised)) {
        _advertisement.reset();
        throw StateError(bluez::failureText("RegisterAdvertisement", advertised));
    }
    _advertising = true;
    // Centrals already subscribed get a ready event for the peripheral role.
    std::vector<std::string> subscribed;
    for (const auto &[id, central] : _subscribers)
        subscribed.push_back(id);
    for (const auto &id : subscribed)
        emitEvent({BleEventType::ready, id, BleRole::peripheral, std::nullopt, std::nullopt});
}

QCoro::Task<> BluezBackend::stopPeripheralNow() {
    // The flag is cleared before any await, so a second stop returns at once.
    if (!_advertising) co_return;
    _advertising = false;
    QPointer<BluezBackend> self(this);
    // Copied so that both unregister calls go to the same adapter even if _adapterPath changes
    // meanwhile.
    const QString adapter = _adapterPath;
    QDBusMessage failure;
    auto withdrawal =
        bluezCall(adapter, bluez::kAdvertisingManagerInterface, QStringLiteral("UnregisterAdvertisement"));
    withdrawal << QVariant::fromValue(QDBusObjectPath(bluez::kAdvertisementPath));
    auto withdrawing = call(withdrawal);
    const QDBusMessage withdrawn = co_await std::move(withdrawing);
    if (!self) co_return;
    if (failed(withdrawn)) failure = withdrawn;
    if (_applicationRegistered) {
        auto removal = bluezCall(adapter, bluez::kGattManagerInterface, QStringLiteral("UnregisterApplication"));
        removal << QVariant::fromValue(QDBusObjectPath(bluez::kApplicationPath));
        auto removing = call(removal);
        const QDBusMessage removed = co_await std::move(removing);
        if (!self) co_return;
        // The withdrawal's failure, if there is one, is the one reported.
        if (failed(removed) && failure.type() != QDBusMessage::ErrorMessage) failure = removed;
    }
    // Local state is torn down whatever the bus answered; any failure is thrown only at the end.
    _applicationRegistered = false;
    _advertisement.reset();
    _application.reset();
    // Without the service no central can reach this device any more: their links are gone.
    std::vector<std::string> subscribed;
    for (const auto &[id, central] : _subscribers)
        subscribed.push_back(id);
    for (const auto &id : subscribed)
        dropSubscriber(id);
    if (failure.type() == QDBusMessage::ErrorMessage)
        throw StateError(bluez::failureText("stopping the peripheral", failure));
}

void BluezBackend::onWrite(const QString &devicePath, std::optional<int> mtu, Bytes value) {
    if (_disposed) return;
    const std::string id = deviceIdFor(devicePath);
    // try_emplace keeps an existing subscriber; only a central's first write adds it and publishes
    // ready before the data.
    auto [central, added] = _subscribers.try_emplace(id, SubscribedCentral{devicePath});
    // A reported MTU updates the packet length on every write.
    if (mtu) central->second.packetLength = bluez::packetLengthForMtu(*mtu);
    if (added) emitEvent({BleEventType::ready, id, BleRole::peripheral, std::nullopt, std::nullopt});
    emitEvent({BleEventType::data, id, BleRole::peripheral, std::move(value), std::nullopt});
}

void BluezBackend::onAdvertisementReleased() {
    // bluetoothd dropped the advertisement; clearing the flag lets the next start register it
    // again while the application stays registered.
    _advertising = false;
}

void BluezBackend::dropSubscriber(const std::string &deviceId) {
    // The event is published only for a central that was subscribed.
    if (_subscribers.erase(deviceId) == 0) return;
    emitEvent({BleEventType::disconnected, deviceId, BleRole::peripheral, std::nullopt, std::nullopt});
}

// Lifecycle and look-ups ------------------------------------------------------------------------------

QCoro::Task<> BluezBackend::dispose() {
    if (_disposed) co_return;
    // Set first, which also silences every event that the teardown below would publish.
    _disposed = true;
    QPointer<BluezBackend> self(this);
    // The ids are copied because disconnect erases from _centrals.
    std::vector<std::string> centrals;
    for (const auto &[id, link] : _centrals)
        centrals.push_back(id);
    for (const auto &id : centrals) {
        auto dropping = disconnect(id, BleRole::central);
        co_await std::move(dropping);
        if (!self) co_return;
    }
    // Scan and peripheral are stopped only when listeners were installed, and their failures are
    // ignored; stopPeripheralNow is called directly, not through _peripheralCommands.
    if (_listening) {
        try {
            auto stopping = stopScan();
            co_await std::move(stopping);
        } catch (...) {
        }
        if (!self) co_return;
        try {
            auto stopping = stopPeripheralNow();
            co_await std::move(stopping);
        } catch (...) {
        }
        if (!self) co_return;
        removeListeners();
    }
    _advertisement.reset();
    _application.reset();
    _subscribers.clear();
    // The event stream is closed last.
    _events.close();
}

void BluezBackend::emitEvent(BleEvent event) {
    if (_disposed) return;
    _events.publish(event);
}

std::string BluezBackend::deviceIdFor(const QString &devicePath) const {
    // The recorded address, else one parsed from the path, else the path itself.
    if (const auto it = _devices.find(devicePath); it != _devices.end() && !it->second.address.empty())
        return it->second.address;
    const QString address = bluez::addressFromDevicePath(devicePath);
    return address.isEmpty() ? devicePath.toStdString() : address.toStdString();
}

std::optional<QString> BluezBackend::devicePathFor(const std::string &deviceId) const {
    // A linear search in which the first record with that address wins.
    for (const auto &[path, record] : _devices) {
        if (record.address == deviceId) return path;
    }
    return std::nullopt;
}

} // namespace zorim
