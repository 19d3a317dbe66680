// Routes, peers, departures, greetings of links, the tick and disposal.
#include "mesh/mesh_router.h"

#include "core/log.h"
#include "mesh/mesh_fields.h"
#include "mesh/mesh_wire.h"
#include "core/value_json.h"

namespace zorim {

namespace {

constexpr auto kRouteLifetime = std::chrono::seconds(90);
constexpr auto kDepartureMark = std::chrono::hours(24);
constexpr std::size_t kDepartureCapacity = 8192;
constexpr std::size_t kLeaveNoticeCapacity = 256;
constexpr std::size_t kPeerCapacity = 256;
constexpr std::size_t kRouteCapacity = 256;
constexpr std::size_t kMaxPeerAddresses = 8;
constexpr auto kAnnounceInterval = std::chrono::seconds(30);
/// The name a leave notice gives its retired alias: nothing of the person behind it.
constexpr std::string_view kLeaveName = "ZorimTalk";

/// Records `origin` for the link unless a newer time is recorded; whether it was recorded.
bool recordNewer(std::map<std::string, TimePoint> &times, const std::string &linkId, TimePoint origin) {
    auto [entry, fresh] = times.try_emplace(linkId, origin);
    if (fresh) return true;
    if (origin <= entry->second) return false;
    entry->second = origin;
    return true;
}

bool liveRoute(const std::unordered_map<std::string, std::map<std::string, TimePoint>> &routes,
               const std::string &aliasId, TimePoint now, const std::function<bool(const std::string &)> &usable) {
    auto entry = routes.find(aliasId);
    if (entry == routes.end()) return false;
    for (const auto &[linkId, origin] : entry->second) {
        if (usable(linkId) && origin > now - kRouteLifetime) return true;
    }
    return false;
}

} // namespace

bool MeshRouter::hasRoute(const std::string &aliasId) const {
    return liveRoute(_routes, aliasId, _clock->now(), [this](const std::string &id) { return hasLink(id); });
}

bool MeshRouter::hasHighBandwidthRoute(const std::string &aliasId) const {
    return liveRoute(_highRoutes, aliasId, _clock->now(), [this](const std::string &id) {
        auto link = linkOf(id);
        return link && link->bandwidth == LinkBandwidth::high;
    });
}

bool MeshRouter::isDeparted(const std::string &aliasId) const {
    const TimePoint *until = _departures.find(aliasId);
    return until && *until > _clock->now();
}

bool MeshRouter::learnRoute(const std::string &linkId, const Frame &frame, std::int64_t hops,
                            const std::string &authorId) {
    const auto deadline = _deadlines.find(frame.id);
    if (deadline == _deadlines.end()) return false;
    // The neighbour at the other end of a link: the first alias heard from it directly, for as long as
    // that alias stays in the table.
    auto direct = _directAliases.find(linkId);
    const bool neighbour = hops == 0 && (direct == _directAliases.end() || direct->second == authorId ||
                                         !_routes.contains(direct->second));
    if (!_routes.contains(authorId)) {
        if (_routes.size() >= kRouteCapacity && !makeRoomForAlias(linkId, neighbour)) return false;
        _aliasLinks.set(authorId, linkId);
    }
    if (neighbour) _directAliases[linkId] = authorId;
    // The origin, not the arrival: a route fades 90 s after the presence was made, wherever it is heard.
    const TimePoint origin = deadline->second - std::chrono::milliseconds(frame.lifetimeMs);
    auto [count, fresh] = _hopCounts.try_emplace(authorId, mesh::kMaxHops);
    count->second = std::min(count->second, hops + 1);
    recordNewer(_routes[authorId], linkId, origin);

    const auto link = linkOf(linkId);
    if (!mesh::isTrue(frame.envelope, "highPath") || !link || link->bandwidth != LinkBandwidth::high) return false;
    const bool newHighPath = _highPathSeen.insert(frame.id).second;
    if (recordNewer(_highRoutes[authorId], linkId, origin)) _changes.notify();
    if (_seen.contains(frame.id)) {
        // The slower copy went first: the faster one is what new links should be shown.
        auto copy = std::make_shared<Frame>(frame);
        copy->envelope.set("hops", hops + 1);
        _presenceFrames.set(authorId, std::move(copy));
    }
    return newHighPath;
}

bool MeshRouter::makeRoomForAlias(const std::string &linkId, bool direct) {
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
        const std::string victim = alias; // forgetAlias erases the entry the loop stands on
        forgetAlias(victim);
        return true;
    }
    return false;
}

void MeshRouter::forgetAlias(const std::string &aliasId) {
    peers.erase(aliasId);
    _routes.erase(aliasId);
    _highRoutes.erase(aliasId);
    _hopCounts.erase(aliasId);
    _presenceFrames.erase(aliasId);
    _aliasLinks.erase(aliasId);
}

bool MeshRouter::updatePeer(const FramePtr &frame, const std::string &authorId) {
    // Only an alias that has its place in the routing table becomes a peer.
    if (!_routes.contains(authorId)) return false;
    if (peers.size() >= kPeerCapacity && !peers.contains(authorId)) return false;
    const Value *listed = frame->body.find("addresses");
    if (!listed || !listed->ifList()) throw FormatError("Unexpected value type");
    std::vector<std::string> addresses;
    for (const Value &item : listed->asList()) {
        if (addresses.size() == kMaxPeerAddresses) break;
        if (const std::string *address = item.ifText()) addresses.push_back(*address);
    }
    const auto deadline = _deadlines.find(frame->id);
    if (deadline == _deadlines.end()) return false;
    const TimePoint origin = deadline->second - std::chrono::milliseconds(frame->lifetimeMs);
    if (auto known = peers.find(authorId); known != peers.end() && known->second.lastSeen > origin) return false;
    PeerProfile profile = PeerProfile::fromJson(frame->body.at("profile").asMap());
    peers.insert_or_assign(authorId, MeshPeer{std::move(profile), std::move(addresses), origin});
    _presenceFrames.set(authorId, frame);
    _changes.notify();
    return true;
}

void MeshRouter::rememberDeparture(const std::string &aliasId, const FramePtr &leave) {
    if (!_departures.contains(aliasId)) {
        _departures.set(aliasId, _clock->now() + kDepartureMark); // a later notice does not extend it
        while (_departures.size() > kDepartureCapacity)
            _departures.dropOldest();
    }
    _leaveNotices.set(aliasId, leave);
    while (_leaveNotices.size() > kLeaveNoticeCapacity)
        _leaveNotices.dropOldest();
    forgetAlias(aliasId);
    _changes.notify();
}

QCoro::Task<> MeshRouter::sendDepartures(std::string linkId) {
    auto link = linkOf(linkId);
    if (!link) co_return;
    std::vector<FramePtr> notices;
    for (const auto &[alias, notice] : _leaveNotices)
        notices.push_back(notice);
    co_await sendEach(std::move(link), std::move(notices));
}

QCoro::Task<> MeshRouter::replayPresence(LinkPtr link) {
    std::vector<FramePtr> frames;
    for (const auto &[alias, frame] : _presenceFrames)
        frames.push_back(frame);
    co_await sendEach(std::move(link), std::move(frames));
}

QCoro::Task<> MeshRouter::sendEach(LinkPtr link, std::vector<FramePtr> frames) {
    const Alive token = alive();
    for (const auto &frame : frames) {
        if (token.expired() || linkOf(link->id) != link) co_return;
        std::optional<Bytes> bytes;
        try {
            bytes = wireFrame(*frame, *link);
        } catch (const std::exception &) {
            dropFailedLink(link);
            co_return;
        }
        if (!bytes) continue;
        if (!co_await sendOnLink(link, std::move(*bytes), true)) co_return;
    }
}

QCoro::Task<> MeshRouter::greetDirectLink(std::string linkId) {
    const Alive token = alive();
    co_await sendDepartures(linkId);
    if (token.expired()) co_return;
    co_await sendPublicInventory(std::move(linkId));
}

std::shared_ptr<MeshRouter::Frame> MeshRouter::ownFrame(const Map &body, const MeshIdentity &signer,
                                                        std::int64_t lifetimeMs) {
    auto frame = frameOf(MeshWire::sign(encodeJson(body), signer));
    frame->id = mesh::requiredText(body, "id");
    frame->lifetimeMs = lifetimeMs;
    markSeen(frame->id);
    _deadlines[frame->id] = _clock->now() + std::chrono::milliseconds(lifetimeMs);
    return frame;
}

QCoro::Task<> MeshRouter::announce() {
    if (_disposed || !identity) co_return;
    // The notices of this device's retired aliases go again while they live, for links met since.
    std::vector<FramePtr> notices;
    for (const auto &[alias, notice] : _leaveNotices) {
        if (_c.recipientOf && _c.recipientOf(alias)) notices.push_back(notice);
    }

    const PeerProfile current = _c.profileSource ? _c.profileSource() : PeerProfile(identity->id(), std::string(kLeaveName));
    const PeerProfile profile(identity->id(), current.name(), current.age(), current.gender(), identity->publicKeys(),
                              current.recognition(), current.visible());
    List addresses;
    if (_c.addressSource) {
        for (std::string &address : _c.addressSource()) {
            if (addresses.size() == kMaxPeerAddresses) break;
            addresses.emplace_back(std::move(address));
        }
    }
    const Map body{
        {"version", mesh::kVersion},
        {"kind", std::string(mesh::kKindPresence)},
        {"wireVersion", mesh::kVersion},
        {"id", randomId()},
        {"profile", profile.toJson()},
        {"addresses", std::move(addresses)},
        {"lifetimeMs", mesh::kMaxControlLifetimeMs},
    };
    auto presence = ownFrame(body, *identity, mesh::kMaxControlLifetimeMs);
    presence->envelope.set("highPath", true);
    // Set before any wait, so that overlapping ticks do not announce twice.
    _lastAnnounce = _clock->now();

    const Alive token = alive();
    for (auto &notice : notices) {
        co_await flood(notice);
        if (token.expired()) co_return;
    }
    co_await flood(std::move(presence));
}

QCoro::Task<> MeshRouter::retireAlias(IdentityPtr retired) {
    if (!retired) co_return;
    const Map profile{{"id", retired->id()}, {"name", std::string(kLeaveName)}, {"identity", retired->publicKeys()}};
    const Map body{
        {"version", mesh::kVersion},
        {"kind", std::string(mesh::kKindLeave)},
        {"id", randomId()},
        {"profile", profile},
        {"lifetimeMs", mesh::kMaxControlLifetimeMs},
    };
    auto notice = ownFrame(body, *retired, mesh::kMaxControlLifetimeMs);
    rememberDeparture(retired->id(), notice);
    if (_disposed) co_return;
    co_await flood(std::move(notice));
}

MeshDiagnostics MeshRouter::diagnostics() const {
    MeshDiagnostics d;
    for (const auto &[id, link] : _links)
        ++(link->bandwidth == LinkBandwidth::high ? d.fastLinks : d.slowLinks);
    d.pending = _pending.size();
    for (const auto &[alias, peer] : peers) {
        if (!hasRoute(alias)) continue;
        const auto hops = _hopCounts.find(alias);
        if (hops == _hopCounts.end()) continue;
        ++(hops->second == 1 ? d.neighbours : d.relayedPeers);
        d.maximumRouteHops = std::max(d.maximumRouteHops.value_or(hops->second), hops->second);
    }
    return d;
}

MeshRouter::TableSizes MeshRouter::tableSizes() const {
    return TableSizes{_seen.size(),    _deadlines.size(),      _delivered.size(),  peers.size(),
                      _routes.size(),  _presenceFrames.size(), _departures.size(), _leaveNotices.size(),
                      _pending.size(), _deposits.size(),       _rates.keyCount(),     _inventoryOffers.size()};
}

namespace {

void logTickFailure(const char *step, const std::exception &error) {
    qCWarning(lcMesh) << "Mesh tick step failed:" << step << error.what();
}

// Runs one asynchronous step of the tick; its failure is logged and ends only that step.
QCoro::Task<> tickStep(QCoro::Task<> step, const char *name) {
    try {
        co_await std::move(step);
    } catch (const std::exception &error) {
        logTickFailure(name, error);
    }
}

} // namespace

QCoro::Task<> MeshRouter::tick() {
    if (_disposed) co_return;
    const Alive token = alive();
    // Every step runs on its own: one that fails is logged and the others still run, so a store that
    // refuses a removal cannot stop presence, retries and pruning.
    const auto stopped = [&] { return token.expired() || _disposed; };

    auto flagsEnding = tickStep(expireFlags(), "flags"); // 1
    co_await std::move(flagsEnding);
    if (stopped()) co_return;

    try { // 2 and 3
        const TimePoint now = _clock->now();
        std::vector<std::string> ended;
        for (const auto &[alias, until] : _departures) {
            if (until <= now) ended.push_back(alias);
        }
        for (const auto &alias : ended)
            _departures.erase(alias);
        ended.clear();
        for (const auto &[alias, notice] : _leaveNotices) {
            const auto deadline = _deadlines.find(notice->id);
            if (deadline == _deadlines.end() || deadline->second <= now) ended.push_back(alias);
        }
        for (const auto &alias : ended)
            _leaveNotices.erase(alias);
    } catch (const std::exception &error) {
        logTickFailure("departures", error);
    }

    auto postsEnding = tickStep(expirePosts(), "posts"); // 4
    co_await std::move(postsEnding);
    if (stopped()) co_return;

    try { // 5 to 7
        expireMemories();
    } catch (const std::exception &error) {
        logTickFailure("memories", error);
    }

    if (!_lastAnnounce || _clock->now() - *_lastAnnounce >= kAnnounceInterval) { // 8
        auto announcing = tickStep(announce(), "presence");
        co_await std::move(announcing);
        if (stopped()) co_return;
    }

    try { // 9. Deadlines outlive their frames only while something still refers to the id.
        const TimePoint now = _clock->now();
        std::erase_if(_deadlines, [&](const auto &entry) {
            const auto &[id, deadline] = entry;
            if (_pending.contains(id)) return false;
            if (deadline <= now) return true;
            return !_seen.contains(id) && !_delivered.contains(id) && !_inFlight.contains(id);
        });
    } catch (const std::exception &error) {
        logTickFailure("deadlines", error);
    }

    auto retrying = tickStep(retryPending(false), "retries"); // 10
    co_await std::move(retrying);
    if (stopped()) co_return;
    _changes.notify(); // 11
}

void MeshRouter::expireMemories() {
    const TimePoint now = _clock->now();
    std::vector<std::string> old; // 5
    for (const auto &[id, when] : _seen) {
        if (when < now - mesh::kSeenRetention) old.push_back(id);
    }
    for (const auto &id : old)
        _seen.erase(id);
    while (_seen.size() > mesh::kSeenCapacity)
        _seen.dropOldest();
    std::erase_if(_highPathSeen, [this](const std::string &id) { return !_seen.contains(id); });
    old.clear();
    for (const auto &[id, when] : _publicSeen) {
        if (when < now - mesh::kSeenRetention) old.push_back(id);
    }
    for (const auto &id : old)
        _publicSeen.erase(id);
    while (_publicSeen.size() > mesh::kSeenCapacity)
        _publicSeen.dropOldest();

    std::erase_if(peers, [&](const auto &entry) { return entry.second.lastSeen < now - kRouteLifetime; }); // 6

    // 7. Routing state leaves with its peer.
    const auto gone = [this](const auto &entry) { return !peers.contains(entry.first); };
    std::erase_if(_hopCounts, gone);
    std::erase_if(_routes, gone);
    std::erase_if(_highRoutes, gone);
    old.clear();
    for (const auto &[alias, frame] : _presenceFrames) {
        if (!peers.contains(alias)) old.push_back(alias);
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

QCoro::Task<> MeshRouter::dispose() {
    _disposed = true;
    _timer.reset();
    _links.clear();
    _directLinks.clear();
    auto waiters = std::move(_receiptWaiters);
    _receiptWaiters.clear();
    for (auto &[id, waiter] : waiters) {
        if (waiter->done) continue;
        waiter->error = std::make_exception_ptr(StateError("Router disposed"));
        waiter->finish();
    }
    _changes.close();
    co_return;
}

} // namespace zorim
