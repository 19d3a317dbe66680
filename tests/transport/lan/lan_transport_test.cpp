/*
 * Drives LanTransport over loopback sockets. It covers address parsing, a full session between two
 * transports, and the limits on live sessions, on inbound handshakes overall and per address, and
 * on unrecognised pairing peers. Helper classes build WebSocket pairs whose far ends stay silent
 * until told to send a commit frame, so sessions stay in their handshake and can be counted. A
 * ManualClock keeps session timers still unless a test advances it. Async calls are run with
 * netWait, and failures are compared by message through failureOf.
 */
#include <QCoreApplication>
#include <QTcpServer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <gtest/gtest.h>
#include <qcoro/qcorosignal.h>

#include <QCryptographicHash>
#include <qcoro/qcoroabstractsocket.h>

#include "core/async.h"
#include "core/binary_codec.h"
#include "core/errors.h"
#include "lan/lan_transport.h"
#include "loop_waiter.h"
#include "session/secure_session_wire.h"
#include "session_fixture.h"
#include "await_task.h"

using namespace zorim;
using namespace zorim::test;
using namespace std::chrono_literals;

namespace {

// Runs the task on the event loop and waits at most 20 seconds for its result.
template <typename T> T netWait(QCoro::Task<T> task) {
    return awaitTask(std::move(task), std::chrono::milliseconds(20s));
}

// Returns the message of the std::exception that action throws, or "no failure" if it returns
// normally, so tests compare error texts directly. Exceptions not derived from std::exception pass
// through.
template <typename F> std::string failureOf(F &&action) {
    try {
        action();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "no failure";
}

/// A peer's first words, a commit: from then on the session has heard from its peer.
QByteArray commitFrame() {
    // Builds a commit from 32 bytes of value 7, wraps it in a session-control frame, and copies it
    // into a QByteArray for QWebSocket.
    const Bytes frame =
        BinaryCodec::frame(BinaryCodec::kSessionControl, BinaryCodec::encodeMap(session_wire::commit(Bytes(32, 7))));
    return QByteArray(reinterpret_cast<const char *>(frame.data()), static_cast<qsizetype>(frame.size()));
}

/// Counts what far ends of sessions received, and makes them speak.
class Listener {
public:
    // Uses far as the connection context, so the counting lambda is disconnected when that socket
    // is destroyed.
    void watch(QWebSocket *far) {
        QObject::connect(far, &QWebSocket::binaryMessageReceived, far,
                         [this, far](const QByteArray &) { ++_received[far]; });
    }
    /// Sends a commit from `far` and waits for the session's answer: its own commit, then its reveal.
    void speak(QWebSocket *far) {
        // Waits for the socket to be connected before sending the commit.
        LoopWaiter waiter;
        waiter.watch(far, &QWebSocket::connected);
        ASSERT_TRUE(waiter.until([&] { return far->state() == QAbstractSocket::ConnectedState; }));
        waiter.watch(far, &QWebSocket::binaryMessageReceived);
        far->sendBinaryMessage(commitFrame());
        // The count is cumulative for this socket, so the wait is for two messages in total since
        // watch() was called.
        EXPECT_TRUE(waiter.until([&] { return _received[far] >= 2; }));
    }

private:
    // Keyed by socket address; entries are never removed.
    std::map<const QWebSocket *, int> _received;
};

/// WebSocket pairs on loopback whose far ends speak only when told: sessions over them stay in their handshake.
class SilentPeers {
public:
    // Port 0 lets the system choose a free port.
    SilentPeers() { EXPECT_TRUE(_server.listen(QHostAddress("127.0.0.1"), 0)); }

    quint16 port() const { return _server.serverPort(); }

    /// The near end of a new pair (connected); the far end is kept here.
    QWebSocket *next() {
        // The far end is opened and kept here, while the server's matching pending socket is
        // returned as the near end.
        auto far = std::make_unique<QWebSocket>();
        listener.watch(far.get());
        far->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(port())));
        // The wait is only needed when the connection has not already been queued; otherwise
        // newConnection has already fired.
        if (!_server.hasPendingConnections()) netWait(qCoro(&_server, &QWebSocketServer::newConnection, 5s));
        QWebSocket *near = _server.nextPendingConnection();
        EXPECT_NE(near, nullptr);
        _far.push_back(std::move(far));
        return near;
    }
    // Far ends are indexed in creation order, including those whose near end was later refused.
    QWebSocket *far(std::size_t index) { return _far.at(index).get(); }
    QWebSocket *lastFar() { return _far.back().get(); }
    /// The server end of a connection that the transport opened to this server.
    QWebSocket *acceptOne() {
        if (!_server.hasPendingConnections()) netWait(qCoro(&_server, &QWebSocketServer::newConnection, 5s));
        auto *accepted = _server.nextPendingConnection();
        _accepted.emplace_back(accepted);
        return accepted;
    }

    /// Makes the far end of the last pair speak, so that its session has heard from its peer.
    void speakLast() { listener.speak(lastFar()); }

    // Public so tests can make any far end speak, not only the last one.
    Listener listener;

private:
    QWebSocketServer _server{QStringLiteral("silent"), QWebSocketServer::NonSecureMode};
    std::vector<std::unique_ptr<QWebSocket>> _far;
    std::vector<std::unique_ptr<QWebSocket>> _accepted;
};

/// Waits until `socket` has closed and gives its close code and reason.
std::pair<int, QString> closeOf(QWebSocket *socket) {
    // The wait is skipped for a socket that is already unconnected, because disconnected would not
    // fire again.
    if (socket->state() != QAbstractSocket::UnconnectedState) {
        netWait(qCoro(socket, &QWebSocket::disconnected, 5s));
    }
    return {static_cast<int>(socket->closeCode()), socket->closeReason()};
}

class LanTransportTest : public ::testing::Test {
protected:
    ManualClock clock; // session timers stay still unless a test moves them

    // Builds a transport from the device's LAN config, optionally replacing its isRecognized
    // predicate. Every session the transport announces is recorded in admitted, so a test that
    // makes two transports sees both ends there.
    std::unique_ptr<LanTransport> transport(const SessionDevice &device,
                                            std::function<bool(const PeerProfile &)> recognized = {}) {
        LanTransportConfig config = device.lanConfig();
        if (recognized) config.isRecognized = recognized;
        auto made = std::make_unique<LanTransport>(std::move(config), clock);
        QObject::connect(made.get(), &LanTransport::sessionAdmitted,
                         [this](std::shared_ptr<SecureSession> s) { admitted.push_back(std::move(s)); });
        return made;
    }

    // Dereferences port(), so it may only be called once hosting has started.
    static QString loopback(const LanTransport &t) { return QStringLiteral("127.0.0.1:%1").arg(*t.port()); }

    // Drops the held sessions, then flushes deferred deletes so objects released with deleteLater
    // are destroyed before the next test starts.
    void TearDown() override {
        admitted.clear();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    std::vector<std::shared_ptr<SecureSession>> admitted;
};

} // namespace

TEST(LanTransportAddressTest, ParsesTypedAddresses) {
    struct Case {
        const char *text;
        const char *url;
    };
    // Surrounding whitespace is trimmed, any path is replaced by /zorim/v1, http becomes ws and
    // https becomes wss. An address without a port keeps none.
    const Case accepted[] = {
        {"192.168.1.10:45821", "ws://192.168.1.10:45821/zorim/v1"},
        {"  192.168.1.10:45821 \t", "ws://192.168.1.10:45821/zorim/v1"},
        {"192.168.1.10", "ws://192.168.1.10/zorim/v1"},
        {"ws://192.168.1.10:45821/other/path", "ws://192.168.1.10:45821/zorim/v1"},
        {"http://192.168.1.10:8080", "ws://192.168.1.10:8080/zorim/v1"},
        {"https://device.local", "wss://device.local/zorim/v1"},
        {"wss://[fd00::1]:45821", "wss://[fd00::1]:45821/zorim/v1"},
    };
    for (const auto &c : accepted)
        EXPECT_EQ(LanTransport::parseAddress(c.text).toString(), c.url) << c.text;
    const QUrl parsed = LanTransport::parseAddress("192.168.1.10:45821");
    EXPECT_EQ(parsed.scheme(), "ws");
    EXPECT_EQ(parsed.host(), "192.168.1.10");
    EXPECT_EQ(parsed.port(), 45821);

    // A query, a fragment, user info, another scheme or an empty host each give the same guidance
    // message.
    for (const char *text : {"ws://192.168.1.10:45821/?x=1", "ws://192.168.1.10#top", "ws://me@192.168.1.10",
                             "ftp://192.168.1.10", "file:///etc/passwd", "ws://:45821"}) {
        EXPECT_EQ(failureOf([&] { LanTransport::parseAddress(text); }), "Use an address such as 192.168.1.10:45821")
            << text;
    }
    // An out-of-range port, an unclosed IPv6 bracket or a non-numeric port throw FormatError; the
    // message is not checked here.
    for (const char *text : {"ws://192.168.1.10:99999", "ws://[::1", "192.168.1.10:port"}) {
        EXPECT_THROW(LanTransport::parseAddress(text), FormatError) << text;
    }
}

TEST_F(LanTransportTest, TwoTransportsOpenASecureSessionExchangeDataAndClose) {
    SessionDevice alice("alice-device");
    SessionDevice bob("bob-device");
    auto host = transport(alice);
    auto guest = transport(bob);
    netWait(host->host(nullptr, 0));
    ASSERT_TRUE(host->port());

    LoopWaiter waiter;
    waiter.watch(host.get(), &LanTransport::sessionAdmitted);
    // Each transport announces its own end, so admitted ends up holding one session from the guest
    // and one from the host.
    auto outbound = netWait(guest->connect(loopback(*host), true));
    waiter.watchSession(outbound.get());
    ASSERT_TRUE(waiter.until([&] { return admitted.size() == 2; }));
    // The two announcements may come in either order, so the inbound session is whichever one is
    // not outbound.
    std::shared_ptr<SecureSession> inbound = admitted[0] == outbound ? admitted[1] : admitted[0];
    waiter.watchSession(inbound.get());
    ASSERT_TRUE(waiter.until([&] { return inbound->verificationCode() && outbound->verificationCode(); }));
    EXPECT_EQ(inbound->verificationCode(), outbound->verificationCode());
    EXPECT_TRUE(inbound->peerRequestedConversation());
    EXPECT_FALSE(inbound->initiator());
    EXPECT_TRUE(outbound->initiator());
    // Before consent, the host counts the session as pairing and no longer as a pending handshake.
    // After both sides consent, the pairing count drops to zero.
    EXPECT_EQ(host->pairingCount(), 1u);
    EXPECT_EQ(host->pendingCount(), 0u);

    netWait(inbound->consent());
    netWait(outbound->consent());
    ASSERT_TRUE(waiter.until(
        [&] { return inbound->state() == SessionState::connected && outbound->state() == SessionState::connected; }));
    EXPECT_EQ(host->pairingCount(), 0u);
    EXPECT_EQ(inbound->peer()->id(), "bob-device");
    EXPECT_EQ(outbound->peer()->id(), "alice-device");

    std::vector<Bytes> atHost, atGuest;
    QObject::connect(inbound.get(), &SecureSession::packetReceived, [&](const Bytes &p) { atHost.push_back(p); });
    QObject::connect(outbound.get(), &SecureSession::packetReceived, [&](const Bytes &p) { atGuest.push_back(p); });
    // A payload of the largest allowed packet size checks that a maximal packet arrives intact.
    const Bytes large(SecureSession::kMaxPacket, 0x5a);
    netWait(outbound->send(toBytes("hello over the LAN")));
    netWait(outbound->send(large));
    netWait(inbound->send(toBytes("welcome")));
    ASSERT_TRUE(waiter.until([&] { return atHost.size() == 2 && atGuest.size() == 1; }));
    EXPECT_EQ(atHost[0], toBytes("hello over the LAN"));
    EXPECT_EQ(atHost[1], large);
    EXPECT_EQ(atGuest[0], toBytes("welcome"));

    // Closing one end closes the other with "Connection closed", and both transports drop the
    // session from their live counts.
    netWait(outbound->close());
    ASSERT_TRUE(waiter.until([&] { return inbound->state() == SessionState::closed; }));
    EXPECT_EQ(inbound->closeReason(), "Connection closed");
    EXPECT_EQ(host->liveCount(), 0u);
    EXPECT_EQ(guest->liveCount(), 0u);
}

TEST_F(LanTransportTest, SixteenLiveSessionsAtMost) {
    SessionDevice alice("alice-device");
    auto lan = transport(alice);
    SilentPeers peers;
    // Sixteen outbound attaches fill the live-session limit.
    for (int i = 0; i < 16; ++i)
        netWait(lan->attach(peers.next(), true));
    EXPECT_EQ(lan->liveCount(), 16u);
    EXPECT_EQ(lan->pendingCount(), 0u); // outbound sessions are never pending

    // A seventeenth is refused whether it is initiator or not. Its far end sees close code 4008
    // with reason "Session limit".
    for (bool initiator : {true, false}) {
        const std::size_t announced = admitted.size();
        QWebSocket *refused = peers.next();
        EXPECT_EQ(failureOf([&] { netWait(lan->attach(refused, initiator, false, QString("10.0.0.1"))); }),
                  "Too many connections");
        EXPECT_EQ(closeOf(peers.lastFar()), std::make_pair(4008, QString("Session limit")));
        EXPECT_EQ(admitted.size(), announced); // refused connections are never announced
    }

    // An outbound connection opened by the transport itself is refused the same way.
    EXPECT_EQ(failureOf([&] { netWait(lan->connect(QStringLiteral("127.0.0.1:%1").arg(peers.port()))); }),
              "Too many connections");
    // acceptOne takes the server end of the connection the transport opened, so its close code can
    // be checked.
    EXPECT_EQ(closeOf(peers.acceptOne()), std::make_pair(4008, QString("Session limit")));
    EXPECT_EQ(lan->liveCount(), 16u);
}

TEST_F(LanTransportTest, InboundHandshakesAreLimitedInAllAndPerAddress) {
    SessionDevice alice("alice-device");
    auto lan = transport(alice);
    SilentPeers peers;
    // Every peer here has spoken, so none of them gives its place up.
    auto first = netWait(lan->attach(peers.next(), false, false, QString("10.0.0.1")));
    peers.speakLast();
    netWait(lan->attach(peers.next(), false, false, QString("10.0.0.1")));
    peers.speakLast();
    // A third from the same address waits for one of the two.
    EXPECT_EQ(failureOf([&] { netWait(lan->attach(peers.next(), false, false, QString("10.0.0.1"))); }),
              "Too many connections");
    // The refused socket is closed with code 4008, the same code used for the session limit.
    EXPECT_EQ(closeOf(peers.lastFar()).first, 4008);

    // Four more addresses each with one speaking peer bring the pending handshakes to six.
    for (int i = 2; i <= 5; ++i) {
        netWait(lan->attach(peers.next(), false, false, QStringLiteral("10.0.0.%1").arg(i)));
        peers.speakLast();
    }
    EXPECT_EQ(lan->pendingCount(), 6u);
    // The seventh inbound handshake is refused, from any address; outbound ones do not count.
    EXPECT_EQ(failureOf([&] { netWait(lan->attach(peers.next(), false, false, QString("10.0.0.7"))); }),
              "Too many connections");
    // Outbound attaches do not count as pending, so this one is admitted and the live count
    // reaches seven.
    netWait(lan->attach(peers.next(), true));
    EXPECT_EQ(lan->liveCount(), 7u);

    // Once one of the two from 10.0.0.1 has closed, another from there is admitted.
    LoopWaiter waiter;
    waiter.watchSession(first.get());
    // Aborting the far end of the first pair closes its session, which frees one place in both the
    // overall limit and the per-address limit.
    peers.far(0)->abort();
    ASSERT_TRUE(waiter.until([&] { return first->state() == SessionState::closed; }));
    EXPECT_EQ(lan->pendingCount(), 5u);
    netWait(lan->attach(peers.next(), false, false, QString("10.0.0.1")));
    EXPECT_EQ(lan->pendingCount(), 6u);
}

TEST_F(LanTransportTest, InboundHandshakesThroughTheHostArePerAddress) {
    SessionDevice alice("alice-device");
    auto lan = transport(alice);
    netWait(lan->host(nullptr, 0));
    const QUrl url(QStringLiteral("ws://127.0.0.1:%1/zorim/v1").arg(*lan->port()));
    Listener listener;
    std::vector<std::unique_ptr<QWebSocket>> clients;
    LoopWaiter waiter;
    waiter.watch(lan.get(), &LanTransport::sessionAdmitted);
    // The clients all come from 127.0.0.1. The first two are admitted and made to speak before the
    // next opens, so the third meets both places taken by peers that have spoken.
    for (std::size_t i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<QWebSocket>());
        listener.watch(clients.back().get());
        clients.back()->open(url);
        if (i < 2) {
            ASSERT_TRUE(waiter.until([&] { return admitted.size() == i + 1; }));
            listener.speak(clients.back().get()); // a peer that has spoken keeps its place
        }
    }
    // The third is refused during the upgrade with 4008 and is never announced.
    EXPECT_EQ(closeOf(clients[2].get()), std::make_pair(4008, QString("Session limit")));
    EXPECT_EQ(admitted.size(), 2u);
    EXPECT_EQ(lan->pendingCount(), 2u);
}

TEST_F(LanTransportTest, PairingWaitsForAtMostFourUnrecognisedPeers) {
    SessionDevice alice("alice-device");
    SessionDevice bob("bob-device");
    SessionDevice carol("carol-device");
    // Alice recognises Carol's alias only; Bob recognises Alice, so his side never counts against his own limit.
    const std::string carolAlias = carol.publicProfile.id();
    auto host = transport(alice, [carolAlias](const PeerProfile &peer) { return peer.id() == carolAlias; });
    auto bobLan = transport(bob, [](const PeerProfile &) { return true; });
    auto carolLan = transport(carol);
    netWait(host->host(nullptr, 0));

    LoopWaiter waiter;
    std::vector<std::shared_ptr<SecureSession>> atHost;
    QObject::connect(host.get(), &LanTransport::sessionAdmitted, [&](std::shared_ptr<SecureSession> s) {
        waiter.watchSession(s.get());
        atHost.push_back(std::move(s));
    });
    // One at a time, since one address may only have two handshakes under way.
    for (int i = 0; i < 5; ++i) {
        netWait(bobLan->connect(loopback(*host)));
        // The wait ends when the newest host session either has a verification code or has closed,
        // because the fifth one is closed for capacity.
        ASSERT_TRUE(waiter.until([&] {
            return atHost.size() == std::size_t(i + 1) &&
                   (atHost.back()->verificationCode() || atHost.back()->state() == SessionState::closed);
        }));
    }
    // The first four unrecognised peers wait in pairing; the fifth is closed with "Pairing
    // capacity reached".
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(atHost[i]->state(), SessionState::pairing) << i;
    ASSERT_TRUE(waiter.until([&] { return atHost[4]->state() == SessionState::closed; }));
    EXPECT_EQ(atHost[4]->closeReason(), "Pairing capacity reached");
    EXPECT_EQ(host->pairingCount(), 4u);

    // A recognised contact is admitted regardless.
    netWait(carolLan->connect(loopback(*host)));
    ASSERT_TRUE(waiter.until([&] { return atHost.size() == 6 && atHost[5]->verificationCode(); }));
    EXPECT_EQ(atHost[5]->state(), SessionState::pairing);
    EXPECT_EQ(host->pairingCount(), 4u);

    // A waiting peer that leaves frees its place.
    netWait(atHost[0]->close());
    // The pairing count drops as soon as the close completes, with no event processing in between.
    EXPECT_EQ(host->pairingCount(), 3u);
}

TEST_F(LanTransportTest, HostingStartsOnceAndStops) {
    SessionDevice alice("alice-device");
    auto lan = transport(alice);
    EXPECT_EQ(lan->port(), std::nullopt);
    EXPECT_EQ(netWait(lan->host(nullptr, 0)), QStringList()); // loopback addresses are never listed
    const quint16 first = *lan->port();
    // A second host call keeps the same LanHost and port.
    LanHost *running = lan->lanHost();
    netWait(lan->host(nullptr, 0));
    EXPECT_EQ(lan->lanHost(), running);
    EXPECT_EQ(*lan->port(), first);

    // stopHosting clears the port, and hosting again creates a host anew.
    netWait(lan->stopHosting());
    EXPECT_EQ(lan->port(), std::nullopt);
    netWait(lan->host(nullptr, 0));
    EXPECT_NE(lan->lanHost(), nullptr);

    // A taken port fails the start; the caller then asks for any free port.
    SessionDevice bob("bob-device");
    auto other = transport(bob);
    // Asking for the port lan already holds fails with "Local host port unavailable" and leaves
    // other unhosted, so a later request for port 0 succeeds on a different port.
    EXPECT_EQ(failureOf([&] { netWait(other->host(nullptr, *lan->port())); }), "Local host port unavailable");
    EXPECT_EQ(other->port(), std::nullopt);
    netWait(other->host(nullptr, 0));
    EXPECT_NE(*other->port(), *lan->port());
}

TEST_F(LanTransportTest, StoppingTheHostKeepsAdmittedSessions) {
    SessionDevice alice("alice-device");
    SessionDevice bob("bob-device");
    auto host = transport(alice, [](const PeerProfile &) { return true; });
    auto guest = transport(bob, [](const PeerProfile &) { return true; });
    netWait(host->host(nullptr, 0));
    LoopWaiter waiter;
    waiter.watch(host.get(), &LanTransport::sessionAdmitted);
    auto outbound = netWait(guest->connect(loopback(*host)));
    waiter.watchSession(outbound.get());
    ASSERT_TRUE(waiter.until([&] { return admitted.size() == 2; }));
    std::shared_ptr<SecureSession> inbound = admitted[0] == outbound ? admitted[1] : admitted[0];
    waiter.watchSession(inbound.get());
    ASSERT_TRUE(waiter.until([&] { return outbound->verificationCode() && inbound->verificationCode(); }));
    // Stopping the host leaves the admitted inbound session live, and consent still completes on
    // both sides afterwards.
    netWait(host->stopHosting());
    EXPECT_EQ(host->liveCount(), 1u);
    netWait(inbound->consent(true));
    netWait(outbound->consent(true));
    ASSERT_TRUE(waiter.until(
        [&] { return outbound->state() == SessionState::connected && inbound->state() == SessionState::connected; }));
}

TEST_F(LanTransportTest, ConnectFailures) {
    SessionDevice alice("alice-device");
    auto lan = transport(alice);
    EXPECT_EQ(failureOf([&] { netWait(lan->connect("ftp://192.168.1.10")); }),
              "Use an address such as 192.168.1.10:45821");
    // Nothing listens on this port.
    QTcpServer unused;
    // Listening on port 0 and then closing gives a port on which nothing listens.
    ASSERT_TRUE(unused.listen(QHostAddress("127.0.0.1"), 0));
    const quint16 closedPort = unused.serverPort();
    unused.close();
    EXPECT_EQ(failureOf([&] { netWait(lan->connect(QStringLiteral("127.0.0.1:%1").arg(closedPort))); }),
              "Connection failed");

    // A peer that accepts TCP but never answers the upgrade runs into the 10 s limit.
    QTcpServer mute;
    ASSERT_TRUE(mute.listen(QHostAddress("127.0.0.1"), 0));
    // The result is shared with a coroutine that is never awaited here; it stays empty until
    // connect finishes.
    auto pending = std::make_shared<std::optional<std::string>>();
    auto attempt = [](LanTransport *t, QString address,
                      std::shared_ptr<std::optional<std::string>> out) -> QCoro::Task<> {
        try {
            co_await t->connect(address);
            *out = "no failure";
        } catch (const std::exception &error) {
            *out = error.what();
        }
    };
    // The coroutine starts at once and carries on through the event loop.
    attempt(lan.get(), QStringLiteral("127.0.0.1:%1").arg(mute.serverPort()), pending);
    LoopWaiter waiter;
    waiter.watch(&mute, &QTcpServer::newConnection);
    ASSERT_TRUE(waiter.until([&] { return mute.hasPendingConnections(); }));
    // With the ManualClock, 9 s is not enough to give up, but one more second reaches the 10 s
    // limit. The failure is already recorded after advance returns.
    clock.advance(9s);
    QCoreApplication::processEvents();
    EXPECT_FALSE(pending->has_value());
    clock.advance(1s);
    ASSERT_TRUE(pending->has_value());
    EXPECT_EQ(**pending, "Connection timed out");
    EXPECT_EQ(lan->liveCount(), 0u);
}

TEST_F(LanTransportTest, DisposeClosesEverythingAndRefusesMore) {
    SessionDevice alice("alice-device");
    auto lan = transport(alice);
    netWait(lan->host(nullptr, 0));
    SilentPeers peers;
    auto live = netWait(lan->attach(peers.next(), true));
    bool streamClosed = false;
    // dispose is expected to emit sessionsClosed before it completes.
    QObject::connect(lan.get(), &LanTransport::sessionsClosed, [&] { streamClosed = true; });

    netWait(lan->dispose());
    EXPECT_TRUE(streamClosed);
    EXPECT_EQ(live->state(), SessionState::closed);
    // Disposal closes live sessions with "Disconnected" and stops hosting.
    EXPECT_EQ(live->closeReason(), "Disconnected");
    EXPECT_EQ(lan->port(), std::nullopt);
    EXPECT_EQ(lan->liveCount(), 0u);

    // After disposal, connect and host fail with "Transport disposed". attach instead refuses as
    // when full, closing the socket with 4008 "Session limit".
    EXPECT_EQ(failureOf([&] { netWait(lan->connect("127.0.0.1:1")); }), "Transport disposed");
    EXPECT_EQ(failureOf([&] { netWait(lan->host(nullptr, 0)); }), "Transport disposed");
    EXPECT_EQ(failureOf([&] { netWait(lan->attach(peers.next(), false, false, QString("10.0.0.1"))); }),
              "Too many connections");
    EXPECT_EQ(closeOf(peers.lastFar()), std::make_pair(4008, QString("Session limit")));
}

TEST_F(LanTransportTest, DisposingFromInsideAnAnnouncementIsSafe) {
    SessionDevice alice("alice-device");
    SessionDevice bob("bob-device");
    auto host = transport(alice);
    auto guest = transport(bob);
    netWait(host->host(nullptr, 0));
    LoopWaiter waiter;
    waiter.watch(host.get(), &LanTransport::sessionsClosed);
    // The listener ends everything while the host is still handing over the WebSocket.
    QObject::connect(host.get(), &LanTransport::sessionAdmitted, [&](std::shared_ptr<SecureSession>) {
        // dispose is started detached from inside the announcement slot, so it runs while the
        // transport is still inside its announcement.
        startDetached(host->dispose(), QStringLiteral("dispose failed: "));
    });
    const QString address = loopback(*host);
    startDetached([](LanTransport *t, QString a) -> QCoro::Task<> { co_await t->connect(a); }(guest.get(), address),
                  QStringLiteral("connect failed: "));
    // Success means the transport ends up disposed with no live sessions. The deferred deletes are
    // flushed while it still exists.
    ASSERT_TRUE(waiter.until([&] { return host->isDisposed() && host->liveCount() == 0; }));
    EXPECT_EQ(host->port(), std::nullopt);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(LanTransportTest, SilentHandshakesGiveTheirPlaceUpWhenOneIsNeeded) {
    SessionDevice alice("alice-device");
    auto lan = transport(alice);
    netWait(lan->host(nullptr, 0));
    const QUrl url(QStringLiteral("ws://127.0.0.1:%1/zorim/v1").arg(*lan->port()));
    Listener listener;
    std::vector<std::unique_ptr<QWebSocket>> clients;
    LoopWaiter waiter;
    waiter.watch(lan.get(), &LanTransport::sessionAdmitted);
    auto open = [&]() {
        clients.push_back(std::make_unique<QWebSocket>());
        listener.watch(clients.back().get());
        clients.back()->open(url);
        return clients.back().get();
    };

    // Two silent peers from one address hold both of its places; a third takes the oldest one's.
    open();
    // Each wait makes sure the previous client was admitted before the next one opens.
    ASSERT_TRUE(waiter.until([&] { return admitted.size() == 1; }));
    open();
    ASSERT_TRUE(waiter.until([&] { return admitted.size() == 2; }));
    QWebSocket *third = open();
    ASSERT_TRUE(waiter.until([&] { return admitted.size() == 3; }));
    // The oldest silent session is closed with "Session limit", yet its client sees the normal
    // close code 1000, unlike the 4008 a refused connection gets.
    EXPECT_EQ(admitted[0]->state(), SessionState::closed);
    EXPECT_EQ(admitted[0]->closeReason(), "Session limit");
    EXPECT_EQ(admitted[1]->state(), SessionState::pairing);
    EXPECT_EQ(lan->pendingCount(), 2u);
    EXPECT_EQ(closeOf(clients[0].get()).first, 1000);

    // Peers that have spoken keep their places: the next one is refused.
    listener.speak(clients[1].get());
    listener.speak(third);
    QWebSocket *fourth = open();
    EXPECT_EQ(closeOf(fourth), std::make_pair(4008, QString("Session limit")));
    EXPECT_EQ(admitted.size(), 3u);
    EXPECT_EQ(lan->pendingCount(), 2u);
}

TEST_F(LanTransportTest, SilentHandshakesGiveTheirPlaceUpToAnyAddress) {
    SessionDevice alice("alice-device");
    auto lan = transport(alice);
    SilentPeers peers;
    std::vector<std::shared_ptr<SecureSession>> pending;
    // Six silent peers from distinct addresses fill the overall handshake limit.
    for (int i = 1; i <= 6; ++i)
        pending.push_back(netWait(lan->attach(peers.next(), false, false, QStringLiteral("10.0.0.%1").arg(i))));
    netWait(lan->attach(peers.next(), false, false, QString("10.0.0.9"))); // takes the oldest place
    EXPECT_EQ(pending[0]->state(), SessionState::closed);
    EXPECT_EQ(lan->pendingCount(), 6u);
    for (std::size_t i = 1; i < 6; ++i) {
        peers.listener.speak(peers.far(i));
        EXPECT_EQ(pending[i]->state(), SessionState::pairing) << i;
    }
    // The newest is silent yet, and is the only one to give way.
    netWait(lan->attach(peers.next(), false, false, QString("10.0.0.10")));
    EXPECT_EQ(lan->pendingCount(), 6u);
    for (std::size_t i = 1; i < 6; ++i)
        EXPECT_EQ(pending[i]->state(), SessionState::pairing) << i;
    // Once the last one has spoken too, none is left to give way and the next attach is refused.
    peers.speakLast();
    EXPECT_EQ(failureOf([&] { netWait(lan->attach(peers.next(), false, false, QString("10.0.0.11"))); }),
              "Too many connections");
}

namespace {

/// The frames a WebSocket client sent (masked, as clients must), as opcode and unmasked payload.
std::vector<std::pair<int, QByteArray>> clientFrames(const QByteArray &bytes) {
    std::vector<std::pair<int, QByteArray>> frames;
    qsizetype at = 0;
    while (at + 2 <= bytes.size()) {
        // The opcode is the low four bits of the first byte; the top bit of the second byte marks
        // a mask, and its low seven bits give the length.
        const int opcode = quint8(bytes[at]) & 0x0f;
        const bool masked = quint8(bytes[at + 1]) & 0x80;
        quint64 length = quint8(bytes[at + 1]) & 0x7f;
        qsizetype p = at + 2;
        // A length of 126 means a 2-byte big-endian length follows, and 127 means an 8-byte one.
        // For example, 0x7e 0x01 0x00 gives 256.
        const int extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (p + extra > bytes.size()) break;
        if (extra) {
            length = 0;
            for (int i = 0; i < extra; ++i)
                length = (length << 8) | quint8(bytes[p + i]);
            p += extra;
        }
        QByteArray mask = masked ? bytes.mid(p, 4) : QByteArray();
        p += masked ? 4 : 0;
        // A frame whose payload has not fully arrived is left for a later call.
        if (p + qsizetype(length) > bytes.size()) break;
        QByteArray payload = bytes.mid(p, qsizetype(length));
        // Masked payload bytes are XORed with the 4-byte mask in turn, byte i with mask[i % 4].
        for (qsizetype i = 0; masked && i < payload.size(); ++i)
            payload[i] = char(payload[i] ^ mask[i % 4]);
        frames.emplace_back(opcode, payload);
        at = p + qsizetype(length);
    }
    return frames;
}

} // namespace

TEST_F(LanTransportTest, OutboundSocketRefusesAnOversizedFrameAtItsHeader) {
    SessionDevice alice("alice-device");
    auto lan = transport(alice);
    // A hostile host: it answers the upgrade by hand, then declares a 1 GiB frame.
    QTcpServer hostile;
    ASSERT_TRUE(hostile.listen(QHostAddress("127.0.0.1"), 0));
    startDetached(
        [](LanTransport *t, QString a) -> QCoro::Task<> {
            co_await t->connect(a);
        }(lan.get(), QStringLiteral("127.0.0.1:%1").arg(hostile.serverPort())),
        QStringLiteral("connect failed: "));
    // The wait is only needed when the connection is not already queued.
    if (!hostile.hasPendingConnections()) {
        ASSERT_TRUE(netWait(qCoro(&hostile, &QTcpServer::newConnection, 5s)));
    }
    std::unique_ptr<QTcpSocket> peer(hostile.nextPendingConnection());
    QByteArray received;
    // Reads until the upgrade request's head has ended with its blank line.
    while (!received.contains("\r\n\r\n")) {
        ASSERT_TRUE(netWait(qCoro(*peer).waitForReadyRead(5000)));
        received += peer->readAll();
    }
    QByteArray key;
    for (const QByteArray &line : received.split('\n')) {
        // Takes the value after the 18-character header name and colon; trimming also removes the
        // CR left by splitting on LF.
        if (line.toLower().startsWith("sec-websocket-key:")) key = line.mid(18).trimmed();
    }
    // The accept value is the SHA-1 of the key plus the protocol's fixed suffix, in base64, which
    // the client checks before treating the upgrade as done.
    const QByteArray accept =
        QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1).toBase64();
    peer->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                accept + "\r\n\r\n");
    received.clear();

    // 0x82 is a final binary frame; 0x7f marks it unmasked with an 8-byte length. The next eight
    // bytes write 2^30 big-endian, but only 64 payload bytes follow.
    QByteArray frame("\x82\x7f", 2);
    const quint64 declared = quint64(1) << 30;
    for (int i = 7; i >= 0; --i)
        frame += char((declared >> (8 * i)) & 0xff);
    frame += QByteArray(64, 'x');
    peer->write(frame);
    // The joining device refuses at the header, without waiting for the gigabyte: it closes with 1009
    // (too big), or drops the connection.
    std::optional<QByteArray> closing;
    // The loop stops on a close frame, when the socket leaves the connected state, or when 5 s
    // pass with no data.
    while (!closing && peer->state() == QAbstractSocket::ConnectedState) {
        if (!netWait(qCoro(*peer).waitForReadyRead(5000))) break;
        received += peer->readAll();
        for (const auto &[opcode, payload] : clientFrames(received)) {
            if (opcode == 8) closing = payload;
        }
    }
    if (closing) {
        ASSERT_GE(closing->size(), 2);
        // A close frame's code is its first two payload bytes, big-endian.
        EXPECT_EQ((quint8((*closing)[0]) << 8) | quint8((*closing)[1]), 1009);
    } else {
        EXPECT_NE(peer->state(), QAbstractSocket::ConnectedState) << "neither closed nor dropped";
    }
}
