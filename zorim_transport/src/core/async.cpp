/*
 * Runs coroutines that nobody awaits and logs any `std::exception` they throw as a warning with
 * the caller's prefix.
 */
#include "core/async.h"

#include "core/log.h"

namespace zorim {

namespace detail {
QCoro::Task<> logFailure(QCoro::Task<> task, QString warningPrefix) {
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        qCWarning(lcZorim).noquote() << warningPrefix + QString::fromUtf8(error.what());
    }
}
} // namespace detail

void startDetached(QCoro::Task<> task, QString warningPrefix) {
    detail::logFailure(std::move(task), std::move(warningPrefix));
}

} // namespace zorim
