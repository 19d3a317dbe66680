#pragma once

#include <exception>
#include <optional>
#include <qcoro/qcorotask.h>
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
template <typename T>
T waitTask(QCoro::Task<T> task) {
    std::exception_ptr error;
    auto result = QCoro::waitFor(detail::capture<T>(std::move(task), &error));
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

} // namespace zorim::test
