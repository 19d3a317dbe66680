#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/binary_codec.h"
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

/// The largest WebSocket message (and frame) of the local network: one session frame. Larger ones are
/// refused when their header arrives, before anything of them is buffered.
inline constexpr qint64 kMaxLanMessageBytes = BinaryCodec::kHeaderSize + BinaryCodec::kMaxPayload;

/// Raises the soft limit of open file descriptors toward the hard limit, to at most `wanted`, so that
/// open connections, the database and attachments do not run out of descriptors together. Called
/// once at start-up; gives the soft limit in force afterwards (0 where there is no such limit).
std::uint64_t raiseFileDescriptorLimit(std::uint64_t wanted = 65536);

/// What a `LanHost` takes from its surroundings besides its clock.
struct LanHostOptions {
    std::function<std::vector<LanInterface>()> interfaces; // the platform listing when empty
    /// Open connections (from accept until answered or upgraded) in all and from one address.
    int maxConnections = 128;
    int maxConnectionsPerAddress = 16;
    /// Which peers count as the local network; `isPrivateLanAddress` when empty (tests stand a
    /// loopback address in for a foreign one).
    std::function<bool(const QString &)> isPrivatePeer;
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
    enum class Route { forbidden, rateLimited, badRequest, upgrade, content };

    static constexpr const char *kWebSocketPath = "/zorim/v1";
    /// Time allowed to receive a request head, and to make progress writing an answer.
    static constexpr Micros kRequestTimeout = std::chrono::seconds(8);

    /// Creates the host and binds its addresses; the state error "Local host port unavailable"
    /// when 127.0.0.1 cannot be bound at `port` (0 picks a free port). `clock` times the upgrade
    /// rate and the request time-outs and must outlive the host.
    static std::unique_ptr<LanHost> start(SocketCallback onSocket, LanContentSource content, quint16 port, Clock &clock,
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
    /// Connections accepted and not yet answered, closed or upgraded.
    int openConnections() const { return _openTotal; }

private:
    class Exchange;
    friend class Exchange;

    struct Upgrading {
        QPointer<QTcpSocket> socket;
        const QTcpSocket *raw; // identifies the entry once the socket is gone
        QString peer;
    };

    LanHost(SocketCallback onSocket, LanContentSource content, quint16 port, Clock &clock, LanHostOptions options);
    void refresh();
    void acceptConnections(QTcpServer *server);
    void acceptAll();
    bool isPrivatePeer(const QString &address) const;
    void connectionEnded(const QString &peer);
    void updateAccepting();
    void onAcceptError();
    void dispatch(Exchange *exchange, const HttpRequestHead &head);
    void upgrade(QTcpSocket *socket, const QString &peer);
    void dropUpgrading(QTcpSocket *socket, bool destroyed);
    void takeWebSockets();

    SocketCallback _onSocket;
    LanContentSource _content;
    std::vector<std::pair<QString, QTcpServer *>> _servers; // bind order
    UpgradeRateLimiter _limiter;
    Clock *_clock;
    LanHostOptions _options;
    quint16 _port;
    int _openTotal = 0;
    QHash<QString, int> _openPerAddress;
    bool _acceptPaused = false;
    ClockTimer _acceptBackoff; // after a failed accept (descriptors exhausted), a pause before the next
    bool _closed = false;
    bool _refreshing = false;
    QWebSocketServer *_webSockets;
    std::vector<Upgrading> _upgrading; // handed to the WebSocket server, not yet upgraded
};

} // namespace zorim
