#pragma once

#include <functional>
#include <optional>
#include <string>

#include "identity/peer_profile.h"

namespace zorim {

// What the library asks of the transport service that owns it, as plain functions so that the
// library never depends on the service.

/// The device's own long-term profile, built anew at each call from the login profile; never fails.
using OwnProfileSource = std::function<PeerProfile()>;

/// The stored contact profile with this id when that contact may send private messages (conversation
/// consent, not blocked); nothing otherwise.
using PrivateSenderLookup = std::function<std::optional<PeerProfile>(const std::string &id)>;

} // namespace zorim
