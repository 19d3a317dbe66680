#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/value.h"
#include "mesh/area_flag.h"
#include "mesh/insertion_ordered_map.h"
#include "mesh/mesh_store_records.h"
#include "mesh/router_frame.h"

namespace zorim::mesh {

/// The retained public posts with their deadlines, the spacing of this device's own posts, the ids of
/// posts accepted here and the store removals owed.
class AreaPostBoard {
public:
    explicit AreaPostBoard(MeshStore *store) : _removals(store) {}

    bool holds(const std::string &postId) const { return _frames.contains(postId); }
    const FramePtr *find(const std::string &postId) const { return _frames.find(postId); }
    /// The post's deadline, or null.
    const TimePoint *expiry(const std::string &postId) const;
    std::size_t size() const { return _frames.size(); }
    /// The oldest retained post, or null.
    const std::string *oldest() const { return _frames.oldestKey(); }
    /// The retained posts, oldest first.
    const InsertionOrderedMap<FramePtr> &frames() const { return _frames; }
    void hold(const std::string &postId, FramePtr frame, TimePoint deadline);
    void forget(const std::string &postId);
    /// Posts at the end of their life.
    std::vector<std::string> ended(TimePoint now) const;

    /// Whether an own post (or alert) may go now, given the last one.
    bool spacedEnough(bool alert, TimePoint now) const;
    void markPublished(bool alert, TimePoint now) { (alert ? _lastAlert : _lastPost) = now; }

    /// Posts accepted here, kept apart from the router's seen ids so that other traffic cannot roll them
    /// out while a captured copy could still be replayed.
    bool accepted(const std::string &postId) const { return _accepted.contains(postId); }
    void markAccepted(const std::string &postId, TimePoint now) { _accepted.setNewest(postId, now); }
    /// Tick: accepted ids past their retention or beyond the capacity leave.
    void expireAccepted(TimePoint now);

    StoreRemovals &removals() { return _removals; }

private:
    InsertionOrderedMap<FramePtr> _frames; // post id -> retained envelope
    std::unordered_map<std::string, TimePoint> _expiry;
    std::optional<TimePoint> _lastPost;
    std::optional<TimePoint> _lastAlert;
    InsertionOrderedMap<TimePoint> _accepted;
    StoreRemovals _removals;
};

/// The retained flags with their frames, the flag retentions under way and the store removals owed.
class AreaFlagBoard {
public:
    explicit AreaFlagBoard(MeshStore *store) : _removals(store) {}

    /// The retained flags, oldest first.
    const InsertionOrderedMap<AreaFlag> &flags() const { return _flags; }
    std::size_t size() const { return _flags.size(); }
    const std::string *oldest() const { return _flags.oldestKey(); }
    /// The frame of a retained flag, or null.
    const FramePtr *frame(const std::string &flagId) const;
    bool holds(const std::string &flagId) const { return _frames.contains(flagId); }
    /// Whether the alias has flagged the post already.
    bool flaggedBy(const std::string &postId, const std::string &flaggerId) const;
    void hold(AreaFlag flag, FramePtr frame);
    void forget(const std::string &flagId);
    void clear();

    /// One retention per post and flagger at a time: false while another runs.
    bool beginRetention(const std::string &postId, const std::string &flaggerId) {
        return _inFlight.insert(postId + ":" + flaggerId).second;
    }
    void endRetention(const std::string &postId, const std::string &flaggerId) {
        _inFlight.erase(postId + ":" + flaggerId);
    }

    StoreRemovals &removals() { return _removals; }

private:
    InsertionOrderedMap<AreaFlag> _flags;
    std::unordered_map<std::string, FramePtr> _frames;
    std::unordered_set<std::string> _inFlight; // post id + ":" + flagger id
    StoreRemovals _removals;
};

/// What this device offered each direct neighbour, and the flags neighbours offered that wait for their post.
class AreaInventory {
public:
    /// The posts offered to the link, replacing an earlier offer.
    void offer(const std::string &linkId, const std::vector<std::string> &ids) {
        _offers[linkId] = std::unordered_set<std::string>(ids.begin(), ids.end());
    }
    /// More ids for a link that still holds its offer.
    void extendOffer(const std::string &linkId, const std::vector<std::string> &ids);
    bool offered(const std::string &linkId) const { return _offers.contains(linkId); }
    /// Takes the id out of the link's offer; false when it was not offered there.
    bool take(const std::string &linkId, const std::string &id);

    /// The flags a link offers (flag id -> post id), replacing its earlier offer.
    void setFlagOffers(const std::string &linkId, Map offers) { _flagOffers[linkId] = std::move(offers); }
    std::vector<std::string> linksOfferingFlags() const;
    /// The offered flags of the link that `wanted` accepts, taken out of its offer.
    std::vector<std::string>
    takeFlagOffers(const std::string &linkId,
                   const std::function<bool(const std::string &flagId, const std::string &postId)> &wanted);

    void removeLink(const std::string &linkId) {
        _offers.erase(linkId);
        _flagOffers.erase(linkId);
    }
    void clear() {
        _offers.clear();
        _flagOffers.clear();
    }
    std::size_t offerCount() const { return _offers.size(); }

private:
    std::unordered_map<std::string, std::unordered_set<std::string>> _offers; // link -> ids offered
    std::unordered_map<std::string, Map> _flagOffers;                         // link -> flag id -> post id
};

} // namespace zorim::mesh
