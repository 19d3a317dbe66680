/*
 * Tests the field diagnostics service, which keeps a timed table of start, sample, delivered and
 * stop rows on a manual clock and exports it as CSV with CRLF line ends. Tests install a sampler
 * coroutine that the service runs on start and on each 15-second tick. They feed BLE packet sizes
 * and delivery begin and complete pairs, then check exact CSV text, delivered counts, the median
 * latency, the table and delivery bounds, and that failing, overlapping or post-close work leaves
 * the table as expected.
 */
#include "service/diagnostics/field_diagnostics_service.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <coroutine>
#include <stdexcept>

#include "await_task.h"
#include "fake_save_file_dialog.h"
#include "platform/save_export.h"
#include "task_probe.h"

using namespace zorim;
using namespace zorim::app;
using namespace std::chrono_literals;

namespace {

struct SampleInput {
    std::int64_t bleLinks, fastLinks, neighbours, relayed, pending;
    std::optional<std::int64_t> battery;
    std::optional<bool> charging;
    std::optional<std::int64_t> hops;
    std::int64_t handshakes, sessions;
};

QCoro::Task<> recordSample(FieldDiagnosticsService *service, SampleInput in) {
    // Finishes without suspending, so the sample row exists as soon as the service calls the
    // sampler.
    service->sample(in.bleLinks, in.fastLinks, in.neighbours, in.relayed, in.pending, in.battery, in.charging, in.hops,
                    in.handshakes, in.sessions);
    co_return;
}

QCoro::Task<> failingSample() {
    // The throw is stored in the task and only surfaces when the service awaits it.
    throw std::runtime_error("radio gone");
    co_return;
}

/// Holds a sampler suspended until the test releases it.
struct Gate {
    // Set when a waiter suspends on a closed gate and resumed once by release.
    std::coroutine_handle<> waiting;
    bool open = false;
    struct Awaiter {
        Gate *gate;
        // An open gate does not suspend, so a later wait passes straight through.
        bool await_ready() const noexcept { return gate->open; }
        void await_suspend(std::coroutine_handle<> h) noexcept { gate->waiting = h; }
        void await_resume() const noexcept {}
    };
    Awaiter wait() { return Awaiter{this}; }
    void release() {
        open = true;
        // The handle is cleared before resuming, so a wait during the resume can store a new one.
        if (auto h = std::exchange(waiting, {})) h.resume();
    }
};

QCoro::Task<> gatedSample(FieldDiagnosticsService *service, Gate *gate, int *calls) {
    *calls += 1;
    co_await gate->wait();
    service->sample(1, 0, 1, 0, 0, std::nullopt, std::nullopt, std::nullopt, 0, 0);
}

using FakeDialog = test::FakeSaveFileDialog;

class FieldDiagnosticsServiceTest : public ::testing::Test {
protected:
    ManualClock clock;
    // Built on the manual clock, so advancing it drives the service's stopwatch and its sampling
    // timer.
    FieldDiagnosticsService service{clock};

    void advanceMs(int ms) { clock.advance(std::chrono::milliseconds(ms)); }
    /// Lines of the export after the header.
    QStringList dataLines() const {
        // Splits the export on CRLF and drops the header.
        QStringList lines = QString::fromStdString(service.exportCsv()).split("\r\n");
        lines.removeFirst();
        return lines;
    }
    // Gives a delivery a latency of exactly ms.
    void deliverAfter(const std::string &id, int ms) {
        service.beginDelivery(id);
        advanceMs(ms);
        service.completeDelivery(id);
    }
};

// Nineteen columns. Empty cells mean a value that does not apply to the row or was not given.
constexpr const char *kHeader =
    "elapsed_ms,event,sequence,delivery_ms,ble_tx_bytes,ble_rx_bytes,ble_tx_fragments,ble_rx_fragments,ble_links,"
    "fast_links,neighbours,relayed_peers,pending,battery_percent,charging,max_route_hops,protocol_version,"
    "mesh_handshake_starts,mesh_noise_sessions";

// A whole test as the transport, the acknowledgement service and the screen drive it, exported through the
// save dialog byte for byte.
TEST_F(FieldDiagnosticsServiceTest, ScriptedFieldTestExportsExactCsvBytes) {
    // The first entry is used by the sample taken at start, the second by the 15-second tick.
    std::vector<SampleInput> script{{2, 1, 3, 4, 5, std::nullopt, std::nullopt, std::nullopt, 7, 1},
                                    {1, 0, 2, 6, 0, 80, true, 3, 10, 2}};
    std::size_t next = 0;
    service.setSampler([this, &script, &next]() { return recordSample(&service, script.at(next++)); });

    // Time before start does not count, because elapsed_ms starts at 0 on start.
    advanceMs(5000); // the service's stopwatch runs before the test starts
    service.start();
    service.blePacket(true, 100);
    service.blePacket(true, 50);
    service.blePacket(false, 200);
    service.blePacket(true, 0);
    // Packets of zero or negative size are not counted, so sent is 150 bytes in 2 fragments and
    // received is 200 bytes in 1 fragment.
    service.blePacket(false, -5);
    advanceMs(1000);
    service.beginDelivery("m1");
    advanceMs(1000);
    service.beginDelivery("m2");
    advanceMs(500);
    // m1 keeps sequence 1 and its start at 1000 ms, so completing it at 17250 gives a latency of
    // 16250.
    service.beginDelivery("m1"); // keeps its first sequence number and start
    advanceMs(12500);            // the 15 s sample
    advanceMs(1000);
    service.completeDelivery("m2");
    service.completeDelivery("never-began");
    // An unknown id and a second completion of m2 add no rows.
    service.completeDelivery("m2");
    advanceMs(1250);
    service.completeDelivery("m1");
    advanceMs(750);
    service.stop();
    // After stop, packets and completions are ignored; the stop row still shows 150 sent bytes.
    service.blePacket(true, 999);
    service.completeDelivery("m1");

    // The handshake cell counts from the first sample's total of 7, so 10 shows as 3. Charging
    // prints as 1, and protocol_version is 4 in every row.
    const std::string expected = std::string(kHeader) + "\r\n0,start,,,0,0,0,0,,,,,,,,,4,0,0"
                                                        "\r\n0,sample,,,0,0,0,0,2,1,3,4,5,,,,4,0,1"
                                                        "\r\n15000,sample,,,150,200,2,1,1,0,2,6,0,80,1,3,4,3,2"
                                                        "\r\n16000,delivered,2,14000,150,200,2,1,,,,,,,,,4,3,2"
                                                        "\r\n17250,delivered,1,16250,150,200,2,1,,,,,,,,,4,3,2"
                                                        "\r\n18000,stop,,,150,200,2,1,,,,,,,,,4,3,2";
    EXPECT_EQ(service.exportCsv(), expected);
    EXPECT_EQ(service.deliveredCount(), 2);
    // With two latencies the median is their mean: (14000 + 16250) / 2 = 15125.
    EXPECT_EQ(service.medianMilliseconds(), 15125); // (14000 + 16250) / 2
    EXPECT_FALSE(service.running.value());

    QTemporaryDir dir;
    FakeDialog dialog;
    const QString target = dir.path() + "/export.csv";
    dialog.answer = target.toStdString();
    EXPECT_TRUE(test::awaitTask(service.exportToFile(dialog, "Export field test")));
    // The suggested file name is fixed, and the title is passed through unchanged.
    EXPECT_EQ(dialog.askedName, "ZorimTalk-test.csv");
    EXPECT_EQ(dialog.askedTitle, "Export field test");
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The saved file holds exactly the exportCsv bytes.
    EXPECT_EQ(file.readAll().toStdString(), expected);
}

TEST_F(FieldDiagnosticsServiceTest, ExportWhileRunningEndsWithAFreshSampleAndCancelSavesNothing) {
    service.setSampler([this]() {
        return recordSample(&service, {0, 0, 0, 0, 0, std::nullopt, std::nullopt, std::nullopt, 0, 0});
    });
    service.start();
    advanceMs(4000);
    FakeDialog dialog; // cancels
    // Cancelling returns false, yet the export first took a fresh sample at 4000 ms: start row,
    // start sample and that sample make 3 lines.
    EXPECT_FALSE(test::awaitTask(service.exportToFile(dialog, "t")));
    const QStringList lines = dataLines();
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines.last().startsWith("4000,sample,"));
}

TEST_F(FieldDiagnosticsServiceTest, StartAndStopTwiceAddNoRowAndAnEmptyTableIsOnlyTheHeader) {
    // An empty table exports only the header, with no trailing CRLF.
    EXPECT_EQ(service.exportCsv(), kHeader);
    service.stop();
    EXPECT_EQ(service.rowCount(), 0);
    service.start();
    // A second start while running adds nothing.
    service.start();
    EXPECT_EQ(service.rowCount(), 1); // no sampler installed: only the start row
    service.stop();
    service.stop();
    // A second stop adds nothing either.
    EXPECT_EQ(service.rowCount(), 2);
    const int revision = service.revision.value();
    service.start();
    EXPECT_EQ(service.rowCount(), 1); // a new test clears the old table
    // Starting again bumps revision so observers see the cleared table.
    EXPECT_GT(service.revision.value(), revision);
}

TEST_F(FieldDiagnosticsServiceTest, DeliveriesAreBoundedAndNotCountedTwice) {
    service.start();
    // An id delivered among the last 512 does not begin again.
    deliverAfter("a", 10);
    // A begin for an id already delivered is ignored, so its completion adds nothing.
    service.beginDelivery("a");
    advanceMs(5);
    service.completeDelivery("a");
    EXPECT_EQ(service.deliveredCount(), 1);

    // With 513 pending, the first is forgotten and its confirmation adds nothing.
    for (int i = 0; i < 513; ++i)
        service.beginDelivery("p" + std::to_string(i));
    service.completeDelivery("p0");
    EXPECT_EQ(service.deliveredCount(), 1);
    service.completeDelivery("p512");
    EXPECT_EQ(service.deliveredCount(), 2);
    // p512 gets sequence 514 (a was 1, p0..p512 are 2..514) and completes at 10 + 5 = 15 ms with
    // latency 0.
    EXPECT_EQ(dataLines().last().left(19).toStdString(), "15,delivered,514,0,"); // "a" was 1, p0..p512 are 2..514

    // 512 later deliveries push "a" out of the delivered set, so it may begin again.
    for (int i = 1; i <= 511; ++i)
        service.completeDelivery("p" + std::to_string(i));
    service.beginDelivery("a");
    service.completeDelivery("a");
    EXPECT_EQ(service.deliveredCount(), 514);

    service.stop();
    // All but one latency here are 0 ms, so the median is 0.
    EXPECT_EQ(service.medianMilliseconds(), 0);
}

TEST_F(FieldDiagnosticsServiceTest, MedianOfLatencies) {
    struct Case {
        std::vector<int> latencies;
        std::optional<std::int64_t> median;
    };
    // An even count averages the middle pair and rounds half up: (10 + 21) / 2 = 15.5 gives 16 and
    // (0 + 1) / 2 gives 1. Input order does not matter, and no deliveries gives no median.
    const std::vector<Case> cases{{{}, std::nullopt}, {{10, 20, 30}, 20}, {{30, 10, 20}, 20}, {{10, 21}, 16},
                                  {{21, 10}, 16},     {{7}, 7},           {{0, 1}, 1}};
    for (const Case &c : cases) {
        service.stop();
        // Stop and start give each case a fresh table and sequence.
        service.start();
        int n = 0;
        for (int latency : c.latencies)
            deliverAfter("m" + std::to_string(n++), latency);
        EXPECT_EQ(service.medianMilliseconds(), c.median) << "case with " << c.latencies.size() << " values";
    }
}

TEST_F(FieldDiagnosticsServiceTest, TableKeepsTheNewest2000Rows) {
    service.start();
    for (int i = 0; i < 2000; ++i)
        service.sample(i, 0, 0, 0, 0, std::nullopt, std::nullopt, std::nullopt, 0, 0);
    EXPECT_EQ(service.rowCount(), 2000);
    const QStringList lines = dataLines();
    // The start row plus 2000 samples is 2001 rows, so the oldest, the start row, is dropped.
    EXPECT_TRUE(lines.first().startsWith("0,sample,,,0,0,0,0,0,")); // the start row is gone
    EXPECT_TRUE(lines.last().startsWith("0,sample,,,0,0,0,0,1999,"));
}

TEST_F(FieldDiagnosticsServiceTest, SampleCellsAndHandshakeBase) {
    service.start();
    // The first sample's handshake total of 40 becomes the base, so it shows 0.
    service.sample(1, 2, 3, 4, 5, 55, false, std::nullopt, 40, 3);
    // 45 - 40 = 5. Sessions print as given, and a hop count of 0 prints as 0, not empty.
    service.sample(1, 2, 3, 4, 5, std::nullopt, std::nullopt, 0, 45, 1);
    // 30 - 40 would be negative and shows as 0.
    service.sample(1, 2, 3, 4, 5, 100, true, 7, 30, 0); // a lower total never goes below 0
    const QStringList lines = dataLines();
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[1], "0,sample,,,0,0,0,0,1,2,3,4,5,55,0,,4,0,3");
    EXPECT_EQ(lines[2], "0,sample,,,0,0,0,0,1,2,3,4,5,,,0,4,5,1");
    EXPECT_EQ(lines[3], "0,sample,,,0,0,0,0,1,2,3,4,5,100,1,7,4,0,0");

    // Clearing while running restarts the clock, the sequence numbers and the handshake base.
    advanceMs(3000);
    service.beginDelivery("x");
    // Clearing while running forgets pending delivery x, resets elapsed time to 0 and makes the
    // next sample's 99 the new handshake base.
    service.clear();
    EXPECT_EQ(service.rowCount(), 0);
    advanceMs(20);
    service.sample(0, 0, 0, 0, 0, std::nullopt, std::nullopt, std::nullopt, 99, 0);
    deliverAfter("y", 5);
    // x was forgotten by the clear, so its completion adds no row.
    service.completeDelivery("x");
    EXPECT_EQ(dataLines(),
              (QStringList{"20,sample,,,0,0,0,0,0,0,0,0,0,,,,4,0,0", "25,delivered,1,5,0,0,0,0,,,,,,,,,4,0,0"}));
}

TEST_F(FieldDiagnosticsServiceTest, SamplerFailuresAreIgnoredAndOverlappingTicksSkipped) {
    service.setSampler([]() { return failingSample(); });
    // The sampler's exception is swallowed and the start row remains.
    service.start();
    EXPECT_EQ(service.rowCount(), 1);

    Gate gate;
    int calls = 0;
    service.setSampler([this, &gate, &calls]() { return gatedSample(&service, &gate, &calls); });
    advanceMs(15000);
    // The tick at 15 s started one sample, which the gate now holds.
    EXPECT_EQ(calls, 1);
    auto manual = test::probe(service.sampleNow()); // a sample is still being taken
    // sampleNow returns at once while another sample is in progress.
    EXPECT_TRUE(manual->succeeded());
    advanceMs(15000);
    // The next tick is skipped while the first sample is still held.
    EXPECT_EQ(calls, 1);
    gate.release();
    EXPECT_EQ(service.rowCount(), 2);
    // Closes the gate again so the next tick is held too.
    gate.open = false;
    advanceMs(15000);
    EXPECT_EQ(calls, 2);
    gate.release();
    EXPECT_EQ(service.rowCount(), 3);
}

TEST_F(FieldDiagnosticsServiceTest, ClosedServiceDoesNothing) {
    int calls = 0;
    service.setSampler([this, &calls]() {
        ++calls;
        return recordSample(&service, {0, 0, 0, 0, 0, std::nullopt, std::nullopt, std::nullopt, 0, 0});
    });
    service.start();
    EXPECT_EQ(calls, 1);
    // Closing stops the test, empties the table, removes the sampler and cancels the timers.
    test::awaitTask(service.onClose());
    EXPECT_FALSE(service.running.value());
    EXPECT_EQ(service.rowCount(), 0);
    EXPECT_FALSE(service.hasSampler());
    EXPECT_EQ(clock.pendingTimers(), 0u);
    service.start();
    service.blePacket(true, 10);
    service.sample(0, 0, 0, 0, 0, std::nullopt, std::nullopt, std::nullopt, 0, 0);
    service.clear();
    EXPECT_FALSE(service.running.value());
    EXPECT_EQ(service.rowCount(), 0);
    EXPECT_EQ(service.bleTxBytes(), 0);
    // After close, start, packets, samples and clear do nothing, and the sampler is not called
    // again.
    EXPECT_EQ(calls, 1);
}

} // namespace
