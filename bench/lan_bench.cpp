// Throughput of a connected LAN secure session against plain WebSockets over the same loopback.

#include <QEventLoop>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <benchmark/benchmark.h>

#include "async.h"
#include "lan_transport.h"
#include "mesh_identity.h"
#include "peer_profile.h"

using namespace zorim;

namespace {

constexpr std::size_t kPacketBytes = 32 * 1024;
constexpr int kPackets = 32; // 1 MiB in all

/// Runs the event loop until `done` holds, checking after each event of the watched signals, or
/// whenever `poke` is called.
class LoopUntil {
public:
    template <typename Sender, typename Signal> void watch(Sender *sender, Signal signal) {
        QObject::connect(
            sender, signal, &_loop, [this]() { poke(); }, Qt::QueuedConnection);
    }
    bool run(std::function<bool()> done) {
        _done = std::move(done);
        if (_done()) return true;
        QTimer limit;
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, &_loop, &QEventLoop::quit);
        limit.start(30000);
        _loop.exec();
        return _done();
    }

    void poke() {
        if (_done && _done()) _loop.quit();
    }

private:
    QEventLoop _loop;
    std::function<bool()> _done;
};

struct Device {
    std::shared_ptr<MeshIdentity> identity = MeshIdentity::create();
    std::shared_ptr<MeshIdentity> alias = MeshIdentity::create();
    PeerProfile profile;
    PeerProfile publicProfile;

    explicit Device(const std::string &id)
        : profile(id, "Device " + id, 0, "unspecified", identity->publicKeys()),
          publicProfile(alias->id(), "Alias " + id, 0, "unspecified", alias->publicKeys()) {}

    std::unique_ptr<LanTransport> transport() const {
        LanTransportConfig config;
        config.localProfile = [this]() { return profile; };
        config.identity = identity;
        config.publicProfile = [this]() { return publicProfile; };
        config.aliasIdentity = [this]() { return alias; };
        config.isRecognized = [](const PeerProfile &) { return true; };
        config.hostOptions.interfaces = []() { return std::vector<LanInterface>{}; };
        return std::make_unique<LanTransport>(std::move(config));
    }
};

QCoro::Task<> sendAll(std::shared_ptr<SecureSession> session, Bytes packet, int count) {
    for (int i = 0; i < count; ++i)
        co_await session->send(packet);
}

QCoro::Task<> connectTo(LanTransport *transport, QString address) {
    co_await transport->connect(address);
}

} // namespace

static void BM_LanSessionThroughput(benchmark::State &state) {
    Device alice("alice-device");
    Device bob("bob-device");
    auto host = alice.transport();
    auto guest = bob.transport();
    std::shared_ptr<SecureSession> inbound;
    QObject::connect(host.get(), &LanTransport::sessionAdmitted,
                     [&](std::shared_ptr<SecureSession> s) { inbound = std::move(s); });
    QCoro::waitFor(host->host(nullptr, 0));
    std::shared_ptr<SecureSession> outbound;
    QObject::connect(guest.get(), &LanTransport::sessionAdmitted,
                     [&](std::shared_ptr<SecureSession> s) { outbound = std::move(s); });
    LoopUntil setup;
    setup.watch(host.get(), &LanTransport::sessionAdmitted);
    setup.watch(guest.get(), &LanTransport::sessionAdmitted);
    startDetached(connectTo(guest.get(), QStringLiteral("127.0.0.1:%1").arg(*host->port())),
                  QStringLiteral("Benchmark connection failed: "));
    if (!setup.run([&] { return inbound && outbound; })) {
        state.SkipWithError("no session");
        return;
    }
    setup.watch(inbound.get(), &SecureSession::stateChanged);
    setup.watch(outbound.get(), &SecureSession::stateChanged);
    if (!setup.run([&] { return inbound->verificationCode() && outbound->verificationCode(); })) {
        state.SkipWithError("no handshake");
        return;
    }

    QCoro::waitFor(inbound->consent(true));
    QCoro::waitFor(outbound->consent(true));
    if (!setup.run([&] {
            return inbound->state() == SessionState::connected && outbound->state() == SessionState::connected;
        })) {
        state.SkipWithError("session did not connect");
        return;
    }

    // Arrivals are counted where they are delivered: a queued watch would copy every packet once more.
    int received = 0;
    LoopUntil arrivals;
    QObject::connect(inbound.get(), &SecureSession::packetReceived, [&](const Bytes &) {
        ++received;
        arrivals.poke();
    });
    const Bytes packet(kPacketBytes, 0xa5);
    for (auto _ : state) {
        received = 0;
        sendAll(outbound, packet, kPackets);
        if (!arrivals.run([&] { return received == kPackets; })) {
            state.SkipWithError("packets lost");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kPackets * static_cast<int64_t>(kPacketBytes));
    QCoro::waitFor(guest->dispose());
    QCoro::waitFor(host->dispose());
}
BENCHMARK(BM_LanSessionThroughput)->Unit(benchmark::kMillisecond);

static void BM_RawWebSocketThroughput(benchmark::State &state) {
    QWebSocketServer server(QStringLiteral("raw"), QWebSocketServer::NonSecureMode);
    server.listen(QHostAddress("127.0.0.1"), 0);
    std::unique_ptr<QWebSocket> accepted;
    QWebSocket client;
    LoopUntil setup;
    setup.watch(&server, &QWebSocketServer::newConnection);
    setup.watch(&client, &QWebSocket::connected);
    QObject::connect(&server, &QWebSocketServer::newConnection,
                     [&] { accepted.reset(server.nextPendingConnection()); });
    client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(server.serverPort())));
    if (!setup.run([&] { return accepted && client.state() == QAbstractSocket::ConnectedState; })) {
        state.SkipWithError("no connection");
        return;
    }

    int received = 0;
    LoopUntil arrivals;
    QObject::connect(accepted.get(), &QWebSocket::binaryMessageReceived, [&](const QByteArray &) {
        ++received;
        arrivals.poke();
    });
    const QByteArray packet(kPacketBytes, '\xa5');
    for (auto _ : state) {
        received = 0;
        for (int i = 0; i < kPackets; ++i)
            client.sendBinaryMessage(packet);
        if (!arrivals.run([&] { return received == kPackets; })) {
            state.SkipWithError("messages lost");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kPackets * static_cast<int64_t>(kPacketBytes));
}
BENCHMARK(BM_RawWebSocketThroughput)->Unit(benchmark::kMillisecond);
