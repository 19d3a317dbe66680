#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <string>

namespace zorim::test {

/// A private D-Bus bus standing in for the system bus and, inside a network namespace made for it,
/// a real avahi-daemon on loopback only, so mDNS traffic never leaves the namespace. The daemon runs
/// as root without dropping privileges and keeps its pid file in a folder of its own (bind-mounted
/// over /run/avahi-daemon inside the namespace's mount namespace), so several sandboxes can run at
/// once. Every process is stopped by its pid and the namespace deleted when the sandbox ends.
class AvahiSandbox {
public:
    enum class Status { ready, unsupported, failed };

    AvahiSandbox();
    ~AvahiSandbox();
    AvahiSandbox(const AvahiSandbox &) = delete;
    AvahiSandbox &operator=(const AvahiSandbox &) = delete;

    /// Starts the bus, and with `withDaemon` the namespace and avahi-daemon. `unsupported` (not root,
    /// a tool missing, no namespace possible) and `failed` come with a reason in `reason()`.
    Status start(bool withDaemon = true);
    const std::string &reason() const { return _reason; }

    /// A new connection of this process to the sandbox's bus, closed when the sandbox stops.
    QDBusConnection connect();
    QString busAddress() const { return _busAddress; }
    /// The environment for Avahi's command-line tools: the sandbox's bus as their system bus.
    QProcessEnvironment clientEnvironment() const;
    /// Stops avahi-daemon (by its pid) and leaves the bus running.
    void stopDaemon();
    void stop();

private:
    Status fail(Status status, std::string reason);
    bool startBus();
    bool startDaemon();

    std::unique_ptr<QTemporaryDir> _dir;
    QProcess _bus;
    QProcess _daemon;
    QString _busAddress;
    QString _namespace;
    QStringList _connections;
    std::string _reason;
};

} // namespace zorim::test
