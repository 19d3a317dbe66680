#pragma once

#include "await_task.h"

namespace zorim::test {

// Older name of awaitTask, kept for the tests that use it.
template <typename T>
T waitTask(QCoro::Task<T> task) {
    return awaitTask(std::move(task));
}

template <typename T>
T waitTask(QCoro::Task<T> task, std::chrono::milliseconds limit) {
    return awaitTask(std::move(task), limit);
}

} // namespace zorim::test
