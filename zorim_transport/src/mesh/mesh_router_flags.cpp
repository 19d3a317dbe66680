// Flags against public posts: flagging with a proof of work, retention and its store, received flags.
#include "mesh/mesh_router.h"

#include "core/value_json.h"
#include "mesh/mesh_fields.h"
#include "mesh/mesh_store_records.h"
#include "mesh/mesh_wire.h"

namespace zorim {

namespace {

// True only when the profile's keys hash to its own id. Keys that fail to parse count as false.
bool keysName(const PeerProfile &profile) {
    if (!profile.identity()) return false;
    try {
        return MeshIdentity::publicId(*profile.identity()) == profile.id();
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace

// Copies the retained flags in the board's own order.
std::vector<AreaFlag> MeshRouter::areaFlags() const {
    std::vector<AreaFlag> flags;
    flags.reserve(_flags.size());
    for (const auto &[id, flag] : _flags.flags())
        flags.push_back(flag);
    return flags;
}

// Returns silently when disposed, without an identity, for an unknown or expired post, or for a
// post already flagged by this alias.
QCoro::Task<> MeshRouter::flagPublic(std::string postId) {
    const IdentityPtr signer = _identity;
    if (_disposed || !signer) co_return;
    const TimePoint now = _clock.now();
    const FramePtr *post = _posts.find(postId);
    const TimePoint *expiryEntry = _posts.expiry(postId);
    if (!post || !expiryEntry || *expiryEntry <= now) co_return;
    const TimePoint expiry = *expiryEntry;
    const FramePtr postFrame = *post;
    const std::string flaggerId = signer->id();
    if (_flags.flaggedBy(postId, flaggerId)) co_return; // one flag per alias and post
    // The rate is claimed before mining, so a flag that is later dropped still uses up its slot.
    if (!_rates.claim(mesh::kLocalFlagRateKey, false, now, mesh::kLocalFlagRate)) throw StateError("Flag rate limit");

    const Alive token = alive();
    // Mining suspends. Afterwards the router's existence is checked again and the remaining life
    // is recomputed from the post's expiry: 5 s left gives a lifetime of 5000 ms, and under 1 ms
    // nothing is sent.
    auto mining = AreaFlag::mine(postId, flaggerId);
    const std::int64_t nonce = co_await std::move(mining);
    if (token.expired() || _disposed) co_return;
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(expiry - _clock.now());
    if (remaining.count() < 1) co_return;

    const std::string id = randomId();
    // Exactly three fields with the fixed flag name; retainFlag refuses any other profile shape.
    const Map profile{{"id", flaggerId}, {"name", std::string(mesh::kFlagName)}, {"identity", signer->publicKeys()}};
    const Map body{{"version", mesh::kVersion},
                   {"kind", std::string(mesh::kKindAreaFlag)},
                   {"id", id},
                   {"profile", profile},
                   {"ack", postId},
                   {"nonce", nonce},
                   {"reach", postFrame->body.at("reach")},
                   {"lifetimeMs", static_cast<std::int64_t>(remaining.count())}};
    auto frame = frameOf(MeshWire::sign(encodeJson(body), *signer));
    frame->id = id;
    frame->lifetimeMs = remaining.count();
    _memory.setDeadline(id, expiry);
    // Kept under the local link id before flooding. A flag that is refused is neither marked seen
    // nor flooded.
    auto retaining = retainFlag(frame, PeerProfile::fromJson(profile), std::string(mesh::kLocalFlagLink), expiry, true);
    const bool retained = co_await std::move(retaining);
    if (!retained || token.expired()) co_return;
    markSeen(id);
    auto flooding = flood(frame);
    co_await std::move(flooding);
}

// Returns true only if the flag ended up held. Restores pass persist = false, because their record
// is already stored.
QCoro::Task<bool> MeshRouter::retainFlag(FramePtr frame, PeerProfile flagger, std::string linkId, TimePoint deadline,
                                         bool persist) {
    const Map &body = frame->body;
    const TimePoint now = _clock.now();
    // 1-2. Kind and ids.
    const std::string *postId = mesh::textField(body, "ack");
    const std::string *id = mesh::textField(body, "id");
    if (frame->kind != mesh::kKindAreaFlag || !postId || !id || mesh::characterCount(*id) > mesh::kMaxIdChars) {
        co_return false;
    }
    // 3. Only flags of posts held here.
    const FramePtr *post = _posts.find(*postId);
    const TimePoint *expiryEntry = _posts.expiry(*postId);
    if (!post || !expiryEntry) co_return false;
    const TimePoint expiry = *expiryEntry;
    // 4-7. Nonce, flagger keys, life, proof of work.
    const std::int64_t *nonce = mesh::intField(body, "nonce");
    // The flagger's keys must name its id, both the flag and the post must still be alive, and the
    // nonce must prove work for this post and flagger.
    if (!nonce || *nonce < 0 || !keysName(flagger) || deadline <= now || expiry <= now ||
        !AreaFlag::validWork(*postId, flagger.id(), *nonce)) {
        co_return false;
    }
    // 8-10. The anonymous flagger profile, the post's reach, hops within it.
    const Map &profile = body.at("profile").asMap();
    const std::string *name = mesh::textField(profile, "name");
    if (profile.size() != 3 || !name || *name != mesh::kFlagName) co_return false;
    const std::int64_t reach = body.at("reach").asInt();
    // A flag must carry its post's reach and may not have travelled past it.
    if (reach != (*post)->body.at("reach").asInt() || frame->envelope.at("hops").asInt() > reach) co_return false;
    // 11-12. One flag per flagger alias and post, and one retention of it at a time.
    if (_flags.flaggedBy(*postId, flagger.id())) co_return false;
    // Guards the pair across the suspensions below, so two copies arriving together cannot both be
    // retained.
    if (!_flags.beginRetention(*postId, flagger.id())) co_return false;

    const Alive token = alive();
    // The destructor ends the retention on every exit path, including co_return and exceptions,
    // unless the router is gone.
    struct InFlight {
        MeshRouter *router;
        Alive token;
        std::string postId;
        std::string flaggerId;
        ~InFlight() {
            if (!token.expired()) router->_flags.endRetention(postId, flaggerId);
        }
    } inFlight{this, token, *postId, flagger.id()};

    // A flag never outlives its post.
    deadline = std::min(deadline, expiry);
    // Evicts the oldest flags until there is room. A false result means the router went away.
    while (_flags.size() >= mesh::kFlagCapacity) {
        auto evicting = mesh::removeStoredRecords(_c.flagStore, {*_flags.oldest()}, token,
                                                  [this](const std::string &id) { _flags.forget(id); });
        const bool stillHere = co_await std::move(evicting);
        if (!stillHere) co_return false;
    }
    const std::string flagId = *id;
    // Any queued removal of this id is cancelled before the record is written again.
    _flags.removals().cancel(flagId);
    if (persist && _c.flagStore) {
        // Stored before it is held. A failed write throws, and nothing is held.
        auto writing = _c.flagStore->put(flagId, mesh::encodeStoredRecord(frame->envelope, deadline));
        co_await std::move(writing);
        if (token.expired()) co_return false;
    }
    _flags.hold(AreaFlag{flagId, frame->body.at("ack").asText(), std::move(linkId), std::move(flagger), deadline},
                frame);
    _memory.setDeadline(flagId, deadline);
    _changes.notify();
    co_return true;
}

// Duplicates are ignored, and flags are rate-limited per link and per author before any work is
// done.
QCoro::Task<> MeshRouter::receiveAreaFlag(std::string linkId, std::shared_ptr<Frame> frame, std::int64_t hops,
                                          std::string authorId) {
    if (_memory.seen(frame->id)) co_return;
    const TimePoint now = _clock.now();
    if (!_rates.claim(std::string(mesh::kFlagLinkRateKey) + linkId, false, now, mesh::kFlagLinkRate)) co_return;
    if (!_rates.claim(std::string(mesh::kFlagAliasRateKey) + authorId, false, now)) co_return;

    // Works on a copy with its hop count raised, leaving the received frame unchanged.
    auto copy = std::make_shared<Frame>(*frame);
    copy->envelope.set("hops", hops + 1);
    PeerProfile flagger = PeerProfile::fromJson(frame->body.at("profile").asMap());
    const Alive token = alive();
    auto retaining = retainFlag(copy, std::move(flagger), linkId, _memory.deadlineAt(frame->id), true);
    const bool retained = co_await std::move(retaining);
    // Not retained: not marked seen either, so a later copy is considered again (once its post is here).
    if (!retained || token.expired()) co_return;
    markSeen(copy->id);
    // Floods on, except back to the sender, only while the next hop stays within reach. With reach
    // 3, a flag arriving at hops 1 goes out at 2; one arriving at hops 2 stops here.
    if (hops + 1 < copy->body.at("reach").asInt()) {
        auto flooding = flood(copy, std::move(linkId));
        co_await std::move(flooding);
    }
}

// Each record is checked again: its signature against the flagger's keys, and a deadline no
// further away than its lifetime allows.
QCoro::Task<> MeshRouter::restoreFlags(std::vector<std::string> texts) {
    const Alive token = alive();
    for (const std::string &text : texts) {
        bool retained = false;
        try {
            auto [envelope, deadline] = mesh::decodeStoredRecord(text);
            auto frame = frameFromWire(std::move(envelope));
            frame->id = mesh::requiredText(frame->body, "id");
            frame->lifetimeMs = lifetimeOf(frame->body);
            PeerProfile flagger = PeerProfile::fromJson(frame->body.at("profile").asMap());
            if (!flagger.identity() || !MeshWire::verify(frame->envelope, *flagger.identity()) ||
                std::chrono::milliseconds(frame->lifetimeMs) < deadline - _clock.now()) {
                throw FormatError("Invalid saved flag");
            }
            auto retaining =
                retainFlag(frame, std::move(flagger), std::string(mesh::kRestoredFlagLink), deadline, false);
            retained = co_await std::move(retaining);
            if (token.expired()) co_return;
            if (retained) markSeen(frame->id);
        } catch (const std::exception &) {
            if (token.expired()) co_return;
            retained = false;
        }
        // Refused or unreadable records are removed from the store. A false result means the
        // router went away.
        if (retained) continue;
        auto removing = mesh::removeRefusedRecord(_c.flagStore, text, token);
        const bool stillHere = co_await std::move(removing);
        if (!stillHere) co_return;
    }
}

// Retries earlier removals that the store refused, then ends flags that expired or whose post is
// gone.
QCoro::Task<> MeshRouter::expireFlags() {
    const TimePoint now = _clock.now();
    const Alive token = alive();
    auto retrying = _flags.removals().retry(token);
    co_await std::move(retrying);
    if (token.expired()) co_return;
    std::vector<std::string> ended;
    for (const auto &[id, flag] : _flags.flags()) {
        if (flag.localDeadline <= now || !_posts.holds(flag.ack)) ended.push_back(id);
    }
    if (ended.empty()) co_return;
    // Memory first: a store that refuses the removal is asked again on a later tick.
    for (const std::string &id : ended)
        _flags.forget(id);
    _changes.notify();
    for (std::string &id : ended) {
        auto removing = _flags.removals().remove(std::move(id), token);
        co_await std::move(removing);
        if (token.expired()) co_return;
    }
}

} // namespace zorim
