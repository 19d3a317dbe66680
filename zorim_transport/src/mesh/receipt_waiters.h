#pragma once

#include <exception>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/async.h"

namespace zorim::mesh {

/// Senders waiting for the receipt of their packet, by packet id.
class ReceiptWaiters {
public:
    using Outcome = std::shared_ptr<detail::SharedOutcome<void>>;

    ReceiptWaiters() = default;
    ReceiptWaiters(const ReceiptWaiters &) = delete;
    ReceiptWaiters &operator=(const ReceiptWaiters &) = delete;

    /// A waiter for the packet, registered before the packet leaves so that a quick receipt finds it.
    Outcome open(const std::string &packetId);
    /// The receipt is back: the waiter resumes; it stays registered until its sender closes it.
    void settle(const std::string &packetId);
    /// The sender stops waiting; a wait that timed out left its outcome pending, which ends with `error`.
    void close(const std::string &packetId, const Outcome &outcome, std::exception_ptr error);
    /// The waiter of the packet, if any, fails with `error`.
    void fail(const std::string &packetId, std::exception_ptr error);
    /// Every waiter fails with `error`.
    void failAll(std::exception_ptr error);

private:
    std::unordered_map<std::string, Outcome> _waiters;
};

} // namespace zorim::mesh
