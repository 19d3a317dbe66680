#pragma once

#include <deque>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.h"

namespace zorim {

/// Sliding-window rate claims under text keys: bounds how many frames one link, one author or this
/// device may cause per window. The table keeps at most 1024 keys, dropping the oldest key first.
class MeshRateClaims {
public:
    /// Grants the claim when fewer than the maximum were granted under the key in the window (60 s,
    /// 600 s for alerts) and records it; a refused claim records nothing. Without `maximum` the limit
    /// is 4 for posts and 3 for alerts. Alert claims live under key + ":alert", others under ":post".
    bool claim(std::string_view key, bool alert, TimePoint now, std::optional<int> maximum = std::nullopt);

    std::size_t keyCount() const { return _entries.size(); }
    bool contains(std::string_view fullKey) const { return _entries.contains(std::string(fullKey)); }
    void clear();

private:
    struct Entry {
        std::list<std::string>::iterator order;
        std::deque<TimePoint> times;
    };
    std::unordered_map<std::string, Entry> _entries;
    std::list<std::string> _order; // oldest key first
};

} // namespace zorim
