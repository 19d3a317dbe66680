/*
 * Keeps the router's bounded memories of frame ids. Timer ticks call `expire` and `pruneDeadlines`
 * to drop old seen ids, their fast-path marks and deadlines nothing refers to any more.
 */
#include "mesh/frame_memory.h"

#include <vector>

#include "mesh/mesh_limits.h"

namespace zorim::mesh {

void FrameMemory::markDelivered(const std::string &id) {
    // A repeated delivery keeps its original place in the age order.
    _delivered.set(id, true);
    while (_delivered.size() > kDeliveredCapacity)
        _delivered.dropOldest();
}

void FrameMemory::expire(TimePoint now) {
    std::vector<std::string> old;
    // Ids are collected first, since erasing during the range loop would invalidate its iterator.
    for (const auto &[id, when] : _seen) {
        if (when < now - kSeenRetention) old.push_back(id);
    }
    for (const auto &id : old)
        _seen.erase(id);
    while (_seen.size() > kSeenCapacity)
        _seen.dropOldest();
    // Fast-path marks live only as long as their seen entry.
    std::erase_if(_highPathSeen, [this](const std::string &id) { return !_seen.contains(id); });
}

void FrameMemory::pruneDeadlines(TimePoint now, const std::function<bool(const std::string &)> &held) {
    std::erase_if(_deadlines, [&](const auto &entry) {
        const auto &[id, deadline] = entry;
        if (held(id)) return false;
        // Expired deadlines go even when the id is still seen or delivered; only `held` overrides
        // that.
        if (deadline <= now) return true;
        return !_seen.contains(id) && !_delivered.contains(id) && !_inFlight.contains(id);
    });
}

} // namespace zorim::mesh
