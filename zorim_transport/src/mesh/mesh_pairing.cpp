/*
 * Makes mesh pairing session ids from a random source.
 */
#include "mesh/mesh_pairing.h"

#include "core/encoding.h"

namespace zorim {

std::string MeshPairing::newSessionId(crypto::RandomSource &random) {
    // 24 random bytes encode to exactly 32 base64url characters.
    return base64UrlEncode(random.bytes(kSessionIdBytes));
}

} // namespace zorim
