#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "identity/peer_profile.h"
#include "mesh/public_area.h"

namespace zorim {

/// A retained flag against a public post, with the link it came over and its end of life here.
struct AreaFlag {
    std::string id;
    std::string ack;         ///< the flagged post's id
    std::string linkId;      ///< arriving link; "local" for a flag made here, "restored" for one read back at start
    PeerProfile profile;     ///< the flagger's alias profile (the name is always "ZorimTalk")
    TimePoint localDeadline; ///< never later than the post's expiry

    /// Longest time mining may take before it gives up.
    static constexpr auto kMiningBound = std::chrono::seconds(2);

    /// Whether the first byte of SHA-256 over "zorim/area-flag/v4:" + post + ":" + flagger + ":" + nonce
    /// in decimal is zero: one try in 256 succeeds, and a checker pays one hash.
    static bool validWork(const std::string &postId, const std::string &flaggerId, std::int64_t nonce);

    /// The first valid nonce from 0 on. Yields to the event loop every 1024 tries, so the interface keeps
    /// running; gives up with the state error "Flag proof unavailable" after `bound` of real time.
    static QCoro::Task<std::int64_t> mine(std::string postId, std::string flaggerId,
                                          std::chrono::microseconds bound = kMiningBound);
};

/// Whether a post is hidden: at once when a verified contact flagged it; otherwise when flags from
/// distinct flaggers arrived over at least `minimumLinks` of the active links and over at least
/// `linkFraction` of them. Each device decides for itself.
struct AreaFlagPolicy {
    int minimumLinks = 3;
    double linkFraction = 0.3;

    bool flagged(const AreaPost &post, const std::vector<AreaFlag> &flags, const std::set<std::string> &activeLinkIds,
                 TimePoint now, const std::function<bool(const PeerProfile &)> &verifiedContact) const;
};

} // namespace zorim
