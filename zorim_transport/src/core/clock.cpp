/*
 * RouterClock runs callbacks on Qt timers, while ManualClock runs them only when advanced;
 * ClockTimer drives a one-shot or repeating callback through either clock. RouterClock reports
 * wall time as the start-up wall time plus monotonic elapsed time. It keeps each pending QTimer
 * under its id so that cancel can stop it, and the destructor releases any timers still pending.
 * ManualClock keys its callbacks by due time and then id.
 */
#include "core/clock.h"

#include <QPointer>
#include <QTimer>
#include <unordered_map>

namespace zorim {

struct RouterClock::Impl {
    TimePoint wallAtStart = systemNow();
    std::chrono::steady_clock::time_point monotonicAtStart = std::chrono::steady_clock::now();
    TimerId next = 1;
    std::unordered_map<TimerId, QPointer<QTimer>> timers;
};

RouterClock::RouterClock() : _impl(std::make_unique<Impl>()) {}

RouterClock::~RouterClock() {
    for (auto &[id, timer] : _impl->timers) {
        if (timer) timer->deleteLater();
    }
}

TimePoint RouterClock::now() const {
    // Using monotonic elapsed time keeps now() from jumping when the system clock changes after
    // start-up.
    const auto elapsed = std::chrono::steady_clock::now() - _impl->monotonicAtStart;
    return _impl->wallAtStart + std::chrono::duration_cast<Micros>(elapsed);
}

Clock::TimerId RouterClock::schedule(Micros delay, std::function<void()> callback) {
    const TimerId id = _impl->next++;
    auto *timer = new QTimer();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    Impl *impl = _impl.get();
    // The timer removes its id from the map before running the callback, so cancelling that id
    // from inside the callback finds nothing.
    QObject::connect(timer, &QTimer::timeout, timer, [impl, id, timer, cb = std::move(callback)]() {
        impl->timers.erase(id);
        timer->deleteLater();
        cb();
    });
    // Negative delays become zero, and microseconds round up to whole milliseconds; for example,
    // 1500 µs waits 2 ms, so the wait is never shorter than requested.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, Micros(0)));
    timer->start(ms);
    _impl->timers.emplace(id, timer);
    return id;
}

void RouterClock::cancel(TimerId id) {
    auto it = _impl->timers.find(id);
    if (it == _impl->timers.end()) return;
    if (it->second) {
        it->second->stop();
        it->second->deleteLater();
    }
    _impl->timers.erase(it);
}

ManualClock::ManualClock(TimePoint start) : _now(start) {}

Clock::TimerId ManualClock::schedule(Micros delay, std::function<void()> callback) {
    const TimerId id = _next++;
    // Equal due times run in id order, so the earlier schedule fires first.
    _timers.emplace(std::make_pair(_now + std::max(delay, Micros(0)), id), std::move(callback));
    return id;
}

void ManualClock::cancel(TimerId id) {
    for (auto it = _timers.begin(); it != _timers.end(); ++it) {
        if (it->first.second == id) {
            _timers.erase(it);
            return;
        }
    }
}

void ManualClock::advance(Micros delta) {
    const TimePoint target = _now + delta;
    // Callbacks scheduled during advance with due times up to the target also run in this loop;
    // `_now` steps to each due time before its callback runs.
    while (!_timers.empty() && _timers.begin()->first.first <= target) {
        auto node = _timers.extract(_timers.begin());
        _now = std::max(_now, node.key().first);
        node.mapped()();
    }
    _now = target;
}

void ClockTimer::start(Micros interval, bool repeat) {
    stop();
    _interval = interval;
    _repeat = repeat;
    _active = true;
    arm();
}

void ClockTimer::stop() {
    if (_active) _clock.cancel(_id);
    _active = false;
}

void ClockTimer::arm() {
    std::weak_ptr<bool> alive = _alive;
    // The weak copy of `_alive` lets a callback that fires after `_alive` is gone return without
    // touching `this`. A repeating timer re-arms before its callback runs, so the callback can
    // still stop it.
    _id = _clock.schedule(_interval, [this, alive]() {
        if (alive.expired() || !_active) return;
        if (_repeat) {
            arm();
        } else {
            _active = false;
        }
        _callback();
    });
}

} // namespace zorim
