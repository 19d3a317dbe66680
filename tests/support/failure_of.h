#pragma once

#include <exception>
#include <string>

#include "await_task.h"

namespace zorim::test {

/// The message of the failure `task` ends with, or "" when it succeeds.
template <typename T> std::string failureOf(QCoro::Task<T> task) {
    try {
        awaitTask(std::move(task));
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

} // namespace zorim::test
