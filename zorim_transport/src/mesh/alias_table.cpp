#include "mesh/alias_table.h"

#include <algorithm>

#include "core/errors.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_limits.h"

namespace zorim {

std::string MeshPeer::id() const {
    if (!profile.identity()) throw StateError("Peer has no identity");
    return MeshIdentity::publicId(*profile.identity());
}

namespace mesh {

namespace {

constexpr auto kRouteLifetime = std::chrono::seconds(90);
constexpr auto kDepartureMark = std::chrono::hours(24);
constexpr std::size_t kDepartureCapacity = 8192;
constexpr std::size_t kLeaveNoticeCapacity = 256;
constexpr std::size_t kPeerCapacity = 256;
constexpr std::size_t kRouteCapacity = 256;

/// Records `origin` for the link unless a newer time is recorded; whether it was recorded.
bool recordNewer(std::map<std::string, TimePoint> &times, const std::string &linkId, TimePoint origin) {
    auto [entry, fresh] = times.try_emplace(linkId, origin);
    if (fresh) return true;
    if (origin <= entry->second) return false;
    entry->second = origin;
    return true;
}

bool liveRoute(const std::unordered_map<std::string, std::map<std::string, TimePoint>> &routes,
               const std::string &aliasId, TimePoint now, const AliasTable::LinkCheck &usable) {
    auto entry = routes.find(aliasId);
    if (entry == routes.end()) return false;
    for (const auto &[linkId, origin] : entry->second) {
        if (usable(linkId) && origin > now - kRouteLifetime) return true;
    }
    return false;
}

} // namespace

bool AliasTable::hasRoute(const std::string &aliasId, TimePoint now, const LinkCheck &usable) const {
    return liveRoute(_routes, aliasId, now, usable);
}

bool AliasTable::hasHighRoute(const std::string &aliasId, TimePoint now, const LinkCheck &usable) const {
    return liveRoute(_highRoutes, aliasId, now, usable);
}

std::optional<std::int64_t> AliasTable::hopCount(const std::string &aliasId) const {
    auto it = _hopCounts.find(aliasId);
    if (it == _hopCounts.end()) return std::nullopt;
    return it->second;
}

bool AliasTable::learn(const std::string &linkId, const std::string &aliasId, std::int64_t hops, TimePoint origin) {
    // The neighbour at the other end of a link: the first alias heard from it directly, for as long as
    // that alias stays in the table.
    auto direct = _directAliases.find(linkId);
    const bool neighbour =
        hops == 0 && (direct == _directAliases.end() || direct->second == aliasId || !_routes.contains(direct->second));
    if (!_routes.contains(aliasId)) {
        if (_routes.size() >= kRouteCapacity && !makeRoom(linkId, neighbour)) return false;
        _aliasLinks.set(aliasId, linkId);
    }
    if (neighbour) _directAliases[linkId] = aliasId;
    auto [count, fresh] = _hopCounts.try_emplace(aliasId, kMaxHops);
    count->second = std::min(count->second, hops + 1);
    // The origin, not the arrival: a route fades 90 s after the presence was made, wherever it is heard.
    recordNewer(_routes[aliasId], linkId, origin);
    return true;
}

bool AliasTable::learnHighRoute(const std::string &linkId, const std::string &aliasId, TimePoint origin) {
    return recordNewer(_highRoutes[aliasId], linkId, origin);
}

bool AliasTable::makeRoom(const std::string &linkId, bool direct) {
    // One link must not hold the table hostage: a new alias takes the place of the oldest alias heard
    // through the link that holds the most, when that link holds at least two more than the new alias's
    // own (so places do not swing back and forth), and always for a neighbour's own alias. Neighbours'
    // own aliases are never given up.
    std::unordered_map<std::string, std::size_t> held;
    for (const auto &[alias, link] : _aliasLinks)
        ++held[link];
    std::unordered_set<std::string> neighbours;
    for (const auto &[link, alias] : _directAliases)
        neighbours.insert(alias);
    const std::string *largest = nullptr;
    std::size_t most = 0;
    for (const auto &[link, count] : held) {
        if (count > most) {
            most = count;
            largest = &link;
        }
    }
    if (!largest) return false;
    const auto own = held.find(linkId);
    const std::size_t ownCount = own == held.end() ? 0 : own->second;
    if (!direct && most < ownCount + 2) return false;
    for (const auto &[alias, link] : _aliasLinks) {
        if (link != *largest || neighbours.contains(alias)) continue;
        const std::string victim = alias; // forget erases the entry the loop stands on
        forget(victim);
        return true;
    }
    return false;
}

bool AliasTable::mayHoldPeer(const std::string &aliasId) const {
    // Only an alias that has its place in the routing table becomes a peer.
    if (!_routes.contains(aliasId)) return false;
    return _peers.size() < kPeerCapacity || _peers.contains(aliasId);
}

bool AliasTable::heardSince(const std::string &aliasId, TimePoint origin) const {
    auto known = _peers.find(aliasId);
    return known != _peers.end() && known->second.lastSeen > origin;
}

void AliasTable::setPeer(const std::string &aliasId, MeshPeer peer, FramePtr presence) {
    _peers.insert_or_assign(aliasId, std::move(peer));
    _presenceFrames.set(aliasId, std::move(presence));
}

std::vector<FramePtr> AliasTable::presences() const {
    std::vector<FramePtr> frames;
    frames.reserve(_presenceFrames.size());
    for (const auto &[alias, frame] : _presenceFrames)
        frames.push_back(frame);
    return frames;
}

void AliasTable::forget(const std::string &aliasId) {
    _peers.erase(aliasId);
    _routes.erase(aliasId);
    _highRoutes.erase(aliasId);
    _hopCounts.erase(aliasId);
    _presenceFrames.erase(aliasId);
    _aliasLinks.erase(aliasId);
}

void AliasTable::removeLink(const std::string &linkId) {
    _directAliases.erase(linkId);
    for (auto &[alias, routes] : _routes)
        routes.erase(linkId);
    for (auto &[alias, routes] : _highRoutes)
        routes.erase(linkId);
}

void AliasTable::expire(TimePoint now) {
    std::erase_if(_peers, [&](const auto &entry) { return entry.second.lastSeen < now - kRouteLifetime; });

    // Routing state leaves with its peer.
    const auto gone = [this](const auto &entry) { return !_peers.contains(entry.first); };
    std::erase_if(_hopCounts, gone);
    std::erase_if(_routes, gone);
    std::erase_if(_highRoutes, gone);
    std::vector<std::string> old;
    for (const auto &[alias, frame] : _presenceFrames) {
        if (!_peers.contains(alias)) old.push_back(alias);
    }
    for (const auto &alias : old)
        _presenceFrames.erase(alias);
    old.clear();
    for (const auto &[alias, link] : _aliasLinks) {
        if (!_routes.contains(alias)) old.push_back(alias);
    }
    for (const auto &alias : old)
        _aliasLinks.erase(alias);
    std::erase_if(_directAliases, [this](const auto &entry) { return !_routes.contains(entry.second); });
}

void DepartureBook::remember(const std::string &aliasId, FramePtr leave, TimePoint now) {
    if (!_departures.contains(aliasId)) {
        _departures.set(aliasId, now + kDepartureMark);
        while (_departures.size() > kDepartureCapacity)
            _departures.dropOldest();
    }
    _leaveNotices.set(aliasId, std::move(leave));
    while (_leaveNotices.size() > kLeaveNoticeCapacity)
        _leaveNotices.dropOldest();
}

void DepartureBook::expire(TimePoint now,
                           const std::function<const TimePoint *(const std::string &frameId)> &deadlineOf) {
    std::vector<std::string> ended;
    for (const auto &[alias, until] : _departures) {
        if (until <= now) ended.push_back(alias);
    }
    for (const auto &alias : ended)
        _departures.erase(alias);
    ended.clear();
    for (const auto &[alias, notice] : _leaveNotices) {
        const TimePoint *deadline = deadlineOf(notice->id);
        if (!deadline || *deadline <= now) ended.push_back(alias);
    }
    for (const auto &alias : ended)
        _leaveNotices.erase(alias);
}

} // namespace mesh
} // namespace zorim
