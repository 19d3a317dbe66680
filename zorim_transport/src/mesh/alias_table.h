#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "identity/peer_profile.h"
#include "mesh/insertion_ordered_map.h"
#include "mesh/router_frame.h"

namespace zorim {

/// An alias heard on the mesh: its profile, the addresses it advertises and when it was last heard.
struct MeshPeer {
    PeerProfile profile;
    std::vector<std::string> addresses;
    TimePoint lastSeen;

    /// The public id of the profile's keys; the state error "Peer has no identity" without keys.
    std::string id() const;
};

namespace mesh {

/// The aliases heard through presence: peers, their routes over each link (and the fast ones), hop
/// counts, the presence to show new links, and which link holds how much of the table.
class AliasTable {
public:
    using LinkCheck = std::function<bool(const std::string &linkId)>;

    const std::unordered_map<std::string, MeshPeer> &peers() const { return _peers; }
    /// Whether the alias has its place in the routing table.
    bool known(const std::string &aliasId) const { return _routes.contains(aliasId); }
    /// A route made less than 90 s ago over a link that `usable` accepts.
    bool hasRoute(const std::string &aliasId, TimePoint now, const LinkCheck &usable) const;
    bool hasHighRoute(const std::string &aliasId, TimePoint now, const LinkCheck &usable) const;
    std::optional<std::int64_t> hopCount(const std::string &aliasId) const;

    /// Records a route to the alias over the link, for a presence made at `origin` and heard `hops` away.
    /// False when the table is full and the alias gets no place.
    bool learn(const std::string &linkId, const std::string &aliasId, std::int64_t hops, TimePoint origin);
    /// Records a fast route; whether it is newer than the one known over that link.
    bool learnHighRoute(const std::string &linkId, const std::string &aliasId, TimePoint origin);
    /// Whether a presence of the alias may make or update its peer entry.
    bool mayHoldPeer(const std::string &aliasId) const;
    /// Whether a presence of the alias made after `origin` is known.
    bool heardSince(const std::string &aliasId, TimePoint origin) const;
    /// Keeps the peer and the presence it came with.
    void setPeer(const std::string &aliasId, MeshPeer peer, FramePtr presence);
    /// The presence shown to new links for the alias.
    void setPresence(const std::string &aliasId, FramePtr presence) {
        _presenceFrames.set(aliasId, std::move(presence));
    }
    std::vector<FramePtr> presences() const;

    void forget(const std::string &aliasId);
    void removeLink(const std::string &linkId);
    /// Tick: peers not heard for 90 s leave, and their routing state with them.
    void expire(TimePoint now);

    std::size_t routeCount() const { return _routes.size(); }
    std::size_t presenceCount() const { return _presenceFrames.size(); }

private:
    /// Makes a place in the full table for an alias heard through `linkId`; false when there is none.
    bool makeRoom(const std::string &linkId, bool direct);

    std::unordered_map<std::string, MeshPeer> _peers;
    std::unordered_map<std::string, std::map<std::string, TimePoint>> _routes;
    std::unordered_map<std::string, std::map<std::string, TimePoint>> _highRoutes;
    std::unordered_map<std::string, std::int64_t> _hopCounts;
    InsertionOrderedMap<FramePtr> _presenceFrames;
    /// alias id -> the link it was first heard through, oldest first: who holds how much of the table.
    InsertionOrderedMap<std::string> _aliasLinks;
    /// link id -> the alias of the neighbour at its other end, which always keeps its place.
    std::unordered_map<std::string, std::string> _directAliases;
};

/// Aliases that left (24 h each) and the leave notices that still travel to links met later.
class DepartureBook {
public:
    bool isDeparted(const std::string &aliasId, TimePoint now) const {
        const TimePoint *until = _departures.find(aliasId);
        return until && *until > now;
    }
    /// Marks the alias departed (a later notice does not extend the mark) and keeps its notice.
    void remember(const std::string &aliasId, FramePtr leave, TimePoint now);
    const InsertionOrderedMap<FramePtr> &notices() const { return _leaveNotices; }
    /// Tick: ended marks leave, and notices whose deadline `deadlineOf` no longer gives a future.
    void expire(TimePoint now, const std::function<const TimePoint *(const std::string &frameId)> &deadlineOf);

    std::size_t departureCount() const { return _departures.size(); }
    std::size_t noticeCount() const { return _leaveNotices.size(); }

private:
    InsertionOrderedMap<TimePoint> _departures;
    InsertionOrderedMap<FramePtr> _leaveNotices;
};

} // namespace mesh
} // namespace zorim
