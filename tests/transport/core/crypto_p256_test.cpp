/*
 * Tests P-256 point decoding from the uncompressed form (04, x, y) and the compressed form (02 or
 * 03, x), along with key generation and ECDH. Every refused encoding must throw FormatError with
 * one fixed message. Compressed decoding picks the root for y whose parity matches the prefix, so
 * the same x with the other prefix gives the negated point.
 */
#include "core/crypto_p256.h"

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "core/errors.h"

using namespace zorim;
using namespace zorim::crypto;

namespace {

// The curve's generator and field prime (SEC 2, secp256r1).
const std::string kGx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
const std::string kGy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
const std::string kPrime = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";

Bytes hex(const std::string &text) {
    return hexDecode(text);
}

TEST(P256Test, PointsDecodeFromBothFormsOnlyWhenOnTheCurve) {
    const Bytes generator = hex("04" + kGx + kGy);
    struct Case {
        const char *name;
        Bytes encoded;
        bool valid;
    };
    Bytes offCurve = generator;
    // Flipping the last bit of y moves the point off the curve while the encoding keeps a valid
    // shape.
    offCurve.back() ^= 0x01;
    Bytes trailing = generator;
    trailing.push_back(0x00);
    const std::vector<Case> cases = {
        {"uncompressed", generator, true},
        {"compressed, odd y", hex("03" + kGx), true},
        {"compressed, wrong parity names the other root", hex("02" + kGx), true},
        {"y off the curve", offCurve, false},
        {"hybrid prefix", hex("07" + kGx + kGy), false},
        {"point at infinity", hex("00"), false},
        {"compressed x equal to the prime", hex("02" + kPrime), false},
        {"x only after 0x04", hex("04" + kGx), false},
        {"one byte too many", trailing, false},
        {"empty", {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.valid) {
            try {
                p256DecodePoint(c.encoded);
                ADD_FAILURE() << "accepted";
            } catch (const FormatError &e) {
                EXPECT_STREQ(e.what(), "Invalid P-256 point");
            }
            continue;
        }
        const P256PublicKey point = p256DecodePoint(c.encoded);
        EXPECT_EQ(hexEncode(p256X(point)), kGx);
        // With prefix 02, y differs from Gy, so the check for that case follows the loop.
        if (c.encoded[0] != 0x02) EXPECT_EQ(hexEncode(p256Y(point)), kGy);
    }
    // The other root is the negated point: same x, y = p - Gy, which is even.
    const P256PublicKey negated = p256DecodePoint(hex("02" + kGx));
    EXPECT_EQ(p256Y(negated).back() & 1, 0);
    EXPECT_NE(hexEncode(p256Y(negated)), kGy);
}

TEST(P256Test, AboutHalfOfAllXHaveAPointAndTheRestAreRefused) {
    int points = 0;
    int refused = 0;
    // Tries x = 1 to 40 with prefix 02. An x with no square root for y must be refused, and each
    // outcome is expected more than five times.
    for (int i = 1; i <= 40; ++i) {
        Bytes compressed(33, 0);
        compressed[0] = 0x02;
        compressed[32] = static_cast<std::uint8_t>(i);
        try {
            const P256PublicKey point = p256DecodePoint(compressed);
            EXPECT_EQ(p256X(point).back(), i);
            EXPECT_EQ(p256Y(point).back() & 1, 0);
            EXPECT_EQ(p256DecodePoint(point.view()), point); // the uncompressed form is on the curve too
            ++points;
        } catch (const FormatError &) {
            ++refused;
        }
    }
    EXPECT_GT(points, 5);
    EXPECT_GT(refused, 5);
}

TEST(P256Test, GeneratedPairsAgreeOnOneSecretAndScalarOneGivesThePeersX) {
    const P256KeyPair a = P256KeyPair::generate();
    const P256KeyPair b = P256KeyPair::generate();
    // Two fresh pairs must differ, a public key must decode to itself, and both sides must derive
    // the same secret.
    EXPECT_FALSE(a.publicKey == b.publicKey);
    EXPECT_EQ(p256DecodePoint(a.publicKey.view()), a.publicKey);
    const SymmetricKey ab = p256SharedSecret(a.privateKey, b.publicKey);
    EXPECT_EQ(ab, p256SharedSecret(b.privateKey, a.publicKey));
    EXPECT_FALSE(ab == p256SharedSecret(a.privateKey, a.publicKey));

    // 1 x P = P: the agreed value is the peer's own x coordinate, big-endian and padded.
    Bytes one(32, 0);
    one[31] = 1;
    // A scalar of 1, written as 32 big-endian bytes.
    const P256PrivateKey scalarOne = P256PrivateKey::fromView(one);
    EXPECT_EQ(hexEncode(p256SharedSecret(scalarOne, b.publicKey).view()), hexEncode(p256X(b.publicKey)));

    P256PublicKey offCurve = b.publicKey;
    // Byte 64 is the last byte of y in the 65-byte uncompressed key, so the flip takes the point
    // off the curve and ECDH must refuse it.
    offCurve.data()[64] ^= 0x01;
    EXPECT_THROW(p256SharedSecret(a.privateKey, offCurve), FormatError);
}

} // namespace
