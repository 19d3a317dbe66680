/*
 * Keeps two insertion-ordered maps, endpoint to device and device to endpoint, held inverse to
 * each other, plus a per-device info record and a ready set, and mirrors each change to the
 * database. Every database write goes through track, which records it in a map shared with
 * runWrite until the write ends; onClose snapshots that map and waits for each entry.
 * registerConnection waits for its save before publishing DeviceReady, while unregisterConnection
 * publishes DeviceLost before its removal ends. The event stream is closed last, after all tracked
 * writes.
 */
#include "service/transport/connection/connection_service.h"

#include <QPointer>
#include <exception>

#include "app/app_services.h"
#include "core/async.h"
#include "service/storage/database_service.h"

namespace zorim::app {

// A write that was started and not yet finished. Registration saves fail the close when they fail;
// removals and re-keyings only log.
struct ConnectionService::PendingWrite {
    // Shared, so onClose and the registering caller can both wait on the same outcome after
    // runWrite has taken the write out of the map.
    std::shared_ptr<zorim::detail::SharedOutcome<void>> outcome =
        std::make_shared<zorim::detail::SharedOutcome<void>>();
    bool failsClose = false;
};

namespace {

// A std::exception from the wrapped write becomes a warning, so runWrite records no error for it;
// without a logger the failure is dropped.
QCoro::Task<> loggedWrite(QCoro::Task<> write, std::shared_ptr<Logger> logger, std::string prefix) {
    try {
        co_await std::move(write);
    } catch (const std::exception &error) {
        if (logger) logger->warning(prefix + error.what());
    }
}

// Waits for a write to end without taking on its failure, so the close can go on to the next write.
struct WriteEnded {
    zorim::detail::SharedOutcome<void> *outcome;
    // Resumes at once when the write already finished, otherwise parks the coroutine among the
    // outcome's waiters; await_resume ignores the stored error, which onClose reads itself
    // afterwards.
    bool await_ready() const noexcept { return outcome->done; }
    void await_suspend(std::coroutine_handle<> h) { outcome->waiters.push_back(h); }
    void await_resume() const noexcept {}
};

// Joins ids as "[a, b]"; an empty list gives "[]".
std::string listText(const std::vector<std::string> &ids) {
    std::string text = "[";
    for (std::size_t i = 0; i < ids.size(); ++i)
        text += (i ? ", " : "") + ids[i];
    return text + "]";
}

} // namespace

// --- OrderedIndex --------------------------------------------------------------------------------

const std::string *ConnectionService::OrderedIndex::find(const std::string &key) const {
    const auto it = _entries.find(key);
    return it == _entries.end() ? nullptr : &it->second.second;
}

void ConnectionService::OrderedIndex::put(const std::string &key, const std::string &value) {
    // Erasing first drops an existing key's old position, so re-putting moves it to the end: put
    // a, put b, put a lists b, a.
    erase(key);
    // Positions only grow, so iterating _order yields keys in the order of their latest put.
    const auto position = _next++;
    _entries.emplace(key, std::pair{position, value});
    _order.emplace(position, key);
}

void ConnectionService::OrderedIndex::erase(const std::string &key) {
    const auto it = _entries.find(key);
    if (it == _entries.end()) return;
    _order.erase(it->second.first);
    _entries.erase(it);
}

std::vector<std::string> ConnectionService::OrderedIndex::keys() const {
    std::vector<std::string> keys;
    keys.reserve(_order.size());
    for (const auto &[position, key] : _order)
        keys.push_back(key);
    return keys;
}

// --- ConnectionService ---------------------------------------------------------------------------

ConnectionService::ConnectionService(AppServices &services)
    : AppComponent(services), _pendingWrites(std::make_shared<PendingWrites>()) {}

ConnectionService::~ConnectionService() = default;

QCoro::Task<> ConnectionService::onInit() {
    log(LogLevel::info, "Connection registry ready");
    co_return;
}

QCoro::Task<> ConnectionService::onClose() {
    closeNotifier();
    // Only the writes started before the close are waited for; none can start after it.
    std::vector<std::shared_ptr<PendingWrite>> writes;
    // Copied out because runWrite erases entries from the shared map as writes end, which would
    // invalidate iteration across the awaits below.
    for (const auto &[id, write] : *_pendingWrites)
        writes.push_back(write);
    std::exception_ptr failure;
    for (const auto &write : writes) {
        const auto outcome = write->outcome;
        co_await WriteEnded{outcome.get()};
        // Only the first failure among registration saves is kept, and it is rethrown only after
        // every write ended, which leaves the event stream open.
        if (write->failsClose && outcome->error && !failure) failure = outcome->error;
    }
    if (failure) std::rethrow_exception(failure);
    _events.close();
}

DatabaseService &ConnectionService::database() {
    // Looked up on first use and cached afterwards.
    if (!_database) _database = services().read<DatabaseService>();
    return *_database;
}

std::shared_ptr<ConnectionService::PendingWrite> ConnectionService::track(QCoro::Task<> write, bool failsClose) {
    auto pending = std::make_shared<PendingWrite>();
    pending->failsClose = failsClose;
    // Ids only grow, so each write keeps its own key even when writes end out of order.
    const auto id = _nextWrite++;
    _pendingWrites->emplace(id, pending);
    // runWrite gets its own reference to the shared map, so its final erase still has a map to
    // work on if the service is gone by then.
    runWrite(std::move(write), pending, _pendingWrites, id);
    return pending;
}

QCoro::Task<> ConnectionService::runWrite(QCoro::Task<> write, std::shared_ptr<PendingWrite> pending,
                                          std::shared_ptr<PendingWrites> writes, std::uint64_t id) {
    try {
        co_await std::move(write);
    } catch (...) {
        // Any exception, not only std::exception, is stored in the outcome instead of escaping the
        // detached task.
        pending->outcome->error = std::current_exception();
    }
    // The entry is removed before the waiters are resumed, so pendingWriteCount no longer counts
    // this write when they run.
    writes->erase(id);
    pending->outcome->finish();
}

void ConnectionService::dropEndpoint(const std::string &endpointId) {
    const auto *device = _endpointToDevice.find(endpointId);
    if (!device) return;
    // Copied before the erase, which frees the string the pointer refers to.
    const std::string deviceId = *device;
    _endpointToDevice.erase(endpointId);
    _deviceToEndpoint.erase(deviceId);
    _readyDevices.erase(deviceId);
}

void ConnectionService::dropDevice(const std::string &deviceId) {
    const auto *endpoint = _deviceToEndpoint.find(deviceId);
    if (!endpoint) return;
    const std::string endpointId = *endpoint;
    _deviceToEndpoint.erase(deviceId);
    _endpointToDevice.erase(endpointId);
    _readyDevices.erase(deviceId);
}

void ConnectionService::bind(const std::string &endpointId, const std::string &deviceId) {
    // Rebinding the same pair changes nothing and keeps the device's ready mark.
    if (const auto *current = _deviceToEndpoint.find(deviceId); current && *current == endpointId) return;
    // Otherwise both sides leave any old link first: with A bound to d1, binding A to d2 has
    // dropEndpoint remove A and d1 together with d1's ready mark before A and d2 are put.
    _readyDevices.erase(deviceId);
    dropDevice(deviceId);
    dropEndpoint(endpointId);
    _endpointToDevice.put(endpointId, deviceId);
    _deviceToEndpoint.put(deviceId, endpointId);
}

QCoro::Task<> ConnectionService::registerConnection(std::string endpointId, std::string deviceId,
                                                    std::string endpointName) {
    if (isClosed()) co_return;
    bind(endpointId, deviceId);
    // The record is replaced even on re-registration, which resets isIncoming to false and
    // authToken to none.
    _connectionInfo[deviceId] = ConnectionInfo{endpointName, std::nullopt, false};
    // Tracked with failsClose set, so a failed save also fails onClose.
    const auto pending = track(database().saveConnection(deviceId, endpointId, endpointName), true);
    // The service may be destroyed while the save runs; the QPointer is checked before any member
    // is touched again.
    QPointer<ConnectionService> self(this);
    const auto outcome = pending->outcome;
    co_await zorim::detail::SharedOutcome<void>::Awaiter{outcome.get()};
    if (!self || isClosed()) co_return;
    // A registration overtaken by another binding (or a removal) while it saved announces nothing.
    if (const auto *endpoint = _deviceToEndpoint.find(deviceId); endpoint && *endpoint == endpointId)
        _events.publish(DeviceReady{deviceId});
}

QCoro::Task<> ConnectionService::unregisterConnection(std::string deviceId) {
    if (isClosed()) co_return;
    const auto *endpoint = _deviceToEndpoint.find(deviceId);
    if (!endpoint) co_return;
    // Copied before dropDevice erases the string the pointer refers to.
    const std::string endpointId = *endpoint;
    dropDevice(deviceId);
    _connectionInfo.erase(deviceId);
    const auto pending = track(loggedWrite(database().removeConnection(endpointId), services().logger(),
                                           "Connection removal could not be saved: "),
                               false);
    // Published before the removal ends, so listeners hear of the loss even when the row removal
    // is slow or fails.
    _events.publish(DeviceLost{deviceId});
    const auto outcome = pending->outcome;
    co_await zorim::detail::SharedOutcome<void>::Awaiter{outcome.get()};
}

void ConnectionService::updateMapping(const std::string &endpointId, const std::string &oldDeviceId,
                                      const std::string &newDeviceId) {
    // The endpoint's old link goes together with that device's ready mark, so the re-keyed device
    // starts out not ready.
    dropEndpoint(endpointId);
    _deviceToEndpoint.erase(oldDeviceId);
    // The new id leaves any other link it held, so the two maps stay inverse to each other.
    dropDevice(newDeviceId);
    _endpointToDevice.put(endpointId, newDeviceId);
    _deviceToEndpoint.put(newDeviceId, endpointId);
    // With equal ids the record stays where it is; otherwise it moves to the new id, overwriting
    // any record already there.
    if (const auto info = _connectionInfo.find(oldDeviceId);
        info != _connectionInfo.end() && oldDeviceId != newDeviceId) {
        _connectionInfo[newDeviceId] = info->second;
        _connectionInfo.erase(oldDeviceId);
    }
    // Run in the background like every other write, but tracked, so that the close waits for it.
    track(loggedWrite(database().updateConnection(endpointId, oldDeviceId, newDeviceId), services().logger(),
                      "Connection update could not be saved: "),
          false);
}

void ConnectionService::markDeviceAsReadyForHeartbeat(const std::string &deviceId) {
    if (!_deviceToEndpoint.find(deviceId)) {
        // The warning lists the currently mapped devices in bind order.
        log(LogLevel::warning, "Attempted to mark non-connected device " + deviceId +
                                   " as ready. Current connected devices: " + listText(getConnectedDevices()));
        return;
    }
    _readyDevices.insert(deviceId);
}

std::optional<std::string> ConnectionService::getEndpointId(const std::string &deviceId) const {
    const auto *endpoint = _deviceToEndpoint.find(deviceId);
    return endpoint ? std::optional(*endpoint) : std::nullopt;
}

std::optional<std::string> ConnectionService::getDeviceId(const std::string &endpointId) const {
    const auto *device = _endpointToDevice.find(endpointId);
    return device ? std::optional(*device) : std::nullopt;
}

std::vector<std::string> ConnectionService::getConnectedDevices() const {
    // Keys come out in the order of their latest put, so a rebound device moves to the end.
    return _deviceToEndpoint.keys();
}

std::optional<ConnectionService::ConnectionInfo> ConnectionService::connectionInfo(const std::string &deviceId) const {
    const auto it = _connectionInfo.find(deviceId);
    return it == _connectionInfo.end() ? std::nullopt : std::optional(it->second);
}

} // namespace zorim::app
