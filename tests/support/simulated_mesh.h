#pragma once

#include <coroutine>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_router.h"
#include "mesh/mesh_store.h"

namespace zorim::test {

/// Runs a task to its end and answers its failure message, or empty on success. (Waiting for a
/// failing task directly would never return: the failure ends the waiting loop's coroutine instead.)
std::string failureOf(QCoro::Task<> task);

/// A mesh store in memory whose puts or removes can be made to fail.
class MemoryMeshStore : public MeshStore {
public:
    QCoro::Task<std::vector<std::string>> load() override;
    QCoro::Task<> put(std::string id, std::string text) override;
    QCoro::Task<> remove(std::string id) override;

    std::map<std::string, std::string> texts;
    bool failPuts = false;
    bool failRemoves = false; ///< every remove fails with a storage error
};

/// How one direction of a simulated link behaves.
struct LinkConditions {
    Micros latency{0};
    double loss = 0;        ///< probability that a frame is lost on the way
    bool duplicate = false; ///< every frame arrives twice
    bool stall = false;     ///< the send function never completes
    bool failSends = false; ///< the send function fails at once
};

/// Many routers in one process on one manual clock. Links hand frames to the other router's
/// `receive` after their latency; tests advance the clock instead of sleeping.
class SimulatedMesh {
public:
    struct Device {
        std::string name;
        std::shared_ptr<MeshIdentity> alias;
        std::vector<std::shared_ptr<MeshIdentity>> retired;
        MemoryMeshStore pendingStore;
        MemoryMeshStore publicStore;
        MemoryMeshStore flagStore;
        std::unique_ptr<MeshRouter> router;
        std::vector<std::pair<MeshPeer, Bytes>> delivered;
        std::vector<AreaPost> areaPosts; ///< what the area sink was given
        std::vector<std::string> lostLinks;
        std::vector<std::string> receiveErrors;
        std::size_t framesSent = 0;
        std::size_t framesReceived = 0;
        bool failData = false; ///< the data sink fails
        std::set<std::string> contacts; ///< alias ids this device knows as one contact, "contact"
    };

    explicit SimulatedMesh(std::size_t devices, std::uint64_t seed = 1);
    ~SimulatedMesh();
    SimulatedMesh(const SimulatedMesh &) = delete;
    SimulatedMesh &operator=(const SimulatedMesh &) = delete;

    ManualClock clock;

    std::size_t size() const { return _devices.size(); }
    Device &device(std::size_t index) { return *_devices.at(index); }
    MeshRouter &router(std::size_t index) { return *_devices.at(index)->router; }

    /// The id under which `from` knows its link to `to`.
    std::string linkId(std::size_t from, std::size_t to) const;
    /// Links two devices both ways with the same conditions, bandwidth and time-out.
    void connect(std::size_t a, std::size_t b, LinkConditions conditions = {},
                 LinkBandwidth bandwidth = LinkBandwidth::high, Micros sendTimeout = std::chrono::seconds(5));
    /// The conditions of the direction from `from` to `to`; changes apply to later frames.
    LinkConditions &conditions(std::size_t from, std::size_t to) { return _conditions[{from, to}]; }
    /// The public profile of a device's current alias, as a sender passes it to `send`.
    PeerProfile profile(std::size_t index) const;
    /// Replaces a device's router by a new one over the same alias and stores, as after a restart; its
    /// links are gone until `connect` is called again, and `start` is not run.
    void restart(std::size_t index);
    /// Starts every router's tick.
    void startAll();
    /// Moves time on, running every frame and timer that falls due.
    void run(Micros duration) { clock.advance(duration); }
    /// Sends from one device to another alias and runs the clock until the send completes (at most
    /// `limit`); answers the failure message, or empty on success.
    std::string sendAndRun(std::size_t from, std::size_t to, Bytes payload, MeshSendOptions options = {},
                           std::optional<Micros> lifetime = std::nullopt, Micros limit = std::chrono::seconds(120));
    std::size_t totalFramesSent() const;
    /// Sends that never complete, held until the mesh is torn down.
    std::size_t stalledSends() const { return _stalled.size(); }

private:
    std::unique_ptr<MeshRouter> makeRouter(Device &device);
    QCoro::Task<> transmit(std::size_t from, std::size_t to, Bytes bytes);
    void arrive(std::size_t from, std::size_t to, Bytes bytes);

    std::vector<std::unique_ptr<Device>> _devices;
    std::map<std::pair<std::size_t, std::size_t>, LinkConditions> _conditions;
    std::vector<std::coroutine_handle<>> _stalled;
    std::mt19937_64 _random;
};

} // namespace zorim::test
