/*
 * Grants or refuses rate claims per key over a sliding window. A deque of grant times is kept per
 * suffixed key, and an order list lets the table drop its oldest key when it grows past its bound.
 */
#include "mesh/mesh_rate_claims.h"

#include "mesh/mesh_limits.h"

namespace zorim {

bool MeshRateClaims::claim(std::string_view key, bool alert, TimePoint now, std::optional<int> maximum) {
    std::string fullKey(key);
    // Posts and alerts under one key count separately.
    fullKey += alert ? ":alert" : ":post";
    auto it = _entries.find(fullKey);
    if (it == _entries.end()) {
        _order.push_back(fullKey);
        it = _entries.emplace(fullKey, Entry{std::prev(_order.end()), {}}).first;
    }
    auto &times = it->second.times;
    const Micros window = alert ? Micros(mesh::kAlertRateWindow) : Micros(mesh::kRateWindow);
    // Times at or before now minus the window leave. Example: grants at 0 s and 10 s, now 60 s:
    // the 0 s one drops and one remains.
    while (!times.empty() && times.front() <= now - window)
        times.pop_front();
    const int limit = maximum.value_or(alert ? mesh::kDefaultAlertRate : mesh::kDefaultPostRate);
    // At the limit, nothing is appended, so a refusal does not extend the wait.
    if (static_cast<std::int64_t>(times.size()) >= limit) return false;
    if (_entries.size() > mesh::kRateKeyCapacity) {
        // The key just claimed is the newest, so the oldest is never the one in hand.
        _entries.erase(_order.front());
        _order.pop_front();
    }
    times.push_back(now);
    return true;
}

void MeshRateClaims::clear() {
    _entries.clear();
    _order.clear();
}

} // namespace zorim
