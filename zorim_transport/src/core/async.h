#pragma once

#include <QString>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "core/errors.h"

namespace zorim {

namespace detail {

/// The outcome of one operation that several coroutines may wait for.
template <typename T>
struct SharedOutcome {
    bool done = false;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiters;

    void finish() {
        done = true;
        auto pending = std::move(waiters);
        waiters.clear();
        for (auto h : pending) h.resume();
    }

    // Holds a plain pointer: the awaiting coroutine keeps the outcome alive in a named local, and
    // awaiter temporaries with non-trivial destructors are not safe with every compiler.
    struct Awaiter {
        SharedOutcome *outcome;
        bool await_ready() const noexcept { return outcome->done; }
        void await_suspend(std::coroutine_handle<> h) { outcome->waiters.push_back(h); }
        T await_resume() const {
            if (outcome->error) std::rethrow_exception(outcome->error);
            if constexpr (!std::is_void_v<T>) return *outcome->value;
        }
    };
};

template <typename T>
QCoro::Task<> fillOutcome(QCoro::Task<T> task, std::shared_ptr<SharedOutcome<T>> outcome) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            outcome->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->finish();
}

QCoro::Task<> logFailure(QCoro::Task<> task, QString warningPrefix);

} // namespace detail

/// Starts work that nobody awaits; its failure is logged as a warning with the given fixed prefix
/// (for example "Local discovery unavailable: ") instead of being lost.
void startDetached(QCoro::Task<> task, QString warningPrefix);

/// A mutex for coroutines on one event loop: waiters get the lock in the order they asked.
class AsyncMutex {
public:
    class Guard {
    public:
        explicit Guard(AsyncMutex *mutex) : _mutex(mutex) {}
        Guard(Guard &&other) noexcept : _mutex(other._mutex) { other._mutex = nullptr; }
        Guard &operator=(Guard &&) = delete;
        Guard(const Guard &) = delete;
        ~Guard() {
            if (_mutex) _mutex->unlock();
        }

    private:
        AsyncMutex *_mutex;
    };

    struct LockAwaiter {
        AsyncMutex *mutex;
        bool await_ready() {
            if (mutex->_locked) return false;
            mutex->_locked = true;
            return true;
        }
        void await_suspend(std::coroutine_handle<> h) { mutex->_waiters.push_back(h); }
        Guard await_resume() { return Guard(mutex); }
    };

    LockAwaiter lock() { return LockAwaiter{this}; }
    bool locked() const { return _locked; }

private:
    void unlock() {
        if (_waiters.empty()) {
            _locked = false;
            return;
        }
        // The lock passes straight to the next waiter, which keeps call order.
        auto next = _waiters.front();
        _waiters.pop_front();
        next.resume();
    }

    bool _locked = false;
    std::deque<std::coroutine_handle<>> _waiters;
};

/// Operations that must not overlap: each runs after the one queued before it has finished,
/// in call order. A failed operation does not stop the chain.
class SerialChain {
public:
    template <typename T>
    QCoro::Task<T> run(std::function<QCoro::Task<T>()> operation) {
        auto guard = co_await _mutex.lock();
        if constexpr (std::is_void_v<T>) {
            co_await operation();
        } else {
            co_return co_await operation();
        }
    }
    bool busy() const { return _mutex.locked(); }

private:
    AsyncMutex _mutex;
};

/// An operation that must not run twice at once: while it runs, later callers get its outcome.
template <typename T>
class SingleFlight {
public:
    QCoro::Task<T> run(std::function<QCoro::Task<T>()> operation) {
        if (!_current || _current->done) {
            _current = std::make_shared<detail::SharedOutcome<T>>();
            detail::fillOutcome<T>(operation(), _current);
        }
        auto outcome = _current;
        co_return co_await typename detail::SharedOutcome<T>::Awaiter{outcome.get()};
    }
    bool running() const { return _current && !_current->done; }

private:
    std::shared_ptr<detail::SharedOutcome<T>> _current;
};

/// Suspends the coroutine for `delay` on the given clock.
struct ClockDelay {
    Clock &clock;
    Micros delay;
    bool await_ready() const noexcept { return delay <= Micros(0); }
    void await_suspend(std::coroutine_handle<> h) { clock.schedule(delay, [h]() { h.resume(); }); }
    void await_resume() const noexcept {}
};
inline ClockDelay sleepFor(Clock &clock, Micros delay) { return ClockDelay{clock, delay}; }

/// Waits for `task` at most `limit` on `clock`; past that, the `TimeoutError` with `message`.
/// The task itself goes on to its end; its late outcome is dropped.
template <typename T>
QCoro::Task<T> withTimeout(Clock &clock, Micros limit, QCoro::Task<T> task, std::string message) {
    auto outcome = std::make_shared<detail::SharedOutcome<T>>();
    auto timedOut = std::make_shared<bool>(false);
    detail::fillOutcome<T>(std::move(task), outcome);
    if (!outcome->done) {
        std::weak_ptr<detail::SharedOutcome<T>> weak = outcome;
        const auto timer = clock.schedule(limit, [weak, timedOut]() {
            if (auto o = weak.lock(); o && !o->done) {
                *timedOut = true;
                auto pending = std::move(o->waiters);
                o->waiters.clear();
                for (auto h : pending) h.resume();
            }
        });
        struct Wait {
            detail::SharedOutcome<T> *outcome;
            bool await_ready() const noexcept { return outcome->done; }
            void await_suspend(std::coroutine_handle<> h) { outcome->waiters.push_back(h); }
            void await_resume() const noexcept {}
        };
        co_await Wait{outcome.get()};
        if (*timedOut) throw TimeoutError(message);
        clock.cancel(timer);
    }
    co_return co_await typename detail::SharedOutcome<T>::Awaiter{outcome.get()};
}

} // namespace zorim
