#pragma once

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <type_traits>

namespace zorim::test {

namespace detail {
template <typename T>
QCoro::Task<std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>> capture(QCoro::Task<T> task,
                                                                                   std::exception_ptr *error) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            co_return true;
        } else {
            co_return co_await std::move(task);
        }
    } catch (...) {
        *error = std::current_exception();
        co_return std::nullopt;
    }
}
} // namespace detail

/// Like QCoro::waitFor, but a task that fails after suspending rethrows here instead of leaving
/// the nested event loop running forever.
template <typename T> T waitTask(QCoro::Task<T> task) {
    std::exception_ptr error;
    auto result = QCoro::waitFor(detail::capture<T>(std::move(task), &error));
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

namespace detail {
template <typename T> struct TimedOutcome {
    bool done = false;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    QEventLoop *loop = nullptr;
};

template <typename T> QCoro::Task<> runTimed(QCoro::Task<T> task, std::shared_ptr<TimedOutcome<T>> outcome) {
    outcome->value = co_await capture<T>(std::move(task), &outcome->error);
    outcome->done = true;
    if (outcome->loop) outcome->loop->quit();
}
} // namespace detail

/// waitTask with a hard bound for tests on real sockets: a task still running after `limit`
/// fails the test with "Test wait timed out" instead of hanging it. It waits for events; it
/// never sleeps.
template <typename T> T waitTask(QCoro::Task<T> task, std::chrono::milliseconds limit) {
    auto outcome = std::make_shared<detail::TimedOutcome<T>>();
    detail::runTimed<T>(std::move(task), outcome);
    if (!outcome->done) {
        QEventLoop loop;
        outcome->loop = &loop;
        QTimer::singleShot(limit, &loop, &QEventLoop::quit);
        loop.exec();
        outcome->loop = nullptr;
    }
    if (!outcome->done) throw std::runtime_error("Test wait timed out");
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

} // namespace zorim::test
