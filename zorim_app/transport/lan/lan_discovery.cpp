#include "transport/lan/lan_discovery.h"

#include <algorithm>

namespace zorim {

Subscription LanDiscovery::listen(Listener listener) {
    auto active = std::make_shared<bool>(true);
    _listeners.push_back(std::make_shared<Entry>(Entry{active, std::move(listener)}));
    return Subscription(active);
}

void LanDiscovery::emitEvent(const LanDiscoveryEvent &event) {
    std::erase_if(_listeners, [](const auto &entry) { return !*entry->active; });
    // A listener may subscribe, unsubscribe or stop the discovery while it runs.
    const auto present = _listeners;
    for (const auto &entry : present) {
        if (*entry->active && entry->listener) entry->listener(event);
    }
}

} // namespace zorim
