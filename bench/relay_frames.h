#pragma once

#include <vector>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/value_json.h"
#include "identity/mesh_identity.h"
#include "identity/peer_profile.h"
#include "mesh/mesh_wire.h"

namespace zorim::bench {

/// Signed data frames of about 1 KiB from `author` for a device no relay knows, two hops out with
/// a minute to live: what a relay passes on without being able to open.
inline std::vector<Bytes> relayFrames(const MeshIdentity &author, std::size_t count) {
    const Map profile = PeerProfile(author.id(), "Relay author", 0, "unspecified", author.publicKeys()).toJson();
    std::vector<Bytes> frames;
    frames.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Map body{{"version", 4},
                       {"kind", "data"},
                       {"id", base64UrlEncode(crypto::systemRandom().bytes(18))},
                       {"profile", profile},
                       {"to", crypto::sha256Hex(std::string_view("recipient"))},
                       {"lifetimeMs", 60000},
                       {"bulk", false},
                       {"large", false},
                       {"key", base64Encode(Bytes(32, 7))},
                       {"data", base64Encode(Bytes(640, 0x5A))}};
        Map envelope = MeshWire::sign(encodeJson(body), author);
        envelope.set("remainingMs", 60000);
        envelope.set("hops", 2);
        frames.push_back(MeshWire::encode(envelope));
    }
    return frames;
}

} // namespace zorim::bench
