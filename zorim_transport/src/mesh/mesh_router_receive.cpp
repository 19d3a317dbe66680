// The receive pipeline: every check in a fixed order, then the handling by kind.
#include "mesh/mesh_router.h"

#include "mesh/mesh_fields.h"
#include "mesh/mesh_wire.h"

namespace zorim {

using mesh::characterCount;
using mesh::intField;
using mesh::isTrue;
using mesh::textField;

QCoro::Task<> MeshRouter::receive(std::string linkId, Bytes bytes) {
    // 1. Length first, before any decoding.
    if (_disposed || bytes.size() > mesh::kMaxFrameBytes) co_return;
    auto link = linkOf(linkId);
    if (!link) co_return;

    // 2. Decoding errors reach the link's owner.
    auto frame = frameFromWire(MeshWire::decodeReceived(bytes));
    const Map &body = frame->body;
    const Map &envelope = frame->envelope;

    // 3. Version and hop limits.
    const std::int64_t *version = intField(body, "version");
    if (!version || *version != mesh::kVersion) co_return;
    const std::int64_t *hopsField = intField(envelope, "hops");
    if (!hopsField) co_return;
    const std::int64_t hops = *hopsField;
    std::int64_t hopLimit = mesh::kMaxHops;
    if (envelope.contains("hopLimit")) {
        const std::int64_t *limit = intField(envelope, "hopLimit");
        if (!limit) co_return;
        hopLimit = *limit;
    }
    if (hops < 0 || hopLimit < 1 || hopLimit > mesh::kMaxHops || hops >= hopLimit) co_return;

    // 4. Lifetime; its format errors pass on.
    frame->lifetimeMs = lifetimeOf(body);

    // 5. Large frames only over fast links.
    if (frame->large && link->bandwidth != LinkBandwidth::high) co_return;

    // 6. Remaining time within the lifetime.
    const std::int64_t *remainingMs = intField(envelope, "remainingMs");
    if (!remainingMs || *remainingMs <= 0 || *remainingMs > frame->lifetimeMs) co_return;

    frame->id = mesh::requiredText(body, "id");

    // 7. Public frames within their reach, once.
    if (frame->kind == mesh::kKindPublic) {
        const std::int64_t *reachField = intField(body, "reach");
        const std::int64_t reach = reachField ? *reachField : 0;
        if ((reach != 1 && reach != 3 && reach != 7) || hops >= reach || _memory.seen(frame->id)) co_return;
    }

    // 8. Id length, then the in-flight guard (presence goes through unguarded: each copy routes).
    if (characterCount(frame->id) > mesh::kMaxIdChars) co_return;
    const bool guarded = frame->kind != mesh::kKindPresence;
    if (guarded && !_memory.enterInFlight(frame->id)) co_return;
    struct InFlightRelease {
        MeshRouter *router;
        Alive token;
        std::string id;
        bool active;
        ~InFlightRelease() {
            if (active && !token.expired()) router->_memory.leaveInFlight(id);
        }
    } release{this, alive(), frame->id, guarded};

    co_await receiveChecked(std::move(linkId), std::move(frame), hops);
}

QCoro::Task<> MeshRouter::receiveChecked(std::string linkId, std::shared_ptr<Frame> frame, std::int64_t hops) {
    const Map &body = frame->body;

    // 9. The author: keys present, signature good, id matching the keys.
    const Value *profileField = body.find("profile");
    if (!profileField) throw FormatError("Unexpected value type");
    PeerProfile author = PeerProfile::fromJson(profileField->asMap());
    if (!author.identity()) co_return;
    // The body was read from the very bytes that arrived, so only the signature over them is left to check.
    const std::string *signature = textField(frame->envelope, "signature");
    if (!signature ||
        !_authorKeys.verify(*author.identity(), concat({asBytes(MeshWire::kDomain), frame->canonical}), *signature)) {
        co_return;
    }
    std::string authorId;
    try {
        authorId = MeshIdentity::publicId(*author.identity());
    } catch (const std::exception &) {
        co_return;
    }
    if (authorId != author.id()) co_return;

    // 10. Local deadline from the first copy met.
    const TimePoint now = _clock.now();
    const TimePoint deadline =
        _memory.firstDeadline(frame->id, now + std::chrono::milliseconds(*intField(frame->envelope, "remainingMs")));
    if (deadline <= now) co_return;

    // 11. Own frames coming back.
    if ((_identity && authorId == _identity->id()) || (_c.recipientOf && _c.recipientOf(authorId))) co_return;

    const std::string &kind = frame->kind;
    if (kind == mesh::kKindLeave) { // 12
        co_await handleLeave(std::move(linkId), std::move(frame), hops, std::move(authorId));
        co_return;
    }
    if (kind == mesh::kKindPresence && isDeparted(authorId)) co_return;       // 13
    if (kind == mesh::kKindAreaInventory || kind == mesh::kKindAreaRequest) { // 14
        if (_rates.claim(std::string(mesh::kControlRateKey) + linkId, false, now, mesh::kControlRate)) {
            co_await receivePublicControl(std::move(linkId), std::move(frame), hops);
        }
        co_return;
    }
    if (kind == mesh::kKindPublic) { // 15
        co_await receivePublic(std::move(linkId), std::move(frame), hops, std::move(authorId));
        co_return;
    }
    if (kind == mesh::kKindAreaFlag) { // 16
        co_await receiveAreaFlag(std::move(linkId), std::move(frame), hops, std::move(authorId));
        co_return;
    }

    // 17. The addressee among this device's own aliases.
    IdentityPtr addressee;
    if (const std::string *to = textField(body, "to")) {
        const std::string &toId = *to;
        if (_identity && toId == _identity->id()) {
            addressee = _identity;
        } else if (_c.recipientOf) {
            addressee = _c.recipientOf(toId);
        }
    }

    // 18. Data for this device is delivered and acknowledged, never forwarded.
    if (kind == mesh::kKindData && addressee) {
        co_await deliver(std::move(frame), std::move(addressee), std::move(author));
        co_return;
    }
    co_await handleForwarded(std::move(linkId), std::move(frame), hops, std::move(authorId));
}

QCoro::Task<> MeshRouter::handleLeave(std::string linkId, std::shared_ptr<Frame> frame, std::int64_t hops,
                                      std::string authorId) {
    if (_memory.seen(frame->id)) co_return;
    if (!_rates.claim(std::string(mesh::kLeaveRateKey) + linkId, false, _clock.now(), mesh::kLeaveRate)) co_return;
    markSeen(frame->id);
    frame->envelope.set("hops", hops + 1);
    rememberDeparture(authorId, frame);
    if (hops + 1 < mesh::kMaxHops) co_await flood(std::move(frame), std::move(linkId));
}

QCoro::Task<> MeshRouter::handleForwarded(std::string linkId, std::shared_ptr<Frame> frame, std::int64_t hops,
                                          std::string authorId) {
    const std::string &kind = frame->kind;
    const Alive token = alive();

    // 19. Presence routes are learnt before the duplicate check.
    const bool newHighPath = kind == mesh::kKindPresence && learnRoute(linkId, *frame, hops, authorId);

    // 20. Duplicates end here, unless a faster path has to spread.
    if (_memory.seen(frame->id) && !newHighPath) co_return;
    markSeen(frame->id);
    frame->envelope.set("hops", hops + 1);
    const bool onward = hops + 1 < mesh::kMaxHops;

    // 21. By kind.
    if (kind == mesh::kKindPresence) {
        if (!updatePeer(frame, authorId)) co_return;
    } else if (kind == mesh::kKindData) {
        if (!onward) co_return;
        std::exception_ptr failure;
        try {
            co_await retain(frame, isTrue(frame->body, "bulk"));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // A later copy is considered again.
            if (!token.expired()) _memory.forgetSeen(frame->id);
            std::rethrow_exception(failure);
        }
        if (token.expired()) co_return;
    } else if (kind == mesh::kKindReceipt) {
        co_await settleReceipt(frame, authorId);
        if (token.expired()) co_return;
    } else {
        // A future kind: forwarded only, and only so often per link.
        if (_rates.claim(std::string(mesh::kFutureRateKey) + linkId, false, _clock.now(), mesh::kFutureRate) &&
            onward) {
            co_await flood(std::move(frame), std::move(linkId));
        }
        co_return;
    }

    // 22. Onward, except back where it came from.
    if (onward) co_await flood(frame, linkId);
    if (token.expired()) co_return;

    // 23. A neighbour's own presence greets its link once.
    if (kind == mesh::kKindPresence && hops == 0 && _links.markDirect(linkId)) {
        co_await greetDirectLink(std::move(linkId));
    }
}

} // namespace zorim
