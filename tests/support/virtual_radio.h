#pragma once

#include <coroutine>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/clock.h"
#include "transport/ble/ble_backend.h"

namespace zorim::test {

class VirtualRadio;

/// One device's Bluetooth backend on a `VirtualRadio`. Its knobs are plain fields a test sets; what it
/// was asked to do is counted in plain fields too.
class VirtualBleBackend : public BleBackend {
public:
    VirtualBleBackend(VirtualRadio &radio, std::string address, bool peripheral);

    BleEventStream &events() override { return _events; }
    QCoro::Task<BleCapabilities> capabilities() override;
    QCoro::Task<BleAvailability> availability() override;
    QCoro::Task<> requestPermissions() override;
    QCoro::Task<> startScan() override;
    QCoro::Task<> stopScan() override;
    QCoro::Task<> startPeripheral() override;
    QCoro::Task<> stopPeripheral() override;
    QCoro::Task<> connect(std::string deviceId) override;
    QCoro::Task<> disconnect(std::string deviceId, BleRole role) override;
    QCoro::Task<> send(std::string deviceId, BleRole role, Bytes bytes) override;
    QCoro::Task<int> maximumPacketLength(std::string deviceId, BleRole role) override;
    QCoro::Task<> dispose() override;

    /// Switches the adapter: anything but ready drops every connection (the peers hear of it), stops
    /// scanning and advertising, and tells this device's listeners.
    void setAvailability(BleAvailability availability);
    /// Hands an event to the listeners on the clock, as the radio does.
    void inject(BleEvent event);
    /// While set, `capabilities` waits until `releaseCapabilities`.
    void holdCapabilities() { _capabilitiesHeld = std::make_shared<zorim::detail::SharedOutcome<void>>(); }
    void releaseCapabilities();

    const std::string address;
    BleCapabilities caps;
    bool failAvailability = false;
    bool failPermissions = false;
    bool failStartPeripheral = false;
    bool stallWrites = false; ///< writes and notifications never complete
    BleAvailability adapter = BleAvailability::ready;

    bool scanning = false;
    bool advertising = false;
    bool disposed = false;
    std::size_t scanStarts = 0;
    std::size_t availabilityQueries = 0;
    std::size_t peripheralStarts = 0;
    std::vector<std::pair<TimePoint, std::string>> connectAttempts;
    std::size_t fragmentsSent = 0;

private:
    friend class VirtualRadio;
    void checkUsable() const;

    VirtualRadio &_radio;
    BleEventStream _events;
    std::shared_ptr<zorim::detail::SharedOutcome<void>> _capabilitiesHeld;
};

/// Bluetooth devices in one process on one clock. A central's write reaches the peripheral's `data`
/// event; a peripheral's notification reaches every central subscribed to it (each link tells its own
/// fragments by session). Events arrive from the clock after `latency`, never inside the sender's call.
class VirtualRadio {
public:
    struct Fragment {
        TimePoint at;
        std::string from;
        std::string to; ///< the device the fragment reached
        BleRole senderRole;
        Bytes bytes;
    };
    /// How connecting from one device to another goes.
    enum class ConnectFault { none, fail, stall, missingService };

    explicit VirtualRadio(Clock &clock) : _clock(clock) {}
    ~VirtualRadio();
    VirtualRadio(const VirtualRadio &) = delete;
    VirtualRadio &operator=(const VirtualRadio &) = delete;

    VirtualBleBackend &add(std::string address, bool peripheral = true);
    VirtualBleBackend &device(const std::string &address) { return *_devices.at(address); }

    /// Whether two devices hear each other; out of range drops their connections.
    void setInRange(const std::string &a, const std::string &b, bool inRange = true);
    /// The packet length of connections between a central and a peripheral (both directions).
    void setPacketLength(const std::string &central, const std::string &peripheral, int length);
    void setConnectFault(const std::string &central, const std::string &peripheral, ConnectFault fault);

    bool connected(const std::string &central, const std::string &peripheral) const;
    std::size_t connectionCount() const { return _connections.size(); }

    Micros latency{0};
    int defaultPacketLength = 185;
    bool recordFragments = true;
    std::vector<Fragment> fragments;
    /// Fragments that reached a device, by kind (low bits of the first byte), from -> to.
    std::size_t countFragments(const std::string &from, const std::string &to, int kind) const;

private:
    friend class VirtualBleBackend;
    struct Connection {
        std::string central;
        std::string peripheral;
        int packetLength;
    };

    void deliver(const std::string &to, BleEvent event);
    bool inRange(const std::string &a, const std::string &b) const;
    int packetLength(const std::string &central, const std::string &peripheral) const;
    /// Drops one connection; each side that did not ask hears `disconnected`.
    void drop(const std::string &central, const std::string &peripheral, bool tellCentral, bool tellPeripheral);
    void dropAll(const std::string &address);
    void discoveredBy(const std::string &advertiser);
    /// Suspends for good (until the radio goes, when the wait fails).
    struct Stall {
        VirtualRadio *radio;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) { radio->_stalled.push_back(h); }
        void await_resume() const {
            if (radio->_tearingDown) throw StateError("Radio gone");
        }
    };

    Clock &_clock;
    std::map<std::string, std::unique_ptr<VirtualBleBackend>> _devices;
    std::set<std::pair<std::string, std::string>> _range;
    std::map<std::pair<std::string, std::string>, int> _packetLengths;
    std::map<std::pair<std::string, std::string>, ConnectFault> _faults;
    std::map<std::pair<std::string, std::string>, Connection> _connections; // (central, peripheral)
    std::vector<std::coroutine_handle<>> _stalled;
    bool _tearingDown = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace zorim::test
