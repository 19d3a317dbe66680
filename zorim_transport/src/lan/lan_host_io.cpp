#include "lan/lan_host_io.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include "core/async.h"
#include "core/errors.h"
#include "lan/lan_address_policy.h"
#include "core/log.h"

namespace zorim {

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

QString lanWebSocketUrl(const QString &address, quint16 port) {
    const QString host = address.contains(u':') ? u'[' + address + u']' : address;
    return QStringLiteral("ws://%1:%2%3").arg(host).arg(port).arg(QLatin1String(LanHost::kWebSocketPath));
}

/// One plain HTTP connection from accept until its answer is written or it is upgraded. The
/// request head is only peeked at, so that an upgrade hands the untouched bytes to the WebSocket
/// server.
class LanHost::Exchange : public QObject {
public:
    Exchange(LanHost *host, QTcpSocket *socket)
        : QObject(host), _host(host), _socket(socket), _timeout(*host->_clock, [this]() { cut(); }) {
        socket->setParent(this);
        // Bounds what the socket buffers before the head is complete.
        socket->setReadBufferSize(kMaxRequestHeadBytes);
        connect(socket, &QTcpSocket::readyRead, this, &Exchange::onReadyRead);
        connect(socket, &QTcpSocket::disconnected, this, &Exchange::finish);
        connect(socket, &QTcpSocket::errorOccurred, this, &Exchange::finish);
        connect(socket, &QTcpSocket::bytesWritten, this, [this]() {
            if (_stage == Stage::answering) _timeout.start(kRequestTimeout, false);
        });
        _timeout.start(kRequestTimeout, false);
        onReadyRead();
    }

    /// Aborts the connection at once.
    void cut() {
        if (_socket) _socket->abort();
        finish();
    }

    /// Gives the socket up for an upgrade; the exchange then ends.
    QTcpSocket *release() {
        QTcpSocket *socket = _socket;
        socket->disconnect(this);
        socket->setParent(nullptr);
        _socket = nullptr;
        finish();
        return socket;
    }

    void answer(int status, const std::vector<std::pair<QByteArray, QByteArray>> &headers = {},
                const QByteArray &body = {}, bool sendBody = true) {
        if (!_socket || _stage == Stage::done) return;
        _stage = Stage::answering;
        _timeout.start(kRequestTimeout, false);
        // Drain what the peer still sends so that closing does not reset the connection early.
        _socket->setReadBufferSize(0);
        _socket->readAll();
        _socket->write(formatHttpResponse(status, headers, body, sendBody));
        _socket->disconnectFromHost();
    }

    QString peerAddress() const { return _socket ? _socket->peerAddress().toString() : QString(); }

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
            self->answer(200,
                         {{"Content-Type", found->contentType.toUtf8()},
                          {"X-Content-Type-Options", "nosniff"},
                          {"Cache-Control", "no-cache"}},
                         found->bytes, method != "HEAD");
        }
    }

private:
    enum class Stage { reading, handling, answering, done };

    void onReadyRead() {
        if (!_socket) return;
        if (_stage != Stage::reading) {
            if (_stage == Stage::answering) _socket->readAll();
            return;
        }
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
            _stage = Stage::handling;
            _host->dispatch(this, parsed.head);
            return;
        }
    }

    void finish() {
        if (_stage == Stage::done) return;
        _stage = Stage::done;
        _timeout.stop();
        deleteLater();
    }

    LanHost *_host;
    QTcpSocket *_socket;
    ClockTimer _timeout;
    Stage _stage = Stage::reading;
};

LanHost::LanHost(SocketCallback onSocket, LanContentSource content, quint16 port, LanHostOptions options)
    : _onSocket(std::move(onSocket)), _content(std::move(content)),
      _ownClock(options.clock ? nullptr : std::make_unique<RouterClock>()),
      _clock(options.clock ? options.clock : _ownClock.get()), _interfaces(std::move(options.interfaces)), _port(port),
      _webSockets(new QWebSocketServer(QStringLiteral("ZorimTalk"), QWebSocketServer::NonSecureMode, this)) {
    connect(_webSockets, &QWebSocketServer::newConnection, this, &LanHost::takeWebSockets);
}

LanHost::~LanHost() {
    for (const auto &socket : _upgrading)
        delete socket.data();
    _upgrading.clear();
    close();
    // Children hold timers on the clock, which dies with the members: delete them first.
    const QObjectList children = this->children();
    for (QObject *child : children)
        delete child;
}

std::unique_ptr<LanHost> LanHost::start(SocketCallback onSocket, LanContentSource content, quint16 port,
                                        LanHostOptions options) {
    std::unique_ptr<LanHost> host(new LanHost(std::move(onSocket), std::move(content), port, std::move(options)));
    try {
        host->refresh();
    } catch (...) {
        host->close();
        throw;
    }
    return host;
}

void LanHost::refresh() {
    if (_closed || _refreshing) return;
    _refreshing = true;
    struct Reset {
        bool &flag;
        ~Reset() { flag = false; }
    } reset{_refreshing};

    QStringList wanted{QStringLiteral("127.0.0.1")};
    const std::vector<LanInterface> interfaces = _interfaces ? _interfaces() : listNetworkInterfaces();
    for (const LanInterface &iface : interfaces) {
        if (!isLanInterface(iface.name)) continue;
        for (const QString &address : iface.addresses) {
            const auto bindAddress = privateLanBindAddress(address);
            if (bindAddress && !wanted.contains(*bindAddress)) wanted << *bindAddress;
        }
    }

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
        if (hostAddress.isNull()) continue;
        auto *server = new QTcpServer(this);
        if (!server->listen(hostAddress, _port)) {
            delete server;
            if (address == u"127.0.0.1" && _servers.empty()) throw StateError("Local host port unavailable");
            continue;
        }
        _port = server->serverPort();
        connect(server, &QTcpServer::newConnection, this, [this, server]() { acceptConnections(server); });
        _servers.emplace_back(address, server);
    }
}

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
    _webSockets->disconnect(this);
    for (const auto &socket : _upgrading) {
        if (!socket) continue;
        socket->abort();
        socket->deleteLater();
    }
    _upgrading.clear();
}

LanHost::Route LanHost::route(const QString &peerAddress, const HttpRequestHead &head) {
    if (!isPrivateLanAddress(peerAddress)) return Route::forbidden;
    if (head.path() != kWebSocketPath || !isWebSocketUpgrade(head)) return Route::content;
    if (const auto origin = head.header("origin"); origin && !isAllowedUpgradeOrigin(QString::fromUtf8(*origin))) {
        return Route::forbidden;
    }
    if (!_limiter.admit(peerAddress, _clock->now())) return Route::rateLimited;
    return Route::upgrade;
}

void LanHost::acceptConnections(QTcpServer *server) {
    while (server->hasPendingConnections()) {
        QTcpSocket *socket = server->nextPendingConnection();
        if (_closed) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        new Exchange(this, socket);
    }
}

void LanHost::dispatch(Exchange *exchange, const HttpRequestHead &head) {
    switch (route(exchange->peerAddress(), head)) {
    case Route::forbidden:
        exchange->answer(403);
        return;
    case Route::rateLimited:
        exchange->answer(429);
        return;
    case Route::upgrade:
        upgrade(exchange->release());
        return;
    case Route::content:
        startDetached(
            Exchange::serve(QPointer<Exchange>(exchange), _content, head.method, QString::fromLatin1(head.target)),
            QStringLiteral("Local web request failed: "));
        return;
    }
}

void LanHost::upgrade(QTcpSocket *socket) {
    std::erase_if(_upgrading, [](const QPointer<QTcpSocket> &s) { return s.isNull(); });
    socket->setReadBufferSize(0);
    _upgrading.emplace_back(socket);
    _webSockets->handleConnection(socket);
}

void LanHost::takeWebSockets() {
    const QPointer<LanHost> self(this);
    while (self && !_closed && _webSockets->hasPendingConnections()) {
        QWebSocket *webSocket = _webSockets->nextPendingConnection();
        // The WebSocket does not own the TCP socket it was upgraded from: tie them together.
        for (auto it = _upgrading.begin(); it != _upgrading.end(); ++it) {
            QTcpSocket *tcp = it->data();
            if (tcp && tcp->peerAddress() == webSocket->peerAddress() && tcp->peerPort() == webSocket->peerPort() &&
                tcp->localPort() == webSocket->localPort()) {
                connect(webSocket, &QObject::destroyed, tcp, &QObject::deleteLater);
                _upgrading.erase(it);
                break;
            }
        }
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
