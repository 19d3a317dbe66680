#pragma once

#include <QPointer>
#include <QProperty>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include <qcoro/qcorotask.h>

#include "app/app_lifecycle.h"
#include "core/clock.h"

namespace zorim::app {

class SaveFileDialog;

/// Records a field test: start, stop, periodic samples of the mesh and the radio, and delivered private
/// messages with their latency, plus running Bluetooth traffic counters; exports the table as CSV.
/// Every feeding call does nothing while no test runs.
class FieldDiagnosticsService : public AppLifecycle {
    Q_OBJECT

public:
    static constexpr int kMaxRows = 2000;
    static constexpr int kMaxPending = 512;
    static constexpr int kMaxDelivered = 512;
    static constexpr int kMaxLatencies = 512;
    static constexpr std::int64_t kMaxValue = 2147483647;
    static constexpr int kProtocolVersion = 4;
    static constexpr Micros kSampleInterval = std::chrono::seconds(15);
    static constexpr int kColumns = 19;
    static constexpr const char *kCsvHeader =
        "elapsed_ms,event,sequence,delivery_ms,ble_tx_bytes,ble_rx_bytes,ble_tx_fragments,ble_rx_fragments,"
        "ble_links,fast_links,neighbours,relayed_peers,pending,battery_percent,charging,max_route_hops,"
        "protocol_version,mesh_handshake_starts,mesh_noise_sessions";
    static constexpr const char *kExportFileName = "ZorimTalk-test.csv";

    /// Takes one sample by reading the router and the radio and calling `sample`; installed by the
    /// transport service.
    using Sampler = std::function<QCoro::Task<>()>;
    using Cell = std::variant<std::monostate, std::int64_t, std::string>;
    using Row = std::array<Cell, kColumns>;

    /// `clock` measures the elapsed times (it must not jump with the wall clock) and runs the sampling
    /// timer; it must outlive the service.
    explicit FieldDiagnosticsService(Clock &clock);
    ~FieldDiagnosticsService() override;

    /// A field test is being recorded.
    QProperty<bool> running{false};
    /// Raised on every added row, on `clear` and on `stop`.
    QProperty<int> revision{0};

    std::int64_t bleTxBytes() const { return _bleTxBytes; }
    std::int64_t bleRxBytes() const { return _bleRxBytes; }
    std::int64_t bleTxFragments() const { return _bleTxFragments; }
    std::int64_t bleRxFragments() const { return _bleRxFragments; }
    std::int64_t deliveredCount() const { return _deliveredCount; }

    void setSampler(Sampler sampler) { _sampler = std::move(sampler); }
    bool hasSampler() const { return static_cast<bool>(_sampler); }

    void start();
    void stop();
    void clear();

    /// Takes one sample now through the sampler; a failing sampler is ignored, and a call while a
    /// sample is being taken does nothing.
    QCoro::Task<> sampleNow();

    /// A message began waiting for its delivery acknowledgement.
    void beginDelivery(const std::string &messageId);
    /// The message's delivery acknowledgement was accepted.
    void completeDelivery(const std::string &messageId);
    /// One Bluetooth fragment of `byteCount` bytes was sent or received.
    void blePacket(bool sent, std::int64_t byteCount);
    /// Records one sample of the router and the radio (called by the sampler).
    void sample(std::int64_t bleLinks, std::int64_t fastLinks, std::int64_t neighbours, std::int64_t relayedPeers,
                std::int64_t pending, std::optional<std::int64_t> batteryPercent, std::optional<bool> charging,
                std::optional<std::int64_t> maxRouteHops, std::int64_t meshHandshakeTotal,
                std::int64_t meshNoiseSessions);

    int rowCount() const { return static_cast<int>(_rows.size()); }
    /// The median delivery latency in milliseconds (an even count rounds the mean of the middle two
    /// half up), or none without deliveries.
    std::optional<std::int64_t> medianMilliseconds() const;
    /// The table as CSV text: the header, then one line per row, CR LF between lines, none at the end.
    std::string exportCsv() const;

    /// The export as the diagnostics screen performs it: a fresh sample first while a test runs, then
    /// the CSV as UTF-8 offered to the save dialog under "ZorimTalk-test.csv" with `title`. False
    /// when the user cancelled.
    QCoro::Task<bool> exportToFile(SaveFileDialog &dialog, std::string title);

    QCoro::Task<> onClose() override;

private:
    struct PendingDelivery {
        std::int64_t sequence;
        std::int64_t start;
    };
    using SampleValues = std::array<Cell, 8>;

    std::int64_t _elapsed() const;
    void _addRow(const char *event, std::optional<std::int64_t> sequence, std::optional<std::int64_t> latency,
                 const SampleValues &values);
    void _raiseRevision();

    Clock &_clock;
    TimePoint _constructedAt;
    Sampler _sampler;
    std::unique_ptr<ClockTimer> _timer;
    bool _sampling = false;

    std::int64_t _bleTxBytes = 0;
    std::int64_t _bleRxBytes = 0;
    std::int64_t _bleTxFragments = 0;
    std::int64_t _bleRxFragments = 0;
    std::int64_t _deliveredCount = 0;
    std::int64_t _startedAt = 0;
    std::int64_t _sequence = 0;
    std::optional<std::int64_t> _handshakeBase;
    std::int64_t _handshakeStarts = 0;
    std::int64_t _noiseSessions = 0;

    std::deque<Row> _rows;
    // Insertion-ordered: the list keeps the order, the map finds an id's entry.
    std::list<std::pair<std::string, PendingDelivery>> _pendingOrder;
    std::unordered_map<std::string, std::list<std::pair<std::string, PendingDelivery>>::iterator> _pending;
    std::deque<std::string> _deliveredOrder;
    std::unordered_map<std::string, int> _delivered; // id -> occurrences in _deliveredOrder
    std::deque<std::int64_t> _latencies;
};

} // namespace zorim::app
