/*
 * Runs a throwaway dbus-daemon from a generated config, reads its address and opens a named
 * control connection on it, then launches python3-dbusmock's bluez5 template with that bus as its
 * system bus and waits until it owns org.bluez. `startBus` must come before `startBluetoothd`,
 * which needs `_address` and the control connection. Every later step goes through `call`, a
 * blocking call from the control connection that keeps the event loop running. `reset` installs
 * Python methods on the mock's /org/bluez object, which call back into this process from
 * bluetoothd's bus name. `stop` signals the mock first and the bus last, each by its saved pid.
 */
#include "bluez_mock.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <csignal>

#include "transport/ble/ble_limits.h"
#include "transport/ble/bluez_dbus.h"

namespace zorim::test {

namespace {

// dbusmock's own control interface, used here for Reset, AddMethod, AddObject, UpdateProperties,
// GetMethodCalls and ClearCalls.
const QString kMockInterface = QStringLiteral("org.freedesktop.DBus.Mock");
// Interface of the Python helpers that `reset` adds to /org/bluez; it is not part of the bluez5
// template.
const QString kPeerInterface = QStringLiteral("org.zorimtalk.TestPeer");

// The bus of a test: anyone may own names and call anyone, unless bluetoothd is refused.
QByteArray busConfig(bool refuseBluez) {
    // `unix:tmpdir=/tmp` lets the daemon choose a fresh socket, so the address is only known from
    // what the daemon prints at start-up.
    QByteArray config = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
)";
    // Mandatory policies are applied after the default context, so this deny wins over the `allow
    // send_destination="*"` above.
    if (refuseBluez)
        config += R"(  <policy context="mandatory"><deny send_destination="org.bluez"/></policy>
)";
    config += "</busconfig>\n";
    return config;
}

// Python run inside the mock. `self.connection` is the mock's own connection, the one owning org.bluez.
const char *kDeliverWrite = R"(import dbus
try:
    self.connection.call_blocking(args[0], args[1], 'org.bluez.GattCharacteristic1', 'WriteValue', 'aya{sv}', (args[2], args[3]))
    ret = ''
except dbus.exceptions.DBusException as e:
    ret = e.get_dbus_name()
)";
// The empty signature and empty tuple restrict this helper to methods without arguments; like
// kDeliverWrite it answers '' on success and the D-Bus error name otherwise.
const char *kCallPeer = R"(import dbus
try:
    self.connection.call_blocking(args[0], args[1], args[2], args[3], '', ())
    ret = ''
except dbus.exceptions.DBusException as e:
    ret = e.get_dbus_name()
)";
// Unlike the write helpers this one catches nothing, so a failure of the target arrives as an
// error reply of the mock's own method.
const char *kReadObjects =
    "ret = self.connection.call_blocking(args[0], args[1], 'org.freedesktop.DBus.ObjectManager', "
    "'GetManagedObjects', '', ())";
const char *kReadProperties =
    "ret = self.connection.call_blocking(args[0], args[1], 'org.freedesktop.DBus.Properties', 'GetAll', 's', "
    "(args[2],))";
// GetManagedObjects of the mock lists an interface only when it has a property map.
const char *kEnableInterface = "objects[args[0]].props.setdefault(args[1], {})";

// The watcher exists before the first check, and its signal is only delivered once the loop runs.
// A registration between the two checks is therefore still caught. The result is the registration
// state after the wait, so a timeout yields false.
bool waitForName(QDBusConnection bus, const QString &name, int limitMs) {
    QDBusServiceWatcher watcher(name, bus, QDBusServiceWatcher::WatchForRegistration);
    if (bus.interface()->isServiceRegistered(name)) return true;
    QEventLoop loop;
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceRegistered, &loop, &QEventLoop::quit);
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    if (!bus.interface()->isServiceRegistered(name)) loop.exec();
    return bus.interface()->isServiceRegistered(name);
}

// One method of the mock's AddObject: name, in and out signatures, Python code.
struct MockMethod {
    QString name;
    QString in;
    QString out;
    QString code;
};
using MockMethods = QList<MockMethod>;

QDBusArgument &operator<<(QDBusArgument &argument, const MockMethod &method) {
    argument.beginStructure();
    argument << method.name << method.in << method.out << method.code;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, MockMethod &method) {
    argument.beginStructure();
    argument >> method.name >> method.in >> method.out >> method.code;
    argument.endStructure();
    return argument;
}

// The static initialiser registers both types exactly once, before the first list is wrapped in a
// QVariant; without it the QVariant could not be marshalled onto the bus.
QVariant methodList(const MockMethods &methods) {
    static const bool registered = [] {
        qDBusRegisterMetaType<MockMethod>();
        qDBusRegisterMetaType<MockMethods>();
        return true;
    }();
    (void)registered;
    return QVariant::fromValue(methods);
}

} // namespace

// Fails with `_error` set when the temporary folder, the config file, the daemon, its printed
// address or the control connection is missing.
bool BluezMock::startBus(bool refuseBluez) {
    if (!_dir.isValid()) {
        _error = "no temporary folder";
        return false;
    }
    QFile config(_dir.filePath(QStringLiteral("bus.conf")));
    if (!config.open(QIODevice::WriteOnly) || config.write(busConfig(refuseBluez)) < 0) {
        _error = "bus configuration not written";
        return false;
    }
    config.close();
    // `--print-address=1` makes the daemon write its address to its own standard output, which
    // `_bus` captures.
    _bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config.fileName(),
                                               QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!_bus.waitForStarted(10000)) {
        _error = "dbus-daemon did not start";
        return false;
    }
    _busPid = _bus.processId();
    QByteArray out;
    // Keeps reading until a newline arrives, so a partial line is never taken. It gives up after a
    // 10 s wait that brings nothing, and the empty-address check below then fails.
    while (!out.contains('\n') && _bus.waitForReadyRead(10000))
        out += _bus.readAllStandardOutput();
    _address = QString::fromUtf8(out.left(out.indexOf('\n')).trimmed());
    if (_address.isEmpty()) {
        _error = "dbus-daemon printed no address";
        return false;
    }
    // The connection is registered under kControl, so `control()` and `closeConnection` reach it
    // by name after this local copy goes away.
    const QDBusConnection control = QDBusConnection::connectToBus(_address, kControl);
    if (!control.isConnected()) {
        _error = "no connection to the test bus";
        return false;
    }
    return true;
}

// Pointing DBUS_SYSTEM_BUS_ADDRESS at the private bus makes dbusmock's `--system` use that bus
// instead of the machine's system bus.
bool BluezMock::startBluetoothd() {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), _address);
    _mock.setProcessEnvironment(env);
    // The mock logs every call; nobody reads it, and a full pipe would stall it.
    _mock.setStandardOutputFile(QProcess::nullDevice());
    // Standard error goes to a file so that the failure below can quote the mock's own output.
    _mock.setStandardErrorFile(_dir.filePath(QStringLiteral("mock.log")));
    _mock.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"),
                 QStringLiteral("--template"), QStringLiteral("bluez5")});
    if (!_mock.waitForStarted(10000)) {
        _error = "python3-dbusmock did not start";
        return false;
    }
    _mockPid = _mock.processId();
    if (!waitForName(control(), bluez::kService, 30000)) {
        QFile log(_dir.filePath(QStringLiteral("mock.log")));
        log.open(QIODevice::ReadOnly);
        _error = "the mock never took org.bluez: " + log.readAll().toStdString();
        return false;
    }
    // Without this the test peer helpers would be missing, since the template alone does not
    // provide them.
    reset();
    return true;
}

// Safe to call twice and on a mock that never started: the early return covers both cases, and the
// pids are zeroed at the end.
void BluezMock::stop() {
    if (_address.isEmpty() && _busPid == 0) return;
    // The control connection is closed before the bus goes away.
    closeConnection(kControl);
    // Sends SIGTERM, then SIGKILL if the process has not finished after 5 s, waiting up to 5 s
    // more.
    for (QProcess *process : {&_mock, &_bus}) {
        const qint64 pid = process == &_mock ? _mockPid : _busPid;
        if (pid > 0 && process->state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(pid), SIGTERM);
            if (!process->waitForFinished(5000)) {
                ::kill(static_cast<pid_t>(pid), SIGKILL);
                process->waitForFinished(5000);
            }
        }
    }
    _mockPid = _busPid = 0;
    _address.clear();
}

// Each tuple is name, input signature, output signature and Python code. For example
// DeliverWrite's "soaya{sv}" is the destination name, the object path, the bytes and the options.
void BluezMock::reset() {
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("Reset"));
    const QString bluezPath = QStringLiteral("/org/bluez");
    const QList<std::tuple<const char *, const char *, const char *, const char *>> methods{
        {"DeliverWrite", "soaya{sv}", "s", kDeliverWrite},    {"CallPeer", "soss", "s", kCallPeer},
        {"ReadObjects", "so", "a{oa{sa{sv}}}", kReadObjects}, {"ReadProperties", "sos", "a{sv}", kReadProperties},
        {"EnableInterface", "os", "", kEnableInterface},
    };
    for (const auto &[name, in, out, code] : methods) {
        call(bluezPath, kMockInterface, QStringLiteral("AddMethod"),
             {kPeerInterface, QString::fromLatin1(name), QString::fromLatin1(in), QString::fromLatin1(out),
              QString::fromLatin1(code)});
    }
}

QDBusConnection BluezMock::connect(const QString &name) {
    return QDBusConnection::connectToBus(_address, name);
}

void BluezMock::closeConnection(const QString &name) {
    QDBusConnection::disconnectFromBus(name);
}

QDBusMessage BluezMock::call(const QString &path, const QString &interface, const QString &method,
                             const QVariantList &args) {
    // Every call goes to org.bluez. BlockWithGui keeps the event loop running, so objects exported
    // by this process can answer when a helper such as DeliverWrite calls back, instead of
    // deadlocking until the 20 s timeout. Error replies are returned, not thrown.
    auto message = QDBusMessage::createMethodCall(bluez::kService, path, interface, method);
    message.setArguments(args);
    return control().call(message, QDBus::BlockWithGui, 20000);
}

// The template's AddAdapter takes the device name and a system name and answers the new adapter
// path; an error reply gives an empty string.
QString BluezMock::addAdapter(const QString &name) {
    const auto reply = call(QStringLiteral("/"), QStringLiteral("org.bluez.Mock"), QStringLiteral("AddAdapter"),
                            {name, QStringLiteral("zorim-test")});
    return reply.arguments().value(0).toString();
}

// The four methods get no output and no code, so dbusmock only records them and answers empty,
// which `calls` can then inspect.
void BluezMock::enablePeripheral(const QString &adapterPath) {
    const QString adapter = adapterPath;
    const auto add = [&](const QString &interface, const QString &name, const QString &in) {
        call(adapter, kMockInterface, QStringLiteral("AddMethod"), {interface, name, in, QString(), QString()});
    };
    add(bluez::kGattManagerInterface, QStringLiteral("RegisterApplication"), QStringLiteral("oa{sv}"));
    add(bluez::kGattManagerInterface, QStringLiteral("UnregisterApplication"), QStringLiteral("o"));
    add(bluez::kAdvertisingManagerInterface, QStringLiteral("RegisterAdvertisement"), QStringLiteral("oa{sv}"));
    add(bluez::kAdvertisingManagerInterface, QStringLiteral("UnregisterAdvertisement"), QStringLiteral("o"));
    // Needed because the methods alone give the adapter no property map for these interfaces, so
    // GetManagedObjects would not list the managers.
    for (const auto &interface : {bluez::kGattManagerInterface, bluez::kAdvertisingManagerInterface}) {
        call(QStringLiteral("/org/bluez"), kPeerInterface, QStringLiteral("EnableInterface"),
             {QVariant::fromValue(QDBusObjectPath(adapter)), interface});
    }
}

// The template's AddDevice arguments are adapter name, address and alias; the answer is the device
// path, or empty on error.
QString BluezMock::addDevice(const QString &address, const QString &adapterName) {
    const auto reply = call(QStringLiteral("/"), QStringLiteral("org.bluez.Mock"), QStringLiteral("AddDevice"),
                            {adapterName, address, QStringLiteral("peer")});
    return reply.arguments().value(0).toString();
}

QString BluezMock::addLinkService(const QString &devicePath, const QStringList &flags, std::optional<int> mtu,
                                  bool resolveOnConnect) {
    // The child paths are fixed, so a device can hold only one link service through this method.
    const QString servicePath = devicePath + QStringLiteral("/service0010");
    const QString characteristicPath = servicePath + QStringLiteral("/char0011");
    // Upper case on purpose: identifiers are compared in lower case.
    const QString serviceUuid = QString::fromLatin1(ble::kServiceUuid.data(), ble::kServiceUuid.size()).toUpper();
    const QString characteristicUuid =
        QString::fromLatin1(ble::kCharacteristicUuid.data(), ble::kCharacteristicUuid.size()).toUpper();
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("AddObject"),
         {servicePath, bluez::kGattServiceInterface,
          QVariantMap{{QStringLiteral("UUID"), serviceUuid},
                      {QStringLiteral("Primary"), true},
                      {QStringLiteral("Device"), QVariant::fromValue(QDBusObjectPath(devicePath))}},
          methodList({})});
    QVariantMap characteristic{{QStringLiteral("UUID"), characteristicUuid},
                               {QStringLiteral("Service"), QVariant::fromValue(QDBusObjectPath(servicePath))},
                               {QStringLiteral("Flags"), flags},
                               {QStringLiteral("Notifying"), false},
                               {QStringLiteral("Value"), QByteArray()}};
    // A given mtu, say 185, becomes an unsigned 16-bit "MTU" property; with none the property is
    // absent.
    if (mtu) characteristic.insert(QStringLiteral("MTU"), QVariant::fromValue(static_cast<quint16>(*mtu)));
    // The characteristic's three methods have no code, so they only record their calls and return
    // nothing.
    call(QStringLiteral("/"), kMockInterface, QStringLiteral("AddObject"),
         {characteristicPath, bluez::kGattCharacteristicInterface, characteristic,
          methodList({{QStringLiteral("WriteValue"), QStringLiteral("aya{sv}"), {}, {}},
                      {QStringLiteral("StartNotify"), {}, {}, {}},
                      {QStringLiteral("StopNotify"), {}, {}, {}}})});
    // Replaces the device's whole UUID list with the one service UUID and emits PropertiesChanged.
    setProperties(devicePath, bluez::kDeviceInterface, {{QStringLiteral("UUIDs"), QStringList{serviceUuid}}});
    if (resolveOnConnect) {
        // Replaces the template's Connect, so a connect also reports the services as resolved in a
        // single property change.
        call(devicePath, kMockInterface, QStringLiteral("AddMethod"),
             {bluez::kDeviceInterface, QStringLiteral("Connect"), QString(), QString(),
              QStringLiteral("import dbus\nself.connected = True\n"
                             "self.UpdateProperties('org.bluez.Device1', {'Connected': dbus.Boolean(True), "
                             "'ServicesResolved': dbus.Boolean(True)})")});
    }
    return characteristicPath;
}

void BluezMock::setProperties(const QString &path, const QString &interface, const QVariantMap &properties) {
    call(path, kMockInterface, QStringLiteral("UpdateProperties"), {interface, properties});
}

// GetMethodCalls answers a(tav): a timestamp and the argument variants for each call. The
// timestamp is dropped, and each variant is unwrapped into the plain value.
QList<QVariantList> BluezMock::calls(const QString &path, const QString &method) {
    const auto reply = call(path, kMockInterface, QStringLiteral("GetMethodCalls"), {method});
    QList<QVariantList> result;
    const auto argument = reply.arguments().value(0).value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        quint64 time = 0;
        QVariantList args;
        argument.beginStructure();
        argument >> time;
        argument.beginArray();
        while (!argument.atEnd()) {
            QDBusVariant value;
            argument >> value;
            args.append(value.variant());
        }
        argument.endArray();
        argument.endStructure();
        result.append(args);
    }
    argument.endArray();
    return result;
}

void BluezMock::clearCalls(const QString &path) {
    call(path, kMockInterface, QStringLiteral("ClearCalls"));
}

QString BluezMock::deliverWrite(const QString &destination, const QString &path, const QByteArray &value,
                                const QVariantMap &options) {
    const auto reply = call(QStringLiteral("/org/bluez"), kPeerInterface, QStringLiteral("DeliverWrite"),
                            {destination, QVariant::fromValue(QDBusObjectPath(path)), value, options});
    // There are two layers of error. A failed call of the helper itself gives that call's error
    // name. Otherwise the string the Python code returned is answered: "" when the target
    // accepted, or the target's error name.
    if (reply.type() != QDBusMessage::ReplyMessage) return reply.errorName();
    return reply.arguments().value(0).toString();
}

QString BluezMock::callAsBluetoothd(const QString &destination, const QString &path, const QString &interface,
                                    const QString &method) {
    const auto reply = call(QStringLiteral("/org/bluez"), kPeerInterface, QStringLiteral("CallPeer"),
                            {destination, QVariant::fromValue(QDBusObjectPath(path)), interface, method});
    if (reply.type() != QDBusMessage::ReplyMessage) return reply.errorName();
    return reply.arguments().value(0).toString();
}

// Gives the raw reply, so a caller can tell an error reply from an empty object tree.
QDBusMessage BluezMock::readObjects(const QString &destination, const QString &path) {
    return call(QStringLiteral("/org/bluez"), kPeerInterface, QStringLiteral("ReadObjects"),
                {destination, QVariant::fromValue(QDBusObjectPath(path))});
}

QVariantMap BluezMock::readProperties(const QString &destination, const QString &path, const QString &interface) {
    const auto reply = call(QStringLiteral("/org/bluez"), kPeerInterface, QStringLiteral("ReadProperties"),
                            {destination, QVariant::fromValue(QDBusObjectPath(path)), interface});
    return qdbus_cast<QVariantMap>(reply.arguments().value(0));
}

} // namespace zorim::test
