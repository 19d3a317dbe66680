/*
 * Enforces sliding one-minute limits on received group traffic. Per-sender frame times and
 * per-author post times live as deques in one map, the author ones under "author:"-prefixed keys.
 */
#include "groups/group_rate_limits.h"

#include <algorithm>

#include "core/value.h"

namespace zorim {

void GroupRateLimits::countSenderFrame(const std::string &senderId, TimePoint now) {
    auto &times = _times[senderId];
    // Times at least kWindow old are dropped before counting, so only the last window counts.
    std::erase_if(times, [now](TimePoint t) { return now - t >= kWindow; });
    if (times.size() >= kMaxSenderFrames) throw StateError("Member receive rate exceeded");
    times.push_back(now);
}

void GroupRateLimits::claimAuthorPost(const std::string &author, const std::string &groupId,
                                      const std::string &messageId, TimePoint now) {
    _claims.eraseIf([now](const std::string &, TimePoint t) { return now - t >= kWindow; });
    // The claim joins group, author and message id, so the same message id in another group counts
    // as a new post.
    const std::string claim = groupId + ":" + author + ":" + messageId;
    // The other parcels of the same post (one per member) do not count again.
    if (_claims.contains(claim)) return;
    auto &times = _times["author:" + author];
    std::erase_if(times, [now](TimePoint t) { return now - t >= kWindow; });
    if (times.size() >= kMaxAuthorPosts) throw StateError("Group author rate exceeded");
    times.push_back(now);
    _claims.set(claim, now);
    _claims.trimTo(kMaxClaims);
}

// A deque is removed only when all its times lie outside the window; an empty deque is removed
// too, since all_of holds for it.
void GroupRateLimits::prune(TimePoint now) {
    std::erase_if(_times, [now](const auto &entry) {
        return std::ranges::all_of(entry.second, [now](TimePoint t) { return now - t > kWindow; });
    });
}

} // namespace zorim
