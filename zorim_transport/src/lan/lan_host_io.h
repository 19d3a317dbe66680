#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "lan/lan_content.h"
#include "lan/lan_http_request.h"
#include "lan/lan_upgrade_limiter.h"

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace zorim {

/// One network interface: its name and its addresses, loopback and link-local ones left out.
struct LanInterface {
    QString name;
    QStringList addresses;
};

/// The platform's interface listing without loopback and link-local addresses.
std::vector<LanInterface> listNetworkInterfaces();

/// The WebSocket URL of a bound address: "ws://", the address (IPv6 in brackets), ":", the port
/// and "/zorim/v1".
QString lanWebSocketUrl(const QString &address, quint16 port);

/// What a `LanHost` takes from its surroundings; both default to the real ones.
struct LanHostOptions {
    Clock *clock = nullptr; // rate-limit time and request time-outs; a RouterClock when null
    std::function<std::vector<LanInterface>()> interfaces; // the platform listing when empty
};

/// The small HTTP server of the local network: it listens on 127.0.0.1 and the private addresses
/// of local network interfaces, hands WebSocket upgrades on "/zorim/v1" to the socket callback and
/// answers GET and HEAD from the content source. Every other answer closes its connection.
class LanHost : public QObject {
    Q_OBJECT

public:
    /// Receives each upgraded WebSocket (the callee owns it) with the peer's address text.
    using SocketCallback = std::function<void(QWebSocket *socket, QString peerAddress)>;

    /// What the host does with one request head.
    enum class Route { forbidden, rateLimited, upgrade, content };

    static constexpr const char *kWebSocketPath = "/zorim/v1";
    /// Time allowed to receive a request head, and to make progress writing an answer.
    static constexpr Micros kRequestTimeout = std::chrono::seconds(8);

    /// Creates the host and binds its addresses; the state error "Local host port unavailable"
    /// when 127.0.0.1 cannot be bound at `port` (0 picks a free port).
    static std::unique_ptr<LanHost> start(SocketCallback onSocket, LanContentSource content, quint16 port,
                                          LanHostOptions options = {});
    ~LanHost() override;

    /// Binds new private addresses, drops the ones that went away, then gives the WebSocket URLs
    /// of the bound addresses except the loopback ones, in bind order.
    QStringList addresses();
    /// Every bound address, 127.0.0.1 included, in bind order.
    QStringList boundAddresses() const;
    quint16 port() const { return _port; }
    bool isClosed() const { return _closed; }
    /// Stops for good: closes every server and cuts every connection not yet upgraded.
    void close();

    /// Decides one request from `peerAddress`; an upgrade that passes is counted against the rate.
    Route route(const QString &peerAddress, const HttpRequestHead &head);

private:
    class Exchange;
    friend class Exchange;

    LanHost(SocketCallback onSocket, LanContentSource content, quint16 port, LanHostOptions options);
    void refresh();
    void acceptConnections(QTcpServer *server);
    void dispatch(Exchange *exchange, const HttpRequestHead &head);
    void upgrade(QTcpSocket *socket);
    void takeWebSockets();

    SocketCallback _onSocket;
    LanContentSource _content;
    std::vector<std::pair<QString, QTcpServer *>> _servers; // bind order
    UpgradeRateLimiter _limiter;
    std::unique_ptr<Clock> _ownClock;
    Clock *_clock;
    std::function<std::vector<LanInterface>()> _interfaces;
    quint16 _port;
    bool _closed = false;
    bool _refreshing = false;
    QWebSocketServer *_webSockets;
    std::vector<QPointer<QTcpSocket>> _upgrading; // handed to the WebSocket server, not yet upgraded
};

} // namespace zorim
