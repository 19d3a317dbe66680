#pragma once

#include <QByteArrayList>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <chrono>
#include <functional>

#include <qcoro/qcorotask.h>

#include "identity/discovery_identity.h"

namespace zorim::avahi {

inline const QString kService = QStringLiteral("org.freedesktop.Avahi");
inline const QString kServerPath = QStringLiteral("/");
inline const QString kServer = QStringLiteral("org.freedesktop.Avahi.Server");
inline const QString kServer2 = QStringLiteral("org.freedesktop.Avahi.Server2");
inline const QString kEntryGroup = QStringLiteral("org.freedesktop.Avahi.EntryGroup");
inline const QString kServiceBrowser = QStringLiteral("org.freedesktop.Avahi.ServiceBrowser");
inline const QString kServiceResolver = QStringLiteral("org.freedesktop.Avahi.ServiceResolver");

inline constexpr int kInterfaceUnspec = -1;
inline constexpr int kProtocolUnspec = -1;
inline constexpr int kProtocolInet = 0;
inline constexpr int kProtocolInet6 = 1;

/// Entry group states of `StateChanged`.
inline constexpr int kGroupEstablished = 2;
inline constexpr int kGroupCollision = 3;
inline constexpr int kGroupFailure = 4;

/// A call to the daemon that gets no answer fails after this long.
inline constexpr int kCallTimeoutMs = 10'000;
/// Probing takes about a second on an idle network; past this the registration counts as failed.
inline constexpr std::chrono::seconds kRegistrationLimit{10};

/// The failure texts of a daemon that cannot be reached.
inline constexpr const char *kDaemonMissing = "avahi-daemon is not running";
inline constexpr const char *kBusMissing = "D-Bus system bus unavailable";

QDBusMessage methodCall(const QString &path, const QString &interface, const QString &method);

/// Sends a call and answers its reply; a failure becomes a `StateError`: `kDaemonMissing` when
/// nobody owns the daemon's name, `kBusMissing` without a bus, else the daemon's own text.
QCoro::Task<QDBusMessage> call(QDBusConnection bus, QDBusMessage message);

/// Sends a call without waiting for its answer (releasing daemon objects on the way out).
void callAndForget(QDBusConnection bus, const QString &path, const QString &interface, const QString &method);

/// TXT strings "key=value" in attribute order.
QByteArrayList encodeTxt(const TxtAttributes &attributes);
/// Attributes from the TXT strings of a resolver, which Avahi hands over last string first. A string
/// without "=" is a key with an empty value; empty keys are dropped, and of a repeated key the
/// first one on the wire counts.
TxtAttributes decodeTxt(const QByteArrayList &fromResolver);

/// Hands D-Bus signals to a function: QtDBus delivers signals only to slots of a QObject.
class SignalRelay : public QObject {
    Q_OBJECT
public:
    explicit SignalRelay(std::function<void(const QDBusMessage &)> handler) : _handler(std::move(handler)) {}
    /// Subscribes `member` of `interface` at `path` of the daemon.
    bool subscribe(QDBusConnection bus, const QString &path, const QString &interface, const QString &member);
    void unsubscribe(QDBusConnection bus, const QString &path, const QString &interface, const QString &member);

public Q_SLOTS:
    void relay(const QDBusMessage &message);

private:
    std::function<void(const QDBusMessage &)> _handler;
};

} // namespace zorim::avahi
