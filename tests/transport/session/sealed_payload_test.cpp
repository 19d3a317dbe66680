/*
 * Tests SealedPayload, which seals data to a recipient's public key using a fresh X25519 ephemeral
 * key. The shared secret goes through HKDF-SHA256 to a ChaCha20-Poly1305 key. The sealed form is a
 * two-entry map: "key" holds the base64 ephemeral public key, and "data" holds the base64 nonce
 * plus ciphertext. A group variant seals text bound to a context label, and a private variant
 * seals raw bytes under fixed labels. The tests pin the exact derivation, the size limits on both
 * ends, and the error message for each malformed input.
 */
#include "session/sealed_payload.h"

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "scripted_random.h"

using namespace zorim;
using zorim::test::ScriptedRandom;

namespace {

// The context label serves as the HKDF salt and as the associated data for group seals, so opening
// needs the identical string.
const std::string kContext = "group:abc/member:1";

// Takes the map by value, so each call returns an altered copy and leaves the original untouched.
Map withEntry(Map map, const std::string &key, Value value) {
    map.set(key, std::move(value));
    return map;
}

// Passes only when fn throws exactly Error with the given message. No exception at all, or any
// other std::exception type, is recorded as a failure, labelled with what.
template <typename Error, typename Fn> void expectError(Fn &&fn, const char *message, const std::string &what = {}) {
    try {
        fn();
        ADD_FAILURE() << "no error: " << what;
    } catch (const Error &e) {
        EXPECT_STREQ(e.what(), message) << what;
    } catch (const std::exception &e) {
        ADD_FAILURE() << "wrong error kind: " << e.what() << " " << what;
    }
}

class SealedPayloadTest : public ::testing::Test {
protected:
    std::shared_ptr<MeshIdentity> recipient = MeshIdentity::create();
    std::shared_ptr<MeshIdentity> stranger = MeshIdentity::create();
};

// Pins the wire form: the same ephemeral key and nonce give what the raw primitives give under the
// labels of each variant (a swapped salt, info or associated data would still round-trip).
TEST_F(SealedPayloadTest, OutputMatchesThePrimitivesUnderEachVariantsLabels) {
    // Fixed ephemeral and nonce bytes are fed through ScriptedRandom, so the output is
    // deterministic and can be rebuilt from the primitives.
    const Bytes ephemeral(32, 0x42);
    const Bytes nonce(12, 0x07);
    const std::string text = "hello group";
    struct Case {
        const char *what;
        bool group;
        std::string salt, info, aad;
    };
    const Case cases[] = {
        {"group", true, kContext, "zorim/group/sealed/v1", kContext},
        {"private", false, "zorim/private/sealed/v4", "zorim/private/sealed/v4", "zorim/private/sealed/v4"},
    };
    for (const auto &c : cases) {
        ScriptedRandom random{ephemeral, nonce};
        const Map sealed = c.group ? SealedPayload::seal(recipient->publicKeys(), text, kContext, random)
                                   : SealedPayload::sealBytes(recipient->publicKeys(), asBytes(text), random);
        // exhausted shows the seal drew exactly the scripted ephemeral and nonce, in that order,
        // and nothing more.
        EXPECT_TRUE(random.exhausted()) << c.what;

        // Rebuilds the seal by hand: clamp the ephemeral scalar, agree with the recipient key,
        // derive 32 bytes with the variant's salt and info, then seal with its associated data and
        // put the nonce in front.
        const auto ephemeralKey = crypto::x25519Clamp(X25519PrivateKey::fromView(ephemeral));
        const auto shared = crypto::x25519SharedSecret(ephemeralKey, recipient->recipientPublicKey());
        const auto key = crypto::hkdfSha256(shared.view(), asBytes(c.salt), asBytes(c.info), 32);
        const Bytes expected = concat({nonce, crypto::chachaSeal(key.view(), nonce, asBytes(c.aad), asBytes(text))});

        // The map may hold only key and data, so any added field would change the wire form and
        // fail here.
        ASSERT_EQ(sealed.size(), 2u) << c.what;
        EXPECT_EQ(sealed.at("key").asText(), base64Encode(crypto::x25519PublicKey(ephemeralKey).view())) << c.what;
        EXPECT_EQ(sealed.at("data").asText(), base64Encode(expected)) << c.what;
    }
}

TEST_F(SealedPayloadTest, GroupSealOpensOnlyWithTheRightKeyAndLabel) {
    const Map sealed = SealedPayload::seal(recipient->publicKeys(), "meet at noon \xC3\xA9", kContext);
    EXPECT_EQ(SealedPayload::open(*recipient, sealed, kContext), "meet at noon \xC3\xA9");

    // Byte 20 of data falls after the 12-byte nonce and inside the 15-byte ciphertext, so flipping
    // it breaks the tag.
    Bytes data = base64Decode(sealed.at("data").asText());
    data[20] ^= 1;
    const Map altered = withEntry(sealed, "data", base64Encode(data));
    // Another valid public key in place of the ephemeral gives a different shared secret. That
    // fails authentication rather than being reported as a format error.
    const Map otherKey = withEntry(sealed, "key", stranger->publicKeys().at("recipient"));

    struct Case {
        const char *what;
        const MeshIdentity *identity;
        Map sealed;
        std::string context;
    };
    const Case cases[] = {
        {"other label", recipient.get(), sealed, kContext + "x"},
        {"other recipient", stranger.get(), sealed, kContext},
        {"altered data", recipient.get(), altered, kContext},
        {"replaced ephemeral key", recipient.get(), otherKey, kContext},
    };
    // All four cases fail with the same message, so the caller cannot tell which part was wrong.
    for (const auto &c : cases) {
        expectError<crypto::AuthenticationError>([&] { SealedPayload::open(*c.identity, c.sealed, c.context); },
                                 "Authentication failed", c.what);
    }
    // The private labels do not open a group seal either.
    expectError<crypto::AuthenticationError>([&] { SealedPayload::openBytes(*recipient, sealed); },
                             "Authentication failed");
}

// Data is the 12-byte nonce plus the plaintext plus the 16-byte tag, so its size is plaintext +
// 28. The empty, one-byte and maximum sizes all round-trip.
TEST_F(SealedPayloadTest, PrivateSealRoundTripsAtItsLimits) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, SealedPayload::kMaxPrivatePlaintext}) {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 7);
        const Map sealed = SealedPayload::sealBytes(recipient->publicKeys(), bytes);
        EXPECT_EQ(base64Decode(sealed.at("data").asText()).size(), size + 28);
        EXPECT_EQ(SealedPayload::openBytes(*recipient, sealed), bytes) << size;
    }
}

// Sealing refuses what opening would refuse. The group maximum seals and opens, one more character
// is refused, and 16385 bytes is refused for the private variant.
TEST_F(SealedPayloadTest, SealsRefuseWhatTheRecipientCouldNotOpen) {
    const Map keys = recipient->publicKeys();
    const std::string groupMax(SealedPayload::kMaxGroupPlaintext, 'g');
    EXPECT_EQ(SealedPayload::open(*recipient, SealedPayload::seal(keys, groupMax, kContext), kContext), groupMax);
    expectError<ArgumentError>([&] { SealedPayload::seal(keys, groupMax + "g", kContext); },
                               "Sealed payload too large");
    expectError<ArgumentError>([&] { SealedPayload::sealBytes(keys, Bytes(16385)); },
                               "Sealed private packet too large");
}

// Each malformed input gets a FormatError with its own message, and the private and group variants
// use different size messages.
TEST_F(SealedPayloadTest, MalformedInputsAreRefusedWithTheirMessages) {
    const Map keys = recipient->publicKeys();
    const Map good = SealedPayload::sealBytes(keys, Bytes{1, 2, 3});
    const std::string shortKey = base64Encode(Bytes(31, 9));
    const std::string zeroKey = base64Encode(Bytes(32, 0));
    // Replaces data with n bytes of 1 and keeps the good ephemeral key.
    auto sized = [&](std::size_t n) { return withEntry(good, "data", base64Encode(Bytes(n, 1))); };
    // Size checks come before key agreement: the bad key must not be what is reported.
    auto sizedWithBadKey = [&](std::size_t n) { return withEntry(sized(n), "key", shortKey); };

    struct Case {
        const char *what;
        std::function<void()> call;
        const char *message;
    };
    // 27 bytes of data is one short of nonce plus tag, 16413 is one over the largest private data,
    // and 8193 is over the group limit.
    const std::vector<Case> cases = {
        {"private data of 27 bytes", [&] { SealedPayload::openBytes(*recipient, sizedWithBadKey(27)); },
         "Invalid sealed private packet"},
        {"private data of 16413 bytes", [&] { SealedPayload::openBytes(*recipient, sizedWithBadKey(16413)); },
         "Invalid sealed private packet"},
        {"private data missing",
         [&] {
             // A map with a key but no data entry is reported as an invalid packet, not as a
             // missing field.
             SealedPayload::openBytes(*recipient, Map{{"key", zeroKey}});
         },
         "Invalid sealed private packet"},
        {"group data of 27 bytes", [&] { SealedPayload::open(*recipient, sizedWithBadKey(27), kContext); },
         "Invalid sealed payload"},
        {"group data of 8193 bytes", [&] { SealedPayload::open(*recipient, sizedWithBadKey(8193), kContext); },
         "Invalid sealed payload"},
        {"recipient key of 31 bytes",
         [&] { SealedPayload::sealBytes(withEntry(keys, "recipient", shortKey), Bytes{1}); }, "Invalid recipient key"},
        {"recipient key missing",
         [&] {
             // Public keys without a recipient entry are reported the same way as a recipient key
             // of the wrong length.
             SealedPayload::seal(Map{{"signing", keys.at("signing")}}, "x", kContext);
         },
         "Invalid recipient key"},
        {"all-zero recipient key", [&] { SealedPayload::seal(withEntry(keys, "recipient", zeroKey), "x", kContext); },
         "Invalid shared secret"},
        {"ephemeral key of 31 bytes", [&] { SealedPayload::openBytes(*recipient, withEntry(good, "key", shortKey)); },
         "Invalid recipient key"},
        {"all-zero ephemeral key", [&] { SealedPayload::openBytes(*recipient, withEntry(good, "key", zeroKey)); },
         "Invalid shared secret"},
        {"data not base64", [&] { SealedPayload::openBytes(*recipient, withEntry(good, "data", "@@@@")); },
         "Invalid base64"},
    };
    // Each case runs its own call, so the message of one case cannot hide another.
    for (const auto &c : cases)
        expectError<FormatError>(c.call, c.message, c.what);
}

// Two seals of the same text under the same context differ in both key and data, so each call
// draws a new ephemeral key and nonce.
TEST_F(SealedPayloadTest, EverySealDrawsItsOwnKeyAndNonce) {
    const Map a = SealedPayload::seal(recipient->publicKeys(), "same", kContext);
    const Map b = SealedPayload::seal(recipient->publicKeys(), "same", kContext);
    EXPECT_NE(a.at("key"), b.at("key"));
    EXPECT_NE(a.at("data"), b.at("data"));
}

// \xC3 starts a two-byte sequence, but \x28 is not a continuation byte, so this is not UTF-8.
// Sealing accepts it; only opening checks the text.
TEST_F(SealedPayloadTest, GroupOpenRefusesPlaintextThatIsNotUtf8) {
    const Map sealed = SealedPayload::seal(recipient->publicKeys(), "\xC3\x28", kContext);
    expectError<FormatError>([&] { SealedPayload::open(*recipient, sealed, kContext); }, "Invalid UTF-8 text");
}

} // namespace
