// Secure sessions over the carriers the system uses: a WebSocket, whose messages are the session's
// frames, or any carrier given as send and close functions.

#include <QWebSocket>

#include "session/secure_session.h"

namespace zorim {

namespace {

// Fails with StateError when the socket is gone or not connected, or when the socket reports
// sending a count other than the whole frame.
QCoro::Task<> sendOnSocket(QPointer<QWebSocket> socket, Bytes frame) {
    if (!socket || socket->state() != QAbstractSocket::ConnectedState) throw StateError("Link closed");
    // Not copied: the socket takes the bytes it needs before it returns.
    const QByteArray message =
        QByteArray::fromRawData(reinterpret_cast<const char *>(frame.data()), static_cast<qsizetype>(frame.size()));
    if (socket->sendBinaryMessage(message) != message.size()) throw StateError("Link closed");
    co_return;
}

// A socket that was already destroyed counts as closed, so this then just completes.
QCoro::Task<> closeSocket(QPointer<QWebSocket> socket) {
    if (socket) socket->close();
    co_return;
}

/// Undoes the connections and the timer of one wait for the socket's connection, on every exit.
struct ReadyWatch {
    // Used only by the destructor to cancel the time-out timer.
    Clock *clock;
    // Zero until the timer is scheduled.
    Clock::TimerId timer = 0;
    QMetaObject::Connection connected;
    QMetaObject::Connection disconnected;
    ~ReadyWatch() {
        QObject::disconnect(connected);
        QObject::disconnect(disconnected);
        clock->cancel(timer);
    }
};

// Finishes at once if already connected, and fails at once if unconnected or destroyed. Otherwise
// it waits for whichever comes first: connected, disconnected or the time-out after `limit`. The
// callbacks hold the outcome only weakly, and the `done` check lets just the first event finish
// it, so late signals or a late timer do nothing.
QCoro::Task<> waitConnected(QPointer<QWebSocket> socket, Clock *clock, Micros limit) {
    if (!socket || socket->state() == QAbstractSocket::UnconnectedState) throw StateError("Connection failed");
    if (socket->state() == QAbstractSocket::ConnectedState) co_return;
    using Outcome = detail::SharedOutcome<void>;
    auto outcome = std::make_shared<Outcome>();
    // A time-out gives TimeoutError; a disconnect gives StateError.
    const auto fail = [weak = std::weak_ptr<Outcome>(outcome)](bool timedOut) {
        auto o = weak.lock();
        if (!o || o->done) return;
        o->error = timedOut ? std::make_exception_ptr(TimeoutError("Connection failed"))
                            : std::make_exception_ptr(StateError("Connection failed"));
        o->finish();
    };
    // Declared before the suspension, so its destructor drops both connections and the timer
    // whenever this coroutine's frame ends.
    ReadyWatch watch{clock, 0, {}, {}};
    watch.connected = QObject::connect(socket, &QWebSocket::connected, [weak = std::weak_ptr<Outcome>(outcome)] {
        if (auto o = weak.lock(); o && !o->done) o->finish();
    });
    watch.disconnected = QObject::connect(socket, &QWebSocket::disconnected, [fail] { fail(false); });
    watch.timer = clock->schedule(limit, [fail] { fail(true); });
    Outcome::Awaiter ready{outcome.get()};
    co_await ready;
}

} // namespace

// Only send and close are given, so the link's ready function is left unset.
std::unique_ptr<SecureSession> SecureSession::overTransport(std::function<QCoro::Task<>(Bytes)> sendFrame,
                                                            std::function<QCoro::Task<>()> closeLink,
                                                            SecureSessionConfig config, QObject *parent) {
    SessionLink link;
    link.sendFrame = std::move(sendFrame);
    link.closeLink = std::move(closeLink);
    return std::make_unique<SecureSession>(std::move(link), std::move(config), parent);
}

std::unique_ptr<SecureSession> SecureSession::overWebSocket(QWebSocket *socket, SecureSessionConfig config,
                                                            QObject *parent) {
    // A WebSocket session always keeps alive, is never verification-only and has the default time-out.
    config.keepAlive = true;
    config.verificationOnly = false;
    config.handshakeTimeout = std::chrono::seconds(8);
    // Becomes null if the socket is destroyed, so every callback below sees a closed link instead
    // of a dangling pointer.
    const QPointer<QWebSocket> guarded(socket);
    // Clock and limit are read before `config` is moved into the session.
    Clock *clock = config.clock;
    const Micros limit = config.handshakeTimeout;
    SessionLink link;
    link.sendFrame = [guarded](Bytes frame) { return sendOnSocket(guarded, std::move(frame)); };
    link.closeLink = [guarded]() { return closeSocket(guarded); };
    link.ready = [guarded, clock, limit]() { return waitConnected(guarded, clock, limit); };
    auto session = std::make_unique<SecureSession>(std::move(link), std::move(config), parent);

    // Each connection uses the session as its context, so it is dropped when the session is
    // destroyed and the raw `target` is never called after that.
    SecureSession *target = session.get();
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, target,
                     [target](const QByteArray &message) { target->receiveMessage(message); });
    QObject::connect(socket, &QWebSocket::textMessageReceived, target,
                     [target](const QString &message) { target->receiveText(message.toStdString()); });
    QObject::connect(socket, &QWebSocket::disconnected, target, [target] { target->endOfInput(); });
    // qOverload selects the error signal among its overloads. If the socket is already gone, the
    // fixed text stands in for its error string.
    QObject::connect(socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), target,
                     [target, guarded](QAbstractSocket::SocketError) {
                         target->linkFailed(guarded ? guarded->errorString().toStdString()
                                                    : std::string("Link closed"));
                     });
    return session;
}

} // namespace zorim
