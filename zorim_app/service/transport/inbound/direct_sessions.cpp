/*
 * Closes a held direct session without waiting for it: the close runs in a coroutine that owns its
 * own pointer to the session and drops any failure.
 */
#include "service/transport/inbound/direct_sessions.h"

namespace zorim::app {

namespace {

QCoro::Task<> closeIgnoringFailure(std::shared_ptr<SecureSession> session, std::string reason) {
    try {
        co_await session->close(std::move(reason));
    } catch (...) {
    }
}

} // namespace

void DirectSessions::closeQuietly(const std::string &endpointId, std::string_view reason) {
    auto session = find(endpointId);
    if (!session) return;
    // The task is not awaited. The session stays in the table, and the coroutine's copy of the
    // pointer keeps it alive until its close ends.
    closeIgnoringFailure(std::move(session), std::string(reason));
}

} // namespace zorim::app
