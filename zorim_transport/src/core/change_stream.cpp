/*
 * Keeps listeners as shared records. The Subscription returned by listen receives the same
 * `active` flag as the record, and records whose flag is false are dropped by prune on the next
 * listen. notify walks a copy of the list and skips inactive listeners. close moves the list out,
 * marks each still-active listener inactive and runs its onClosed once. Every callback goes
 * through runListener, which logs exceptions derived from std::exception so the remaining
 * listeners still run.
 */
#include "core/change_stream.h"

#include <algorithm>
#include <exception>

#include "core/log.h"

namespace zorim {

namespace {

void runListener(const std::function<void()> &callback) {
    if (!callback) return;
    try {
        callback();
    } catch (const std::exception &error) {
        qCWarning(lcMesh) << "Change listener failed: " << error.what();
    }
}

} // namespace

ChangeStream::Subscription ChangeStream::listen(std::function<void()> onChange, std::function<void()> onClosed) {
    // On a closed stream the flag starts false and onClosed runs at once, so a late listener still
    // hears the end exactly once.
    auto active = std::make_shared<bool>(!_closed);
    if (_closed) {
        runListener(onClosed);
        return Subscription(active);
    }
    prune();
    _listeners.push_back(std::make_shared<Listener>(Listener{active, std::move(onChange), std::move(onClosed)}));
    return Subscription(std::move(active));
}

void ChangeStream::notify() {
    if (_closed) return;
    // A snapshot: listeners may subscribe or cancel while being told.
    const auto listeners = _listeners;
    for (const auto &listener : listeners) {
        if (*listener->active) runListener(listener->onChange);
    }
}

void ChangeStream::close() {
    if (_closed) return;
    _closed = true;
    // The list is moved out before any callback runs, so a callback that calls listen sees a
    // closed stream.
    auto listeners = std::move(_listeners);
    _listeners.clear();
    for (const auto &listener : listeners) {
        if (!*listener->active) continue;
        *listener->active = false;
        runListener(listener->onClosed);
    }
}

std::size_t ChangeStream::listenerCount() const {
    return static_cast<std::size_t>(std::count_if(_listeners.begin(), _listeners.end(),
                                                  [](const auto &listener) { return *listener->active; }));
}

void ChangeStream::prune() {
    std::erase_if(_listeners, [](const auto &listener) { return !*listener->active; });
}

} // namespace zorim
