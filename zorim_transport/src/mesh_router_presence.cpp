// Routes, peers, departures, greetings of links, the tick and disposal.
#include "mesh_router.h"

namespace zorim {

namespace {

constexpr auto kRouteLifetime = std::chrono::seconds(90);
constexpr auto kDepartureMark = std::chrono::hours(24);
constexpr std::size_t kDepartureCapacity = 8192;
constexpr std::size_t kLeaveNoticeCapacity = 256;

// A route is live when any of its links passes `usable` and its time lies within the last 90
// seconds. A route stamped exactly 90 s ago is not live, since the comparison is strict.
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
    // A route counts only through a link that is still registered.
    return liveRoute(_routes, aliasId, _clock->now(), [this](const std::string &id) { return hasLink(id); });
}

bool MeshRouter::hasHighBandwidthRoute(const std::string &aliasId) const {
    // High routes also need the link still registered and still of high bandwidth.
    return liveRoute(_highRoutes, aliasId, _clock->now(), [this](const std::string &id) {
        auto link = linkOf(id);
        return link && link->bandwidth == LinkBandwidth::high;
    });
}

bool MeshRouter::isDeparted(const std::string &aliasId) const {
    const TimePoint *until = _departures.find(aliasId);
    // An entry past its mark answers false even before `tick` removes it.
    return until && *until > _clock->now();
}

bool MeshRouter::learnRoute(const std::string &, const Frame &, std::int64_t, const std::string &) {
    // Presence handling records routes here; until then nothing is learnt and no high path is new.
    return false;
}

bool MeshRouter::updatePeer(const FramePtr &, const std::string &) {
    // Presence handling updates the peer table here; until then presence is not passed on.
    return false;
}

void MeshRouter::rememberDeparture(const std::string &aliasId, const FramePtr &leave) {
    if (!_departures.contains(aliasId)) {
        // Capacity 8192: past it the oldest departures are dropped.
        _departures.set(aliasId, _clock->now() + kDepartureMark); // a later notice does not extend it
        while (_departures.size() > kDepartureCapacity)
            _departures.dropOldest();
    }
    // Erasing before setting makes this alias the newest entry, so its latest notice is kept and
    // is the last to go when the 256 limit drops the oldest.
    _leaveNotices.erase(aliasId);
    _leaveNotices.set(aliasId, leave);
    while (_leaveNotices.size() > kLeaveNoticeCapacity)
        _leaveNotices.dropOldest();
    // Forgets every peer and route entry for the alias.
    peers.erase(aliasId);
    _routes.erase(aliasId);
    _highRoutes.erase(aliasId);
    _hopCounts.erase(aliasId);
    _presenceFrames.erase(aliasId);
}

QCoro::Task<> MeshRouter::sendDepartures(std::string linkId) {
    auto link = linkOf(linkId);
    if (!link) co_return;
    std::vector<FramePtr> notices;
    // The notices are copied before any await, so changes to `_leaveNotices` while sending do not
    // affect this loop.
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
        // Stops when the router is gone or the link was removed or replaced. The pointer is
        // compared, so a link registered again under the same id also stops the loop.
        if (token.expired() || linkOf(link->id) != link) co_return;
        std::optional<Bytes> bytes;
        try {
            // If `wireFrame` throws, the link is dropped and sending ends. An empty result skips
            // the frame. A failed send ends the loop.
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
    // Departures go first, then the public inventory; liveness is checked between them because the
    // await may outlast the router.
    co_await sendDepartures(linkId);
    if (token.expired()) co_return;
    co_await sendPublicInventory(std::move(linkId));
}

QCoro::Task<> MeshRouter::announce() {
    // Presence frames are built by the presence handling; the moment still counts as announced.
    _lastAnnounce = _clock->now();
    co_return;
}

QCoro::Task<> MeshRouter::tick() {
    if (_disposed) co_return;
    const Alive token = alive();
    // Flags expire before posts, and liveness is checked after each await.
    auto flagsEnding = expireFlags();
    co_await std::move(flagsEnding);
    if (token.expired()) co_return;
    auto postsEnding = expirePosts();
    co_await std::move(postsEnding);
    if (token.expired()) co_return;
    const TimePoint now = _clock->now();
    // The alias is copied and the iterator advanced before erasing, so the erase never touches the
    // iterator still in use.
    for (auto it = _departures.begin(); it != _departures.end();) {
        const std::string alias = it->first;
        const TimePoint until = it->second;
        ++it;
        if (until <= now) _departures.erase(alias);
    }
    std::vector<std::string> oldSeen;
    // Seen ids older than the retention are removed first, then the oldest ones beyond capacity;
    // high-path marks keep only ids still seen.
    for (const auto &[id, when] : _seen) {
        if (when < now - mesh::kSeenRetention) oldSeen.push_back(id);
    }
    for (const auto &id : oldSeen)
        _seen.erase(id);
    while (_seen.size() > mesh::kSeenCapacity)
        _seen.dropOldest();
    std::erase_if(_highPathSeen, [this](const std::string &id) { return !_seen.contains(id); });

    // Deadlines outlive their frames only while something still refers to the id.
    std::erase_if(_deadlines, [&](const auto &entry) {
        const auto &[id, deadline] = entry;
        if (_pending.contains(id)) return false;
        if (deadline <= now) return true;
        return !_seen.contains(id) && !_delivered.contains(id) && !_inFlight.contains(id);
    });
    // The retry pass is not forced, so only packets that are due are flooded again.
    co_await retryPending(false);
}

QCoro::Task<> MeshRouter::dispose() {
    // Set first so `tick` returns at once. Waiters are moved out before finishing; those already
    // done are skipped, and the rest fail with "Router disposed".
    _disposed = true;
    _timer.reset();
    _links.clear();
    auto waiters = std::move(_receiptWaiters);
    _receiptWaiters.clear();
    for (auto &[id, waiter] : waiters) {
        if (waiter->done) continue;
        waiter->error = std::make_exception_ptr(StateError("Router disposed"));
        waiter->finish();
    }
    co_return;
}

} // namespace zorim
