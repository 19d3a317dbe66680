#pragma once

#include <cstdint>

#include "bytes.h"
#include "value.h"

namespace zorim {

/// Binary frames (magic "ZT", version, kind, 32-bit length, payload) and canonical maps
/// (packed key names, base64 and hex fields as raw bytes, canonical CBOR).
class BinaryCodec {
public:
    static constexpr std::uint8_t kVersion = 4;
    static constexpr std::size_t kHeaderSize = 8;
    static constexpr std::size_t kMaxPayload = 65535;

    /// Frame kinds the system assigns.
    enum Kind : int {
        kSessionControl = 1,
        kNoiseHandshake = 2,
        kSessionContent = 3,
        kMeshEnvelope = 4,
        kCommitted = 5,
        kApplication = 6,
        kMeshPairing = 7,
        kNoiseDatagram = 8,
        kSealedPrivate = 9,
    };

    struct Parsed {
        ByteView payload; ///< a view into the parsed bytes, not a copy
        int kind = 0;
    };

    /// The frame bytes; the argument error "Invalid binary frame" for a kind outside 1..255
    /// or a payload of 65536 bytes or more.
    static Bytes frame(int kind, ByteView payload);
    /// Whether the input begins with the magic (at least 2 bytes).
    static bool isBinary(ByteView bytes);
    /// Checks the header and gives the payload view and the kind.
    static Parsed parse(ByteView bytes);
    /// Packs and canonically encodes a string-keyed map.
    static Bytes encodeMap(const Map &map);
    /// Decodes canonical bytes into a map whose entries keep their wire order.
    static Map decodeMap(ByteView bytes);
};

} // namespace zorim
