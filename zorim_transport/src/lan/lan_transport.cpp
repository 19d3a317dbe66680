/*
 * Opens and accepts the local network's encrypted sessions over WebSockets. Outbound addresses are
 * normalised by `parseAddress`, opened and awaited by `connect` and `waitOpen`; inbound sockets
 * arrive from the `LanHost` that `host` creates and are passed on by `acceptInbound`. Both
 * directions meet in `attach`, which applies the session limits, builds the `SecureSession` and
 * records it in `_live` and, for inbound ones, in the pending bookkeeping. `onSessionState` and
 * `admitPairing` move sessions out of the pending and pairing sets as the handshake advances, and
 * the closed state removes every record. `dispose` ends hosting and closes every live session.
 */
#include "lan/lan_transport.h"

#include <QWebSocket>
#include <algorithm>

#include "core/async.h"
#include "core/binary_codec.h"
#include "core/errors.h"
#include "core/log.h"

namespace zorim {

namespace {

// Turns a decision that is known at once into the task type that the pairing callback has to
// return.
QCoro::Task<bool> readyAnswer(bool value) {
    co_return value;
}

// Sessions are QObjects that may be inside their own signals when the last owner lets go.
std::shared_ptr<SecureSession> shareSession(std::unique_ptr<SecureSession> session) {
    // The deleter defers deletion to the event loop, so dropping the last shared owner from inside
    // a session signal leaves the session alive until that signal has returned.
    return std::shared_ptr<SecureSession>(session.release(), [](SecureSession *s) { s->deleteLater(); });
}

} // namespace

LanTransport::LanTransport(LanTransportConfig config, Clock &clock, QObject *parent)
    : QObject(parent), _config(std::move(config)), _clock(&clock) {}

LanTransport::~LanTransport() {
    // Resetting calls HostRelease, which closes the host before deleting it later.
    _host.reset();
}

void LanTransport::HostRelease::operator()(LanHost *host) const {
    host->close();
    host->deleteLater();
}

QUrl LanTransport::parseAddress(const QString &text) {
    QString trimmed = text.trimmed();
    if (!trimmed.contains(QStringLiteral("://"))) trimmed = QStringLiteral("ws://") + trimmed;
    QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid()) throw FormatError("Invalid URI");
    if (url.scheme() == u"http") url.setScheme(QStringLiteral("ws"));
    if (url.scheme() == u"https") url.setScheme(QStringLiteral("wss"));
    const bool webSocket = url.scheme() == u"ws" || url.scheme() == u"wss";
    if (!webSocket || url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) {
        throw FormatError("Use an address such as 192.168.1.10:45821");
    }
    url.setPath(QLatin1String(LanHost::kWebSocketPath));
    return url;
}

std::optional<quint16> LanTransport::port() const {
    if (!_host) return std::nullopt;
    return _host->port();
}

QCoro::Task<QStringList> LanTransport::host(LanContentSource content, quint16 port) {
    if (_disposed) throw StateError("Transport disposed");
    // The host is created only once; later calls ignore `content` and `port` and only refresh and
    // list the addresses.
    if (!_host) {
        QPointer<LanTransport> self(this);
        // The callback may fire after the transport is gone, so it keeps only a guarded pointer
        // and discards sockets that arrive too late.
        auto onSocket = [self](QWebSocket *socket, QString peer) {
            if (!self) {
                socket->abort();
                socket->deleteLater();
                return;
            }
            acceptInbound(self, QPointer<QWebSocket>(socket), std::move(peer));
        };
        _host.reset(
            LanHost::start(std::move(onSocket), std::move(content), port, *_clock, _config.hostOptions).release());
    }
    co_return _host->addresses();
}

QCoro::Task<> LanTransport::acceptInbound(QPointer<LanTransport> self, QPointer<QWebSocket> socket, QString source) {
    try {
        if (!self || !socket) throw StateError("Transport disposed");
        // Inbound sockets are never the initiator, never count as requested by the user, and carry
        // the peer address so that the per-address limits can apply.
        co_await self->attach(socket.data(), false, false, source);
    } catch (const std::exception &error) {
        // A refused socket is already closing with its own code; any other is closed here.
        if (socket && socket->state() == QAbstractSocket::ConnectedState) socket->close();
        qCDebug(lcLan).noquote() << "Inbound session not admitted:" << QString::fromUtf8(error.what());
    }
}

QCoro::Task<> LanTransport::waitOpen(QPointer<QWebSocket> socket) {
    if (!socket || socket->state() == QAbstractSocket::UnconnectedState) throw StateError("Connection failed");
    if (socket->state() == QAbstractSocket::ConnectedState) co_return;
    using Outcome = detail::SharedOutcome<void>;
    // The outcome settles only once: later signals find `done` set, and the weak pointer lets
    // signals that come after this coroutine has finished do nothing.
    auto outcome = std::make_shared<Outcome>();
    const std::weak_ptr<Outcome> weak = outcome;
    const auto settle = [weak](bool connected) {
        auto o = weak.lock();
        if (!o || o->done) return;
        if (!connected) o->error = std::make_exception_ptr(StateError("Connection failed"));
        o->finish();
    };
    // The stack context object is the receiver of every connection, so all four are cut when the
    // wait returns.
    QObject context;
    QObject::connect(socket, &QWebSocket::connected, &context, [settle]() { settle(true); });
    QObject::connect(socket, &QWebSocket::disconnected, &context, [settle]() { settle(false); });
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &context,
                     [settle](QAbstractSocket::SocketError) { settle(false); });
    // An abandoned attempt is deleted: that ends this wait too.
    QObject::connect(socket, &QObject::destroyed, &context, [settle]() { settle(false); });
    co_await Outcome::Awaiter{outcome.get()};
}

QCoro::Task<std::shared_ptr<SecureSession>> LanTransport::connect(QString address, bool requestedByUser) {
    if (_disposed) throw StateError("Transport disposed");
    const QUrl url = parseAddress(address);
    QPointer<LanTransport> self(this);
    Clock *clock = _clock;
    // Adopted before it opens, so that its frame bounds hold from the first byte.
    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest);
    adopt(socket);
    const QPointer<QWebSocket> guarded(socket);
    socket->open(url);

    std::exception_ptr failure;
    std::shared_ptr<SecureSession> session;
    try {
        co_await withTimeout(*clock, kConnectTimeout, waitOpen(guarded), "Connection timed out");
        if (!self || !guarded) throw StateError("Transport disposed");
        // `self` is re-checked because the transport may have been destroyed while the open was
        // awaited.
        session = co_await self->attach(guarded.data(), true, requestedByUser);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (guarded) {
            const auto state = guarded->state();
            // A connected socket gets a proper close; the disconnected signal that `adopt` wired
            // then deletes it.
            if (state == QAbstractSocket::ConnectedState) {
                guarded->close();
            } else if (state != QAbstractSocket::ClosingState) {
                // Still connecting, or never connected: nothing to say goodbye to.
                guarded->abort();
                guarded->deleteLater();
            }
        }
        std::rethrow_exception(failure);
    }
    co_return session;
}

QCoro::Task<std::shared_ptr<SecureSession>> LanTransport::attach(QWebSocket *socket, bool initiator,
                                                                 bool requestedByUser, std::optional<QString> source) {
    adopt(socket);
    // Checks and insertions happen with no wait in between, so concurrent connections cannot
    // overshoot the limits.
    const QString from = source.value_or(QString());
    // Outbound sessions skip the inbound admission limits but still count toward kMaxSessions; a
    // disposed transport refuses both directions.
    if (_disposed || _live.size() >= kMaxSessions || (!initiator && !admitInbound(from))) {
        refuse(socket);
        throw StateError("Too many connections");
    }

    const QPointer<LanTransport> self(this);
    // The session's pointer is filled in only after construction, so a pairing request that comes
    // earlier answers false.
    auto key = std::make_shared<SecureSession *>(nullptr);
    std::shared_ptr<SecureSession> session;
    try {
        SecureSessionConfig config;
        config.initiator = initiator;
        config.identity = _config.identity;
        config.profile = _config.localProfile();
        config.publicIdentity = _config.aliasIdentity();
        config.publicProfile = _config.publicProfile();
        config.requestedByUser = requestedByUser;
        config.discoveryProof = _config.discoveryProof;
        config.verifyPeer = _config.verifyPeer;
        config.automaticAllowed = _config.isRecognized;
        config.admitPairing = [self, key](PeerProfile peer) {
            return readyAnswer(self && *key && self->admitPairing(*key, peer));
        };
        config.clock = _clock;
        // Until the shared pointer exists, nothing else owns the socket, so a failure while
        // building aborts and deletes it here.
        session = shareSession(SecureSession::overWebSocket(socket, std::move(config)));
    } catch (...) {
        socket->abort();
        socket->deleteLater();
        throw;
    }
    SecureSession *raw = session.get();
    *key = raw;
    if (!initiator) {
        // The admission counter gives each inbound session an increasing order, which
        // `admitInbound` uses to find the oldest.
        _pending.insert(raw);
        _sources[raw] = from;
        _pendingOrder[raw] = ++_admissions;
    }
    // `_live` holds the transport's shared owner; removing the entry on the closed state can
    // release the session.
    _live.emplace(raw, session);
    QObject::connect(raw, &SecureSession::stateChanged, this,
                     [this, raw](SessionState state) { onSessionState(raw, state); });
    emit sessionAdmitted(session);

    std::exception_ptr failure;
    try {
        co_await session->start();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The session is closed before the error propagates, so its state change clears every
        // record of it.
        co_await session->close("Connection failed");
        std::rethrow_exception(failure);
    }
    co_return session;
}

bool LanTransport::admitInbound(const QString &source) {
    // Peers that open a WebSocket and then stay silent could hold every handshake place for its whole
    // time-out: when a place is needed, the oldest such session gives its place up.
    for (;;) {
        // Counts the pending inbound sessions from this same address against
        // kMaxPendingPerAddress.
        const auto sameSource = static_cast<std::size_t>(
            std::count_if(_pending.begin(), _pending.end(), [&](SecureSession *s) { return _sources[s] == source; }));
        const bool allFull = _pending.size() >= kMaxPendingInbound;
        const bool sourceFull = sameSource >= kMaxPendingPerAddress;
        if (!allFull && !sourceFull) return true;
        SecureSession *oldest = nullptr;
        for (SecureSession *candidate : _pending) {
            // Sessions that have already heard from their peer are never evicted; when only this
            // address is full, only its own sessions are candidates.
            if (candidate->heardFromPeer() || (!allFull && _sources[candidate] != source)) continue;
            if (!oldest || _pendingOrder[candidate] < _pendingOrder[oldest]) oldest = candidate;
        }
        if (!oldest) return false;
        // Closing reports the closed state at once, which takes the session out of the pending set.
        startDetached(oldest->close(kRefusalReason), QStringLiteral("Session close failed: "));
        // If closing did not take the session out of the pending set at once, this admission is
        // refused rather than looping forever; otherwise the limits are checked again.
        if (_pending.contains(oldest)) return false;
    }
}

void LanTransport::adopt(QWebSocket *socket) {
    // Already adopted sockets return early, so calling this again from `attach` adds no second
    // deleteLater connection.
    if (socket->parent() == this) return;
    socket->setParent(this);
    // Without a frame bound the socket reads a whole declared frame (up to 2 GiB) before it looks at the
    // message bound.
    socket->setMaxAllowedIncomingFrameSize(kMaxLanMessageBytes);
    socket->setMaxAllowedIncomingMessageSize(kMaxLanMessageBytes);
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
}

void LanTransport::refuse(QWebSocket *socket) {
    socket->close(static_cast<QWebSocketProtocol::CloseCode>(kRefusalCloseCode), QString::fromLatin1(kRefusalReason));
    // A socket that was never connected gets no disconnected signal to delete it, so it is deleted
    // here.
    if (socket->state() == QAbstractSocket::UnconnectedState) socket->deleteLater();
}

bool LanTransport::admitPairing(SecureSession *session, const PeerProfile &peer) {
    // Presenting a profile ends the silent phase: the session no longer holds a handshake place or
    // competes for eviction.
    _pending.erase(session);
    _pendingOrder.erase(session);
    if (!_live.contains(session)) return false;
    // Recognised peers are admitted without taking one of the kMaxPairing places.
    if (_config.isRecognized && _config.isRecognized(peer)) return true;
    if (_pairing.size() >= kMaxPairing) return false;
    _pairing.insert(session);
    return true;
}

void LanTransport::onSessionState(SecureSession *session, SessionState state) {
    // Any state other than pairing frees the session's pairing place.
    if (state != SessionState::pairing) _pairing.erase(session);
    if (state == SessionState::closed) {
        _pending.erase(session);
        _pendingOrder.erase(session);
        _sources.erase(session);
        _live.erase(session);
    }
}

QCoro::Task<> LanTransport::stopHosting() {
    // Only new inbound connections stop; sessions that already exist stay open.
    _host.reset();
    co_return;
}

QCoro::Task<> LanTransport::dispose() {
    if (_disposed) co_return;
    _disposed = true;
    _host.reset();
    const QPointer<LanTransport> self(this);
    std::vector<std::shared_ptr<SecureSession>> sessions;
    // The sessions are copied first because closing them removes entries from `_live` through
    // `onSessionState`.
    for (const auto &[raw, session] : _live)
        sessions.push_back(session);
    std::vector<QCoro::Task<>> closing;
    // Every close starts before any is awaited, so the sessions shut down side by side.
    for (const auto &session : sessions)
        closing.push_back(session->close());
    for (auto &task : closing)
        co_await std::move(task);
    // The transport may have been destroyed during the awaits, so the signal is sent only through
    // the guarded pointer.
    if (self) emit self->sessionsClosed();
}

} // namespace zorim
