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
    auto &attempts = _attempts[address];
    while (!attempts.empty() && now - attempts.front() > kWindow)
        attempts.pop_front();
    if (_attempts.size() > kMaxTrackedAddresses || static_cast<int>(attempts.size()) >= kMaxAttempts) return false;
    attempts.push_back(now);
    return true;
}

} // namespace zorim
