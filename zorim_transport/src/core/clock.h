#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace zorim {

using Micros = std::chrono::microseconds;
using TimePoint = std::chrono::sys_time<Micros>;

/// A source of time plus timers that follow it. Protocol code takes one of these, never the
/// system clock, so that tests can jump through hours of timers without sleeping.
class Clock {
public:
    using TimerId = std::uint64_t;

    virtual ~Clock() = default;
    /// The current time as UTC wall time (how it advances is up to the clock).
    virtual TimePoint now() const = 0;
    /// Runs `callback` once on the event loop after `delay`; answers an id for `cancel`.
    virtual TimerId schedule(Micros delay, std::function<void()> callback) = 0;
    /// Forgets a pending timer; nothing for an id that already ran or never existed.
    virtual void cancel(TimerId id) = 0;
};

/// Wall time read once at creation plus a monotonic stopwatch, so a change of the system clock
/// moves no deadline. Timers run on the Qt event loop of the creating thread.
class RouterClock final : public Clock {
public:
    RouterClock();
    ~RouterClock() override;
    TimePoint now() const override;
    TimerId schedule(Micros delay, std::function<void()> callback) override;
    void cancel(TimerId id) override;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

/// A clock that moves only when told; `advance` runs every timer that falls due, in time order,
/// with `now()` set to each timer's due time while it runs.
class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'800'000'000)));
    TimePoint now() const override { return _now; }
    TimerId schedule(Micros delay, std::function<void()> callback) override;
    void cancel(TimerId id) override;

    void advance(Micros delta);
    /// Runs timers already due without moving time (for zero delays).
    void runDue() { advance(Micros(0)); }
    std::size_t pendingTimers() const { return _timers.size(); }

private:
    TimePoint _now;
    TimerId _next = 1;
    // Ordered by (due time, id) so that timers due at the same moment run in scheduling order.
    std::map<std::pair<TimePoint, TimerId>, std::function<void()>> _timers;
};

/// A single-shot or repeating timer on a `Clock`; stops itself when destroyed.
class ClockTimer {
public:
    ClockTimer(Clock &clock, std::function<void()> callback) : _clock(clock), _callback(std::move(callback)) {}
    ~ClockTimer() { stop(); }
    ClockTimer(const ClockTimer &) = delete;
    ClockTimer &operator=(const ClockTimer &) = delete;

    void start(Micros interval, bool repeat);
    void stop();
    bool isActive() const { return _active; }

private:
    void arm();

    Clock &_clock;
    std::function<void()> _callback;
    Micros _interval{0};
    bool _repeat = false;
    bool _active = false;
    Clock::TimerId _id = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

/// Milliseconds since the Unix epoch.
inline std::int64_t epochMillis(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline std::int64_t epochMicros(TimePoint t) { return t.time_since_epoch().count(); }
inline TimePoint fromEpochMillis(std::int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

/// The system's wall clock now, with microseconds.
inline TimePoint systemNow() {
    return std::chrono::time_point_cast<Micros>(std::chrono::system_clock::now());
}

} // namespace zorim
