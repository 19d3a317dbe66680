#pragma once

#include <chrono>
#include <deque>
#include <string>

#include "core/clock.h"

namespace zorim {

/// Limits how often Noise sessions with mesh peers may start, and when such a session is too old.
/// Ages are measured on the clock it is given: the router clock, whose time only moves forward
/// with a monotonic stopwatch, so a change of the system clock neither blocks nor expires anything.
class NoiseSessionPolicy {
public:
    static constexpr std::chrono::seconds kClaimWindow{60};
    static constexpr std::size_t kMaxClaims = 30;
    static constexpr std::size_t kMaxClaimsPerPeer = 10;
    static constexpr std::chrono::hours kSessionLifetime{24};

    explicit NoiseSessionPolicy(const Clock &clock) : _clock(clock) {}

    /// True (and recorded) when a new session with `peer` may start now; false when a limit is reached.
    bool claim(const std::string &peer);
    /// True when a session established at `established` (a time of the same clock) may no longer be used.
    bool expired(TimePoint established) const;

    /// Claims granted since the policy was created.
    int handshakeStarts() const { return _handshakeStarts; }
    /// Claims still counted, oldest first.
    std::size_t claimCount() const { return _claims.size(); }

private:
    struct Claim {
        TimePoint at;
        std::string peer;
    };

    const Clock &_clock;
    std::deque<Claim> _claims;
    int _handshakeStarts = 0;
};

} // namespace zorim
