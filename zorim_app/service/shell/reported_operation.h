#pragma once

#include <QObject>
#include <QPointer>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include <qcoro/qcorotask.h>

namespace zorim::app {

/// Starts an operation. It is called inside the guard, so a failure to start (a missing service, say) is
/// reported like a failure of the operation itself.
template <typename T> using OperationStart = std::function<QCoro::Task<T>()>;
/// Reports a failed operation; called only while the operation's owner still lives.
using FailureReport = std::function<void(std::exception_ptr)>;

namespace detail {

// One guard, try, report and outcome for every operation of a service: `onFailure` answers after the
// report, or, when empty, the failure is raised again. Parameters are taken by value and kept in this
// frame, so callers may pass objects that own what the operation uses.
template <typename T>
QCoro::Task<T> reportedOperation(QPointer<QObject> owner, OperationStart<T> start, FailureReport report,
                                 std::function<T()> onFailure) {
    std::exception_ptr failure;
    try {
        auto task = start();
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            co_return;
        } else {
            T value = co_await std::move(task);
            co_return value; // a local: QCoro moves from what co_return names
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (owner && report) report(failure);
    if (!onFailure) std::rethrow_exception(failure);
    if constexpr (std::is_void_v<T>) {
        onFailure();
    } else {
        T value = onFailure();
        co_return value;
    }
}

} // namespace detail

/// Runs the operation that `start` gives; a failure is reported (while `owner` lives) and raised again.
template <typename T>
QCoro::Task<T> reportThenRethrow(QPointer<QObject> owner, OperationStart<T> start, FailureReport report) {
    return detail::reportedOperation<T>(std::move(owner), std::move(start), std::move(report), {});
}

/// Runs the operation that `start` gives; a failure is reported (while `owner` lives) and answered with
/// `fallback`.
template <typename T>
QCoro::Task<T> reportThenAnswer(QPointer<QObject> owner, OperationStart<T> start, FailureReport report,
                                std::type_identity_t<T> fallback) {
    std::function<T()> answer = [fallback = std::move(fallback)]() { return fallback; };
    return detail::reportedOperation<T>(std::move(owner), std::move(start), std::move(report), std::move(answer));
}

/// Runs the operation that `start` gives; a failure is reported (while `owner` lives) and goes no further.
inline QCoro::Task<> reportThenContinue(QPointer<QObject> owner, OperationStart<void> start, FailureReport report) {
    std::function<void()> nothing = []() {};
    return detail::reportedOperation<void>(std::move(owner), std::move(start), std::move(report), std::move(nothing));
}

} // namespace zorim::app
