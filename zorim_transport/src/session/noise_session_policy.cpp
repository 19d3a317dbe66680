#include "session/noise_session_policy.h"

#include <algorithm>

namespace zorim {

bool NoiseSessionPolicy::claim(const std::string &peer) {
    const TimePoint now = _clock.now();
    // A record with a negative age stays: it is dropped only once it is a full window old.
    std::erase_if(_claims, [&](const Claim &c) { return now - c.at >= kClaimWindow; });
    const auto forPeer = std::count_if(_claims.begin(), _claims.end(), [&](const Claim &c) { return c.peer == peer; });
    if (_claims.size() >= kMaxClaims || static_cast<std::size_t>(forPeer) >= kMaxClaimsPerPeer) return false;
    _claims.push_back({now, peer});
    ++_handshakeStarts;
    return true;
}

bool NoiseSessionPolicy::expired(TimePoint established) const {
    const auto age = _clock.now() - established;
    return age < Micros(0) || age >= kSessionLifetime;
}

} // namespace zorim
