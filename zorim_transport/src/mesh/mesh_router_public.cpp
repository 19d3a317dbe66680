// Public posts and alerts: publishing, the checks of a received post, retention and its store,
// history, clearing and the audience estimate.
#include "mesh/mesh_router.h"

#include "core/log.h"
#include "core/value_json.h"
#include "mesh/mesh_fields.h"
#include "mesh/mesh_store_records.h"
#include "mesh/mesh_wire.h"

namespace zorim {

namespace {

// A missing reach counts as 0, so such a post is never forwarded, since hops + 1 < 0 is always
// false.
std::int64_t reachOf(const Map &body) {
    const std::int64_t *reach = mesh::intField(body, "reach");
    return reach ? *reach : 0;
}

} // namespace

// Built from the current identity and the profile source's name; the inventory controls and posts
// use it as their author.
Map MeshRouter::publicAuthor() const {
    return Map{{"id", _identity->id()}, {"name", _c.profileSource().name()}, {"identity", _identity->publicKeys()}};
}

// Alerts take the maximum hops and the alert lifetime; ordinary posts take the chosen reach. The
// post is built before any wait, so the caller gets it even when the router dies midway; in that
// case it is not marked seen, accepted or flooded.
QCoro::Task<AreaPost> MeshRouter::publish(std::string text, bool alert, AreaReach reach) {
    if (!_identity) throw StateError("Router disposed");
    const TimePoint now = _clock.now();
    // Checked and recorded before the first wait, so two calls in a row cannot both pass.
    if (!_posts.spacedEnough(alert, now)) throw StateError("Public rate limit");
    const std::string id = randomId();
    const std::int64_t lifetimeMs = alert ? mesh::kAlertLifetimeMs : mesh::kPostLifetimeMs;
    Map body{{"version", mesh::kVersion},
             {"kind", std::string(mesh::kKindPublic)},
             {"id", id},
             {"profile", publicAuthor()},
             {"text", trimmedText(text)},
             {"alert", alert},
             {"reach", alert ? mesh::kMaxHops : reachHops(reach)},
             {"lifetimeMs", lifetimeMs}};
    const TimePoint expiry = now + std::chrono::milliseconds(lifetimeMs);
    AreaPost post = AreaPost::fromBody(body, now, expiry);
    _posts.markPublished(alert, now);

    auto frame = frameOf(MeshWire::sign(encodeJson(body), *_identity));
    frame->id = id;
    frame->lifetimeMs = lifetimeMs;
    // Set before retainPublic, which reads this deadline with deadlineAt for the store record and
    // the expiry.
    _memory.setDeadline(id, expiry);
    const Alive token = alive();
    // false keeps the author's own copy at its original hop count.
    auto retaining = retainPublic(id, frame, false);
    co_await std::move(retaining);
    if (token.expired()) co_return post;
    markSeen(id);
    _posts.markAccepted(id, _clock.now());
    if (_c.onArea) {
        auto sink = _c.onArea(post);
        co_await std::move(sink);
        if (token.expired()) co_return post;
    }
    auto flooding = flood(frame);
    co_await std::move(flooding);
    co_return post;
}

// Repeats are only re-marked as seen. The author's rate is claimed before the link's, so a flood
// from one link cannot hide behind many authors.
QCoro::Task<> MeshRouter::receivePublic(std::string linkId, std::shared_ptr<Frame> frame, std::int64_t hops,
                                        std::string authorId) {
    const TimePoint now = _clock.now();
    // A copy captured earlier and replayed once the seen ids have rolled over is still a repeat.
    if (_posts.accepted(frame->id) || _posts.holds(frame->id)) {
        markSeen(frame->id);
        co_return;
    }
    const AreaPost post = AreaPost::fromBody(frame->body, now, _memory.deadlineAt(frame->id));
    // The author's claim stays counted when the link's is refused.
    if (!_rates.claim(authorId, post.alert, now)) co_return;
    if (!_rates.claim(std::string(mesh::kPublicLinkRateKey) + linkId, false, now, mesh::kPublicLinkRate)) co_return;

    const Alive token = alive();
    const std::string id = frame->id;
    // true stores the copy at one more hop than it arrived with.
    auto retaining = retainPublic(id, frame, true);
    co_await std::move(retaining);
    if (token.expired()) co_return;
    _posts.markAccepted(id, _clock.now());

    // Flags offered for this post can be asked for now.
    for (std::string link : _inventory.linksOfferingFlags()) {
        auto requesting = requestKnownFlags(std::move(link));
        co_await std::move(requesting);
        if (token.expired()) co_return;
    }
    if (_c.onArea) {
        auto sink = _c.onArea(post);
        co_await std::move(sink);
        if (token.expired()) co_return;
    }
    markSeen(id);
    // Forwarded only while the next hop stays inside reach: with reach 3, a copy that arrived at
    // hops 1 is forwarded (2 < 3), one at hops 2 is not. The held copy goes out, and the arrival
    // link is passed to flood.
    if (hops + 1 < reachOf(frame->body)) {
        const FramePtr *held = _posts.find(id);
        if (held) {
            auto flooding = flood(*held, std::move(linkId));
            co_await std::move(flooding);
        }
    }
}

// When the store is full and this id is new, the oldest post is removed from the store and then
// forgotten, which makes room before the write. A router that dies in between ends the call.
QCoro::Task<> MeshRouter::retainPublic(std::string postId, FramePtr frame, bool received) {
    const Alive token = alive();
    if (!_posts.holds(postId) && _posts.size() >= mesh::kPublicCapacity) {
        auto evicting = mesh::removeStoredRecords(_c.publicStore, {*_posts.oldest()}, token,
                                                  [this](const std::string &id) { _posts.forget(id); });
        const bool stillHere = co_await std::move(evicting);
        if (!stillHere) co_return;
    }
    // A received copy is held at the distance from its author at which it arrived here.
    FramePtr held = frame;
    // A missing hops field counts as 0, so that copy is held at 1.
    if (received) {
        auto copy = std::make_shared<Frame>(*frame);
        const std::int64_t *hops = mesh::intField(frame->envelope, "hops");
        copy->envelope.set("hops", (hops ? *hops : 0) + 1);
        held = std::move(copy);
    }
    const TimePoint deadline = _memory.deadlineAt(postId);
    // Any removal still queued for this id is cancelled, so it cannot delete the record written
    // next.
    _posts.removals().cancel(postId);
    // Written to the store before it is held in memory; when the router dies during the write, the
    // post is not held.
    if (_c.publicStore) {
        auto writing = _c.publicStore->put(postId, mesh::encodeStoredRecord(held->envelope, deadline));
        co_await std::move(writing);
        if (token.expired()) co_return;
    }
    _posts.hold(postId, held, deadline);
    _changes.notify();
}

// Each record is kept only if it is public, not past its deadline, not promising more time than
// its lifetime, and signed by the key whose public id matches its author. A record also goes when
// it does not fit or is already held. Any throw counts as refused, and every refused record is
// removed from the store.
QCoro::Task<> MeshRouter::restorePublic(std::vector<std::string> texts) {
    const Alive token = alive();
    for (const std::string &text : texts) {
        const TimePoint now = _clock.now();
        std::optional<AreaPost> post;
        std::shared_ptr<Frame> frame;
        TimePoint deadline;
        try {
            auto record = mesh::decodeStoredRecord(text);
            deadline = record.deadline;
            frame = frameFromWire(std::move(record.envelope));
            frame->id = mesh::requiredText(frame->body, "id");
            frame->lifetimeMs = lifetimeOf(frame->body);
            const PeerProfile author = PeerProfile::fromJson(frame->body.at("profile").asMap());
            // A lifetime of 90000 ms with a deadline 120 s away is refused, since 90 s < 120 s.
            const bool valid = frame->kind == mesh::kKindPublic && deadline >= now &&
                               std::chrono::milliseconds(frame->lifetimeMs) >= deadline - now && author.identity() &&
                               MeshIdentity::publicId(*author.identity()) == author.id() &&
                               MeshWire::verify(frame->envelope, *author.identity());
            if (valid && _posts.size() < mesh::kPublicCapacity && !_posts.holds(frame->id)) {
                post = AreaPost::fromBody(frame->body, now, deadline);
            }
        } catch (const std::exception &) {
            post.reset();
        }
        if (!post) {
            auto removing = mesh::removeRefusedRecord(_c.publicStore, text, token);
            const bool stillHere = co_await std::move(removing);
            if (!stillHere) co_return;
            continue;
        }
        // Held as stored, with no extra hop; its deadline also goes into memory, and it is marked
        // seen and accepted so that copies arriving later count as repeats.
        _posts.hold(frame->id, frame, deadline);
        _memory.setDeadline(frame->id, deadline);
        markSeen(frame->id);
        _posts.markAccepted(frame->id, now);
        if (_c.onArea) {
            auto sink = _c.onArea(*post);
            co_await std::move(sink);
            if (token.expired()) co_return;
        }
    }
}

// Removals the store refused earlier are retried before new ones are queued.
QCoro::Task<> MeshRouter::expirePosts() {
    const TimePoint now = _clock.now();
    const Alive token = alive();
    auto retrying = _posts.removals().retry(token);
    co_await std::move(retrying);
    if (token.expired()) co_return;
    std::vector<std::string> ended = _posts.ended(now);
    if (ended.empty()) co_return;
    // Memory first: a store that refuses the removal is asked again on a later tick.
    for (const std::string &id : ended)
        _posts.forget(id);
    _changes.notify();
    for (std::string &id : ended) {
        auto removing = _posts.removals().remove(std::move(id), token);
        co_await std::move(removing);
        if (token.expired()) co_return;
    }
}

// Only unexpired posts are listed; the creation time is worked back as expiry minus lifetime.
std::vector<AreaPost> MeshRouter::publicHistory() const {
    const TimePoint now = _clock.now();
    std::vector<AreaPost> posts;
    for (const auto &[id, frame] : _posts.frames()) {
        const TimePoint *expiry = _posts.expiry(id);
        if (!expiry || *expiry <= now) continue;
        const auto lifetime = std::chrono::milliseconds(frame->body.at("lifetimeMs").asInt());
        posts.push_back(AreaPost::fromBody(frame->body, *expiry - lifetime, *expiry));
    }
    return posts;
}

// Flags are removed from the store before they are cleared from memory. Posts are forgotten one by
// one as their removals succeed, and offers are cleared only when both stores have finished.
QCoro::Task<> MeshRouter::clearPublicHistory() {
    const Alive token = alive();
    std::vector<std::string> flagIds;
    for (const auto &[id, flag] : _flags.flags())
        flagIds.push_back(id);
    auto removingFlags = mesh::removeStoredRecords(_c.flagStore, std::move(flagIds), token);
    const bool flagsRemoved = co_await std::move(removingFlags);
    if (!flagsRemoved) co_return;
    _flags.clear();

    std::vector<std::string> postIds;
    for (const auto &[id, frame] : _posts.frames())
        postIds.push_back(id);
    auto removingPosts = mesh::removeStoredRecords(_c.publicStore, std::move(postIds), token,
                                                   [this](const std::string &id) { _posts.forget(id); });
    const bool postsRemoved = co_await std::move(removingPosts);
    if (!postsRemoved) co_return;
    _inventory.clear();
    _changes.notify();
}

// Counts visible peers with a live route within the reach's hop limit; a peer with no known hop
// count is taken to be kMaxHops away.
std::int64_t MeshRouter::estimatedAudience(AreaReach reach) const {
    std::int64_t audience = 0;
    for (const auto &[aliasId, peer] : peers()) {
        if (!peer.profile.visible() || !hasRoute(aliasId)) continue;
        if (_aliases.hopCount(aliasId).value_or(mesh::kMaxHops) <= reachHops(reach)) ++audience;
    }
    return audience;
}

} // namespace zorim
