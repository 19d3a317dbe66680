/*
 * Records a field test as a bounded table of CSV rows: start begins a run with a periodic sampler,
 * callers then report delivery starts and completions, BLE packets and sample values, and stop
 * ends the run. Each row holds the elapsed time since the run began, the event, an optional
 * sequence and latency, the running BLE counters, eight sample values and handshake figures.
 * Counters saturate at kMaxValue, the histories are capped, and the recording methods ignore calls
 * once closed.
 */
#include "service/diagnostics/field_diagnostics_service.h"

#include <algorithm>
#include <vector>

#include "core/async.h"
#include "core/bytes.h"
#include "platform/save_export.h"

namespace zorim::app {

namespace {

// Keeps values between 0 and kMaxValue, so a negative elapsed time becomes 0.
std::int64_t clampValue(std::int64_t value) {
    return std::clamp<std::int64_t>(value, 0, FieldDiagnosticsService::kMaxValue);
}

// Compares before adding, so for a non-negative increment the sum never passes kMaxValue or
// overflows.
std::int64_t saturatingAdd(std::int64_t value, std::int64_t increment) {
    return value >= FieldDiagnosticsService::kMaxValue - increment ? FieldDiagnosticsService::kMaxValue
                                                                   : value + increment;
}

// An empty cell, which exportCsv writes as nothing between two commas.
FieldDiagnosticsService::Cell optionalCell(std::optional<std::int64_t> value) {
    if (!value) return std::monostate{};
    return *value;
}

} // namespace

FieldDiagnosticsService::FieldDiagnosticsService(Clock &clock) : _clock(clock), _constructedAt(clock.now()) {}

FieldDiagnosticsService::~FieldDiagnosticsService() = default;

std::int64_t FieldDiagnosticsService::_elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(_clock.now() - _constructedAt).count();
}

void FieldDiagnosticsService::_raiseRevision() {
    revision = revision.value() + 1;
}

void FieldDiagnosticsService::start() {
    if (isClosed() || running.value()) return;
    clear();
    _startedAt = _elapsed();
    running = true;
    _addRow("start", std::nullopt, std::nullopt, {});
    startDetached(sampleNow(), QStringLiteral("Field test sample failed: "));
    QPointer<FieldDiagnosticsService> self(this);
    // The callback holds only a QPointer, so a tick after destruction does nothing.
    _timer = std::make_unique<ClockTimer>(_clock, [self]() {
        if (self) startDetached(self->sampleNow(), QStringLiteral("Field test sample failed: "));
    });
    _timer->start(kSampleInterval, true);
}

void FieldDiagnosticsService::stop() {
    // Rows and latencies stay for export, but in-flight and recent-delivery tracking is dropped,
    // so a delivery begun in this run cannot complete in a later one.
    if (isClosed() || !running.value()) return;
    _addRow("stop", std::nullopt, std::nullopt, {});
    running = false;
    _timer.reset();
    _pendingOrder.clear();
    _pending.clear();
    _deliveredOrder.clear();
    _delivered.clear();
    _raiseRevision();
}

void FieldDiagnosticsService::clear() {
    if (isClosed()) return;
    _rows.clear();
    _pendingOrder.clear();
    _pending.clear();
    _deliveredOrder.clear();
    _delivered.clear();
    _latencies.clear();
    _startedAt = _elapsed();
    _deliveredCount = 0;
    _bleTxBytes = 0;
    _bleRxBytes = 0;
    _bleTxFragments = 0;
    _bleRxFragments = 0;
    _sequence = 0;
    _handshakeStarts = 0;
    _noiseSessions = 0;
    _handshakeBase.reset();
    _raiseRevision();
}

void FieldDiagnosticsService::_addRow(const char *event, std::optional<std::int64_t> sequence,
                                      std::optional<std::int64_t> latency, const SampleValues &values) {
    // At kMaxRows the oldest row is dropped first, keeping the newest rows.
    if (static_cast<int>(_rows.size()) >= kMaxRows) _rows.pop_front();
    Row row;
    // Columns: 0 elapsed ms in the run, 1 event, 2 sequence, 3 latency, 4 to 7 BLE tx and rx bytes
    // and fragments, 8 to 15 the sample values, 16 protocol version, 17 and 18 handshake figures.
    row[0] = clampValue(_elapsed() - _startedAt);
    row[1] = std::string(event);
    row[2] = optionalCell(sequence);
    row[3] = optionalCell(latency);
    row[4] = _bleTxBytes;
    row[5] = _bleRxBytes;
    row[6] = _bleTxFragments;
    row[7] = _bleRxFragments;
    std::copy(values.begin(), values.end(), row.begin() + 8);
    row[16] = std::int64_t{kProtocolVersion};
    row[17] = _handshakeStarts;
    row[18] = _noiseSessions;
    _rows.push_back(std::move(row));
    _raiseRevision();
}

QCoro::Task<> FieldDiagnosticsService::sampleNow() {
    // _sampling keeps a slow sampler from overlapping the next tick or an export.
    if (isClosed() || !running.value() || _sampling) co_return;
    _sampling = true;
    QPointer<FieldDiagnosticsService> self(this);
    if (_sampler) {
        try {
            auto task = _sampler();
            co_await std::move(task);
        } catch (...) {
            // A failing sampler only costs this sample.
        }
    }
    // The service may be destroyed during the await, so the flag is reset through the QPointer.
    if (self) self->_sampling = false;
}

void FieldDiagnosticsService::beginDelivery(const std::string &messageId) {
    if (isClosed() || !running.value()) return;
    // A message already pending or recently delivered keeps its first sequence; repeats are
    // ignored.
    if (_delivered.contains(messageId) || _pending.contains(messageId)) return;
    // At kMaxPending the oldest pending delivery is dropped, and its later completion is ignored.
    if (static_cast<int>(_pending.size()) >= kMaxPending) {
        _pending.erase(_pendingOrder.front().first);
        _pendingOrder.pop_front();
    }
    _sequence += 1;
    _pendingOrder.emplace_back(messageId, PendingDelivery{_sequence, _elapsed()});
    // _pending stores an iterator to the new entry, so completion erases it without searching
    // _pendingOrder.
    _pending.emplace(messageId, std::prev(_pendingOrder.end()));
}

void FieldDiagnosticsService::completeDelivery(const std::string &messageId) {
    if (isClosed() || !running.value()) return;
    const auto found = _pending.find(messageId);
    if (found == _pending.end()) return;
    const PendingDelivery pending = found->second->second;
    _pendingOrder.erase(found->second);
    _pending.erase(found);

    // Example: begun at 1200 ms and completed at 1450 ms gives a latency of 250.
    const std::int64_t latency = clampValue(_elapsed() - pending.start);
    _deliveredCount = saturatingAdd(_deliveredCount, 1);
    _latencies.push_back(latency);
    if (static_cast<int>(_latencies.size()) > kMaxLatencies) _latencies.pop_front();
    _deliveredOrder.push_back(messageId);
    // _delivered counts each id's copies in _deliveredOrder; past kMaxDelivered the oldest is
    // forgotten, and an id stays blocked while any copy remains.
    _delivered[messageId] += 1;
    if (static_cast<int>(_deliveredOrder.size()) > kMaxDelivered) {
        const auto oldest = _delivered.find(_deliveredOrder.front());
        if (--oldest->second == 0) _delivered.erase(oldest);
        _deliveredOrder.pop_front();
    }
    _addRow("delivered", pending.sequence, latency, {});
}

void FieldDiagnosticsService::blePacket(bool sent, std::int64_t byteCount) {
    // Non-positive sizes are ignored; BLE counters raise no revision and appear only in the next
    // row.
    if (isClosed() || !running.value() || byteCount <= 0) return;
    if (sent) {
        _bleTxBytes = saturatingAdd(_bleTxBytes, byteCount);
        _bleTxFragments = saturatingAdd(_bleTxFragments, 1);
    } else {
        _bleRxBytes = saturatingAdd(_bleRxBytes, byteCount);
        _bleRxFragments = saturatingAdd(_bleRxFragments, 1);
    }
}

void FieldDiagnosticsService::sample(std::int64_t bleLinks, std::int64_t fastLinks, std::int64_t neighbours,
                                     std::int64_t relayedPeers, std::int64_t pending,
                                     std::optional<std::int64_t> batteryPercent, std::optional<bool> charging,
                                     std::optional<std::int64_t> maxRouteHops, std::int64_t meshHandshakeTotal,
                                     std::int64_t meshNoiseSessions) {
    if (isClosed() || !running.value()) return;
    // The first sample of a run fixes the baseline: totals of 40 and then 47 give column 17 values
    // of 0 and then 7.
    if (!_handshakeBase) _handshakeBase = meshHandshakeTotal;
    _handshakeStarts = clampValue(meshHandshakeTotal - *_handshakeBase);
    _noiseSessions = meshNoiseSessions;
    std::optional<std::int64_t> chargingValue;
    // charging becomes 1 or 0, or an empty cell when unknown.
    if (charging) chargingValue = *charging ? 1 : 0;
    _addRow("sample", std::nullopt, std::nullopt,
            {bleLinks, fastLinks, neighbours, relayedPeers, pending, optionalCell(batteryPercent),
             optionalCell(chargingValue), optionalCell(maxRouteHops)});
}

std::optional<std::int64_t> FieldDiagnosticsService::medianMilliseconds() const {
    if (_latencies.empty()) return std::nullopt;
    std::vector<std::int64_t> sorted(_latencies.begin(), _latencies.end());
    std::sort(sorted.begin(), sorted.end());
    const std::size_t middle = sorted.size() / 2;
    // Example: 100, 200 and 301 give 200; 100 and 201 give (100 + 201 + 1) / 2 = 151.
    if (sorted.size() % 2 == 1) return sorted[middle];
    // The values are never negative, so adding one before halving rounds halves up.
    return (sorted[middle - 1] + sorted[middle] + 1) / 2;
}

std::string FieldDiagnosticsService::exportCsv() const {
    std::string text = kCsvHeader;
    for (const Row &row : _rows) {
        // Rows follow the header with CRLF separators and no trailing line break; cells are
        // written unquoted.
        text += "\r\n";
        for (int i = 0; i < kColumns; ++i) {
            if (i > 0) text += ',';
            const Cell &cell = row[static_cast<std::size_t>(i)];
            if (const auto *number = std::get_if<std::int64_t>(&cell)) {
                text += std::to_string(*number);
            } else if (const auto *word = std::get_if<std::string>(&cell)) {
                text += *word;
            }
        }
    }
    return text;
}

QCoro::Task<bool> FieldDiagnosticsService::exportToFile(SaveFileDialog &dialog, std::string title) {
    QPointer<FieldDiagnosticsService> self(this);
    auto sampling = sampleNow();
    co_await std::move(sampling);
    // A service destroyed during the sample exports nothing and answers false.
    if (!self) co_return false;
    const std::string text = exportCsv();
    Bytes bytes(text.begin(), text.end());
    auto saving = saveExport(dialog, std::move(title), kExportFileName, std::move(bytes));
    const bool saved = co_await std::move(saving);
    co_return saved;
}

QCoro::Task<> FieldDiagnosticsService::onClose() {
    // stop first, which adds a stop row when running, then all data and the sampler are dropped
    // before the base close.
    if (isClosed()) co_return;
    stop();
    _rows.clear();
    _latencies.clear();
    _sampler = nullptr;
    _timer.reset();
    co_await AppLifecycle::onClose();
}

} // namespace zorim::app
