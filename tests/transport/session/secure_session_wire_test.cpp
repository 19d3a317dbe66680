/*
 * Checks the session wire helpers against the general binary codec. Application data written
 * straight into an unsealed buffer must equal the codec's map encoding and sit between a header
 * room at the front and an AEAD tag room at the back. `dataPrefixSize` must find the raw payload
 * again. Only the exact canonical data map is accepted, and any other map goes through the codec
 * into the same two rooms.
 */
#include "session/secure_session_wire.h"

#include <gtest/gtest.h>

#include "core/binary_codec.h"
#include "core/crypto.h"

using namespace zorim;
namespace wire = zorim::session_wire;

namespace {

// Returns the bytes left after dropping `kHeaderSize` from the front and `kAeadTagSize` from the
// back; `unsealed` must be at least that long.
ByteView contentOf(const Bytes &unsealed) {
    return ByteView(unsealed).subspan(BinaryCodec::kHeaderSize,
                                      unsealed.size() - BinaryCodec::kHeaderSize - crypto::kAeadTagSize);
}

// The directly written application packet must be byte for byte what the codec writes, at every size where
// the byte string's head changes, and be recognised again on receipt.
TEST(SecureSessionWireTest, DataIsWrittenAndRecognisedExactlyAsTheCodecEncodesIt) {
    for (std::size_t size : {0, 1, 23, 24, 255, 256, 32768}) {
        Bytes packet(size);
        // Multiplying by 7 and truncating to a byte gives each packet a varied pattern, so a
        // misplaced byte shows up in the comparison.
        for (std::size_t i = 0; i < size; ++i)
            packet[i] = static_cast<std::uint8_t>(i * 7);
        const Bytes encoded = BinaryCodec::encodeMap(wire::data(packet));

        const Bytes unsealed = wire::unsealedData(packet);
        // The size is asserted first so that `contentOf` never slices a buffer shorter than the
        // two rooms.
        ASSERT_EQ(unsealed.size(), BinaryCodec::kHeaderSize + encoded.size() + crypto::kAeadTagSize) << size;
        EXPECT_TRUE(std::ranges::equal(contentOf(unsealed), encoded)) << size;

        // The prefix is the offset where the raw packet bytes begin, so everything from there to
        // the end must be exactly the packet.
        const auto prefix = wire::dataPrefixSize(encoded);
        ASSERT_TRUE(prefix) << size;
        EXPECT_TRUE(std::ranges::equal(ByteView(encoded).subspan(*prefix), packet)) << size;
    }
}

TEST(SecureSessionWireTest, OnlyTheCanonicalDataEncodingIsRecognised) {
    const Bytes packet(30, 1);
    const Bytes data = BinaryCodec::encodeMap(wire::data(packet));
    Bytes longHead = data; // the 30-byte string with a two-byte length: valid CBOR, not canonical
    longHead.insert(longHead.begin() + 9, 0x00);
    longHead[8] = 0x59;
    // This has the same kind and data plus one more key, so the whole map must be checked, not
    // just its first entries.
    Bytes extraEntry = BinaryCodec::encodeMap(Map{{"kind", "data"}, {"data", packet}, {"id", 1}});
    // The cases are, in order: another kind, text instead of bytes, an extra entry, a long head,
    // one byte short, cut after eight bytes, and empty.
    const Bytes cases[] = {
        BinaryCodec::encodeMap(wire::bare("ping")),
        BinaryCodec::encodeMap(Map{{"kind", "data"}, {"data", "text"}}),
        extraEntry,
        longHead,
        Bytes(data.begin(), data.end() - 1),
        Bytes(data.begin(), data.begin() + 8),
        {},
    };
    for (const auto &encoded : cases)
        EXPECT_FALSE(wire::dataPrefixSize(encoded));
}

TEST(SecureSessionWireTest, OtherContentIsEncodedBetweenTheRooms) {
    const Map ping = wire::bare("ping");
    const Bytes unsealed = wire::unsealedContent(ping);
    EXPECT_TRUE(std::ranges::equal(contentOf(unsealed), BinaryCodec::encodeMap(ping)));
}

} // namespace
