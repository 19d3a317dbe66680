/*
 * Delivers connection events to listeners later, through queued calls on an internal QObject, so
 * publish and close never run listener code directly. Both ask scheduleDelivery for at most one
 * pending deliver call. deliver drains the queue in order and then, if a close was asked for,
 * marks the stream closed and calls onClosed for each listener still active.
 */
#include "service/transport/connection/connection_event.h"

#include <QMetaObject>
#include <algorithm>
#include <exception>

#include "core/log.h"

namespace zorim::app {

ConnectionEventStream::ConnectionEventStream() = default;

// Turns every flag off so the flags held by outstanding Subscriptions read false once the stream
// is gone.
ConnectionEventStream::~ConnectionEventStream() {
    for (auto &listener : _listeners)
        *listener->active = false;
}

ConnectionEventStream::Subscription ConnectionEventStream::listen(std::function<void(const ConnectionEvent &)> onEvent,
                                                                  std::function<void()> onClosed) {
    // A listen after the close gets a flag that is already false and is never stored, so it hears
    // neither events nor onClosed.
    auto active = std::make_shared<bool>(!_closed);
    if (!_closed)
        _listeners.push_back(std::make_shared<Listener>(Listener{active, std::move(onEvent), std::move(onClosed)}));
    return Subscription(active);
}

void ConnectionEventStream::publish(ConnectionEvent event) {
    if (_closing) return;
    _queue.push_back(std::move(event));
    scheduleDelivery();
}

void ConnectionEventStream::close() {
    if (_closing) return;
    _closing = true;
    scheduleDelivery();
}

void ConnectionEventStream::scheduleDelivery() {
    // At most one deliver call is queued at a time, and none once the stream has closed.
    if (_deliveryScheduled || _closed) return;
    _deliveryScheduled = true;
    QMetaObject::invokeMethod(
        &_context, [this]() { deliver(); }, Qt::QueuedConnection);
}

void ConnectionEventStream::deliver() {
    _deliveryScheduled = false;
    // Events emitted by a listener while this runs join the queue and are delivered in this pass,
    // after the ones before them.
    while (!_queue.empty()) {
        const ConnectionEvent event = std::move(_queue.front());
        _queue.pop_front();
        // Listeners turned off since the last event are pruned. The loop runs over a copy, so a
        // listen from inside a callback cannot invalidate it, and a listener added during the pass
        // hears from the next event on.
        std::erase_if(_listeners, [](const auto &l) { return !*l->active; });
        const auto listeners = _listeners;
        for (const auto &listener : listeners) {
            if (!*listener->active || !listener->onEvent) continue;
            try {
                listener->onEvent(event);
            } catch (const std::exception &error) {
                // One failing listener must not keep the event from the others.
                qCWarning(lcApp) << "Connection event listener failed: " << error.what();
            }
        }
    }
    if (_closing && !_closed) {
        _closed = true;
        // The list is moved out before the callbacks run, and _closed is already set, so a listen
        // made from onClosed is neither stored nor told.
        auto listeners = std::move(_listeners);
        _listeners.clear();
        for (const auto &listener : listeners) {
            if (!*listener->active) continue;
            *listener->active = false;
            if (listener->onClosed) listener->onClosed();
        }
    }
}

} // namespace zorim::app
