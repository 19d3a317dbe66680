#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace zorim::test {

/// Watches a task that tests do not await: whether it finished, and the failure message if any.
struct TaskProbe {
    bool done = false;
    std::optional<std::string> error;

    bool succeeded() const { return done && !error; }
    bool failedWith(const std::string &message) const { return done && error == message; }
};

namespace detail {
inline QCoro::Task<> observe(QCoro::Task<> task, std::shared_ptr<TaskProbe> probe) {
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        probe->error = e.what();
    }
    probe->done = true;
}
template <typename T> QCoro::Task<> discardValue(QCoro::Task<T> task) {
    co_await std::move(task);
}
} // namespace detail

/// Starts observing `task`; the probe fills in when it ends (at once, if it never suspends).
inline std::shared_ptr<TaskProbe> probe(QCoro::Task<> task) {
    auto result = std::make_shared<TaskProbe>();
    detail::observe(std::move(task), result);
    return result;
}

/// The same for a task with a result, which is dropped.
template <typename T> std::shared_ptr<TaskProbe> probe(QCoro::Task<T> task) {
    return probe(detail::discardValue(std::move(task)));
}

} // namespace zorim::test
