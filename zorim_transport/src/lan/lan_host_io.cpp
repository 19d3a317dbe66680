/*
 * Runs the local web host. One `QTcpServer` is bound to loopback and to each private LAN address.
 * Every accepted socket is wrapped in an `Exchange`, which peeks at the HTTP request head.
 * `dispatch` then sends the request to an error status, to the content source, or to a WebSocket
 * upgrade through the shared `QWebSocketServer`. Each accepted connection raises `_openTotal` and
 * `_openPerAddress`, and gives them back through `connectionEnded`: from `Exchange::finish` unless
 * the socket was released, otherwise from `dropUpgrading` or `takeWebSockets`. At the connection
 * cap, or after an accept error, the servers pause accepting, and ending connections or the
 * `_acceptBackoff` timer resume them.
 */
#include "lan/lan_host_io.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <sys/resource.h>

#include "core/async.h"
#include "core/errors.h"
#include "core/log.h"
#include "lan/lan_address_policy.h"

namespace zorim {

// Interfaces left with no address, once loopback and link-local ones are dropped, are omitted. The
// human-readable name is what `isLanInterface` matches against.
std::vector<LanInterface> listNetworkInterfaces() {
    std::vector<LanInterface> out;
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        LanInterface entry{iface.humanReadableName(), {}};
        for (const QNetworkAddressEntry &address : iface.addressEntries()) {
            const QHostAddress ip = address.ip();
            if (ip.isLoopback() || ip.isLinkLocal()) continue;
            entry.addresses << ip.toString();
        }
        if (!entry.addresses.isEmpty()) out.push_back(std::move(entry));
    }
    return out;
}

// Raises the soft open-file limit toward `wanted`, capped at the hard limit, and never lowers it.
// It returns 0 when the limit cannot be read, and `wanted` when the soft limit is unlimited.
// Example: soft 256, hard 10240 and wanted 4096 set 4096.
std::uint64_t raiseFileDescriptorLimit(std::uint64_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    const rlim_t target = limit.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(wanted)
                                                          : std::min(limit.rlim_max, static_cast<rlim_t>(wanted));
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
        limit.rlim_cur = target;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) qCWarning(lcLan) << "Open file limit could not be raised";
        // Re-read so the return value reports the limit actually in effect, including when
        // `setrlimit` failed.
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur == RLIM_INFINITY ? wanted : static_cast<std::uint64_t>(limit.rlim_cur);
}

QString lanWebSocketUrl(const QString &address, quint16 port) {
    const QString host = address.contains(u':') ? u'[' + address + u']' : address;
    return QStringLiteral("ws://%1:%2%3").arg(host).arg(port).arg(QLatin1String(LanHost::kWebSocketPath));
}

/// One plain HTTP connection from accept until its answer is written or it is upgraded. The
/// request head is only peeked at, so that an upgrade hands the untouched bytes to the WebSocket
/// server.
class LanHost::Exchange : public QObject {
public:
    // The host is the QObject parent, so deleting the host deletes any live exchange. A timeout
    // calls `cut`.
    Exchange(LanHost *host, QTcpSocket *socket, QString peer)
        : QObject(host), _host(host), _socket(socket), _peer(std::move(peer)),
          _timeout(*host->_clock, [this]() { cut(); }) {
        // The exchange owns the socket, so its `deleteLater` takes the socket too; `release`
        // undoes this for upgrades.
        socket->setParent(this);
        // Bounds what the socket buffers before the head is complete.
        socket->setReadBufferSize(kMaxRequestHeadBytes);
        connect(socket, &QTcpSocket::readyRead, this, &Exchange::onReadyRead);
        connect(socket, &QTcpSocket::disconnected, this, &Exchange::finish);
        connect(socket, &QTcpSocket::errorOccurred, this, &Exchange::finish);
        // Only while answering does each write restart the timeout. A slow but moving reader of a
        // large body is therefore not cut, while a peer that sends its head slowly still is.
        connect(socket, &QTcpSocket::bytesWritten, this, [this]() {
            if (_stage == Stage::answering) _timeout.start(kRequestTimeout, false);
        });
        _timeout.start(kRequestTimeout, false);
        // A peer outside the local network is refused before anything it sent is looked at.
        if (!host->isPrivatePeer(_peer)) {
            answer(403);
            return;
        }
        // Handles bytes that arrived before `readyRead` was connected.
        onReadyRead();
    }

    /// Aborts the connection at once.
    void cut() {
        // `_socket` is null after `release`, and the released socket is no longer this exchange's
        // to abort.
        if (_socket) _socket->abort();
        finish();
    }

    /// Gives the socket up for an upgrade; the exchange then ends and its connection is counted by the
    /// upgrade until the WebSocket is handed over.
    QTcpSocket *release() {
        QTcpSocket *socket = _socket;
        // Cutting every signal to this exchange keeps the socket's later disconnect from reaching
        // `finish`. Clearing the parent keeps the exchange's deletion from taking the socket.
        // `_released` then stops `finish` from ending the count, which the upgrade now holds.
        socket->disconnect(this);
        socket->setParent(nullptr);
        _socket = nullptr;
        _released = true;
        finish();
        return socket;
    }

    void answer(int status, const std::vector<std::pair<QByteArray, QByteArray>> &headers = {},
                const QByteArray &body = {}, bool sendBody = true) {
        // A second answer, or an answer after `release` or `finish`, is ignored.
        if (!_socket || _stage == Stage::done) return;
        _stage = Stage::answering;
        _timeout.start(kRequestTimeout, false);
        // Drain what the peer still sends so that closing does not reset the connection early.
        _socket->setReadBufferSize(0);
        _socket->readAll();
        _socket->write(formatHttpResponse(status, headers, body, sendBody));
        // `disconnectFromHost` closes once pending writes are flushed; the resulting disconnect
        // then runs `finish`.
        _socket->disconnectFromHost();
    }

    const QString &peerAddress() const { return _peer; }

    /// Answers a plain request from the content source; 503 when the source fails.
    static QCoro::Task<> serve(QPointer<Exchange> self, LanContentSource content, QByteArray method, QString uri) {
        std::optional<LanContent> found;
        bool failed = false;
        if ((method == "GET" || method == "HEAD") && content) {
            try {
                found = co_await content(uri);
            } catch (const std::exception &error) {
                qCWarning(lcLan).noquote() << "Local web request failed: " + QString::fromUtf8(error.what());
                failed = true;
            } catch (...) {
                failed = true;
            }
        }
        if (!self) co_return;
        if (failed) {
            self->answer(503);
        } else if (!found) {
            self->answer(404);
        } else {
            // HEAD gets the same status and headers, but `sendBody` is false.
            self->answer(200,
                         {{"Content-Type", found->contentType.toUtf8()},
                          {"X-Content-Type-Options", "nosniff"},
                          {"Cache-Control", "no-cache"}},
                         found->bytes, method != "HEAD");
        }
    }

private:
    enum class Stage { reading, handling, answering, done };

    // Only the reading stage parses. While handling, extra data is left buffered; while answering,
    // it is drained.
    void onReadyRead() {
        if (!_socket) return;
        if (_stage != Stage::reading) {
            if (_stage == Stage::answering) _socket->readAll();
            return;
        }
        // The whole head is re-parsed from the buffer's start on every `readyRead`, and the parser
        // never sees more than `kMaxRequestHeadBytes`.
        const HttpHeadParse parsed = parseHttpRequestHead(_socket->peek(kMaxRequestHeadBytes));
        switch (parsed.status) {
        case HttpHeadParse::Status::incomplete:
            return;
        case HttpHeadParse::Status::tooLarge:
            answer(431);
            return;
        case HttpHeadParse::Status::malformed:
            answer(400);
            return;
        case HttpHeadParse::Status::complete:
            // The stage changes before `dispatch`, because `dispatch` may answer or release at
            // once, and later data must not be parsed again.
            _stage = Stage::handling;
            _host->dispatch(this, parsed.head);
            return;
        }
    }

    // Runs once, guarded by the stage. It uses `deleteLater` because it is called from this
    // exchange's own socket signals.
    void finish() {
        if (_stage == Stage::done) return;
        _stage = Stage::done;
        _timeout.stop();
        if (!_released) _host->connectionEnded(_peer);
        deleteLater();
    }

    LanHost *_host;
    QTcpSocket *_socket;
    QString _peer;
    ClockTimer _timeout;
    Stage _stage = Stage::reading;
    bool _released = false;
};

// The WebSocket server is a child of the host and speaks plain ws (no TLS). Its `newConnection`
// signal feeds `takeWebSockets`.
LanHost::LanHost(SocketCallback onSocket, LanContentSource content, quint16 port, Clock &clock, LanHostOptions options)
    : _onSocket(std::move(onSocket)), _content(std::move(content)), _clock(&clock), _options(std::move(options)),
      _port(port), _acceptBackoff(clock, [this]() { acceptAll(); }),
      _webSockets(new QWebSocketServer(QStringLiteral("ZorimTalk"), QWebSocketServer::NonSecureMode, this)) {
    connect(_webSockets, &QWebSocketServer::newConnection, this, &LanHost::takeWebSockets);
}

LanHost::~LanHost() {
    // Taking the list first leaves `_upgrading` empty for `close`. Disconnecting each socket
    // before deleting it keeps its `destroyed` signal from reaching `dropUpgrading`.
    const std::vector<Upgrading> upgrading = std::exchange(_upgrading, {});
    for (const auto &entry : upgrading) {
        if (!entry.socket) continue;
        entry.socket->disconnect(this);
        delete entry.socket.data();
    }
    close();
    // Children hold timers on the clock: delete them while this host is still whole.
    const QObjectList children = this->children();
    for (QObject *child : children)
        delete child;
}

// If the first `refresh` throws, the servers are closed before the error propagates, and the
// `unique_ptr` deletes the host.
std::unique_ptr<LanHost> LanHost::start(SocketCallback onSocket, LanContentSource content, quint16 port, Clock &clock,
                                        LanHostOptions options) {
    std::unique_ptr<LanHost> host(
        new LanHost(std::move(onSocket), std::move(content), port, clock, std::move(options)));
    try {
        host->refresh();
    } catch (...) {
        host->close();
        throw;
    }
    return host;
}

void LanHost::refresh() {
    // The re-entry guard stops nested refreshes from callbacks; `Reset` clears the flag on every
    // exit, including a throw.
    if (_closed || _refreshing) return;
    _refreshing = true;
    struct Reset {
        bool &flag;
        ~Reset() { flag = false; }
    } reset{_refreshing};

    // Loopback is always wanted and comes first, so its bind failure is judged while `_servers`
    // may still be empty.
    QStringList wanted{QStringLiteral("127.0.0.1")};
    const std::vector<LanInterface> interfaces = _options.interfaces ? _options.interfaces() : listNetworkInterfaces();
    for (const LanInterface &iface : interfaces) {
        if (!isLanInterface(iface.name)) continue;
        for (const QString &address : iface.addresses) {
            const auto bindAddress = privateLanBindAddress(address);
            if (bindAddress && !wanted.contains(*bindAddress)) wanted << *bindAddress;
        }
    }

    // Servers on addresses that are no longer wanted are removed; addresses still wanted keep
    // their servers.
    for (auto it = _servers.begin(); it != _servers.end();) {
        if (wanted.contains(it->first)) {
            ++it;
            continue;
        }
        // Stops listening; requests already accepted belong to the host and finish on their own.
        it->second->close();
        it->second->deleteLater();
        it = _servers.erase(it);
    }

    for (const QString &address : wanted) {
        const bool bound =
            std::any_of(_servers.begin(), _servers.end(), [&](const auto &entry) { return entry.first == address; });
        if (bound) continue;
        const QHostAddress hostAddress(address);
        // Text that `QHostAddress` cannot parse is skipped.
        if (hostAddress.isNull()) continue;
        auto *server = new QTcpServer(this);
        // Every server shares `_port`: a start port of 0 lets the first bind choose one, for
        // example 49152, and all later binds reuse it.
        if (!server->listen(hostAddress, _port)) {
            delete server;
            // Only a loopback failure with nothing bound is fatal. Any other address that fails is
            // skipped and tried again on the next refresh.
            if (address == u"127.0.0.1" && _servers.empty()) throw StateError("Local host port unavailable");
            continue;
        }
        _port = server->serverPort();
        // Accepted sockets waiting in the server are descriptors too.
        server->setMaxPendingConnections(16);
        // A server added while paused joins the paused state.
        if (_acceptPaused) server->pauseAccepting();
        connect(server, &QTcpServer::newConnection, this, [this, server]() { acceptConnections(server); });
        connect(server, &QTcpServer::acceptError, this, &LanHost::onAcceptError);
        _servers.emplace_back(address, server);
    }
}

// Refreshes first, so the list follows the current interfaces. Loopback servers are bound but
// never advertised.
QStringList LanHost::addresses() {
    refresh();
    QStringList urls;
    for (const auto &[address, server] : _servers) {
        if (address == u"::1" || address.startsWith(u"127.")) continue;
        urls << lanWebSocketUrl(address, _port);
    }
    return urls;
}

QStringList LanHost::boundAddresses() const {
    QStringList out;
    for (const auto &[address, server] : _servers)
        out << address;
    return out;
}

// `close` runs once. Cut exchanges still call `connectionEnded`, which returns early after the
// counts are adjusted. Upgrading sockets are disconnected from the host first, so their counts are
// not given back.
void LanHost::close() {
    if (_closed) return;
    _closed = true;
    for (const auto &[address, server] : _servers) {
        server->close();
        server->deleteLater();
    }
    _servers.clear();
    const QObjectList children = this->children();
    for (QObject *child : children) {
        if (auto *exchange = dynamic_cast<Exchange *>(child)) exchange->cut();
    }
    // Stops `takeWebSockets` from running for upgrades that finish later.
    _webSockets->disconnect(this);
    _acceptBackoff.stop();
    const std::vector<Upgrading> upgrading = std::exchange(_upgrading, {});
    for (const auto &entry : upgrading) {
        if (!entry.socket) continue;
        entry.socket->disconnect(this);
        entry.socket->abort();
        entry.socket->deleteLater();
    }
}

bool LanHost::isPrivatePeer(const QString &address) const {
    return _options.isPrivatePeer ? _options.isPrivatePeer(address) : isPrivateLanAddress(address);
}

// The checks run in order: peer, path, upgrade form, origin, then rate. A request without an
// "origin" header passes the origin check. `_limiter.admit` is reached only by upgrades that
// passed every other check.
LanHost::Route LanHost::route(const QString &peerAddress, const HttpRequestHead &head) {
    if (!isPrivatePeer(peerAddress)) return Route::forbidden;
    if (head.path() != kWebSocketPath) return Route::content;
    if (!isWebSocketUpgrade(head)) {
        // An upgrade the WebSocket layer would drop in silence gets a clear answer instead.
        return asksForUpgrade(head) ? Route::badRequest : Route::content;
    }
    if (const auto origin = head.header("origin"); origin && !isAllowedUpgradeOrigin(QString::fromUtf8(*origin))) {
        return Route::forbidden;
    }
    if (!_limiter.admit(peerAddress, _clock->now())) return Route::rateLimited;
    return Route::upgrade;
}

void LanHost::acceptConnections(QTcpServer *server) {
    // Stops at the total cap; connections beyond it wait in the server's pending list (up to 16)
    // or in the kernel's queue.
    while (!_closed && _openTotal < _options.maxConnections && server->hasPendingConnections()) {
        QTcpSocket *socket = server->nextPendingConnection();
        const QString peer = socket->peerAddress().toString();
        // `operator[]` creates a zero entry for a new peer. A refused socket never touches the
        // counts.
        int &fromPeer = _openPerAddress[peer];
        if (fromPeer >= _options.maxConnectionsPerAddress) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++fromPeer;
        ++_openTotal;
        // The new exchange is parented to the host, so no pointer to it is kept here.
        new Exchange(this, socket, peer);
    }
    // Accepting can run callbacks that close the host; anything still pending is then aborted.
    if (_closed) {
        while (server->hasPendingConnections()) {
            QTcpSocket *socket = server->nextPendingConnection();
            socket->abort();
            socket->deleteLater();
        }
    }
    updateAccepting();
}

void LanHost::acceptAll() {
    // Iterates a copy, because accepting can run callbacks that close or refresh the host and so
    // change `_servers`.
    const auto servers = _servers;
    for (const auto &[address, server] : servers)
        acceptConnections(server);
}

void LanHost::connectionEnded(const QString &peer) {
    --_openTotal;
    // An entry is erased when it reaches zero, so the map holds only peers with open connections.
    if (auto it = _openPerAddress.find(peer); it != _openPerAddress.end() && --it.value() <= 0) {
        _openPerAddress.erase(it);
    }
    if (_closed) return;
    // Stopping the backoff lets `updateAccepting`, reached through `acceptConnections`, resume the
    // servers.
    if (_acceptPaused && _openTotal < _options.maxConnections) {
        // A freed place takes a connection that waited in a server, then lets the kernel queue in again.
        _acceptBackoff.stop();
        acceptAll();
    }
}

// At the cap the servers stop accepting: further connections wait in the kernel's queue instead of
// taking descriptors, and nothing spins on a listening socket that stays readable.
void LanHost::updateAccepting() {
    if (_closed) return;
    // Pauses while at the cap or while the backoff runs; resumes only when neither holds.
    const bool pause = _openTotal >= _options.maxConnections || _acceptBackoff.isActive();
    if (pause == _acceptPaused) return;
    _acceptPaused = pause;
    for (const auto &[address, server] : _servers) {
        if (pause) {
            server->pauseAccepting();
        } else {
            server->resumeAccepting();
        }
    }
}

void LanHost::onAcceptError() {
    // Descriptors ran out: pause until a connection ends or a second has passed.
    qCWarning(lcLan) << "Local web host could not accept a connection";
    _acceptBackoff.start(std::chrono::seconds(1), false);
    updateAccepting();
}

void LanHost::dispatch(Exchange *exchange, const HttpRequestHead &head) {
    switch (route(exchange->peerAddress(), head)) {
    case Route::forbidden:
        exchange->answer(403);
        return;
    case Route::rateLimited:
        exchange->answer(429);
        return;
    case Route::badRequest:
        exchange->answer(400);
        return;
    case Route::upgrade: {
        // The peer is copied before `release`, which finishes the exchange.
        const QString peer = exchange->peerAddress();
        upgrade(exchange->release(), peer);
        return;
    }
    case Route::content:
        // Started detached with a guarded pointer. The target is passed as its raw Latin-1 bytes,
        // undecoded.
        startDetached(
            Exchange::serve(QPointer<Exchange>(exchange), _content, head.method, QString::fromLatin1(head.target)),
            QStringLiteral("Local web request failed: "));
        return;
    }
}

void LanHost::upgrade(QTcpSocket *socket, const QString &peer) {
    // Lifts the head-sized read bound before the WebSocket server takes over the socket and its
    // unread head.
    socket->setReadBufferSize(0);
    // Kept both as a `QPointer` and raw: the raw pointer still matches an entry after destruction
    // has nulled the guarded one.
    _upgrading.push_back(Upgrading{socket, socket, peer});
    // The WebSocket server hands a finished upgrade over at once; a socket that ends before that was
    // given up on (closed, but never deleted by the server).
    connect(socket, &QTcpSocket::disconnected, this, [this, socket]() { dropUpgrading(socket, false); });
    // On destruction the socket is not touched again, only its entry and count are dropped.
    connect(socket, &QObject::destroyed, this, [this, socket]() { dropUpgrading(socket, true); });
    _webSockets->handleConnection(socket);
}

void LanHost::dropUpgrading(QTcpSocket *socket, bool destroyed) {
    const auto it = std::find_if(_upgrading.begin(), _upgrading.end(),
                                 [socket](const Upgrading &entry) { return entry.raw == socket; });
    if (it == _upgrading.end()) return;
    const QString peer = it->peer;
    // The entry is erased before `connectionEnded`, which may accept new connections.
    _upgrading.erase(it);
    if (!destroyed) {
        socket->disconnect(this);
        socket->deleteLater();
    }
    connectionEnded(peer);
}

void LanHost::takeWebSockets() {
    // `_onSocket` may delete the host, so the loop rechecks `self`.
    const QPointer<LanHost> self(this);
    while (self && !_closed && _webSockets->hasPendingConnections()) {
        QWebSocket *webSocket = _webSockets->nextPendingConnection();
        // Bounded before the event loop reads any frame: without a frame bound the socket reads a whole
        // declared frame (up to 2 GiB) before it looks at the message bound.
        webSocket->setMaxAllowedIncomingFrameSize(kMaxLanMessageBytes);
        webSocket->setMaxAllowedIncomingMessageSize(kMaxLanMessageBytes);
        // The WebSocket does not own the TCP socket it was upgraded from: tie them together.
        for (auto it = _upgrading.begin(); it != _upgrading.end(); ++it) {
            QTcpSocket *tcp = it->socket.data();
            if (tcp && tcp->peerAddress() == webSocket->peerAddress() && tcp->peerPort() == webSocket->peerPort() &&
                tcp->localPort() == webSocket->localPort()) {
                tcp->disconnect(this);
                connect(webSocket, &QObject::destroyed, tcp, &QObject::deleteLater);
                const QString peer = it->peer;
                _upgrading.erase(it);
                // `connectionEnded` may accept more connections; the loop breaks because the
                // erased iterator is no longer valid.
                connectionEnded(peer);
                break;
            }
        }
        // Checked after `connectionEnded`, whose accepting may have closed the host.
        if (!self || _closed) {
            webSocket->abort();
            webSocket->deleteLater();
            break;
        }
        // With no callback set, each finished upgrade is refused.
        if (!_onSocket) {
            webSocket->abort();
            webSocket->deleteLater();
            continue;
        }
        // The callback may close or even release this host.
        _onSocket(webSocket, webSocket->peerAddress().toString());
    }
}

} // namespace zorim
