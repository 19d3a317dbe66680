#pragma once

#include <QObject>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/subscription.h"

namespace zorim::app {

/// The device's connection was registered, its row saved, and it is still on that endpoint.
struct DeviceReady {
    std::string deviceId;
    friend bool operator==(const DeviceReady &, const DeviceReady &) = default;
};

/// The device's connection was removed from the registry.
struct DeviceLost {
    std::string deviceId;
    friend bool operator==(const DeviceLost &, const DeviceLost &) = default;
};

/// An event of the connection registry: exactly one of its two kinds, each naming its device.
class ConnectionEvent : public std::variant<DeviceReady, DeviceLost> {
public:
    using std::variant<DeviceReady, DeviceLost>::variant;

    const std::string &deviceId() const {
        return std::visit([](const auto &event) -> const std::string & { return event.deviceId; }, *this);
    }
    template <typename Kind> bool is() const { return std::holds_alternative<Kind>(*this); }
};

/// A broadcast of connection events. Listeners hear each event later on the event loop, after the
/// emitting operation reached its next wait or ended, in the order of emission: a listener that calls
/// back into the registry then never finds it half-way through a change.
class ConnectionEventStream {
public:
    using Subscription = zorim::Subscription;

    ConnectionEventStream();
    ~ConnectionEventStream();
    ConnectionEventStream(const ConnectionEventStream &) = delete;
    ConnectionEventStream &operator=(const ConnectionEventStream &) = delete;

    /// `onEvent` for every later event, `onClosed` once when the stream closes.
    [[nodiscard]] Subscription listen(std::function<void(const ConnectionEvent &)> onEvent,
                                      std::function<void()> onClosed = {});
    /// Queues an event for delivery; nothing once closed.
    void publish(ConnectionEvent event);
    /// Ends the stream once the events already emitted were delivered.
    void close();
    bool closed() const { return _closing; }

private:
    struct Listener {
        std::shared_ptr<bool> active;
        std::function<void(const ConnectionEvent &)> onEvent;
        std::function<void()> onClosed;
    };
    void scheduleDelivery();
    void deliver();

    // Target of the queued deliveries; destroying the stream drops the ones not yet run.
    QObject _context;
    std::vector<std::shared_ptr<Listener>> _listeners;
    std::deque<ConnectionEvent> _queue;
    bool _deliveryScheduled = false;
    bool _closing = false;
    bool _closed = false;
};

} // namespace zorim::app
