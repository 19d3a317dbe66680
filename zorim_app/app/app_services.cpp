/*
 * Keeps services by type in a vector searched linearly and starts each new lifecycle object
 * without awaiting it. `reset` first awaits `onClose` of every lifecycle object, newest first. It
 * then empties the registry and the cached logger and awaits the dispose functions in registration
 * order. Only the first error is kept, and it is rethrown after every step has run.
 */
#include "app/app_services.h"

#include <algorithm>
#include <exception>

#include "core/async.h"

namespace zorim::app {

// Wraps a synchronous dispose function so that `reset` can await it like a task-returning one.
QCoro::Task<> AppServices::runNow(std::function<void()> fn) {
    fn();
    co_return;
}

void AppServices::insert(std::type_index type, std::shared_ptr<void> instance, Dispose dispose,
                         std::shared_ptr<AppLifecycle> lifecycle) {
    // The duplicate check runs before anything is stored, so a rejected registration leaves the
    // container unchanged.
    if (indexOf(type) >= 0) throw StateError("Service already registered");
    _registry.push_back(Entry{type, std::move(instance), std::move(dispose)});
    if (!lifecycle) return;
    // One object registered under several types is listed and started only once, so `reset` closes
    // it only once.
    if (std::find(_lifecycles.begin(), _lifecycles.end(), lifecycle) != _lifecycles.end()) return;
    _lifecycles.push_back(lifecycle);
    // Started, not awaited: registration never waits for a service's own start.
    startDetached(lifecycle->onInit(), QStringLiteral("Service start failed: "));
}

int AppServices::indexOf(std::type_index type) const {
    for (std::size_t i = 0; i < _registry.size(); ++i) {
        if (_registry[i].type == type) return static_cast<int>(i);
    }
    return -1;
}

std::shared_ptr<void> AppServices::find(std::type_index type) const {
    const int index = indexOf(type);
    if (index < 0) throw StateError("Service not registered");
    return _registry[static_cast<std::size_t>(index)].instance;
}

QCoro::Task<> AppServices::reset() {
    std::exception_ptr firstError;
    // Copies: a closing service may still look others up, and nothing registered meanwhile is lost.
    const std::vector<std::shared_ptr<AppLifecycle>> closing(_lifecycles.rbegin(), _lifecycles.rend());
    for (const auto &lifecycle : closing) {
        try {
            co_await lifecycle->onClose();
        } catch (...) {
            if (!firstError) firstError = std::current_exception();
        }
    }
    _lifecycles.clear();

    // Moving the entries out leaves lookups during disposal with nothing registered.
    auto entries = std::move(_registry);
    // A moved-from vector has unspecified contents; clearing it makes it definitely empty.
    _registry.clear();
    _logger.reset();
    for (auto &entry : entries) {
        if (!entry.dispose) continue;
        try {
            co_await entry.dispose();
        } catch (...) {
            if (!firstError) firstError = std::current_exception();
        }
    }
    // The instances are released only after every dispose function has run.
    entries.clear();
    if (firstError) std::rethrow_exception(firstError);
}

} // namespace zorim::app
