#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/clock.h"
#include "mesh/insertion_ordered_map.h"

namespace zorim::mesh {

/// What the router remembers of frame ids: which were met, their local deadlines, which are being
/// handled right now, which data packets were delivered here and which presences came by a fast path.
class FrameMemory {
public:
    bool seen(const std::string &id) const { return _seen.contains(id); }
    /// A fresh mark is the newest: it must not leave with the ids marked before it.
    void markSeen(const std::string &id, TimePoint now) { _seen.setNewest(id, now); }
    void forgetSeen(const std::string &id) { _seen.erase(id); }

    /// The local deadline of an id, or null.
    const TimePoint *deadline(const std::string &id) const {
        auto it = _deadlines.find(id);
        return it == _deadlines.end() ? nullptr : &it->second;
    }
    /// The local deadline of an id that must have one; `std::out_of_range` otherwise.
    TimePoint deadlineAt(const std::string &id) const { return _deadlines.at(id); }
    void setDeadline(const std::string &id, TimePoint deadline) { _deadlines[id] = deadline; }
    /// The deadline set by the first copy met; `deadline` only when this is the first.
    TimePoint firstDeadline(const std::string &id, TimePoint deadline) {
        return _deadlines.try_emplace(id, deadline).first->second;
    }

    /// False when a copy of the id is being handled already.
    bool enterInFlight(const std::string &id) { return _inFlight.insert(id).second; }
    void leaveInFlight(const std::string &id) { _inFlight.erase(id); }

    bool delivered(const std::string &id) const { return _delivered.contains(id); }
    /// Remembers a delivery; the oldest leave beyond the capacity.
    void markDelivered(const std::string &id);

    /// True only for the first fast-path copy of a presence.
    bool markHighPath(const std::string &id) { return _highPathSeen.insert(id).second; }

    /// Tick: seen ids past their retention or beyond the capacity leave, and with them their fast-path marks.
    void expire(TimePoint now);
    /// Tick: deadlines outlive their frames only while something still refers to the id; `held` ids
    /// keep theirs in any case.
    void pruneDeadlines(TimePoint now, const std::function<bool(const std::string &)> &held);

    std::size_t seenCount() const { return _seen.size(); }
    std::size_t deadlineCount() const { return _deadlines.size(); }
    std::size_t deliveredCount() const { return _delivered.size(); }

private:
    InsertionOrderedMap<TimePoint> _seen;
    std::unordered_map<std::string, TimePoint> _deadlines;
    std::unordered_set<std::string> _inFlight;
    InsertionOrderedMap<bool> _delivered;
    std::unordered_set<std::string> _highPathSeen;
};

} // namespace zorim::mesh
