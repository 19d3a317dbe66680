#pragma once

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <qcoro/qcorotask.h>

namespace zorim::test {

namespace detail {
template <typename T>
struct AwaitState {
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
};

template <typename T>
QCoro::Task<> capture(QCoro::Task<T> task, AwaitState<T> *state, QEventLoop *loop) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            state->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    loop->quit();
}
} // namespace detail

/// Runs the event loop until `task` ends and gives its value or rethrows its failure. Unlike
/// QCoro::waitFor this also returns when the task throws. A task still running after `limit`
/// of real time fails the test instead of hanging it (a hard time-out, not a sleep).
template <typename T>
T awaitTask(QCoro::Task<T> &&task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    QEventLoop loop;
    detail::AwaitState<T> state;
    detail::capture<T>(std::move(task), &state, &loop);
    if (!state.done) {
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
        guard.start(limit);
        loop.exec();
        if (!state.done) throw std::runtime_error("Task did not finish within the test's time-out");
    }
    if (state.error) std::rethrow_exception(state.error);
    if constexpr (!std::is_void_v<T>) return std::move(*state.value);
}

template <typename T>
T awaitTask(QCoro::Task<T> &task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return awaitTask(std::move(task), limit);
}

} // namespace zorim::test
