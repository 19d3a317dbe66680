// Routes, peers, departures, greetings of links, the tick and disposal.
#include "mesh/mesh_router.h"

#include "core/log.h"
#include "core/value_json.h"
#include "mesh/mesh_fields.h"
#include "mesh/mesh_wire.h"

namespace zorim {

namespace {

constexpr std::size_t kMaxPeerAddresses = 8;
constexpr auto kAnnounceInterval = std::chrono::seconds(30);
/// The name a leave notice gives its retired alias: nothing of the person behind it.
constexpr std::string_view kLeaveName = "ZorimTalk";

} // namespace

// Asks the alias table about the current moment and counts a route only while the link it runs
// through is still open, as hasLink reports it.
bool MeshRouter::hasRoute(const std::string &aliasId) const {
    return _aliases.hasRoute(aliasId, _clock.now(), [this](const std::string &id) { return hasLink(id); });
}

// Like hasRoute, but the predicate accepts a link only while it is still present and its bandwidth
// is high, so a high route through a slow or closed link does not count.
bool MeshRouter::hasHighBandwidthRoute(const std::string &aliasId) const {
    return _aliases.hasHighRoute(aliasId, _clock.now(), [this](const std::string &id) {
        auto link = linkOf(id);
        return link && link->bandwidth == LinkBandwidth::high;
    });
}

bool MeshRouter::isDeparted(const std::string &aliasId) const {
    return _departures.isDeparted(aliasId, _clock.now());
}

// Returns true only when this frame is marked as a high path for the first time; a frame with no
// recorded deadline, or one the alias table refuses, teaches nothing. The origin is the deadline
// minus the lifetime: a deadline 100 s on the clock with lifetimeMs 90000 gives an origin of 10 s.
bool MeshRouter::learnRoute(const std::string &linkId, const Frame &frame, std::int64_t hops,
                            const std::string &authorId) {
    const TimePoint *deadline = _memory.deadline(frame.id);
    if (!deadline) return false;
    // The origin, not the arrival: a route fades 90 s after the presence was made, wherever it is heard.
    const TimePoint origin = *deadline - std::chrono::milliseconds(frame.lifetimeMs);
    if (!_aliases.learn(linkId, authorId, hops, origin)) return false;

    const auto link = linkOf(linkId);
    // A high route needs all three: the envelope flag, a link that is still open, and that link
    // being high bandwidth.
    if (!mesh::isTrue(frame.envelope, "highPath") || !link || link->bandwidth != LinkBandwidth::high) return false;
    // Taken before the high route is learned, because its answer is what the caller receives.
    const bool newHighPath = _memory.markHighPath(frame.id);
    if (_aliases.learnHighRoute(linkId, authorId, origin)) _changes.notify();
    // The copy keeps the caller's frame unchanged, and hops + 1 records the distance from this
    // device, as retainPublic does for posts.
    if (_memory.seen(frame.id)) {
        // The slower copy went first: the faster one is what new links should be shown.
        auto copy = std::make_shared<Frame>(frame);
        copy->envelope.set("hops", hops + 1);
        _aliases.setPresence(authorId, std::move(copy));
    }
    return newHighPath;
}

// Non-text addresses are skipped and at most eight are kept. A missing or non-list field throws
// FormatError rather than returning false, and a presence whose origin the alias table has already
// heard since is ignored, so a late replay cannot overwrite newer details.
bool MeshRouter::updatePeer(const FramePtr &frame, const std::string &authorId) {
    if (!_aliases.mayHoldPeer(authorId)) return false;
    const Value *listed = frame->body.find("addresses");
    if (!listed || !listed->ifList()) throw FormatError("Unexpected value type");
    std::vector<std::string> addresses;
    for (const Value &item : listed->asList()) {
        if (addresses.size() == kMaxPeerAddresses) break;
        if (const std::string *address = item.ifText()) addresses.push_back(*address);
    }
    const TimePoint *deadline = _memory.deadline(frame->id);
    if (!deadline) return false;
    const TimePoint origin = *deadline - std::chrono::milliseconds(frame->lifetimeMs);
    if (_aliases.heardSince(authorId, origin)) return false;
    PeerProfile profile = PeerProfile::fromJson(frame->body.at("profile").asMap());
    _aliases.setPeer(authorId, MeshPeer{std::move(profile), std::move(addresses), origin}, frame);
    _changes.notify();
    return true;
}

// The alias's routes and presence go together with the departure, and listeners are told once.
void MeshRouter::rememberDeparture(const std::string &aliasId, const FramePtr &leave) {
    _departures.remember(aliasId, leave, _clock.now());
    _aliases.forget(aliasId);
    _changes.notify();
}

// The notices are copied out before the first wait, so the departure table may change while they
// are being sent.
QCoro::Task<> MeshRouter::sendDepartures(std::string linkId) {
    auto link = linkOf(linkId);
    if (!link) co_return;
    std::vector<FramePtr> notices;
    for (const auto &[alias, notice] : _departures.notices())
        notices.push_back(notice);
    co_await sendEach(std::move(link), std::move(notices));
}

QCoro::Task<> MeshRouter::replayPresence(LinkPtr link) {
    co_await sendEach(std::move(link), _aliases.presences());
}

// Before each frame it checks that the router is alive and that the id still maps to this same
// link object, so a replaced link stops the loop. When wireFrame throws, the link is dropped. A
// nullopt skips only that frame, and a failed send ends the loop.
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

// Leave notices go before the inventory, and sendPublicInventory returns early when the link was
// dropped while they were being sent.
QCoro::Task<> MeshRouter::greetDirectLink(std::string linkId) {
    const Alive token = alive();
    co_await sendDepartures(linkId);
    if (token.expired()) co_return;
    co_await sendPublicInventory(std::move(linkId));
}

// The own frame is marked seen, so a copy that comes back through the mesh counts as a repeat. Its
// deadline is now plus the lifetime, which learnRoute and updatePeer later use to work back to the
// origin.
std::shared_ptr<MeshRouter::Frame> MeshRouter::ownFrame(const Map &body, const MeshIdentity &signer,
                                                        std::int64_t lifetimeMs) {
    auto frame = frameOf(MeshWire::sign(encodeJson(body), signer));
    frame->id = mesh::requiredText(body, "id");
    frame->lifetimeMs = lifetimeMs;
    markSeen(frame->id);
    _memory.setDeadline(frame->id, _clock.now() + std::chrono::milliseconds(lifetimeMs));
    return frame;
}

// Only the notices of aliases that recipientOf accepts are sent again. With no profile source, the
// name falls back to kLeaveName.
QCoro::Task<> MeshRouter::announce() {
    if (_disposed || !_identity) co_return;
    // The notices of this device's retired aliases go again while they live, for links met since.
    std::vector<FramePtr> notices;
    for (const auto &[alias, notice] : _departures.notices()) {
        if (_c.recipientOf && _c.recipientOf(alias)) notices.push_back(notice);
    }

    const PeerProfile current =
        _c.profileSource ? _c.profileSource() : PeerProfile(_identity->id(), std::string(kLeaveName));
    // The id and keys always come from the current identity, whatever profile the source returns;
    // only name, age, gender, recognition and visibility are taken from it.
    const PeerProfile profile(_identity->id(), current.name(), current.age(), current.gender(), _identity->publicKeys(),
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
    auto presence = ownFrame(body, *_identity, mesh::kMaxControlLifetimeMs);
    // This flag is what learnRoute reads on receivers before it learns a high route.
    presence->envelope.set("highPath", true);
    // Set before any wait, so that overlapping ticks do not announce twice.
    _lastAnnounce = _clock.now();

    const Alive token = alive();
    // Notices go one at a time and stop when the router dies, so the new presence is not flooded
    // from a disposed router.
    for (auto &notice : notices) {
        co_await flood(notice);
        if (token.expired()) co_return;
    }
    co_await flood(std::move(presence));
}

// The notice's profile holds only the retired id, the generic name and the public keys. The
// departure is remembered before the disposal check, so it is recorded even when nothing is sent.
QCoro::Task<> MeshRouter::retireAlias(IdentityPtr retired) {
    if (!retired) co_return;
    const Map profile{{"id", retired->id()}, {"name", std::string(kLeaveName)}, {"identity", retired->publicKeys()}};
    const Map body{
        {"version", mesh::kVersion}, {"kind", std::string(mesh::kKindLeave)},     {"id", randomId()},
        {"profile", profile},        {"lifetimeMs", mesh::kMaxControlLifetimeMs},
    };
    auto notice = ownFrame(body, *retired, mesh::kMaxControlLifetimeMs);
    rememberDeparture(retired->id(), notice);
    if (_disposed) co_return;
    co_await flood(std::move(notice));
}

// Only peers with a live route and a known hop count are counted: one hop is a neighbour, anything
// further is relayed. value_or seeds the maximum with the first count, so hops 1, 3, 2 give 3.
MeshDiagnostics MeshRouter::diagnostics() const {
    MeshDiagnostics d;
    for (const auto &[id, link] : _links.all())
        ++(link->bandwidth == LinkBandwidth::high ? d.fastLinks : d.slowLinks);
    d.pending = _queue.size();
    for (const auto &[alias, peer] : peers()) {
        if (!hasRoute(alias)) continue;
        const std::optional<std::int64_t> hops = _aliases.hopCount(alias);
        if (!hops) continue;
        ++(*hops == 1 ? d.neighbours : d.relayedPeers);
        d.maximumRouteHops = std::max(d.maximumRouteHops.value_or(*hops), *hops);
    }
    return d;
}

// A snapshot of counts only; nothing is pruned or changed here.
MeshRouter::TableSizes MeshRouter::tableSizes() const {
    return TableSizes{_memory.seenCount(),
                      _memory.deadlineCount(),
                      _memory.deliveredCount(),
                      peers().size(),
                      _aliases.routeCount(),
                      _aliases.presenceCount(),
                      _departures.departureCount(),
                      _departures.noticeCount(),
                      _queue.size(),
                      _queue.depositCount(),
                      _rates.keyCount(),
                      _inventory.offerCount()};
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

// Awaited steps are followed by a stop check, so a router disposed mid-tick does not go on to
// later steps. Synchronous steps catch their own errors. The step numbers in the comments give the
// order that must be kept: flags and posts expire before memories, and deadlines are pruned after
// the announce.
QCoro::Task<> MeshRouter::tick() {
    if (_disposed) co_return;
    const Alive token = alive();
    // Every step runs on its own: one that fails is logged and the others still run, so a store that
    // refuses a removal cannot stop presence, retries and pruning.
    const auto stopped = [&] { return token.expired() || _disposed; };

    auto flagsEnding = tickStep(expireFlags(), "flags"); // 1
    co_await std::move(flagsEnding);
    if (stopped()) co_return;

    // Departures are asked about the deadlines of their frames, so these run before memory expiry
    // removes those deadlines.
    try { // 2 and 3
        _departures.expire(_clock.now(), [this](const std::string &id) { return _memory.deadline(id); });
    } catch (const std::exception &error) {
        logTickFailure("departures", error);
    }

    auto postsEnding = tickStep(expirePosts(), "posts"); // 4
    co_await std::move(postsEnding);
    if (stopped()) co_return;

    try { // 5 to 7: seen ids, peers and their routing state
        const TimePoint now = _clock.now();
        _memory.expire(now);
        _posts.expireAccepted(now);
        _aliases.expire(now);
    } catch (const std::exception &error) {
        logTickFailure("memories", error);
    }

    // With a last announce at 0 s, a tick at 25 s skips this step and a tick at 31 s announces;
    // the first tick always announces.
    if (!_lastAnnounce || _clock.now() - *_lastAnnounce >= kAnnounceInterval) { // 8
        auto announcing = tickStep(announce(), "presence");
        co_await std::move(announcing);
        if (stopped()) co_return;
    }

    try { // 9. Deadlines outlive their frames only while something still refers to the id.
        _memory.pruneDeadlines(_clock.now(), [this](const std::string &id) { return _queue.contains(id); });
    } catch (const std::exception &error) {
        logTickFailure("deadlines", error);
    }

    // Pending retries run last, after pruning has settled what remains queued.
    auto retrying = tickStep(retryPending(false), "retries"); // 10
    co_await std::move(retrying);
    if (stopped()) co_return;
    // Reached only when no stop check fired, so listeners hear about one complete pass.
    _changes.notify(); // 11
}

// The flag is set first, so coroutines that are still running see it in their stop checks. Receipt
// waiters are failed with StateError rather than left hanging, and the change stream is closed
// last.
QCoro::Task<> MeshRouter::dispose() {
    _disposed = true;
    _timer.reset();
    _links.clear();
    _receiptWaiters.failAll(std::make_exception_ptr(StateError("Router disposed")));
    _changes.close();
    co_return;
}

} // namespace zorim
