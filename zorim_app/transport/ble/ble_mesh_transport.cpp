/*
 * Drives the BLE transport's lifecycle. start and pause run in order through a serial gate; start
 * subscribes to backend events and arms a periodic timer, and each tick launches a maintenance
 * pass. A pass checks the adapter, starts advertising when the device can be peripheral, closes
 * links past their hello deadline or silence limit, repeats central hellos, and opens or ends scan
 * windows within the start limits. Background tasks go through launch, which passes their
 * exceptions to the error sink only while the transport exists, and weak copies of _alive let
 * every coroutine notice after an await that the object was destroyed.
 */
#include "transport/ble/ble_mesh_transport.h"

#include <algorithm>

#include "core/errors.h"
#include "transport/ble/ble_limits.h"
#include "transport/ble/ble_mesh_link.h"

namespace zorim {

namespace {

using Outcome = detail::SharedOutcome<void>;

// Exceptions not derived from std::exception are not caught here, and the sink is skipped once the
// transport is gone.
QCoro::Task<> sinking(QCoro::Task<> task, std::weak_ptr<char> alive, BleMeshTransport::ErrorSink sink) {
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        if (!alive.expired() && sink) sink(error);
    }
}

} // namespace

BleMeshTransport::BleMeshTransport(BleBackend &backend, ErrorSink errorSink, PacketCounter packetCounter,
                                   MeshRouter &router, crypto::RandomSource &random)
    : _backend(backend), _errorSink(std::move(errorSink)), _packetCounter(std::move(packetCounter)), _router(router),
      _port(router), _random(random) {}

BleMeshTransport::~BleMeshTransport() {
    // The timer and the event subscription are stopped first, so no callback re-enters onEvent or
    // maintain during teardown.
    _timer.reset();
    _events.cancel();
    if (!_disposed) {
        _disposed = true;
        // A copy is iterated because removeLink erases from _links.
        auto links = _links;
        for (auto &[key, link] : links)
            removeLink(link);
    }
    // Resetting _alive expires every weak copy, so suspended coroutines stop at their next gone
    // check.
    _alive.reset();
}

void BleMeshTransport::report(const std::exception &error) {
    if (_errorSink) _errorSink(error);
}

// Non-std exceptions are dropped silently, since the sink only takes std::exception.
void BleMeshTransport::report(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception &e) {
        report(e);
    } catch (...) {
    }
}

// Counter exceptions are swallowed, so counting never interrupts receiving.
void BleMeshTransport::countPacket(bool sent, std::size_t bytes) {
    if (!_packetCounter) return;
    try {
        _packetCounter(sent, bytes);
    } catch (...) {
    }
}

void BleMeshTransport::launch(QCoro::Task<> task) {
    // The wrapper gets a weak copy of _alive and its own copy of the sink.
    sinking(std::move(task), _alive, _errorSink);
}

std::size_t BleMeshTransport::attachedCount() const {
    return static_cast<std::size_t>(
        std::count_if(_links.begin(), _links.end(), [](const auto &entry) { return entry.second->attached; }));
}

// The count the router sees covers attached links only; links still waiting for a hello are left
// out.
std::size_t BleMeshTransport::linkCount() const {
    return attachedCount();
}

std::vector<BleMeshTransport::LinkInfo> BleMeshTransport::links() const {
    std::vector<LinkInfo> out;
    for (const auto &[key, link] : _links)
        out.push_back(LinkInfo{key, link->deviceId, link->role, link->attached, link->peerId, link->session});
    return out;
}

std::uint32_t BleMeshTransport::randomSession() {
    // Uniform over 1..4294967294: 0 means "not known yet" and the top value is left out as well.
    for (;;) {
        std::uint8_t b[4];
        _random.fill(b);
        const std::uint32_t value =
            (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
        // Rejected values are drawn again, so the result stays uniform over the values that
        // remain.
        if (value != 0 && value != 0xFFFFFFFFu) return value;
    }
}

// Start and pause ---------------------------------------------------------------------------------

QCoro::Task<> BleMeshTransport::start(bool requestPermissions) {
    // Each call takes a new ticket before queueing; when startNow runs, it compares the ticket to
    // learn whether a later start or pause was queued.
    const std::uint64_t ticket = ++_gateTicket;
    std::function<QCoro::Task<>()> operation = [this, requestPermissions, ticket]() {
        return startNow(requestPermissions, ticket);
    };
    auto running = _gate.run<void>(std::move(operation));
    co_await std::move(running);
}

QCoro::Task<> BleMeshTransport::pause() {
    // pause only advances the ticket, so any start queued before it gives up when it runs.
    ++_gateTicket;
    std::function<QCoro::Task<>()> operation = [this]() { return pauseNow(); };
    auto running = _gate.run<void>(std::move(operation));
    co_await std::move(running);
}

QCoro::Task<> BleMeshTransport::startNow(bool requestPermissions, std::uint64_t ticket) {
    const std::weak_ptr<char> alive = _alive;
    // A later start or pause decides the state; this one must not turn the radio on meanwhile.
    const auto overtaken = [this, &alive, ticket]() { return gone(alive) || _disposed || ticket != _gateTicket; };
    if (overtaken()) co_return;
    std::exception_ptr failure;
    try {
        // Capabilities are queried once and kept across later starts.
        if (!_capabilities) {
            auto query = _backend.capabilities();
            const BleCapabilities capabilities = co_await std::move(query);
            if (gone(alive)) co_return;
            _capabilities = capabilities;
        }
        if (overtaken()) co_return;
        // The event subscription is made once and survives pause; onEvent then filters events by
        // _started.
        if (!_subscribed) {
            _subscribed = true;
            _events = _backend.events().listen([this](const BleEvent &event) { onEvent(event); },
                                               [this](const std::exception &error) { report(error); });
        }
        if (requestPermissions) {
            std::exception_ptr refused;
            try {
                auto asking = _backend.requestPermissions();
                co_await std::move(asking);
            } catch (...) {
                refused = std::current_exception();
            }
            if (gone(alive)) co_return;
            // A permission refusal sets the status to denied and returns without starting; it is
            // not treated as a general failure.
            if (refused) {
                _status = BleStatus::denied;
                _changes.notify();
                report(refused);
                co_return;
            }
            if (overtaken()) co_return;
        }
        _started = true;
        // pause resets the timer, so a start after a pause creates it again.
        if (!_timer) {
            _timer = std::make_unique<ClockTimer>(clock(), [this]() { launch(maintain()); });
            _timer->start(Micros(ble::kMaintenancePeriod), true);
        }
        // The first pass runs inside the gate, so start completes only after it.
        auto pass = maintain();
        co_await std::move(pass);
    } catch (...) {
        failure = std::current_exception();
    }
    // Any other failure marks the transport unavailable and is reported.
    if (failure && !gone(alive)) {
        _status = BleStatus::unavailable;
        _changes.notify();
        report(failure);
    }
}

QCoro::Task<> BleMeshTransport::pauseNow() {
    const std::weak_ptr<char> alive = _alive;
    // Clearing _started first makes maintain, onEvent and connectCentral refuse new work from here
    // on.
    _started = false;
    _timer.reset();
    // Waits for a running pass to finish, so that it cannot start scanning or advertising after
    // the stops below.
    if (_pass && !_pass->done) {
        auto pass = _pass;
        co_await Outcome::Awaiter{pass.get()};
        if (gone(alive)) co_return;
    }
    if (_scanning) {
        try {
            auto stopping = _backend.stopScan();
            co_await std::move(stopping);
        } catch (const std::exception &error) {
            if (gone(alive)) co_return;
            report(error);
        }
        if (gone(alive)) co_return;
    }
    if (_advertising) {
        try {
            auto stopping = _backend.stopPeripheral();
            co_await std::move(stopping);
        } catch (const std::exception &error) {
            if (gone(alive)) co_return;
            report(error);
        }
        if (gone(alive)) co_return;
    }
    // The flags are cleared even if a stop call failed, after that failure was reported.
    _advertising = false;
    _scanning = false;
    _nextScan.reset();
    std::vector<LinkPtr> links;
    for (auto &[key, link] : _links)
        links.push_back(link);
    // Links are closed one at a time, each with a close notice bounded by kCloseNoticeWait.
    for (auto &link : links) {
        auto closing = closeLink(link, true);
        co_await std::move(closing);
        if (gone(alive)) co_return;
    }
    _status = BleStatus::unavailable;
    _changes.notify();
}

QCoro::Task<> BleMeshTransport::dispose() {
    // A second call returns at once.
    if (_disposed) co_return;
    const std::weak_ptr<char> alive = _alive;
    _disposed = true;
    _started = false;
    _timer.reset();
    _events.cancel();
    // Links are removed without close notices, unlike in pause.
    auto links = _links;
    for (auto &[key, link] : links)
        removeLink(link);
    try {
        auto disposing = _backend.dispose();
        co_await std::move(disposing);
    } catch (const std::exception &error) {
        if (!gone(alive)) report(error);
    }
    if (gone(alive)) co_return;
    // Closing the change stream comes last and is skipped if the transport was destroyed while the
    // backend was being disposed.
    _changes.close();
}

QCoro::Task<> BleMeshTransport::disconnectLink(std::string linkId) {
    LinkPtr found;
    // A linear search is needed because _links is keyed by the link key, not by meshLink.
    for (auto &[key, link] : _links) {
        if (link->meshLink == linkId) found = link;
    }
    if (!found) co_return;
    auto closing = closeLink(found, true);
    co_await std::move(closing);
}

// Maintenance -------------------------------------------------------------------------------------

QCoro::Task<> BleMeshTransport::maintain() {
    // _maintaining makes overlapping calls return at once instead of queueing.
    if (!_started || _disposed || _maintaining) co_return;
    // After a failed availability query, passes are skipped until the retry time, unless an
    // availability event clears it.
    if (_availabilityRetry && now() < *_availabilityRetry) co_return;
    const std::weak_ptr<char> alive = _alive;
    _maintaining = true;
    // The pass is published in _pass so that pauseNow can wait for it.
    auto pass = std::make_shared<Outcome>();
    _pass = pass;
    std::exception_ptr failure;
    try {
        auto steps = maintainSteps();
        co_await std::move(steps);
    } catch (...) {
        failure = std::current_exception();
    }
    // If the transport was destroyed, no member is touched, but the pass held by the local shared
    // pointer is still finished for any waiter.
    if (!gone(alive)) {
        _maintaining = false;
        if (failure) report(failure);
    }
    pass->finish();
}

QCoro::Task<> BleMeshTransport::maintainSteps() {
    const std::weak_ptr<char> alive = _alive;
    // 2: the adapter.
    BleAvailability availability = BleAvailability::off;
    std::exception_ptr queryFailure;
    try {
        auto query = _backend.availability();
        availability = co_await std::move(query);
    } catch (...) {
        queryFailure = std::current_exception();
    }
    if (gone(alive) || _disposed) co_return;
    if (queryFailure) {
        _status = BleStatus::unavailable;
        // A failed query sets a retry time kAvailabilityRetry ahead, which holds off passes until
        // then.
        _availabilityRetry = now() + ble::kAvailabilityRetry;
        _changes.notify();
        report(queryFailure);
        co_return;
    }
    _availabilityRetry.reset();
    if (availability != BleAvailability::ready) {
        // denied maps to the denied status and off to off; any other state that is not ready maps
        // to unavailable.
        _status = availability == BleAvailability::denied ? BleStatus::denied
                  : availability == BleAvailability::off  ? BleStatus::off
                                                          : BleStatus::unavailable;
        _changes.notify();
        co_return;
    }

    // 3: status and advertising.
    const bool peripheral = _capabilities && _capabilities->peripheral;
    _status = peripheral ? BleStatus::active : BleStatus::centralOnly;
    if (peripheral && !_advertising) {
        try {
            auto advertising = _backend.startPeripheral();
            co_await std::move(advertising);
            // _advertising is set only on success, so a failed start is tried again on the next
            // pass.
            if (!gone(alive)) _advertising = true;
        } catch (const std::exception &error) {
            if (gone(alive)) co_return;
            report(error);
        }
        if (gone(alive) || _disposed) co_return;
    }

    // 4: link upkeep. Closing starts here and goes on in the background (a notice may take 2 s).
    const TimePoint at = now();
    std::vector<LinkPtr> links;
    for (auto &[key, link] : _links)
        links.push_back(link);
    for (auto &link : links) {
        if (link->closed) continue;
        link->reassembler->expire();
        if (link->attached) {
            // An attached link is closed without notice after kSilenceLimit with no complete
            // frame; a link that never received one is timed from when it opened.
            if (at - link->lastFrame.value_or(link->opened) >= ble::kSilenceLimit) launch(closeLink(link, false));
            continue;
        }
        // An unattached link past kHelloDeadline is closed with notice; otherwise a central still
        // without a peer id repeats its hello every kHelloRepeat.
        if (at - link->opened >= ble::kHelloDeadline) {
            launch(closeLink(link, true));
        } else if (!link->peerId && link->role == BleRole::central &&
                   at - link->lastHello.value_or(link->opened) >= ble::kHelloRepeat) {
            launch(sendHello(link));
        }
    }

    // 5 to 7: scanning.
    auto scanning = updateScanning();
    co_await std::move(scanning);
    if (gone(alive)) co_return;

    // 8.
    _changes.notify();
}

QCoro::Task<> BleMeshTransport::updateScanning() {
    const std::weak_ptr<char> alive = _alive;
    const std::size_t attached = attachedCount();
    if (_scanning) {
        // A scan with no recorded stop time counts as finished.
        const bool windowOver = !_scanStop || now() >= *_scanStop;
        // Scanning stops when the window ends or once the attached limit is reached.
        if (windowOver || attached >= ble::kMaxAttachedLinks) {
            _scanning = false;
            auto stopping = _backend.stopScan();
            co_await std::move(stopping);
            if (gone(alive) || _disposed) co_return;
        }
    }
    const TimePoint at = now();
    // Start times older than kScanStartWindow are dropped, leaving only the starts inside the
    // current sliding window.
    std::erase_if(_scanStarts, [at](TimePoint started) { return at - started >= ble::kScanStartWindow; });
    // Only backends reporting limitsScanStarts are held to kMaxScanStarts per window.
    const bool limited = _capabilities && _capabilities->limitsScanStarts;
    if (!_scanning && attached < ble::kMaxAttachedLinks && (!_nextScan || at >= *_nextScan) &&
        (!limited || _scanStarts.size() < ble::kMaxScanStarts)) {
        // With no attached link the alone period and window apply; otherwise the linked ones do.
        const bool alone = attached == 0;
        // The start is recorded and the next start time set before the await, so a failing
        // startScan still counts and spaces out retries.
        _scanStarts.push_back(at);
        _nextScan = at + (alone ? Micros(ble::kScanPeriodAlone) : Micros(ble::kScanPeriodLinked));
        auto starting = _backend.startScan();
        co_await std::move(starting);
        if (gone(alive) || _disposed) co_return;
        // _scanning is set only after startScan succeeds, but the window is measured from when the
        // start was requested.
        _scanning = true;
        _scanStop = at + (alone ? Micros(ble::kScanWindowAlone) : Micros(ble::kScanWindowLinked));
    }
}

} // namespace zorim
