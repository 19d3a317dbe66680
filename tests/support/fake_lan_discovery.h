/*
 * Test doubles for LAN service discovery and advertising. FakeLanDiscovery refuses to start unless
 * prepared, records resolve requests, and lets the test inject events through report.
 * FakeLanBroadcasts hands out a factory whose broadcasts all write to its shared log and live
 * lists and read its delay and error settings. A broadcast logs "start" before it waits or fails,
 * so a failed start shows in log but never in live. The factory's broadcasts keep a reference to
 * their owner, so the FakeLanBroadcasts must outlive them.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/clock.h"
#include "core/errors.h"
#include "transport/lan/lan_advertiser.h"
#include "transport/lan/lan_discovery.h"

namespace zorim::test {

/// A discovery whose events the test hands in; it records what it was asked and fails on request.
class FakeLanDiscovery final : public LanDiscovery {
public:
    explicit FakeLanDiscovery(std::string serviceType = std::string(kLanServiceType))
        : serviceType(std::move(serviceType)) {}

    QCoro::Task<> prepare() override {
        if (prepareError) throw StateError(*prepareError);
        prepared = true;
        co_return;
    }
    QCoro::Task<> start() override {
        // Checked before startError, so an unprepared start fails with this message even when a
        // start error is also set.
        if (!prepared) throw StateError("mDNS discovery is not prepared");
        if (startError) throw StateError(*startError);
        started = true;
        co_return;
    }
    QCoro::Task<> resolve(LanService service) override {
        resolveRequests.push_back(std::move(service));
        co_return;
    }
    QCoro::Task<> stop() override {
        const bool wasStarted = started;
        // Clearing both flags means the next start needs a fresh prepare; the stopped event goes
        // out only after a real start, so a second stop emits nothing.
        started = prepared = false;
        if (wasStarted) emitEvent({LanDiscoveryEventType::stopped, {}});
        co_return;
    }

    /// Delivers an event to the listeners as the mDNS layer would.
    void report(LanDiscoveryEventType type, LanService service = {}) { emitEvent({type, std::move(service)}); }

    std::string serviceType;
    bool prepared = false;
    bool started = false;
    std::optional<std::string> prepareError;
    std::optional<std::string> startError;
    std::vector<LanService> resolveRequests;
};

/// Broadcasts that log "start <name>" and "stop <name>" into one list, take `startDelay` on a
/// manual clock to start, and fail on request.
class FakeLanBroadcasts {
public:
    explicit FakeLanBroadcasts(ManualClock &clock) : _clock(clock) {}

    LanBroadcastFactory factory() {
        return [this](const LanServiceRecord &record) -> std::unique_ptr<LanBroadcast> {
            return std::make_unique<Broadcast>(*this, record);
        };
    }

    std::vector<std::string> log;
    /// Names advertised now, in the order they started.
    std::vector<std::string> live;
    Micros startDelay{0};
    std::optional<std::string> startError;
    std::optional<std::string> stopError;

private:
    class Broadcast final : public LanBroadcast {
    public:
        Broadcast(FakeLanBroadcasts &owner, LanServiceRecord record) : _owner(owner), _record(std::move(record)) {}
        QCoro::Task<> start() override {
            _owner.log.push_back("start " + label());
            _started = true;
            // The start stays suspended until the manual clock passes startDelay, letting a test
            // act while a broadcast is still starting.
            if (_owner.startDelay > Micros(0)) co_await sleepFor(_owner._clock, _owner.startDelay);
            if (_owner.startError) throw StateError(*_owner.startError);
            _owner.live.push_back(label());
        }
        QCoro::Task<> stop() override {
            // A broadcast that never started logs nothing on stop; since _started is set before
            // the delay, stopping one mid-start still logs "stop".
            if (!_started) co_return;
            _started = false;
            _owner.log.push_back("stop " + label());
            // The name leaves live before stopError is thrown, so a failed stop still counts as no
            // longer advertised.
            std::erase(_owner.live, label());
            if (_owner.stopError) throw StateError(*_owner.stopError);
        }

    private:
        // For example, name "desk" with one attribute id=7 gives "desk id=7".
        std::string label() const {
            std::string text = _record.name;
            for (const auto &[key, value] : _record.attributes)
                text += " " + key + "=" + value;
            return text;
        }
        FakeLanBroadcasts &_owner;
        LanServiceRecord _record;
        bool _started = false;
    };

    ManualClock &_clock;
};

} // namespace zorim::test
