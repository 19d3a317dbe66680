#include "mesh_pairing.h"

#include "encoding.h"

namespace zorim {

// A session id of `kSessionIdBytes` random bytes in URL-safe base64.
std::string MeshPairing::newSessionId(crypto::RandomSource &random) {
    return base64UrlEncode(random.bytes(kSessionIdBytes));
}

} // namespace zorim
