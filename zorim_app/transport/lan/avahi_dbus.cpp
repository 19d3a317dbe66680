/*
 * Thin wrappers over avahi-daemon's D-Bus API: method calls built and awaited with failures turned
 * into StateError texts, calls sent without waiting, TXT strings encoded and decoded, and a
 * QObject that forwards subscribed signals to a std::function. The broadcaster uses them in order:
 * `methodCall` then `call`, a `SignalRelay` subscribed before the commit, and `callAndForget` on
 * teardown.
 */
#include "transport/lan/avahi_dbus.h"

#include <QDBusError>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <algorithm>
#include <exception>

#include <qcoro/qcorodbus.h>

#include "core/errors.h"
#include "core/log.h"

namespace zorim::avahi {

QDBusMessage methodCall(const QString &path, const QString &interface, const QString &method) {
    return QDBusMessage::createMethodCall(kService, path, interface, method);
}

QCoro::Task<QDBusMessage> call(QDBusConnection bus, QDBusMessage message) {
    // Without a bus, the call fails with kBusMissing before anything is sent.
    if (!bus.isConnected()) throw StateError(kBusMissing);
    QDBusPendingCall pending = bus.asyncCall(message, kCallTimeoutMs);
    const QDBusMessage reply = co_await pending;
    if (reply.type() == QDBusMessage::ErrorMessage) {
        const QString name = reply.errorName();
        // Either error means no one owns the daemon's name on the bus.
        if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
            name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
            throw StateError(kDaemonMissing);
        if (name == QLatin1String("org.freedesktop.DBus.Error.Disconnected")) throw StateError(kBusMissing);
        // The readable message is preferred, and the error name is used when that message is
        // empty.
        throw StateError((reply.errorMessage().isEmpty() ? name : reply.errorMessage()).toStdString());
    }
    co_return reply;
}

void callAndForget(QDBusConnection bus, const QString &path, const QString &interface, const QString &method) {
    // On a disconnected bus nothing is sent and nothing is reported.
    if (bus.isConnected()) bus.send(methodCall(path, interface, method));
}

QByteArrayList encodeTxt(const TxtAttributes &attributes) {
    // QtDBus knows how to send a list of byte arrays ("aay") only once told.
    [[maybe_unused]] static const auto registered = qDBusRegisterMetaType<QByteArrayList>();
    QByteArrayList strings;
    strings.reserve(static_cast<qsizetype>(attributes.size()));
    // For example, {("id","abc"),("v","1")} gives ["id=abc","v=1"]; a value that contains "=" is
    // written as it is.
    for (const auto &[key, value] : attributes) {
        QByteArray entry(key.data(), static_cast<qsizetype>(key.size()));
        entry += '=';
        entry.append(value.data(), static_cast<qsizetype>(value.size()));
        strings.push_back(entry);
    }
    return strings;
}

TxtAttributes decodeTxt(const QByteArrayList &fromResolver) {
    TxtAttributes attributes;
    // The walk runs backwards because the resolver lists the last string first. For example, the
    // resolver list ["a=2","a=1"] keeps a=1, the first on the wire.
    for (auto it = fromResolver.crbegin(); it != fromResolver.crend(); ++it) {
        const QByteArray &entry = *it;
        const auto equals = entry.indexOf('=');
        // A string with no "=" is all key with an empty value; "=x" gives an empty key and is
        // skipped.
        const QByteArray key = equals < 0 ? entry : entry.left(equals);
        if (key.isEmpty()) continue;
        std::string name(key.constData(), static_cast<std::size_t>(key.size()));
        // A linear search over the keys kept so far drops later repeats.
        const bool repeated =
            std::any_of(attributes.begin(), attributes.end(), [&](const auto &a) { return a.first == name; });
        if (repeated) continue;
        const QByteArray value = equals < 0 ? QByteArray() : entry.mid(equals + 1);
        attributes.emplace_back(std::move(name),
                                std::string(value.constData(), static_cast<std::size_t>(value.size())));
    }
    return attributes;
}

bool SignalRelay::subscribe(QDBusConnection bus, const QString &path, const QString &interface, const QString &member) {
    // The SLOT signature must match `relay` exactly, or the connection is not made and false is
    // returned.
    return bus.connect(kService, path, interface, member, this, SLOT(relay(QDBusMessage)));
}

void SignalRelay::unsubscribe(QDBusConnection bus, const QString &path, const QString &interface,
                              const QString &member) {
    bus.disconnect(kService, path, interface, member, this, SLOT(relay(QDBusMessage)));
}

void SignalRelay::relay(const QDBusMessage &message) {
    // Nothing may escape into QtDBus's dispatch.
    try {
        if (_handler) _handler(message);
    } catch (const std::exception &error) {
        // Only std::exception is caught; the signal is dropped and the failure logged.
        qCWarning(lcLan) << "Avahi signal handling failed:" << error.what();
    }
}

} // namespace zorim::avahi
