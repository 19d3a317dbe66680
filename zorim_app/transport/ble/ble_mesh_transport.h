#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/change_stream.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "mesh/ble_link.h"
#include "mesh/mesh_router.h"
#include "transport/ble/ble_backend.h"

namespace zorim {

class BleReassembler;
class BleSendQueue;
struct BleFrame;

/// Turns Bluetooth Low Energy connections into low-bandwidth links of the mesh router: scans in short
/// windows, connects as central and accepts centrals as peripheral, learns each peer's mesh id by a
/// hello, keeps one link per peer, carries mesh frames with their radio time taken off their lifetime,
/// and closes links that never complete the hello or fall silent. Every time is read on the router's
/// clock.
///
/// A link: opened by `ready` -> hello exchanged -> attached (registered with the router) -> closed
/// (close frame, invalid hello, duplicate rule, attached limit, 30 s unattached, 180 s silent,
/// `disconnectLink`, `pause`) or removed without notice (disconnection, adapter gone, `dispose`).
class BleMeshTransport : public BleMeshLink {
public:
    /// Gets every failure the radio work meets; the transport goes on.
    using ErrorSink = std::function<void(const std::exception &)>;
    /// Told of every fragment sent (true) or received (false) with its length; its failures are ignored.
    using PacketCounter = std::function<void(bool sent, std::size_t bytes)>;

    BleMeshTransport(BleBackend &backend, ErrorSink errorSink, PacketCounter packetCounter, MeshRouter &router,
                     crypto::RandomSource &random = crypto::systemRandom());
    ~BleMeshTransport() override;
    BleMeshTransport(const BleMeshTransport &) = delete;
    BleMeshTransport &operator=(const BleMeshTransport &) = delete;

    /// Begins operation (asking for the radio's permissions first when told to). `start` and `pause`
    /// run one after the other in call order, and a start overtaken by a later call gives up before it
    /// turns anything on: the later call wins.
    QCoro::Task<> start(bool requestPermissions);
    /// One maintenance pass; returns at once while another runs, before `start` and after `pause`.
    QCoro::Task<> maintain();
    /// Stops scanning, advertising and every link (with close notices); `start` resumes.
    QCoro::Task<> pause();
    /// Final: links dropped without notice, the backend disposed, the change stream closed.
    QCoro::Task<> dispose();
    /// Closes the link the router knows under `linkId` ("ble:" + link key), with a close notice.
    QCoro::Task<> disconnectLink(std::string linkId) override;

    /// The send function of an attached link as the router calls it: queues one mesh wire frame under
    /// the router's frame id, its remaining lifetime lowered by the time it waited in the queue.
    QCoro::Task<> sendMeshFrame(std::string linkKey, Bytes frame);

    /// Attached links.
    std::size_t linkCount() const;
    BleStatus status() const { return _status; }
    /// Fires at the end of every maintenance pass and after every other status or link change.
    ChangeStream &changes() { return _changes; }

    /// What a link looks like from outside, for diagnostics and tests.
    struct LinkInfo {
        std::string key;
        std::string deviceId;
        BleRole role;
        bool attached;
        std::optional<std::string> peerId;
        std::uint32_t session;
    };
    std::vector<LinkInfo> links() const;
    bool started() const { return _started; }
    bool scanning() const { return _scanning; }
    bool advertising() const { return _advertising; }

private:
    struct Link;
    using LinkPtr = std::shared_ptr<Link>;
    struct Backoff {
        TimePoint after;
        int attempts = 0;
        std::uint64_t order = 0;
    };

    Clock &clock() const { return _router.clock(); }
    TimePoint now() const { return _router.clock().now(); }
    bool gone(const std::weak_ptr<char> &alive) const { return alive.expired(); }
    void report(const std::exception &error);
    void report(std::exception_ptr error);
    void countPacket(bool sent, std::size_t bytes);
    /// Starts background work whose failure goes to the error sink.
    void launch(QCoro::Task<> task);
    std::size_t attachedCount() const;
    std::uint32_t randomSession();

    // ble_mesh_transport.cpp: start, pause, dispose, maintenance
    QCoro::Task<> startNow(bool requestPermissions, std::uint64_t ticket);
    QCoro::Task<> pauseNow();
    QCoro::Task<> maintainSteps();
    QCoro::Task<> updateScanning();

    // ble_mesh_links.cpp: events, links, hellos, frames
    void onEvent(const BleEvent &event);
    QCoro::Task<> connectCentral(std::string deviceId);
    void applyBackoff(const std::string &deviceId);
    QCoro::Task<> openLink(std::string deviceId, BleRole role);
    LinkPtr makeLink(const std::string &deviceId, BleRole role);
    QCoro::Task<> sendHello(LinkPtr link);
    QCoro::Task<> receive(BleEvent event);
    QCoro::Task<> handleHello(LinkPtr link, BleFrame frame);
    QCoro::Task<> attach(LinkPtr link);
    QCoro::Task<> closeLink(LinkPtr link, bool notify);
    void removeLink(LinkPtr link);
    void adapterGone();

    BleBackend &_backend;
    ErrorSink _errorSink;
    PacketCounter _packetCounter;
    MeshRouter &_router;
    BleRouterPort _port;
    crypto::RandomSource &_random;
    std::shared_ptr<char> _alive = std::make_shared<char>();

    std::optional<BleCapabilities> _capabilities;
    BleStatus _status = BleStatus::starting;
    std::map<std::string, LinkPtr> _links;
    std::set<std::string> _connecting;
    std::map<std::string, Backoff> _backoff;
    std::uint64_t _backoffOrder = 0;
    std::vector<TimePoint> _scanStarts;

    bool _started = false;
    bool _disposed = false;
    bool _maintaining = false;
    bool _scanning = false;
    bool _advertising = false;
    std::optional<TimePoint> _scanStop;
    std::optional<TimePoint> _nextScan;
    std::optional<TimePoint> _availabilityRetry;

    std::shared_ptr<detail::SharedOutcome<void>> _pass;
    std::unique_ptr<ClockTimer> _timer;
    BleEventStream::Subscription _events;
    bool _subscribed = false;
    ChangeStream _changes;

    /// `start` and `pause` in call order; each call takes a ticket so a start can tell it was overtaken.
    SerialChain _gate;
    std::uint64_t _gateTicket = 0;
};

} // namespace zorim
