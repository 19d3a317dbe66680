#pragma once

#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>
#include <type_traits>

namespace zorim::app {

namespace detail {
template <typename T> struct WorkerOutcome {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
};
} // namespace detail

/// Runs blocking work (file reads and writes) on Qt's thread pool and awaits it on the event
/// loop; a failure of the work is rethrown to the awaiting coroutine unchanged. The work must
/// own everything it touches.
template <typename T> QCoro::Task<T> runOnWorker(std::function<T()> work) {
    // The outcome travels behind a pointer: awaiting a future copies its result, and a read file
    // may be 32 MiB.
    auto future = QtConcurrent::run([work = std::move(work)]() {
        auto outcome = std::make_shared<detail::WorkerOutcome<T>>();
        try {
            if constexpr (std::is_void_v<T>) {
                work();
                outcome->value = true;
            } else {
                outcome->value.emplace(work());
            }
        } catch (...) {
            outcome->error = std::current_exception();
        }
        return outcome;
    });
    std::shared_ptr<detail::WorkerOutcome<T>> outcome = co_await future;
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*outcome->value);
}

} // namespace zorim::app
