#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

#include "core/clock.h"
#include "groups/insertion_map.h"

namespace zorim {

/// The per-sender frame limit and the per-author post limit of received group packets. Held in memory
/// only and never rolled back: a refused packet's counted frame and claimed post stay counted.
class GroupRateLimits {
public:
    static constexpr std::size_t kMaxSenderFrames = 120;
    static constexpr std::size_t kMaxAuthorPosts = 30;
    static constexpr std::size_t kMaxClaims = 2048;
    static constexpr Micros kWindow = std::chrono::seconds(60);

    /// Counts one frame of `senderId`; "Member receive rate exceeded" for a 121st within the window.
    void countSenderFrame(const std::string &senderId, TimePoint now);
    /// Counts a post once, however many parcels of it arrive; "Group author rate exceeded" for a 31st distinct
    /// post of the author within the window, across all groups.
    void claimAuthorPost(const std::string &author, const std::string &groupId, const std::string &messageId,
                         TimePoint now);
    /// Forgets the senders and authors with no time inside the window.
    void prune(TimePoint now);

private:
    std::unordered_map<std::string, std::deque<TimePoint>> _times;
    InsertionMap<TimePoint> _claims;
};

} // namespace zorim
