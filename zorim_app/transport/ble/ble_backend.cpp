/*
 * Names BLE links and keeps the listener list of the event stream. Each subscription shares an
 * active flag with its listener. publish and fail deliver to a pruned copy of the list, and close
 * clears every flag, so handles made before close turn inactive.
 */
#include "transport/ble/ble_backend.h"

#include <algorithm>

namespace zorim {

std::string BleEvent::linkKey(const std::string &deviceId, BleRole role) {
    // For example, central role and device "abc" give "c:abc".
    std::string key(role == BleRole::central ? "c:" : "p:");
    key += deviceId;
    return key;
}

BleEventStream::Subscription BleEventStream::listen(std::function<void(const BleEvent &)> onEvent,
                                                    std::function<void(const std::exception &)> onError) {
    // After close, listen registers nothing and returns a handle whose flag is already false.
    auto active = std::make_shared<bool>(!_closed);
    if (!_closed)
        _listeners.push_back(std::make_shared<Listener>(Listener{active, std::move(onEvent), std::move(onError)}));
    return Subscription(active);
}

std::vector<std::shared_ptr<BleEventStream::Listener>> BleEventStream::snapshot() {
    // Unsubscribed listeners are dropped only here, at the next delivery; until then listenerCount
    // skips them.
    std::erase_if(_listeners, [](const auto &l) { return !*l->active; });
    return _listeners;
}

void BleEventStream::publish(const BleEvent &event) {
    if (_closed) return;
    // A listener may subscribe or unsubscribe others while it runs: deliver to those present now.
    for (const auto &listener : snapshot()) {
        // The flag is checked again because an earlier listener in the same delivery may have
        // unsubscribed a later one.
        if (*listener->active && listener->onEvent) listener->onEvent(event);
    }
}

void BleEventStream::fail(const std::exception &error) {
    if (_closed) return;
    for (const auto &listener : snapshot()) {
        if (*listener->active && listener->onError) listener->onError(error);
    }
}

void BleEventStream::close() {
    if (_closed) return;
    _closed = true;
    for (auto &listener : _listeners)
        *listener->active = false;
    _listeners.clear();
}

std::size_t BleEventStream::listenerCount() const {
    return static_cast<std::size_t>(
        std::count_if(_listeners.begin(), _listeners.end(), [](const auto &l) { return *l->active; }));
}

} // namespace zorim
