#pragma once

#include <string_view>

#include "core/bytes.h"
#include "core/crypto.h"
#include "identity/mesh_identity.h"
#include "identity/peer_profile.h"
#include "mesh/transport_hooks.h"

namespace zorim {

/// The end-to-end form of a private application message carried over the mesh without a session: signed
/// by the sender's long-term key, bound to the recipient's id and to the alias that carries it, sealed for
/// the recipient's long-term key, framed as kind 9.
class PrivateSealedPacket {
public:
    static constexpr std::string_view kSignedDomain = "zorim/private/signed/v4:";

    struct Opened {
        Bytes payload;
        /// The stored contact the lookup gave, not the profile the packet carried.
        PeerProfile sender;
    };

    /// The kind-9 frame of `application` for `recipient`. "Missing private identity" when either profile
    /// carries no public keys; `discoveryId` is the public id of the alias that signs the carrying envelope.
    static Bytes seal(const MeshIdentity &sender, ByteView application, const PeerProfile &recipient,
                      const PeerProfile &own, std::string_view discoveryId,
                      crypto::RandomSource &random = crypto::systemRandom());

    /// Opens a kind-9 frame sealed for `own`. The packet is accepted only from a sender the lookup
    /// knows, whose stored keys match the carried ones and signed it, addressed to `expectedTo` and
    /// carried by the alias `expectedDiscovery`; else "Unconsented or unauthenticated private sender".
    static Opened open(const PrivateSenderLookup &lookup, const MeshIdentity &own, ByteView frame,
                       std::string_view expectedTo, std::string_view expectedDiscovery);
};

} // namespace zorim
