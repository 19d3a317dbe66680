#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/bytes.h"
#include "core/canonical_cbor.h"
#include "core/value.h"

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
    /// Writes the header into the first bytes of `frame`, whose payload already fills the rest; the same
    /// argument error as `frame`, also for a buffer shorter than the header.
    static void writeHeader(int kind, std::span<std::uint8_t> frame);
    /// Whether the input begins with the magic (at least 2 bytes).
    static bool isBinary(ByteView bytes);
    /// Checks the header and gives the payload view and the kind.
    static Parsed parse(ByteView bytes);
    /// Packs and canonically encodes a string-keyed map.
    static Bytes encodeMap(const Map &map);
    /// Decodes canonical bytes into a map whose entries keep their wire order.
    static Map decodeMap(ByteView bytes);

    /// The well-known key names; a name travels as its index here.
    static constexpr std::array<std::string_view, 74> kKeyNames = {
        "version", "kind", "id", "profile", "identity", "signing", "recipient", "name", "age", "gender",
        "recognition", "visible", "to", "from", "nonce", "data", "lifetimeMs", "alert", "reach", "text",
        "location", "latitude", "longitude", "ids", "ack", "large", "type", "sequence", "automatic", "verified",
        "proof", "discovery", "generation", "wireProof", "hello", "body", "signature", "hops", "highPath",
        "remainingMs", "key", "initiator", "verificationOnly", "supportsConsent", "supportsGroups",
        "requestedConversation", "supportsBinary", "supportsNoiseXX", "wireVersion", "uniqueId", "fromDeviceId",
        "toDeviceId", "fromDisplayName", "toDisplayName", "message", "dateTime", "messageType", "fileName",
        "fileSize", "filePath", "mimeType", "status", "isDelivered", "isRead", "deliveredAt", "readAt",
        "retryCount", "originalMessageId", "ackType", "timestamp", "payload", "token", "zorimCommitted",
        "zorimReceipt"};

    /// The code of a well-known key name, or -1.
    static int _ids(std::string_view name);
    /// Whether a text is an identifier: exactly 64 digits 0-9 and a-f.
    static bool _hex(std::string_view text);
    /// Replaces well-known key names by their codes, and canonical base64 and identifier texts of known
    /// fields by tagged bytes; `context` is the key the value stands under (empty for none).
    static CborValue _pack(const Value &value, std::string_view context = {});
    /// The reverse of packing: codes become names again and tagged bytes become texts.
    static Value _unpack(CborValue value, std::string_view context = {});
};

} // namespace zorim
