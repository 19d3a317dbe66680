#pragma once

#include <string>

#include "core/crypto.h"

namespace zorim {

/// Pairing between two devices over the mesh.
class MeshPairing {
public:
    /// Random bytes in a session id: 32 base64url characters without padding.
    static constexpr std::size_t kSessionIdBytes = 24;

    /// A fresh session id from the secure random generator (or the given source).
    static std::string newSessionId(crypto::RandomSource &random = crypto::systemRandom());
};

} // namespace zorim
