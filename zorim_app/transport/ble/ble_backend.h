#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/bytes.h"
#include "core/subscription.h"

namespace zorim {

/// What a radio event reports.
enum class BleEventType {
    discovered,   ///< a scan found a device that offers the service
    ready,        ///< a link can carry fragments (central connected, or a central subscribed)
    disconnected, ///< a link is gone
    data,         ///< fragment bytes arrived
    availability, ///< the adapter's state changed
};

/// This device's role on a link: `central` connected to the other, `peripheral` was connected to.
enum class BleRole { central, peripheral };

enum class BleAvailability { ready, off, denied, unsupported };

/// The Bluetooth state shown to the user, in the order the connection panel indexes its texts.
enum class BleStatus {
    starting,    ///< before the first maintenance pass
    active,      ///< adapter ready, peripheral mode supported
    centralOnly, ///< adapter ready, no peripheral mode
    off,         ///< adapter switched off
    denied,      ///< permission refused
    unavailable, ///< adapter unsupported or failing, or the link manager paused
};

/// One event of the radio.
struct BleEvent {
    BleEventType type = BleEventType::availability;
    /// The backend's id of the remote device; empty for availability events.
    std::string deviceId;
    /// `central` for scan and availability events.
    BleRole role = BleRole::central;
    /// The received bytes of a `data` event.
    std::optional<Bytes> data;
    /// The new state of an `availability` event.
    std::optional<BleAvailability> availability;

    /// "c:" or "p:" by role, then the device id: the name of a link.
    std::string key() const { return linkKey(deviceId, role); }
    static std::string linkKey(const std::string &deviceId, BleRole role);
};

struct BleCapabilities {
    bool central = true;
    /// Whether this platform can also act as a GATT server that advertises.
    bool peripheral = false;
    /// When true the link manager starts at most 5 scans in any 30 s.
    bool limitsScanStarts = false;
};

/// A broadcast of radio events to every listener, synchronously on the emitting call; errors of the
/// stream itself reach the listeners' error callbacks.
class BleEventStream {
public:
    using Subscription = zorim::Subscription;

    [[nodiscard]] Subscription listen(std::function<void(const BleEvent &)> onEvent,
                                      std::function<void(const std::exception &)> onError = {});
    /// Delivers an event; nothing after `close`.
    void publish(const BleEvent &event);
    /// Reports a failure of the event source.
    void fail(const std::exception &error);
    void close();
    bool closed() const { return _closed; }
    std::size_t listenerCount() const;

private:
    struct Listener {
        std::shared_ptr<bool> active;
        std::function<void(const BleEvent &)> onEvent;
        std::function<void(const std::exception &)> onError;
    };
    std::vector<std::shared_ptr<Listener>> snapshot();

    std::vector<std::shared_ptr<Listener>> _listeners;
    bool _closed = false;
};

/// The radio as the Bluetooth mesh transport sees it: a central that scans, connects and writes, and
/// a peripheral that advertises one GATT service and notifies its subscribed centrals, with one stream
/// of events. Writes and notifications carry one fragment each.
class BleBackend {
public:
    virtual ~BleBackend() = default;

    /// The broadcast event stream.
    virtual BleEventStream &events() = 0;
    /// Queries the platform; the first call also installs the listeners that feed `events`.
    virtual QCoro::Task<BleCapabilities> capabilities() = 0;
    /// The adapter's current state.
    virtual QCoro::Task<BleAvailability> availability() = 0;
    /// Asks for the runtime permissions the radio needs; fails when they are refused. (Platforms
    /// without such permissions succeed at once.)
    virtual QCoro::Task<> requestPermissions() = 0;
    /// Scans for devices offering the service (the service UUID is the only filter).
    virtual QCoro::Task<> startScan() = 0;
    virtual QCoro::Task<> stopScan() = 0;
    /// Publishes the GATT service and advertises it; "BLE peripheral unavailable" when the peripheral
    /// side is not ready. Emits `ready` for centrals already subscribed.
    virtual QCoro::Task<> startPeripheral() = 0;
    virtual QCoro::Task<> stopPeripheral() = 0;
    /// Connects as central and prepares the link, then emits `ready`; returns at once while a connection
    /// to the device exists or is being made. "Missing ZorimTalk BLE service" for a device without the
    /// characteristic; a failed connection leaves no state behind.
    virtual QCoro::Task<> connect(std::string deviceId) = 0;
    /// Drops a central connection; nothing for the peripheral role.
    virtual QCoro::Task<> disconnect(std::string deviceId, BleRole role) = 0;
    /// Writes one fragment: as central a write without response, as peripheral a notification to the
    /// subscribed centrals.
    virtual QCoro::Task<> send(std::string deviceId, BleRole role, Bytes bytes) = 0;
    /// The largest fragment the link carries now, 20..512.
    virtual QCoro::Task<int> maximumPacketLength(std::string deviceId, BleRole role) = 0;
    /// Releases everything; no event follows.
    virtual QCoro::Task<> dispose() = 0;
};

} // namespace zorim
