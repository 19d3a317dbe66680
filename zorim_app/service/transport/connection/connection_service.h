#pragma once

#include <QList>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/app_component.h"
#include "service/transport/connection/connection_event.h"

namespace zorim::app {

class DatabaseService;

/// The one registry of live peer connections: binds each link's endpoint id to the device id of the
/// peer on it (both ways, each naming at most one of the other), keeps a small info record per device
/// and the devices ready for heartbeats, writes every change to the "connections" table and announces
/// devices that became connected or were dropped. Rows are only written, never read back: every run
/// starts empty.
class ConnectionService : public AppComponent {
    Q_OBJECT

public:
    /// The info record of a connected device.
    struct ConnectionInfo {
        std::string endpointName;
        std::optional<std::string> authToken; ///< always none: links carry no token of their own
        bool isIncoming = false;
        friend bool operator==(const ConnectionInfo &, const ConnectionInfo &) = default;
    };

    /// Takes the database service from `services` on first use.
    explicit ConnectionService(AppServices &services);
    ~ConnectionService() override;

    QCoro::Task<> onInit() override;
    /// Closes the registry, waits for every write already started and then ends the event stream; a
    /// failed save among them fails the close (after all finished) and leaves the stream open.
    QCoro::Task<> onClose() override;

    /// Binds the endpoint and the device, saves the row and then emits `DeviceReady`, unless the binding
    /// was replaced meanwhile. A failed save reaches the caller and the binding stays. Nothing once closed.
    QCoro::Task<> registerConnection(std::string endpointId, std::string deviceId, std::string endpointName);
    /// Drops the device's mapping, info and ready mark, emits `DeviceLost` at once and removes the row;
    /// a failed removal is only logged. Nothing for an unmapped device or once closed.
    QCoro::Task<> unregisterConnection(std::string deviceId);
    /// Re-keys a link from a temporary device id to the real one; the row is rewritten in the background.
    /// Emits nothing and marks nothing ready.
    void updateMapping(const std::string &endpointId, const std::string &oldDeviceId, const std::string &newDeviceId);

    /// Marks a mapped device ready for heartbeats; an unmapped one is refused with a warning.
    void markDeviceAsReadyForHeartbeat(const std::string &deviceId);
    bool isReady(const std::string &deviceId) const { return _readyDevices.contains(deviceId); }
    std::optional<std::string> getEndpointId(const std::string &deviceId) const;
    std::optional<std::string> getDeviceId(const std::string &endpointId) const;
    /// The mapped devices, in the order they were bound.
    std::vector<std::string> getConnectedDevices() const;
    std::optional<ConnectionInfo> connectionInfo(const std::string &deviceId) const;
    /// Writes started and not yet finished.
    std::size_t pendingWriteCount() const { return _pendingWrites->size(); }

    ConnectionEventStream &events() { return _events; }

private:
    /// An id-keyed map that keeps insertion order; re-adding a removed key moves it to the end.
    class OrderedIndex {
    public:
        const std::string *find(const std::string &key) const;
        void put(const std::string &key, const std::string &value);
        void erase(const std::string &key);
        std::vector<std::string> keys() const;

    private:
        std::map<std::string, std::pair<std::uint64_t, std::string>> _entries;
        std::map<std::uint64_t, std::string> _order;
        std::uint64_t _next = 0;
    };

    struct PendingWrite;
    using PendingWrites = std::map<std::uint64_t, std::shared_ptr<PendingWrite>>;

    DatabaseService &database();
    void bind(const std::string &endpointId, const std::string &deviceId);
    void dropEndpoint(const std::string &endpointId);
    void dropDevice(const std::string &deviceId);
    std::shared_ptr<PendingWrite> track(QCoro::Task<> write, bool reportFailure);
    static QCoro::Task<> runWrite(QCoro::Task<> write, std::shared_ptr<PendingWrite> pending,
                                  std::shared_ptr<PendingWrites> writes, std::uint64_t id);

    OrderedIndex _endpointToDevice;
    OrderedIndex _deviceToEndpoint;
    std::map<std::string, ConnectionInfo> _connectionInfo;
    std::set<std::string> _readyDevices;
    // Shared with the running writes, which take themselves out when they end, even after the service.
    std::shared_ptr<PendingWrites> _pendingWrites;
    std::uint64_t _nextWrite = 0;
    ConnectionEventStream _events;
    std::shared_ptr<DatabaseService> _database;
};

} // namespace zorim::app
