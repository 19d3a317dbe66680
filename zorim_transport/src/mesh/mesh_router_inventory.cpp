// What direct neighbours offer and ask of each other, so that a device arriving later still receives
// the posts and flags live around it. Control frames go to one neighbour and are never forwarded.
#include "mesh/mesh_router.h"

#include <algorithm>

#include "core/value_json.h"
#include "mesh/mesh_fields.h"
#include "mesh/mesh_wire.h"

namespace zorim {

QCoro::Task<> MeshRouter::sendPublicInventory(std::string linkId) {
    // A link dropped meanwhile (its leave notices failed) gets no offers: they would outlive it.
    if (!hasLink(linkId)) co_return;
    const TimePoint now = _clock.now();
    // Posts, newest first, that the neighbour is still within reach of.
    std::vector<std::pair<std::string, FramePtr>> posts(_posts.frames().begin(), _posts.frames().end());
    std::reverse(posts.begin(), posts.end());
    std::vector<std::string> offered;
    for (const auto &[id, frame] : posts) {
        if (offered.size() == mesh::kInventoryPosts) break;
        const TimePoint *expiry = _posts.expiry(id);
        const std::int64_t *hops = mesh::intField(frame->envelope, "hops");
        const std::int64_t *reach = mesh::intField(frame->body, "reach");
        if (!expiry || *expiry <= now || !hops || !reach || *hops >= *reach) continue;
        offered.push_back(id);
    }
    _inventory.offer(linkId, offered);

    // Flags of offered posts, newest first; chosen before the first wait so they match the offer.
    std::vector<std::string> flagIds;
    Map flagPosts;
    std::vector<std::pair<std::string, AreaFlag>> flags(_flags.flags().begin(), _flags.flags().end());
    std::reverse(flags.begin(), flags.end());
    for (const auto &[id, flag] : flags) {
        if (flagIds.size() == mesh::kInventoryFlags) break;
        if (std::find(offered.begin(), offered.end(), flag.ack) == offered.end() || flag.localDeadline <= now) continue;
        const FramePtr *frame = _flags.frame(id);
        if (!frame) continue;
        const std::int64_t *hops = mesh::intField((*frame)->envelope, "hops");
        const std::int64_t *reach = mesh::intField((*frame)->body, "reach");
        if (!hops || !reach || *hops >= *reach) continue;
        flagIds.push_back(id);
        flagPosts.set(id, flag.ack);
    }

    const Alive token = alive();
    if (!offered.empty()) {
        auto sending = sendPublicControl(linkId, std::string(mesh::kKindAreaInventory), offered);
        co_await std::move(sending);
        if (token.expired()) co_return;
    }
    _inventory.extendOffer(linkId, flagIds);
    if (!flagIds.empty()) {
        auto sending = sendPublicControl(linkId, std::string(mesh::kKindAreaInventory), flagIds, flagPosts);
        co_await std::move(sending);
    }
}

QCoro::Task<> MeshRouter::sendPublicControl(std::string linkId, std::string kind, std::vector<std::string> ids,
                                            std::optional<Map> flagPosts) {
    auto link = linkOf(linkId);
    if (!link || !_identity) co_return;
    std::optional<Bytes> bytes;
    try {
        List idList(ids.begin(), ids.end());
        Map body{{"version", mesh::kVersion},
                 {"kind", kind},
                 {"id", randomId()},
                 {"profile", publicAuthor()},
                 {"ids", std::move(idList)}};
        if (flagPosts) body.set("flagPosts", std::move(*flagPosts));
        body.set("lifetimeMs", mesh::kControlLifetimeMs);
        Map envelope = MeshWire::sign(encodeJson(body), *_identity);
        envelope.set("remainingMs", mesh::kControlLifetimeMs);
        bytes = MeshWire::encode(envelope);
    } catch (const std::exception &) {
        bytes.reset();
    }
    if (!bytes) {
        dropFailedLink(link);
        co_return;
    }
    auto sending = sendOnLink(std::move(link), std::move(*bytes), true);
    co_await std::move(sending);
}

QCoro::Task<> MeshRouter::receivePublicControl(std::string linkId, std::shared_ptr<Frame> frame, std::int64_t hops) {
    if (hops != 0) co_return; // from the neighbour itself only
    const Value *idsField = frame->body.find("ids");
    const List *idList = idsField ? idsField->ifList() : nullptr;
    if (!idList || idList->size() > mesh::kInventoryPosts) co_return;
    std::vector<std::string> ids;
    for (const Value &entry : *idList) {
        const std::string *id = entry.ifText();
        if (!id || mesh::characterCount(*id) > mesh::kMaxIdChars) continue;
        if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
    }

    if (frame->kind == mesh::kKindAreaRequest) {
        auto serving = serveRequest(std::move(linkId), std::move(ids));
        co_await std::move(serving);
        co_return;
    }
    const Value *flagPosts = frame->body.find("flagPosts");
    if (!flagPosts || flagPosts->isNull()) {
        // Posts: ask for what was neither met nor is held.
        std::vector<std::string> wanted;
        for (const std::string &id : ids) {
            if (!_memory.seen(id) && !_posts.accepted(id) && !_posts.holds(id)) wanted.push_back(id);
        }
        if (wanted.empty()) co_return;
        auto sending = sendPublicControl(std::move(linkId), std::string(mesh::kKindAreaRequest), std::move(wanted));
        co_await std::move(sending);
        co_return;
    }
    // Flags: each offered id must name the post it flags.
    const Map *offers = flagPosts->ifMap();
    if (!offers || offers->size() > mesh::kInventoryFlags) co_return;
    for (const auto &[flagId, postId] : *offers) {
        const std::string *post = postId.ifText();
        if (std::find(ids.begin(), ids.end(), flagId) == ids.end() || !post ||
            mesh::characterCount(*post) > mesh::kMaxIdChars) {
            co_return;
        }
    }
    _inventory.setFlagOffers(linkId, *offers);
    auto requesting = requestKnownFlags(std::move(linkId));
    co_await std::move(requesting);
}

QCoro::Task<> MeshRouter::serveRequest(std::string linkId, std::vector<std::string> ids) {
    if (!_inventory.offered(linkId)) co_return;
    const Alive token = alive();
    int flagBudget = static_cast<int>(mesh::kInventoryFlags);
    for (const std::string &id : ids) {
        // Each offered id is served once, and only to the link it was offered to.
        if (!_inventory.take(linkId, id)) continue;
        if (_flags.holds(id) && flagBudget-- < 1) continue;
        FramePtr frame;
        if (const FramePtr *post = _posts.find(id)) {
            frame = *post;
        } else if (const FramePtr *flag = _flags.frame(id)) {
            frame = *flag;
        }
        auto link = linkOf(linkId);
        if (!frame || !link) continue;
        // "Frame too large" passes to the caller of receive.
        std::optional<Bytes> bytes = wireFrame(*frame, *link);
        if (!bytes) continue;
        auto sending = sendOnLink(link, std::move(*bytes), true);
        const bool sent = co_await std::move(sending);
        if (token.expired() || !sent) co_return;
    }
}

QCoro::Task<> MeshRouter::requestKnownFlags(std::string linkId) {
    // The others wait until their post arrives.
    std::vector<std::string> wanted =
        _inventory.takeFlagOffers(linkId, [this](const std::string &flagId, const std::string &postId) {
            return _posts.holds(postId) && !_flags.holds(flagId) && !_memory.seen(flagId);
        });
    if (wanted.empty()) co_return;
    auto sending = sendPublicControl(std::move(linkId), std::string(mesh::kKindAreaRequest), std::move(wanted));
    co_await std::move(sending);
}

} // namespace zorim
