/*
 * Sets up an isolated D-Bus system bus for tests and, on request, an avahi-daemon that runs in its
 * own network namespace and serves that bus. start() runs dbus-daemon with a generated
 * configuration in a temporary folder and records the address the bus prints. For the daemon, it
 * then creates a namespace named after the process id and a counter, and configures its loopback.
 * Afterwards, connect() and clientEnvironment() hand that bus address to callers. stop() undoes
 * every step in reverse, and fail() calls it, so a start that breaks off partway leaves nothing
 * running.
 */
#include "avahi_sandbox.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace zorim::test {

namespace {

// Applies to each wait on its own: starting, finishing and every single read wait, so the total
// time can exceed it.
constexpr int kStartLimitMs = 15'000;
// Applies after SIGTERM and again after SIGKILL, so one stop can take up to ten seconds.
constexpr int kStopLimitMs = 5'000;

// Searches only these folders, not PATH, and yields an empty text when the tool is absent.
QString findTool(const QString &name) {
    return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                                 QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
}

/// Runs a short command; answers its standard error when it failed, else an empty text.
QString run(const QString &program, const QStringList &arguments, bool *ok) {
    QProcess process;
    process.start(program, arguments);
    // If the program never starts, waitForFinished is skipped and ok becomes false.
    const bool finished = process.waitForStarted(kStartLimitMs) && process.waitForFinished(kStartLimitMs);
    *ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
}

bool writeFile(const QString &path, const QString &text) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    // Success only means write did not return -1; the file is closed when it goes out of scope.
    return file.write(text.toUtf8()) >= 0;
}

/// Stops a child by its pid: SIGTERM, then SIGKILL when it does not end in time.
void stopProcess(QProcess &process) {
    if (process.state() == QProcess::NotRunning) return;
    // The pid is read before waiting, since QProcess reports no pid once the child has ended.
    const auto pid = static_cast<pid_t>(process.processId());
    if (pid > 0) ::kill(pid, SIGTERM);
    // If SIGTERM ends the child within the limit, no SIGKILL is sent.
    if (!process.waitForFinished(kStopLimitMs)) {
        if (pid > 0) ::kill(pid, SIGKILL);
        process.waitForFinished(kStopLimitMs);
    }
}

// Shared by every sandbox in this process. fetch_add returns the prior value, so the first
// namespace gets 0, the next 1, and concurrent starts never share a suffix.
std::atomic<int> sandboxes{0};

/// Deletes the namespaces of sandboxes whose process was killed before it could clean up.
void removeAbandonedNamespaces() {
    bool ok = false;
    QProcess list;
    list.start(findTool(QStringLiteral("ip")), {QStringLiteral("netns"), QStringLiteral("list")});
    // If the listing does not finish in time, nothing is cleaned up.
    if (!list.waitForFinished(kStartLimitMs)) return;
    const auto lines = QString::fromLocal8Bit(list.readAllStandardOutput()).split(QLatin1Char('\n'));
    for (const auto &line : lines) {
        // The listing may carry extra text after the name, such as an id, so only the part before
        // the first space is kept.
        const QString name = line.section(QLatin1Char(' '), 0, 0);
        const auto parts = name.split(QLatin1Char('-'));
        // For example, "zorim-avahi-4711-0" splits into four parts, with pid 4711.
        if (parts.size() != 4 || parts[0] != QLatin1String("zorim") || parts[1] != QLatin1String("avahi")) continue;
        const auto pid = static_cast<pid_t>(parts[2].toLongLong(&ok));
        // A namespace is deleted only when kill(pid, 0) fails with ESRCH, meaning no such process
        // exists. A living owner, this process itself, or an error such as EPERM keeps it.
        if (!ok || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        run(findTool(QStringLiteral("ip")), {QStringLiteral("netns"), QStringLiteral("delete"), name}, &ok);
    }
}

} // namespace

AvahiSandbox::AvahiSandbox() = default;

AvahiSandbox::~AvahiSandbox() {
    stop();
}

// Stores the reason, then tears down whatever start had built so far.
AvahiSandbox::Status AvahiSandbox::fail(Status status, std::string reason) {
    _reason = std::move(reason);
    stop();
    return status;
}

// Every missing tool is reported as unsupported before anything is created. Without the daemon,
// only the bus is started and root is not needed.
AvahiSandbox::Status AvahiSandbox::start(bool withDaemon) {
    if (findTool(QStringLiteral("dbus-daemon")).isEmpty())
        return fail(Status::unsupported, "dbus-daemon is not installed");
    if (withDaemon) {
        if (::geteuid() != 0) return fail(Status::unsupported, "a network namespace and avahi-daemon need root");
        for (const auto *tool : {"ip", "avahi-daemon", "mount"}) {
            if (findTool(QString::fromLatin1(tool)).isEmpty())
                return fail(Status::unsupported, std::string(tool) + " is not installed");
        }
    }
    // QTemporaryDir replaces the X's with random characters and removes the folder when _dir is
    // reset.
    _dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/zorim-avahi-XXXXXX"));
    if (!_dir->isValid()) return fail(Status::failed, "no temporary folder");
    // The message is built from the reason startBus left before fail replaces _reason with it.
    if (!startBus()) return fail(Status::failed, "the private bus did not start: " + _reason);
    if (!withDaemon) return Status::ready;

    bool ok = false;
    removeAbandonedNamespaces();
    // For example, pid 4711 and the second sandbox give "zorim-avahi-4711-1", which matches the
    // four-part pattern that removeAbandonedNamespaces checks.
    _namespace = QStringLiteral("zorim-avahi-%1-%2").arg(::getpid()).arg(sandboxes.fetch_add(1));
    const QString refused =
        run(findTool(QStringLiteral("ip")), {QStringLiteral("netns"), QStringLiteral("add"), _namespace}, &ok);
    if (!ok) {
        // Cleared so the stop inside fail does not try to delete a namespace that was never added.
        _namespace.clear();
        return fail(Status::unsupported, "no network namespace possible: " + refused.toStdString());
    }
    // Runs "ip -n <namespace> link set lo up", then "... lo multicast on". Loopback starts down in
    // a new namespace, and the daemon is allowed only lo.
    for (const QStringList &step :
         {QStringList{QStringLiteral("up")}, QStringList{QStringLiteral("multicast"), QStringLiteral("on")}}) {
        const QString error = run(findTool(QStringLiteral("ip")),
                                  QStringList{QStringLiteral("-n"), _namespace, QStringLiteral("link"),
                                              QStringLiteral("set"), QStringLiteral("lo")} +
                                      step,
                                  &ok);
        if (!ok) return fail(Status::unsupported, "loopback of the namespace refused: " + error.toStdString());
    }
    if (!startDaemon()) return fail(Status::failed, "avahi-daemon did not start: " + _reason);
    return Status::ready;
}

bool AvahiSandbox::startBus() {
    const QString socket = _dir->filePath(QStringLiteral("bus"));
    const QString config = _dir->filePath(QStringLiteral("bus.conf"));
    // A socket file, not an abstract one: abstract sockets belong to a network namespace, a file
    // reaches the daemon inside the namespace and this process outside alike.
    const QString text =
        QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)")
            .arg(socket);
    if (!writeFile(config, text)) {
        _reason = "cannot write its configuration";
        return false;
    }
    // Keeping the channels apart leaves stdout carrying only the address, while stderr stays
    // available as the reason.
    _bus.setProcessChannelMode(QProcess::SeparateChannels);
    _bus.start(
        findTool(QStringLiteral("dbus-daemon")),
        {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!_bus.waitForStarted(kStartLimitMs)) {
        _reason = _bus.errorString().toStdString();
        return false;
    }
    QByteArray out;
    // Stops at the first newline, or when a read wait fails because the bus exited or timed out.
    while (!out.contains('\n') && _bus.waitForReadyRead(kStartLimitMs))
        out += _bus.readAllStandardOutput();
    if (!out.contains('\n')) {
        _reason = QString::fromLocal8Bit(_bus.readAllStandardError()).toStdString();
        return false;
    }
    // The address is the text before the first newline, trimmed.
    _busAddress = QString::fromLocal8Bit(out.left(out.indexOf('\n'))).trimmed();
    return true;
}

bool AvahiSandbox::startDaemon() {
    const QString runDir = _dir->filePath(QStringLiteral("run"));
    const QString config = _dir->filePath(QStringLiteral("avahi-daemon.conf"));
    QDir().mkpath(runDir);
    // The mount point must exist; what the daemon writes goes to the folder mounted over it.
    QDir().mkpath(QStringLiteral("/run/avahi-daemon"));
    // Limits the daemon to loopback and IPv4, with wide-area and host-information publishing
    // turned off.
    const QString text = QStringLiteral("[server]\nhost-name=zorim-sandbox\nuse-ipv4=yes\nuse-ipv6=no\n"
                                        "allow-interfaces=lo\nenable-dbus=yes\n"
                                        "[wide-area]\nenable-wide-area=no\n"
                                        "[publish]\npublish-hinfo=no\npublish-workstation=no\n");
    if (!writeFile(config, text)) {
        _reason = "cannot write its configuration";
        return false;
    }
    auto environment = QProcessEnvironment::systemEnvironment();
    // The daemon's configured system bus is thereby the private one, not the host's.
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), _busAddress);
    _daemon.setProcessEnvironment(environment);
    // Merged, so the startup line is found whichever stream carries it.
    _daemon.setProcessChannelMode(QProcess::MergedChannels);
    // `ip netns exec` enters a mount namespace of its own, so the bind mount stays inside it; both it
    // and the shell exec, which keeps the daemon's pid the one QProcess started.
    _daemon.start(findTool(QStringLiteral("ip")),
                  {QStringLiteral("netns"), QStringLiteral("exec"), _namespace, QStringLiteral("/bin/sh"),
                   QStringLiteral("-c"),
                   QStringLiteral("mount --bind \"$1\" /run/avahi-daemon && exec avahi-daemon -f \"$2\" "
                                  "--no-drop-root --no-chroot --no-rlimits --no-proc-title"),
                   QStringLiteral("sh"), runDir, config});
    // This only proves ip was launched. The mount or exec inside the shell, where "sh" is $0,
    // runDir $1 and config $2, can still fail, and then only the output lacks the startup line.
    if (!_daemon.waitForStarted(kStartLimitMs)) {
        _reason = _daemon.errorString().toStdString();
        return false;
    }
    // The daemon says so once its host name is established and it serves the bus.
    QByteArray out;
    // Also ends when the daemon exits or stays silent past the limit.
    while (!out.contains("Server startup complete") && _daemon.waitForReadyRead(kStartLimitMs))
        out += _daemon.readAll();
    if (!out.contains("Server startup complete")) {
        // Everything the daemon printed becomes the reason.
        _reason = QString::fromLocal8Bit(out).toStdString();
        return false;
    }
    return true;
}

QDBusConnection AvahiSandbox::connect() {
    const QString name =
        QStringLiteral("zorim-sandbox-%1-%2").arg(reinterpret_cast<quintptr>(this)).arg(_connections.size());
    // Recorded so stop can disconnect each one.
    _connections.push_back(name);
    return QDBusConnection::connectToBus(_busAddress, name);
}

QProcessEnvironment AvahiSandbox::clientEnvironment() const {
    auto environment = QProcessEnvironment::systemEnvironment();
    // For child processes, this points their system bus at the private one.
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), _busAddress);
    return environment;
}

void AvahiSandbox::stopDaemon() {
    // Only the daemon ends; the bus, namespace and folder remain until stop.
    stopProcess(_daemon);
}

// Each step does nothing when its part was never started, so calling stop twice or after a partial
// start is harmless. The daemon goes before the bus and before its namespace is deleted, and the
// folder, which holds the socket, configurations and run folder, goes last.
void AvahiSandbox::stop() {
    for (const auto &name : _connections)
        QDBusConnection::disconnectFromBus(name);
    _connections.clear();
    stopProcess(_daemon);
    stopProcess(_bus);
    if (!_namespace.isEmpty()) {
        bool ok = false;
        run(findTool(QStringLiteral("ip")), {QStringLiteral("netns"), QStringLiteral("delete"), _namespace}, &ok);
        _namespace.clear();
    }
    _dir.reset();
}

} // namespace zorim::test
