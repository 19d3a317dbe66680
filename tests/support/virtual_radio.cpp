/*
 * Simulates Bluetooth LE devices for tests, all in one process on one clock. Each
 * VirtualBleBackend carries out the BleBackend calls against the VirtualRadio that owns it. The
 * radio holds the device map, the symmetric range pairs, the per-link packet lengths and connect
 * faults, and the live links keyed by (central, peripheral). Every event a call causes goes
 * through deliver, which schedules it on the clock after latency, so listeners never hear of it
 * inside the caller's own call. Stalled connects and writes wait on Stall until the radio's
 * destructor resumes them, and then they throw.
 */
#include "virtual_radio.h"

#include <algorithm>

#include "core/errors.h"

namespace zorim::test {

namespace {

// Range is symmetric, so the pair is stored sorted: ("b","a") and ("a","b") both become ("a","b").
std::pair<std::string, std::string> unordered(const std::string &a, const std::string &b) {
    return a < b ? std::pair{a, b} : std::pair{b, a};
}

} // namespace

// Backend ------------------------------------------------------------------------------------------

VirtualBleBackend::VirtualBleBackend(VirtualRadio &radio, std::string address_, bool peripheral)
    : address(std::move(address_)), _radio(radio) {
    // Only the peripheral capability comes from the constructor; every other caps field keeps its
    // default until a test sets it.
    caps.peripheral = peripheral;
}

// Disposal is checked before the adapter state, so a disposed backend reports "Backend disposed"
// even while its adapter is off.
void VirtualBleBackend::checkUsable() const {
    if (disposed) throw StateError("Backend disposed");
    if (adapter != BleAvailability::ready) throw StateError("Bluetooth adapter not ready");
}

// While holdCapabilities is in effect, this waits on the shared outcome until releaseCapabilities
// finishes it. It then returns caps as they stand at that moment, so a test can change them during
// the hold.
QCoro::Task<BleCapabilities> VirtualBleBackend::capabilities() {
    if (_capabilitiesHeld) {
        // A local copy of the shared pointer keeps the outcome alive even if releaseCapabilities
        // resets the member while this coroutine is suspended.
        auto held = _capabilitiesHeld;
        co_await zorim::detail::SharedOutcome<void>::Awaiter{held.get()};
    }
    co_return caps;
}

void VirtualBleBackend::releaseCapabilities() {
    // The member is emptied before finish runs, so a capabilities call resumed by finish sees no
    // hold, and later calls return at once until the next holdCapabilities.
    auto held = std::move(_capabilitiesHeld);
    _capabilitiesHeld.reset();
    if (held) held->finish();
}

QCoro::Task<BleAvailability> VirtualBleBackend::availability() {
    // The query is counted even when it then fails.
    ++availabilityQueries;
    if (failAvailability) throw StateError("Adapter query failed");
    co_return adapter;
}

QCoro::Task<> VirtualBleBackend::requestPermissions() {
    if (failPermissions) throw StateError("Bluetooth permission denied");
    co_return;
}

QCoro::Task<> VirtualBleBackend::startScan() {
    checkUsable();
    scanning = true;
    ++scanStarts;
    // Reports each device that is already advertising and in range. A device that starts
    // advertising later reaches this scanner through discoveredBy.
    for (auto &[other, backend] : _radio._devices) {
        if (other != address && backend->advertising && _radio.inRange(address, other))
            _radio.deliver(address, BleEvent{BleEventType::discovered, other, BleRole::central, {}, {}});
    }
    co_return;
}

QCoro::Task<> VirtualBleBackend::stopScan() {
    scanning = false;
    co_return;
}

QCoro::Task<> VirtualBleBackend::startPeripheral() {
    checkUsable();
    // The capability and failure checks come before the advertising check, so they apply even to a
    // repeated start.
    if (!caps.peripheral || failStartPeripheral) throw StateError("BLE peripheral unavailable");
    // A repeated start neither counts again nor announces the device again.
    if (advertising) co_return;
    advertising = true;
    ++peripheralStarts;
    _radio.discoveredBy(address);
    co_return;
}

// Existing links stay up; only new connects are refused, because connect requires the target to be
// advertising.
QCoro::Task<> VirtualBleBackend::stopPeripheral() {
    advertising = false;
    co_return;
}

QCoro::Task<> VirtualBleBackend::connect(std::string deviceId) {
    checkUsable();
    // The attempt is recorded with the clock time before any link or fault check, so duplicate,
    // stalled and failed attempts all appear in connectAttempts.
    connectAttempts.emplace_back(_radio._clock.now(), deviceId);
    // An existing link makes this a no-op, and no second pair of ready events is sent.
    if (_radio._connections.contains({address, deviceId})) co_return;
    auto fault = _radio._faults.find({address, deviceId});
    const auto kind = fault == _radio._faults.end() ? VirtualRadio::ConnectFault::none : fault->second;
    if (kind == VirtualRadio::ConnectFault::stall) {
        // Never resumes until the radio is destroyed, when Stall's await_resume throws "Radio
        // gone".
        co_await VirtualRadio::Stall{&_radio};
        co_return;
    }
    if (kind == VirtualRadio::ConnectFault::fail) throw StateError("Connection failed");
    auto target = _radio._devices.find(deviceId);
    // The target must exist, be in range, have its adapter ready and be advertising; any one of
    // these failing gives the same error.
    if (target == _radio._devices.end() || !_radio.inRange(address, deviceId) ||
        target->second->adapter != BleAvailability::ready || !target->second->advertising)
        throw StateError("Device unreachable");
    // Checked only after reachability, so an unreachable target with this fault reports "Device
    // unreachable".
    if (kind == VirtualRadio::ConnectFault::missingService) throw StateError("Missing ZorimTalk BLE service");
    // The link takes its length from setPacketLength or defaultPacketLength at connect time;
    // setPacketLength can change it later.
    _radio._connections[{address, deviceId}] =
        VirtualRadio::Connection{address, deviceId, _radio.packetLength(address, deviceId)};
    // Both ends hear ready after latency, each tagged with the role it plays on this link.
    _radio.deliver(address, BleEvent{BleEventType::ready, deviceId, BleRole::central, {}, {}});
    _radio.deliver(deviceId, BleEvent{BleEventType::ready, address, BleRole::peripheral, {}, {}});
    co_return;
}

QCoro::Task<> VirtualBleBackend::disconnect(std::string deviceId, BleRole role) {
    // Only the central can end a link; calls with the peripheral role do nothing. The asking
    // central is not told; the peripheral hears disconnected.
    if (role == BleRole::central && _radio._connections.contains({address, deviceId}))
        _radio.drop(address, deviceId, false, true);
    co_return;
}

QCoro::Task<> VirtualBleBackend::send(std::string deviceId, BleRole role, Bytes bytes) {
    checkUsable();
    // The stall comes before any link check, so even a send to an unconnected device hangs.
    if (stallWrites) {
        co_await VirtualRadio::Stall{&_radio};
        co_return;
    }
    std::vector<std::string> receivers;
    if (role == BleRole::central) {
        auto it = _radio._connections.find({address, deviceId});
        if (it == _radio._connections.end()) throw StateError("Not connected");
        // With the default 185, a 185-byte write passes and a 186-byte write throws.
        if (static_cast<int>(bytes.size()) > it->second.packetLength) throw ArgumentError("Packet too long");
        receivers.push_back(deviceId);
    } else {
        // Notifications go to every subscribed central.
        for (auto &[key, connection] : _radio._connections) {
            if (connection.peripheral != address) continue;
            // Every link is checked before anything is delivered, so one too-short link makes the
            // whole notification fail and no central receives it.
            if (static_cast<int>(bytes.size()) > connection.packetLength) throw ArgumentError("Packet too long");
            receivers.push_back(connection.central);
        }
    }
    // Counts calls, not receivers: a notification to three centrals adds one, and so does one from
    // a peripheral with no links.
    ++fragmentsSent;
    // The receiver is told the role it plays: a central's write arrives as peripheral, a
    // notification as central.
    const BleRole receiverRole = role == BleRole::central ? BleRole::peripheral : BleRole::central;
    for (const auto &to : receivers) {
        // One Fragment is recorded per receiver, stamped with the sending time.
        if (_radio.recordFragments)
            _radio.fragments.push_back(VirtualRadio::Fragment{_radio._clock.now(), address, to, role, bytes});
        _radio.deliver(to, BleEvent{BleEventType::data, address, receiverRole, bytes, {}});
    }
}

QCoro::Task<int> VirtualBleBackend::maximumPacketLength(std::string deviceId, BleRole role) {
    if (role == BleRole::central) {
        auto it = _radio._connections.find({address, deviceId});
        // 20 is returned when no link exists.
        co_return it == _radio._connections.end() ? 20 : it->second.packetLength;
    }
    // Starting at 512 also caps the result; links of 185 and 100 give 100, and a single link of 10
    // is raised to 20 by the clamp.
    int smallest = 512;
    bool any = false;
    for (auto &[key, connection] : _radio._connections) {
        if (connection.peripheral != address) continue;
        any = true;
        smallest = std::min(smallest, connection.packetLength);
    }
    co_return any ? std::clamp(smallest, 20, 512) : 20;
}

QCoro::Task<> VirtualBleBackend::dispose() {
    // A second dispose does nothing.
    if (disposed) co_return;
    disposed = true;
    scanning = false;
    advertising = false;
    // Peers hear disconnected; this device is not told, and deliver skips disposed devices in any
    // case.
    _radio.dropAll(address);
    // Closing the stream ends this device's listeners; later events for it are dropped in deliver.
    _events.close();
}

void VirtualBleBackend::setAvailability(BleAvailability value) {
    adapter = value;
    // Going back to ready restarts nothing: scanning, advertising and links must be set up again.
    if (value != BleAvailability::ready) {
        scanning = false;
        advertising = false;
        _radio.dropAll(address);
    }
    // The availability event is sent for every value, ready included, with an empty device id
    // because it concerns the adapter.
    _radio.deliver(address, BleEvent{BleEventType::availability, "", BleRole::central, {}, value});
}

void VirtualBleBackend::inject(BleEvent event) {
    // Goes through the clock like radio events, so it arrives after latency and is dropped if the
    // device is disposed by then.
    _radio.deliver(address, std::move(event));
}

// Radio --------------------------------------------------------------------------------------------

VirtualRadio::~VirtualRadio() {
    // Writes and connections that never completed fail now, while the devices still exist.
    _tearingDown = true;
    // Loops because a resumed coroutine may await Stall again and push new handles. Taking the
    // vector first keeps those pushes from disturbing the iteration, and each later round resumes
    // them so they throw too.
    while (!_stalled.empty()) {
        auto stalled = std::move(_stalled);
        _stalled.clear();
        for (auto handle : stalled)
            handle.resume();
    }
    *_alive = false;
}

VirtualBleBackend &VirtualRadio::add(std::string address, bool peripheral) {
    // The map holds the backend through a unique_ptr, so for a new address the returned reference
    // stays put while other devices are added.
    auto backend = std::make_unique<VirtualBleBackend>(*this, address, peripheral);
    VirtualBleBackend &ref = *backend;
    _devices.emplace(std::move(address), std::move(backend));
    return ref;
}

void VirtualRadio::setInRange(const std::string &a, const std::string &b, bool value) {
    // Bringing devices into range starts no discovery and no connection.
    if (value) {
        _range.insert(unordered(a, b));
        return;
    }
    _range.erase(unordered(a, b));
    // Links in either direction are dropped, and both sides are told.
    if (_connections.contains({a, b})) drop(a, b, true, true);
    if (_connections.contains({b, a})) drop(b, a, true, true);
}

void VirtualRadio::setPacketLength(const std::string &central, const std::string &peripheral, int length) {
    // Stored for later connects and applied to a live link at once; only the given (central,
    // peripheral) direction is affected.
    _packetLengths[{central, peripheral}] = length;
    if (auto it = _connections.find({central, peripheral}); it != _connections.end()) it->second.packetLength = length;
}

void VirtualRadio::setConnectFault(const std::string &central, const std::string &peripheral, ConnectFault fault) {
    // A fault stays until replaced; setting none restores normal connecting.
    _faults[{central, peripheral}] = fault;
}

bool VirtualRadio::connected(const std::string &central, const std::string &peripheral) const {
    return _connections.contains({central, peripheral});
}

std::size_t VirtualRadio::countFragments(const std::string &from, const std::string &to, int kind) const {
    return static_cast<std::size_t>(std::count_if(fragments.begin(), fragments.end(), [&](const Fragment &f) {
        // Only recorded fragments count, empty ones are skipped, and the first byte is masked to
        // its low seven bits, so a first byte of 0x85 counts as kind 5.
        return f.from == from && f.to == to && !f.bytes.empty() && (f.bytes[0] & 0x7F) == kind;
    }));
}

bool VirtualRadio::inRange(const std::string &a, const std::string &b) const {
    return _range.contains(unordered(a, b));
}

int VirtualRadio::packetLength(const std::string &central, const std::string &peripheral) const {
    auto it = _packetLengths.find({central, peripheral});
    return it == _packetLengths.end() ? defaultPacketLength : it->second;
}

void VirtualRadio::deliver(const std::string &to, BleEvent event) {
    // The weak pointer lets a timer that fires after the radio is destroyed return without
    // touching this.
    std::weak_ptr<bool> alive = _alive;
    _clock.schedule(latency, [this, alive, to, event = std::move(event)]() {
        if (alive.expired()) return;
        // The device is looked up when the timer fires, not when the event is queued, so a device
        // disposed in between gets nothing.
        auto it = _devices.find(to);
        if (it == _devices.end() || it->second->disposed) return;
        it->second->_events.publish(event);
    });
}

void VirtualRadio::drop(const std::string &central, const std::string &peripheral, bool tellCentral,
                        bool tellPeripheral) {
    // The link is erased at once, while the disconnected events arrive only after latency.
    _connections.erase({central, peripheral});
    if (tellCentral) deliver(central, BleEvent{BleEventType::disconnected, peripheral, BleRole::central, {}, {}});
    if (tellPeripheral) deliver(peripheral, BleEvent{BleEventType::disconnected, central, BleRole::peripheral, {}, {}});
}

void VirtualRadio::dropAll(const std::string &address) {
    std::vector<std::pair<std::string, std::string>> gone;
    // Keys are collected first because drop erases from _connections, which would break this loop.
    // The device at address is never told; only its peers are.
    for (auto &[key, connection] : _connections) {
        if (connection.central == address || connection.peripheral == address) gone.push_back(key);
    }
    for (auto &[central, peripheral] : gone)
        drop(central, peripheral, central != address, peripheral != address);
}

void VirtualRadio::discoveredBy(const std::string &advertiser) {
    // Only devices that are scanning and in range hear; a scanner that starts later learns of the
    // advertiser from startScan.
    for (auto &[other, backend] : _devices) {
        if (other != advertiser && backend->scanning && inRange(advertiser, other))
            deliver(other, BleEvent{BleEventType::discovered, advertiser, BleRole::central, {}, {}});
    }
}

} // namespace zorim::test
