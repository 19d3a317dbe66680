#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.h"
#include "identity/peer_profile.h"
#include "core/value.h"

namespace zorim {

/// How far a public post travels: close 1, surroundings 3, zone 7 hops. Alerts always travel 7.
enum class AreaReach { close, surroundings, zone };

/// The hop count a reach stands for.
std::int64_t reachHops(AreaReach reach);
/// The reach of a hop count, or nothing for a count other than 1, 3 and 7.
std::optional<AreaReach> reachOfHops(std::int64_t hops);

/// One public post or alert as the router hands it out.
struct AreaPost {
    std::string id;
    PeerProfile profile; ///< the author as the body names it
    std::string text;    ///< as carried in the body
    bool alert = false;
    AreaReach reach = AreaReach::close;
    TimePoint receivedAt; ///< made, first accepted or restored here
    TimePoint expiresAt;  ///< end of the post's life on this device

    /// Checks a public body and builds the post from it. Failures are format errors: "Public author must
    /// contain minimal public fields", "Invalid public post", "Location requires an explicit alert",
    /// "Invalid location", and the errors of a field of the wrong type or a malformed profile.
    static AreaPost fromBody(const Map &body, TimePoint receivedAt, TimePoint expiresAt);
};

/// The text without leading and trailing white space (Unicode spaces included).
std::string trimmedText(const std::string &text);

} // namespace zorim
