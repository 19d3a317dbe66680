/*
 * Keeps the in-memory state for area posts, flags and offers: AreaPostBoard pairs each retained
 * post frame with a deadline in a side map, AreaFlagBoard pairs each flag with its frame, and
 * AreaInventory tracks per-link offers that are consumed one id at a time. Nothing here expires by
 * itself; callers ask `ended` and call `expireAccepted` on their own tick, then call `forget` for
 * what has ended.
 */
#include "mesh/area_boards.h"

#include "mesh/mesh_limits.h"

namespace zorim::mesh {

const TimePoint *AreaPostBoard::expiry(const std::string &postId) const {
    auto it = _expiry.find(postId);
    return it == _expiry.end() ? nullptr : &it->second;
}

void AreaPostBoard::hold(const std::string &postId, FramePtr frame, TimePoint deadline) {
    _frames.set(postId, std::move(frame));
    _expiry[postId] = deadline;
}

void AreaPostBoard::forget(const std::string &postId) {
    _frames.erase(postId);
    _expiry.erase(postId);
}

std::vector<std::string> AreaPostBoard::ended(TimePoint now) const {
    std::vector<std::string> ended;
    for (const auto &[id, frame] : _frames) {
        auto expiry = _expiry.find(id);
        // A post with no recorded deadline counts as ended, as does one whose deadline equals now.
        if (expiry == _expiry.end() || expiry->second <= now) ended.push_back(id);
    }
    return ended;
}

bool AreaPostBoard::spacedEnough(bool alert, TimePoint now) const {
    const std::optional<TimePoint> &last = alert ? _lastAlert : _lastPost;
    // Posts and alerts keep separate last times and spacings; with no earlier one, the first is
    // always spaced enough.
    return !last || now - *last >= Micros(alert ? kAlertSpacing : kPostSpacing);
}

void AreaPostBoard::expireAccepted(TimePoint now) {
    std::vector<std::string> old;
    for (const auto &[id, when] : _accepted) {
        // Ids older than the retention go first; any excess over the capacity then leaves oldest
        // first.
        if (when < now - kSeenRetention) old.push_back(id);
    }
    for (const auto &id : old)
        _accepted.erase(id);
    while (_accepted.size() > kSeenCapacity)
        _accepted.dropOldest();
}

const FramePtr *AreaFlagBoard::frame(const std::string &flagId) const {
    auto it = _frames.find(flagId);
    return it == _frames.end() ? nullptr : &it->second;
}

bool AreaFlagBoard::flaggedBy(const std::string &postId, const std::string &flaggerId) const {
    for (const auto &[id, flag] : _flags) {
        // A linear scan over every retained flag for one whose target post and flagger id both
        // match.
        if (flag.ack == postId && flag.profile.id() == flaggerId) return true;
    }
    return false;
}

void AreaFlagBoard::hold(AreaFlag flag, FramePtr frame) {
    const std::string id = flag.id;
    _flags.set(id, std::move(flag));
    _frames[id] = std::move(frame);
}

void AreaFlagBoard::forget(const std::string &flagId) {
    _flags.erase(flagId);
    _frames.erase(flagId);
}

void AreaFlagBoard::clear() {
    _flags.clear();
    _frames.clear();
}

void AreaInventory::extendOffer(const std::string &linkId, const std::vector<std::string> &ids) {
    // A link without a standing offer gets nothing, so extending never creates an offer.
    if (auto offers = _offers.find(linkId); offers != _offers.end()) offers->second.insert(ids.begin(), ids.end());
}

bool AreaInventory::take(const std::string &linkId, const std::string &id) {
    auto offers = _offers.find(linkId);
    return offers != _offers.end() && offers->second.erase(id) != 0;
}

std::vector<std::string> AreaInventory::linksOfferingFlags() const {
    std::vector<std::string> links;
    for (const auto &[link, offers] : _flagOffers) {
        if (!offers.empty()) links.push_back(link);
    }
    return links;
}

std::vector<std::string>
AreaInventory::takeFlagOffers(const std::string &linkId,
                              const std::function<bool(const std::string &, const std::string &)> &wanted) {
    auto pending = _flagOffers.find(linkId);
    if (pending == _flagOffers.end()) return {};
    std::vector<std::string> taken;
    for (const auto &[flagId, postId] : pending->second) {
        // Entries whose post id is not text are never taken and stay in the offer.
        const std::string *post = postId.ifText();
        if (post && wanted(flagId, *post)) taken.push_back(flagId);
    }
    // The others wait until their post arrives.
    for (const std::string &id : taken)
        pending->second.erase(id);
    return taken;
}

} // namespace zorim::mesh
