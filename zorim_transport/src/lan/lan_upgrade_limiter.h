#pragma once

#include <QHash>
#include <QString>
#include <chrono>
#include <deque>

#include "core/clock.h"

namespace zorim {

/// Counts WebSocket upgrade attempts per peer address: at most 12 in any 60 s, and no more than
/// 256 addresses tracked at once, so a flood of addresses cannot grow the table without bound.
class UpgradeRateLimiter {
public:
    static constexpr int kMaxAttempts = 12;
    static constexpr Micros kWindow = std::chrono::seconds(60);
    static constexpr int kMaxTrackedAddresses = 256;

    /// Prunes old attempts, then records one for `address` and answers true, or answers false
    /// when the address already made 12 attempts in the window. A new address that finds the
    /// table full takes the place of the address whose newest attempt is oldest, so that a
    /// spread of addresses cannot lock every other peer out.
    bool admit(const QString &address, TimePoint now);
    int trackedAddresses() const { return static_cast<int>(_attempts.size()); }

private:
    void evictLeastRecent();

    QHash<QString, std::deque<TimePoint>> _attempts; // oldest first
};

} // namespace zorim
