/*
 * Builds the secure session's messages as maps and lays frames out so they can be sealed in place:
 * room for the frame header, then the encoded content, then zeroed room for the tag. Data packets
 * skip the generic encoder. They are written by hand as a fixed lead followed by the shortest
 * byte-string head and the packet. On receipt, dataPrefixSize recognizes exactly that canonical
 * layout and returns where the packet starts. The 64-bit helpers write and read eight bytes, least
 * significant first.
 */
#include "session/secure_session_wire.h"

#include <algorithm>

#include "core/binary_codec.h"
#include "core/crypto.h"

namespace zorim::session_wire {

namespace {

// data(packet) packed: a map of two entries, key 1 ("kind") with the text "data", then key 15 ("data")
// with the packet as a byte string; the byte string's head depends only on the packet's size.
constexpr std::uint8_t kDataLead[] = {0xA2, 0x01, 0x64, 'd', 'a', 't', 'a', 0x0F};
// Ties the hard-coded key bytes 0x01 and 0x0F to the codec's key table, so renumbering those keys
// breaks the build instead of the wire format.
static_assert(BinaryCodec::kKeyNames[1] == "kind" && BinaryCodec::kKeyNames[15] == "data");

/// The shortest head of a byte string of `size` bytes (below 65536); gives its length.
std::size_t byteStringHead(std::size_t size, std::uint8_t *head) {
    // Below 24 the size sits in the lead byte's low bits: 10 bytes gives 0x4A.
    if (size < 24) {
        head[0] = static_cast<std::uint8_t>(0x40 | size);
        return 1;
    }
    // From 24 to 255 comes 0x58 plus one length byte: 200 gives 58 C8.
    if (size < 256) {
        head[0] = 0x58;
        head[1] = static_cast<std::uint8_t>(size);
        return 2;
    }
    // Otherwise 0x59 plus two big-endian length bytes: 300 gives 59 01 2C. Callers must keep the
    // size below 65536, since higher bits would be dropped.
    head[0] = 0x59;
    head[1] = static_cast<std::uint8_t>(size >> 8);
    head[2] = static_cast<std::uint8_t>(size);
    return 3;
}

// Reserving header, content and tag up front lets the later appends and the tag resize happen
// without reallocating. The header bytes start zeroed.
Bytes withRoom(std::size_t contentSize) {
    Bytes out;
    out.reserve(BinaryCodec::kHeaderSize + contentSize + crypto::kAeadTagSize);
    out.resize(BinaryCodec::kHeaderSize);
    return out;
}

} // namespace

Map commit(ByteView hash) {
    // The version here, like "version" and "wireVersion" in helloBody, is 4.
    return Map{{"type", "commit"}, {"version", 4}, {"hash", Bytes(hash.begin(), hash.end())}};
}

Map reveal(const Bytes &hello) {
    return Map{{"type", "reveal"}, {"hello", hello}};
}

Map signedHello(const Bytes &body, const std::string &proof) {
    return Map{{"body", body}, {"proof", proof}};
}

Map helloBody(bool initiator, bool verificationOnly, bool requestedConversation, Map profile, const std::string &key,
              const std::string &nonce) {
    return Map{
        {"version", 4},
        {"initiator", initiator},
        {"verificationOnly", verificationOnly},
        {"supportsConsent", true},
        {"supportsGroups", true},
        {"supportsBinary", true},
        {"supportsNoiseXX", true},
        {"wireVersion", 4},
        {"requestedConversation", requestedConversation},
        {"profile", std::move(profile)},
        {"key", key},
        {"nonce", nonce},
    };
}

Map approved(bool automatic, bool verified) {
    return Map{{"kind", "approved"}, {"automatic", automatic}, {"verified", verified}};
}

Map bare(const char *kind) {
    return Map{{"kind", kind}};
}

Map data(Bytes packet) {
    return Map{{"kind", "data"}, {"data", std::move(packet)}};
}

Map identity(const std::string &profile, const std::string &proof, const std::string &discovery,
             std::int64_t generation, const std::string &wireProof) {
    return Map{{"kind", "identity"},     {"profile", profile},       {"proof", proof},
               {"discovery", discovery}, {"generation", generation}, {"wireProof", wireProof}};
}

std::string identityStatement(const std::string &transcript, const std::string &profile, const std::string &discovery,
                              std::int64_t generation) {
    return std::string(kIdentityLabel) + transcript + ":" + profile + ":" + discovery + ":" +
           std::to_string(generation);
}

Map datagramBinding(const std::string &sessionId, const Bytes &sequence) {
    return Map{{"session", sessionId}, {"sequence", sequence}};
}

Map datagram(const std::string &sessionId, const Bytes &sequence, Bytes sealed) {
    return Map{{"session", sessionId}, {"sequence", sequence}, {"data", std::move(sealed)}};
}

Bytes unsealedContent(const Map &content) {
    // Goes through the generic encoder, unlike unsealedData.
    const Bytes encoded = BinaryCodec::encodeMap(content);
    Bytes out = withRoom(encoded.size());
    out.insert(out.end(), encoded.begin(), encoded.end());
    // Zero-filled room for the tag that sealing writes.
    out.resize(out.size() + crypto::kAeadTagSize);
    return out;
}

Bytes unsealedData(ByteView packet) {
    std::uint8_t head[3];
    // A packet of 65536 bytes or more gets no head, and the next check turns that into
    // FormatError. The same happens to any encoding above kMaxBytes. A 100-byte packet encodes as
    // 8 + 2 + 100 = 110 bytes.
    const std::size_t headSize = packet.size() < 65536 ? byteStringHead(packet.size(), head) : 0;
    const std::size_t encodedSize = sizeof(kDataLead) + headSize + packet.size();
    if (headSize == 0 || encodedSize > CanonicalCbor::kMaxBytes) throw FormatError("CBOR packet too large");
    Bytes out = withRoom(encodedSize);
    out.insert(out.end(), std::begin(kDataLead), std::end(kDataLead));
    out.insert(out.end(), head, head + headSize);
    out.insert(out.end(), packet.begin(), packet.end());
    out.resize(out.size() + crypto::kAeadTagSize);
    return out;
}

std::optional<std::size_t> dataPrefixSize(ByteView encoded) {
    // Requires at least one byte after the lead, which is the head even of an empty packet.
    if (encoded.size() <= sizeof(kDataLead) || encoded.size() > CanonicalCbor::kMaxBytes ||
        !std::equal(std::begin(kDataLead), std::end(kDataLead), encoded.begin())) {
        return std::nullopt;
    }
    const ByteView rest = encoded.subspan(sizeof(kDataLead));
    // The head's length follows from the remaining size; only the shortest head is canonical.
    for (std::size_t headSize = 1; headSize <= 3 && headSize <= rest.size(); ++headSize) {
        std::uint8_t head[3];
        if (byteStringHead(rest.size() - headSize, head) == headSize &&
            std::equal(head, head + headSize, rest.begin())) {
            return sizeof(kDataLead) + headSize;
        }
    }
    return std::nullopt;
}

Bytes littleEndian64(std::uint64_t value) {
    // Byte i holds bits 8i to 8i+7, so 0x0102 gives 02 01 followed by six zeros.
    Bytes out(8);
    for (int i = 0; i < 8; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    return out;
}

std::uint64_t readLittleEndian64(ByteView bytes) {
    // Reads exactly the first eight bytes, which the caller must supply, and reverses
    // littleEndian64.
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[static_cast<std::size_t>(i)];
    return value;
}

} // namespace zorim::session_wire
