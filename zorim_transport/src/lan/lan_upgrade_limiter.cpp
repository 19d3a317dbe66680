/*
 * Throttles upgrade attempts per address with a sliding window of timestamps, pruning stale
 * addresses on every call and evicting the least recently active one when the table is full.
 */
#include "lan/lan_upgrade_limiter.h"

namespace zorim {

bool UpgradeRateLimiter::admit(const QString &address, TimePoint now) {
    for (auto it = _attempts.begin(); it != _attempts.end();) {
        if (it->empty() || now - it->back() > kWindow) {
            it = _attempts.erase(it);
        } else {
            ++it;
        }
    }
    // Eviction runs before the insertion below, so the table never exceeds its limit; an address
    // already tracked never evicts another.
    if (!_attempts.contains(address) && _attempts.size() >= kMaxTrackedAddresses) evictLeastRecent();
    auto &attempts = _attempts[address];
    while (!attempts.empty() && now - attempts.front() > kWindow)
        attempts.pop_front();
    if (static_cast<int>(attempts.size()) >= kMaxAttempts) return false;
    attempts.push_back(now);
    return true;
}

void UpgradeRateLimiter::evictLeastRecent() {
    auto oldest = _attempts.end();
    for (auto it = _attempts.begin(); it != _attempts.end(); ++it) {
        if (oldest == _attempts.end() || it->back() < oldest->back()) oldest = it;
    }
    if (oldest != _attempts.end()) _attempts.erase(oldest);
}

} // namespace zorim
