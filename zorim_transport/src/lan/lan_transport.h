#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "identity/mesh_identity.h"
#include "identity/peer_profile.h"
#include "lan/lan_content.h"
#include "lan/lan_host_io.h"
#include "session/secure_session.h"

class QWebSocket;

namespace zorim {

/// What the transport asks of its owner; each provider is called when a session is created.
struct LanTransportConfig {
    /// The device's own long-term contact profile.
    std::function<PeerProfile()> localProfile;
    /// The long-term identity.
    std::shared_ptr<MeshIdentity> identity;
    /// The current public (alias) profile.
    std::function<PeerProfile()> publicProfile;
    /// The current alias identity.
    std::function<std::shared_ptr<MeshIdentity>()> aliasIdentity;
    /// The alias generation, identity and profile sent in the identity exchange.
    std::function<DiscoveryProof()> discoveryProof;
    /// Whether a peer's verified contact profile is accepted.
    std::function<QCoro::Task<bool>(PeerProfile, PeerProfile, bool)> verifyPeer;
    /// True for a recognised contact: exempt from the pairing limit, and allowed automatic consent.
    std::function<bool(const PeerProfile &)> isRecognized;
    /// Passed to the LAN host (tests keep it on loopback).
    LanHostOptions hostOptions;
};

/// Links devices on the local network: hosts the WebSocket endpoint through the LAN host, opens
/// WebSockets to typed or discovered addresses, runs one secure session over each, and admits
/// sessions under fixed limits so that a flood of connections cannot exhaust the device. Admitted
/// sessions are announced on `sessionAdmitted`; from then on their owner is whoever listens.
class LanTransport : public QObject {
    Q_OBJECT

public:
    static constexpr quint16 kDefaultPort = 45821;
    static constexpr std::size_t kMaxSessions = 16;
    static constexpr std::size_t kMaxPendingInbound = 6;
    static constexpr std::size_t kMaxPendingPerAddress = 2;
    static constexpr std::size_t kMaxPairing = 4;
    static constexpr Micros kConnectTimeout = std::chrono::seconds(10);
    static constexpr int kRefusalCloseCode = 4008;
    static constexpr const char *kRefusalReason = "Session limit";

    /// `clock` times the sessions, the host and the connect limit; it must outlive the transport and
    /// every session it admitted.
    LanTransport(LanTransportConfig config, Clock &clock, QObject *parent = nullptr);
    ~LanTransport() override;

    /// Starts the LAN host once and gives its WebSocket addresses; while it runs, a further call
    /// starts nothing and gives the current addresses. The host's start errors reach the caller.
    QCoro::Task<QStringList> host(LanContentSource content, quint16 port = 0);
    /// Opens a WebSocket to a typed or discovered address (10 s limit) and gives the started session.
    QCoro::Task<std::shared_ptr<SecureSession>> connect(QString address, bool requestedByUser = false);
    /// The WebSocket URL for a typed text, such as "192.168.1.10:45821".
    static QUrl parseAddress(const QString &text);
    /// The running host's port, or nothing when not hosting.
    std::optional<quint16> port() const;
    /// Closes the LAN host, if any; admitted sessions stay open.
    QCoro::Task<> stopHosting();
    /// Marks the transport disposed, stops hosting, closes every live session and waits for them.
    QCoro::Task<> dispose();

    /// Admits one session over `socket` (the transport takes the socket) and starts it. Refusal
    /// closes the socket with 4008 "Session limit" and raises "Too many connections".
    QCoro::Task<std::shared_ptr<SecureSession>> attach(QWebSocket *socket, bool initiator, bool requestedByUser = false,
                                                       std::optional<QString> source = std::nullopt);

    std::size_t liveCount() const { return _live.size(); }
    std::size_t pendingCount() const { return _pending.size(); }
    std::size_t pairingCount() const { return _pairing.size(); }
    bool isDisposed() const { return _disposed; }
    /// The running host, or null.
    LanHost *lanHost() const { return _host.get(); }

signals:
    /// An admitted session, announced before it starts.
    void sessionAdmitted(std::shared_ptr<zorim::SecureSession> session);
    /// After `dispose`: no further sessions will be announced.
    void sessionsClosed();

private:
    static QCoro::Task<> acceptInbound(QPointer<LanTransport> self, QPointer<QWebSocket> socket, QString source);
    static QCoro::Task<> waitOpen(QPointer<QWebSocket> socket);
    void adopt(QWebSocket *socket);
    void refuse(QWebSocket *socket);
    bool admitPairing(SecureSession *session, const PeerProfile &peer);
    void onSessionState(SecureSession *session, SessionState state);

    bool admitInbound(const QString &source);

    LanTransportConfig _config;
    Clock *_clock;
    std::set<SecureSession *> _pending;
    std::set<SecureSession *> _pairing;
    std::map<SecureSession *, QString> _sources;
    std::map<SecureSession *, std::uint64_t> _pendingOrder; // admission order of pending sessions
    std::uint64_t _admissions = 0;
    std::map<SecureSession *, std::shared_ptr<SecureSession>> _live;
    /// Closes the host at once and deletes it later: it may be inside one of its own signals.
    struct HostRelease {
        void operator()(LanHost *host) const;
    };
    std::unique_ptr<LanHost, HostRelease> _host;
    bool _disposed = false;
};

} // namespace zorim

Q_DECLARE_METATYPE(std::shared_ptr<zorim::SecureSession>)
