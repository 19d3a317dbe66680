#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "mesh/insertion_ordered_map.h"
#include "mesh/mesh_store_records.h"
#include "mesh/router_frame.h"

namespace zorim::mesh {

/// A packet waiting in the relay queue.
struct PendingPacket {
    FramePtr frame;
    bool bulk = false; ///< file traffic: a smaller share of the queue, retried last
};

/// A relayed packet counted against its sender's quota.
struct RelayDeposit {
    bool contact = false;    ///< the sender is a known contact
    std::string sender;      ///< its contact id, else its alias id
    std::string recipient;   ///< the alias the packet is for
    TimePoint admitted;      ///< when this relay took it
    bool routed = false;     ///< the recipient has had a route here since then
    bool shortLived = false; ///< counts only in the strangers' total, never against its sender
};

/// The relay queue: packets this device sends or relays, the quotas of their senders, their retry
/// schedule and the store removals it owes.
class RelayQueue {
public:
    using RouteCheck = std::function<bool(const std::string &aliasId)>;

    explicit RelayQueue(MeshStore *store) : _removals(store) {}

    bool contains(const std::string &packetId) const { return _pending.contains(packetId); }
    std::size_t size() const { return _pending.size(); }
    const PendingPacket *find(const std::string &packetId) const { return _pending.find(packetId); }
    /// Whether a packet may join: the whole queue and the share of file traffic.
    bool hasRoomFor(bool bulk) const;
    void add(const std::string &packetId, PendingPacket packet) { _pending.set(packetId, std::move(packet)); }
    /// Counts a deposit against its sender's quota and the strangers' total; false when either is full.
    bool admit(const std::string &packetId, RelayDeposit deposit, const RouteCheck &hasRoute);
    /// The packet leaves the queue with its deposit and retry state.
    void forget(const std::string &packetId);

    /// The next flood after growing intervals, `jitterMs` added.
    void scheduleRetry(const std::string &packetId, TimePoint now, std::uint32_t jitterMs);
    /// Whether a retry pass that is not forced floods the packet now.
    bool due(const std::string &packetId, TimePoint now) const;
    /// The queued frames, interactive packets first and file traffic last.
    std::vector<FramePtr> retryOrder() const;
    /// Strangers' packets whose recipient has had no route here for long since they came.
    std::vector<std::string> unroutedStrangers(TimePoint now, const RouteCheck &hasRoute);

    /// One retry pass at a time: false while another runs.
    bool beginPass() {
        if (_retrying) return false;
        _retrying = true;
        return true;
    }
    void endPass() { _retrying = false; }

    StoreRemovals &removals() { return _removals; }
    std::size_t depositCount() const { return _deposits.size(); }

private:
    void dropDeposit(const std::string &packetId);

    InsertionOrderedMap<PendingPacket> _pending;
    std::unordered_map<std::string, RelayDeposit> _deposits; // packet id -> deposit counted against a quota
    std::size_t _strangerDeposits = 0;
    std::unordered_map<std::string, int> _attempts;
    std::unordered_map<std::string, TimePoint> _nextRetry;
    bool _retrying = false;
    StoreRemovals _removals;
};

} // namespace zorim::mesh
