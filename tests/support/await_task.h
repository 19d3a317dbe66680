#pragma once

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <exception>
#include <memory>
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
    QEventLoop *loop = nullptr;
};

// Shares the state so that a task finishing after the caller gave up writes into live memory.
template <typename T>
QCoro::Task<> capture(QCoro::Task<T> task, std::shared_ptr<AwaitState<T>> state) {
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
    if (state->loop) state->loop->quit();
}
} // namespace detail

/// Runs the event loop until `task` ends and gives its value or rethrows its failure. Unlike
/// QCoro::waitFor (which never returns when the task throws) this also returns on failure. A task
/// still running after `limit` of real time fails the test with "Test wait timed out" instead of
/// hanging it: it waits for events and never sleeps.
template <typename T>
T awaitTask(QCoro::Task<T> &&task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto state = std::make_shared<detail::AwaitState<T>>();
    detail::capture<T>(std::move(task), state);
    if (!state->done) {
        QEventLoop loop;
        state->loop = &loop;
        QTimer::singleShot(limit, &loop, &QEventLoop::quit);
        loop.exec();
        state->loop = nullptr;
    }
    if (!state->done) throw std::runtime_error("Test wait timed out");
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

template <typename T>
T awaitTask(QCoro::Task<T> &task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return awaitTask(std::move(task), limit);
}

} // namespace zorim::test
