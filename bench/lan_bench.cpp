// Throughput of a connected LAN secure session against plain WebSockets over the same loopback.

#include <QCoreApplication>
#include <QWebSocket>
#include <QWebSocketServer>
#include <benchmark/benchmark.h>

#include "core/async.h"
#include "lan/lan_transport.h"
#include "loop_waiter.h"
#include "session_fixture.h"

using namespace zorim;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kPacketBytes = 32 * 1024;
// 32 packets of 32 KiB.
constexpr int kPackets = 32; // 1 MiB in all

std::unique_ptr<LanTransport> transportOf(const test::SessionDevice &device, Clock &clock) {
    LanTransportConfig config = device.lanConfig();
    // Accepts every peer profile, so the two fresh devices admit each other without a stored
    // contact.
    config.isRecognized = [](const PeerProfile &) { return true; };
    return std::make_unique<LanTransport>(std::move(config), clock);
}

// Parameters are taken by value and copied into the coroutine frame, so the session and packet
// stay alive while the task is suspended; each send is awaited before the next starts.
QCoro::Task<> sendAll(std::shared_ptr<SecureSession> session, Bytes packet, int count) {
    for (int i = 0; i < count; ++i)
        co_await session->send(packet);
}

// The address is taken by value for the same reason: the task runs on after the caller returns.
QCoro::Task<> connectTo(LanTransport *transport, QString address) {
    co_await transport->connect(address);
}

} // namespace

static void BM_LanSessionThroughput(benchmark::State &state) {
    const test::SessionDevice alice("alice-device");
    const test::SessionDevice bob("bob-device");
    RouterClock clock; // outlives both transports and their sessions
    auto host = transportOf(alice, clock);
    auto guest = transportOf(bob, clock);
    std::shared_ptr<SecureSession> inbound;
    QObject::connect(host.get(), &LanTransport::sessionAdmitted,
                     [&](std::shared_ptr<SecureSession> s) { inbound = std::move(s); });
    // The host must be listening before the guest dials its port below.
    QCoro::waitFor(host->host(nullptr, 0));
    std::shared_ptr<SecureSession> outbound;
    QObject::connect(guest.get(), &LanTransport::sessionAdmitted,
                     [&](std::shared_ptr<SecureSession> s) { outbound = std::move(s); });
    test::LoopWaiter setup(30s);
    setup.watch(host.get(), &LanTransport::sessionAdmitted);
    setup.watch(guest.get(), &LanTransport::sessionAdmitted);
    // The connect runs detached; its failure is reported with this prefix rather than thrown here.
    startDetached(connectTo(guest.get(), QStringLiteral("127.0.0.1:%1").arg(*host->port())),
                  QStringLiteral("Benchmark connection failed: "));
    // Both sides must admit a session before the handshake can be checked.
    if (!setup.until([&] { return inbound && outbound; })) {
        state.SkipWithError("no session");
        return;
    }
    // State changes wake the waiter so the verification-code condition is re-checked.
    setup.watch(inbound.get(), &SecureSession::stateChanged);
    setup.watch(outbound.get(), &SecureSession::stateChanged);
    if (!setup.until([&] { return inbound->verificationCode() && outbound->verificationCode(); })) {
        state.SkipWithError("no handshake");
        return;
    }

    // Each side consents before either reaches the connected state.
    QCoro::waitFor(inbound->consent(true));
    QCoro::waitFor(outbound->consent(true));
    if (!setup.until([&] {
            return inbound->state() == SessionState::connected && outbound->state() == SessionState::connected;
        })) {
        state.SkipWithError("session did not connect");
        return;
    }

    // Arrivals are counted where they are delivered: a queued watch would copy every packet once more.
    int received = 0;
    test::LoopWaiter arrivals(30s);
    QObject::connect(inbound.get(), &SecureSession::packetReceived, [&](const Bytes &) {
        ++received;
        arrivals.poke();
    });
    // Every packet carries the same 32 KiB of 0xa5 bytes.
    const Bytes packet(kPacketBytes, 0xa5);
    for (auto _ : state) {
        received = 0;
        // The task is not awaited here; it advances while the event loop runs inside until.
        sendAll(outbound, packet, kPackets);
        // Skipping on loss also leaves the loop, so a stalled session ends the benchmark.
        if (!arrivals.until([&] { return received == kPackets; })) {
            state.SkipWithError("packets lost");
            break;
        }
    }
    // 32 × 32 KiB, so each iteration counts as 1 MiB.
    state.SetBytesProcessed(state.iterations() * kPackets * static_cast<int64_t>(kPacketBytes));
    // Both transports are disposed before the sessions are released.
    QCoro::waitFor(guest->dispose());
    QCoro::waitFor(host->dispose());
    inbound.reset();
    outbound.reset();
    // Sessions are deleted later and stop their timers on the clock: before the clock goes.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}
BENCHMARK(BM_LanSessionThroughput)->Unit(benchmark::kMillisecond);

static void BM_RawWebSocketThroughput(benchmark::State &state) {
    QWebSocketServer server(QStringLiteral("raw"), QWebSocketServer::NonSecureMode);
    // Port 0 lets the system pick a free port, read back through serverPort below.
    server.listen(QHostAddress("127.0.0.1"), 0);
    std::unique_ptr<QWebSocket> accepted;
    QWebSocket client;
    test::LoopWaiter setup(30s);
    setup.watch(&server, &QWebSocketServer::newConnection);
    setup.watch(&client, &QWebSocket::connected);
    // The single accepted socket is kept in accepted and later receives the messages.
    QObject::connect(&server, &QWebSocketServer::newConnection,
                     [&] { accepted.reset(server.nextPendingConnection()); });
    client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(server.serverPort())));
    if (!setup.until([&] { return accepted && client.state() == QAbstractSocket::ConnectedState; })) {
        state.SkipWithError("no connection");
        return;
    }

    int received = 0;
    test::LoopWaiter arrivals(30s);
    QObject::connect(accepted.get(), &QWebSocket::binaryMessageReceived, [&](const QByteArray &) {
        ++received;
        arrivals.poke();
    });
    const QByteArray packet(kPacketBytes, '\xa5');
    for (auto _ : state) {
        received = 0;
        // Messages are queued back to back with no wait between them, unlike sendAll, which awaits
        // each send.
        for (int i = 0; i < kPackets; ++i)
            client.sendBinaryMessage(packet);
        // Arrivals are counted on the accepting side, as in the session benchmark.
        if (!arrivals.until([&] { return received == kPackets; })) {
            state.SkipWithError("messages lost");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kPackets * static_cast<int64_t>(kPacketBytes));
}
BENCHMARK(BM_RawWebSocketThroughput)->Unit(benchmark::kMillisecond);
