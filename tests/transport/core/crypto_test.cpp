/*
 * Checks the core primitives against published vectors and against altered input. It covers
 * Ed25519 signing, X25519 agreement and clamping, HKDF, SHA-256 and HMAC, ChaCha20-Poly1305 both
 * one-shot and with a prepared key, and AES-GCM. Failures take two shapes: verify and open report
 * false or an empty optional, while bad keys and bad sizes throw FormatError or ArgumentError.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/encoding.h"

using namespace zorim;
using namespace zorim::crypto;

namespace {

Bytes hex(std::string_view text) { return hexDecode(text); }

// RFC 8032 section 7.1, tests 1 and 2.
TEST(CryptoTest, Ed25519MatchesPublishedVectors) {
    struct Case {
        const char *seed, *publicKey, *message, *signature;
    } cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
         "4655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
         "eb00d291612bb0c00"},
    };
    for (const auto &c : cases) {
        // The fixed seed and message must give the listed signature byte for byte.
        const auto seed = Ed25519Seed::fromView(hex(c.seed));
        EXPECT_EQ(hexEncode(ed25519PublicKey(seed).view()), c.publicKey);
        const auto signature = ed25519Sign(seed, hex(c.message));
        EXPECT_EQ(hexEncode(signature.view()), c.signature);
        EXPECT_TRUE(ed25519Verify(hex(c.publicKey), hex(c.message), signature.view()));
    }
}

TEST(CryptoTest, Ed25519VerifyAnswersFalseForAnythingWrong) {
    const auto seed = ed25519GenerateSeed();
    const auto publicKey = ed25519PublicKey(seed);
    const Bytes message = toBytes("hello");
    // Each check below changes one input: the message text, one signature bit, the signature
    // length, the key length, or a key of all 0xff bytes. Each must give false rather than throw.
    auto signature = ed25519Sign(seed, message).toBytes();
    Bytes tampered = signature;
    tampered[10] ^= 1;
    EXPECT_FALSE(ed25519Verify(publicKey.view(), toBytes("hellO"), signature));
    EXPECT_FALSE(ed25519Verify(publicKey.view(), message, tampered));
    EXPECT_FALSE(ed25519Verify(publicKey.view(), message, Bytes(63)));
    EXPECT_FALSE(ed25519Verify(Bytes(31), message, signature));
    EXPECT_FALSE(ed25519Verify(Bytes(32, 0xff), message, signature));
}

// RFC 7748 section 6.1.
TEST(CryptoTest, X25519MatchesPublishedVectorAndRefusesLowOrderPoints) {
    const auto alice = X25519PrivateKey::fromView(hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
    const auto bob = X25519PrivateKey::fromView(hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
    EXPECT_EQ(hexEncode(x25519PublicKey(alice).view()),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    // Both sides must derive the same value.
    const auto shared = x25519SharedSecret(alice, x25519PublicKey(bob));
    EXPECT_EQ(hexEncode(shared.view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(x25519SharedSecret(bob, x25519PublicKey(alice)), shared);

    const X25519PublicKey zeroPoint;  // order 1: every shared secret would be zero
    try {
        // The refusal comes as an exception, not as a result the caller must check.
        x25519SharedSecret(alice, zeroPoint);
        FAIL() << "expected a refusal";
    } catch (const FormatError &error) {
        EXPECT_STREQ(error.what(), "Invalid X25519 key");
    }
}

TEST(CryptoTest, X25519KeysAreClamped) {
    // Clamping all 0xff bytes clears the low three bits of the first byte (0xf8) and the top bit
    // of the last byte (0x7f), leaving bit 6 set.
    const auto key = x25519Clamp(X25519PrivateKey::fromView(Bytes(32, 0xff)));
    EXPECT_EQ(key.data()[0], 0xf8);
    EXPECT_EQ(key.data()[31], 0x7f);
    const auto generated = x25519GeneratePrivate();
    // Generated keys come out clamped: the low three bits are clear and the top two bits are 01.
    EXPECT_EQ(generated.data()[0] & 7, 0);
    EXPECT_EQ(generated.data()[31] & 0xc0, 0x40);
}

// RFC 5869 test cases 1 and 3.
TEST(CryptoTest, HkdfMatchesPublishedVectors) {
    const auto one = hkdfSha256(Bytes(22, 0x0b), hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), 42);
    EXPECT_EQ(hexEncode(one.view()),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // Uses an empty salt and empty info.
    const auto three = hkdfSha256(Bytes(22, 0x0b), {}, {}, 42);
    EXPECT_EQ(hexEncode(three.view()),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    // A request for zero output bytes throws ArgumentError.
    EXPECT_THROW(hkdfSha256(Bytes(1), {}, {}, 0), ArgumentError);
}

// RFC 4231 test case 2 and the empty-input SHA-256.
TEST(CryptoTest, HashAndMacMatchPublishedVectors) {
    EXPECT_EQ(sha256Hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hexEncode(hmacSha256(toBytes("Jefe"), toBytes("what do ya want for nothing?")).view()),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // Feeding "ab" then "c" must equal hashing "abc" at once, so successive update calls join
    // their input.
    Sha256 incremental;
    incremental.update(toBytes("ab"));
    incremental.update(toBytes("c"));
    EXPECT_EQ(incremental.finish(), sha256(toBytes("abc")));
}

// RFC 8439 section 2.8.2.
TEST(CryptoTest, ChaChaPoly1305MatchesPublishedVectorAndRejectsTampering) {
    const Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const Bytes nonce = hex("070000004041424344454647");
    const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
    const Bytes plaintext = toBytes(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
        "be it.");
    // The sealed buffer holds the ciphertext followed by the 16-byte tag, so first(16) checks the
    // start of the ciphertext and last(16) checks the tag.
    const Bytes sealed = chachaSeal(key, nonce, aad, plaintext);
    EXPECT_EQ(hexEncode(ByteView(sealed).last(16)), "1ae10b594f09e26a7e902ecbd0600691");
    EXPECT_EQ(hexEncode(ByteView(sealed).first(16)), "d31a8d34648e60db7b86afbc53ef7ec2");
    EXPECT_EQ(chachaOpen(key, nonce, aad, sealed), plaintext);

    Bytes flipped = sealed;
    // A flipped ciphertext bit, different aad, or a cut below the tag size each make open return
    // an empty optional.
    flipped[3] ^= 0x80;
    EXPECT_FALSE(chachaOpen(key, nonce, aad, flipped).has_value());
    EXPECT_FALSE(chachaOpen(key, nonce, toBytes("other"), sealed).has_value());
    EXPECT_FALSE(chachaOpen(key, nonce, aad, ByteView(sealed).first(15)).has_value());
}

// One prepared key serves a stream of messages: each gives what one-shot sealing gives, in place or not,
// and a refused message leaves the key usable.
TEST(CryptoTest, ChachaPolyKeySealsManyMessagesLikeOneShotSealing) {
    const Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    ChachaPolyKey prepared(key);
    const struct {
        Bytes nonce, aad, plaintext;
    } messages[] = {
        {hex("070000004041424344454647"), hex("50515253c0c1c2c3c4c5c6c7"), toBytes("sunscreen")},
        {Bytes(12, 0), {}, {}},
        {Bytes(12, 1), toBytes("aad only"), {}},
        {Bytes(12, 2), {}, Bytes(5000, 0xa5)},
    };
    // The messages include an empty plaintext with and without aad and a 5000-byte plaintext, all
    // on one prepared key.
    for (const auto &m : messages) {
        // The one-shot result is the reference that each prepared-key result must equal.
        const Bytes expected = chachaSeal(key, m.nonce, m.aad, m.plaintext);
        Bytes sealed(m.plaintext.size() + kAeadTagSize);
        prepared.seal(m.nonce, m.aad, m.plaintext, sealed);
        EXPECT_EQ(sealed, expected);

        Bytes inPlace = m.plaintext;
        inPlace.resize(m.plaintext.size() + kAeadTagSize);
        // In place: the plaintext view is the front of the output buffer, so encryption overwrites
        // its own input before the tag is appended.
        prepared.seal(m.nonce, m.aad, ByteView(inPlace).first(m.plaintext.size()), inPlace);
        EXPECT_EQ(inPlace, expected);

        Bytes tampered = expected;
        tampered.back() ^= 1;
        Bytes refused(m.plaintext.size(), 0x11);
        // Flipping the last tag bit must fail. The output was pre-filled with 0x11 and must come
        // back all zeros, so no unverified plaintext remains there.
        EXPECT_FALSE(prepared.open(m.nonce, m.aad, tampered, refused));
        EXPECT_EQ(refused, Bytes(m.plaintext.size(), 0));

        // Decrypts in place, with the output span as the front of the sealed buffer, leaving the
        // plaintext there.
        EXPECT_TRUE(prepared.open(m.nonce, m.aad, inPlace, std::span(inPlace).first(m.plaintext.size())));
        EXPECT_TRUE(std::equal(m.plaintext.begin(), m.plaintext.end(), inPlace.begin()));
    }

    Bytes small(3);
    // A 15-byte input is shorter than the tag. A 20-byte input needs a 4-byte output but gets only
    // 3. Both give false.
    EXPECT_FALSE(prepared.open(Bytes(12, 0), {}, Bytes(15), small));
    EXPECT_FALSE(prepared.open(Bytes(12, 0), {}, Bytes(20), small));
    // Sealing into a buffer that is too small throws instead, as does a 16-byte key where 32 bytes
    // are used everywhere else.
    EXPECT_THROW(prepared.seal(Bytes(12, 0), {}, Bytes(4), small), ArgumentError);
    EXPECT_THROW(ChachaPolyKey(Bytes(16)), ArgumentError);
}

TEST(CryptoTest, AesGcmRoundTripsAndRejectsTampering) {
    const Bytes key(32, 7), nonce(12, 9);
    const Bytes sealed = aesGcmSeal(key, nonce, toBytes("aad"), toBytes("secret"));
    EXPECT_EQ(aesGcmOpen(key, nonce, toBytes("aad"), sealed), toBytes("secret"));
    // Only the aad changes here, by the case of one letter.
    EXPECT_FALSE(aesGcmOpen(key, nonce, toBytes("aaD"), sealed).has_value());
}

} // namespace
