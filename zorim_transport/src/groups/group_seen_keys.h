#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "groups/group_tracked_map.h"

namespace zorim {

/// The keys of the group packets already handled, each with its expiry in epoch milliseconds, and their
/// committed copy.
class GroupSeenKeys {
public:
    static constexpr std::size_t kMaxSeen = 4096;

    const InsertionMap<std::int64_t> &keys() const { return _keys.live(); }
    bool contains(const std::string &key) const { return keys().contains(key); }
    void mark(const std::string &key, std::int64_t expiry) { _keys.edit().set(key, expiry); }
    /// Drops the keys that expired by `now`.
    void purgeExpired(std::int64_t now);
    /// Keeps the newest 4096 keys.
    void trim();

    void rollback() { _keys.rollback(); }
    /// Adds the changed "seen|" records to `diff`; their expiries are always written fresh.
    void collect(GroupRecordDiff &diff) const;
    void markCommitted() { _keys.markCommitted(); }
    /// Takes the "seen|" records as committed; adds their keys to `adopted`.
    void restore(const GroupRecords &records, std::unordered_set<std::string> &adopted);

private:
    TrackedMap<std::int64_t> _keys;
};

} // namespace zorim
