#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <memory>

#include <qcoro/qcorodbus.h>

#include "await_task.h"
#include "bluez_mock.h"
#include "core/clock.h"
#include "transport/ble/ble_limits.h"
#include "transport/ble/bluez_backend.h"
#include "transport/ble/bluez_dbus.h"

using namespace zorim;

namespace {

constexpr int kWritesPerRound = 64;
const QString kPeer = QStringLiteral("AA:BB:CC:DD:EE:01");

/// One mocked bluetoothd with a connected peer for both write benchmarks, so they hit the same mock.
struct WriteBench {
    test::BluezMock mock;
    std::unique_ptr<ManualClock> clock = std::make_unique<ManualClock>();
    std::unique_ptr<BluezBackend> backend;
    QString characteristic;
    std::string error;

    WriteBench() {
        if (!mock.start()) {
            error = mock.error();
            return;
        }
        mock.addAdapter();
        const QString device = mock.addDevice(kPeer);
        characteristic =
            mock.addLinkService(device, {QStringLiteral("write-without-response"), QStringLiteral("notify")}, 247);
        backend = std::make_unique<BluezBackend>(mock.connect(QStringLiteral("zorim-bench-backend")), *clock);
        try {
            test::awaitTask(backend->capabilities());
            test::awaitTask(backend->connect(kPeer.toStdString()));
        } catch (const std::exception &e) {
            error = e.what();
        }
    }
};

std::unique_ptr<WriteBench> shared;

// Made on first use and stopped while the application object still exists, so the mock's processes
// end with the run.
WriteBench &bench() {
    if (!shared) {
        shared = std::make_unique<WriteBench>();
        qAddPostRoutine([]() { shared.reset(); });
    }
    return *shared;
}

Bytes fragment() {
    Bytes bytes(static_cast<std::size_t>(bluez::packetLengthForMtu(247)));
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

QCoro::Task<> backendRound(BluezBackend *backend, Bytes bytes) {
    for (int i = 0; i < kWritesPerRound; ++i) {
        auto writing = backend->send(kPeer.toStdString(), BleRole::central, bytes);
        co_await std::move(writing);
    }
}

QCoro::Task<> rawRound(QDBusConnection bus, QString characteristic, QByteArray bytes) {
    for (int i = 0; i < kWritesPerRound; ++i) {
        auto write = QDBusMessage::createMethodCall(bluez::kService, characteristic,
                                                    bluez::kGattCharacteristicInterface, QStringLiteral("WriteValue"));
        write << bytes << QVariantMap{{QStringLiteral("type"), QStringLiteral("command")}};
        QDBusPendingCall pending = bus.asyncCall(write);
        const QDBusMessage reply = co_await pending;
        if (reply.type() != QDBusMessage::ReplyMessage) throw std::runtime_error("write failed");
    }
}

} // namespace

// Fragments of 244 bytes written without response through the backend to the mocked characteristic,
// one after another as a link's send queue writes them.
// Both write benchmarks wait on the mock, so they count real time, not this thread's CPU time.
static void BM_BlueZWrite(benchmark::State &state) {
    auto &b = bench();
    if (!b.error.empty()) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    const Bytes bytes = fragment();
    for (auto _ : state) {
        test::awaitTask(backendRound(b.backend.get(), bytes));
        b.mock.clearCalls(b.characteristic); // the mock logs every call; keep its log from growing
    }
    state.SetItemsProcessed(state.iterations() * kWritesPerRound);
}
BENCHMARK(BM_BlueZWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same WriteValue calls as plain D-Bus messages on a connection of their own.
static void BM_RawDBusWrite(benchmark::State &state) {
    auto &b = bench();
    if (!b.error.empty()) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    const Bytes bytes = fragment();
    const QByteArray payload(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    const QDBusConnection raw = b.mock.connect(QStringLiteral("zorim-bench-raw"));
    for (auto _ : state) {
        test::awaitTask(rawRound(raw, b.characteristic, payload));
        b.mock.clearCalls(b.characteristic);
    }
    state.SetItemsProcessed(state.iterations() * kWritesPerRound);
}
BENCHMARK(BM_RawDBusWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
