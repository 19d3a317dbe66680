#pragma once

#include <string_view>

#include "core/bytes.h"
#include "identity/mesh_identity.h"
#include "core/value.h"

namespace zorim {

/// The signed mesh envelope: the author signs the canonical bytes of a body once; relays change only
/// the unsigned outer fields ("hops", "remainingMs", "hopLimit", "highPath") and pass the body bytes and
/// the signature on untouched, so the signature holds however many hops the envelope makes.
///
/// In memory an envelope is a map {"body": compact JSON of the body, "signature": base64, "hops", ...}
/// with local entries whose keys begin with "_" ("_canonicalBody": base64 of the body bytes as signed,
/// "_wireType": the frame kind it arrived in, and the router's own); local entries never travel.
class MeshWire {
public:
    /// Prefix of the signed bytes; the canonical body bytes follow it directly.
    static constexpr std::string_view kDomain = "zorim/mesh/cbor/v4:";

    /// A new envelope {"body", "signature", "_canonicalBody", "hops": 0} for a JSON object text. A text
    /// that is not JSON is "Invalid JSON", one that is not an object "Invalid mesh body"; codec errors
    /// propagate and nothing is signed then.
    static Map sign(std::string_view bodyJson, const MeshIdentity &identity);

    /// Whether the envelope's "body" is the JSON of its "_canonicalBody" bytes and the signature over those
    /// bytes verifies under the keys' "signing" entry. Every failure answers false.
    static bool verify(const Map &envelope, const Map &publicKeys) noexcept;

    /// The frame (kind "_wireType", else 4) of the envelope's wire entries, "body" as the canonical bytes.
    /// "Invalid mesh body" when "_canonicalBody" is missing or not base64.
    static Bytes encode(const Map &envelope);

    /// The envelope of a frame of kind 4 or 9 to 255, with "body" as JSON text and "_wireType" and
    /// "_canonicalBody" set. "Update required: incompatible mesh protocol" for bytes that are not a frame,
    /// "Invalid mesh envelope" for kinds 1 to 3 and 5 to 8, "Invalid mesh body" without a byte-string body.
    static Map decode(ByteView frame);

    /// What `decode` gives, with the body bytes and the body map it read them into: a relay checks and
    /// stores a frame without reading its body twice.
    struct Received {
        Map envelope;
        Bytes canonical;
        Map body;
    };
    static Received decodeReceived(ByteView frame);

    /// `encode` with the canonical body bytes given, for an envelope whose bytes are at hand.
    static Bytes encodeWithBody(const Map &envelope, ByteView canonicalBody);

    /// Whether an envelope key is local (never sent, never taken from the wire).
    static bool isLocalKey(std::string_view key) { return !key.empty() && key.front() == '_'; }
};

} // namespace zorim
