/*
 * Tests WebCryptoEncryptionService: the SHA-256 hash of a message, the P-256 public key it exports
 * as a JWK, how deriveSharedKey refuses bad keys, and encryption and decryption under agreed keys.
 * The key-exchange fixture initializes two services and parses each one's exported JWK before
 * every test. failureOf turns a failing task into its exception message, so refusals are compared
 * as strings.
 */
#include "service/messaging/web_crypto_encryption_service.h"

#include <gtest/gtest.h>

#include "await_task.h"
#include "core/encoding.h"
#include "core/json.h"

using namespace zorim;
using namespace zorim::app;

namespace {

// The hash is taken over the UTF-8 bytes and written as lowercase hex, so the two-byte "é" has its
// own digest.
TEST(WebCryptoEncryptionServiceTest, MessageHashIsLowerHexSha256OfUtf8) {
    const std::pair<const char *, const char *> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"\xc3\xa9", "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c"}, // "é" in UTF-8
    };
    const WebCryptoEncryptionService service;
    for (const auto &[text, hash] : cases)
        EXPECT_EQ(service.generateMessageHash(text), hash);
}

/// The message of the exception `task` fails with, or "(no failure)".
template <typename T> std::string failureOf(QCoro::Task<T> task) {
    try {
        test::awaitTask(std::move(task));
    } catch (const WebCryptoEncryptionException &e) {
        return e.message();
    }
    return "(no failure)";
}

class WebCryptoKeyExchangeTest : public ::testing::Test {
protected:
    // Both services must be initialized before exporting, since an uninitialized service refuses
    // getPublicKeyJwk.
    void SetUp() override {
        test::awaitTask(alice.initialize());
        test::awaitTask(bob.initialize());
        aliceJwk = OrderedJson::parse(test::awaitTask(alice.getPublicKeyJwk()));
        bobJwk = OrderedJson::parse(test::awaitTask(bob.getPublicKeyJwk()));
    }

    WebCryptoEncryptionService alice;
    WebCryptoEncryptionService bob;
    // OrderedJson keeps member order as parsed, which the key-order check relies on.
    OrderedJson aliceJwk;
    OrderedJson bobJwk;
};

TEST_F(WebCryptoKeyExchangeTest, ThePublicKeyIsACompactJwkInItsFixedOrder) {
    const std::string text = test::awaitTask(alice.getPublicKeyJwk());
    // Compact serialisation: no spaces at all.
    EXPECT_EQ(text.find(' '), std::string::npos);
    std::vector<std::string> keys;
    for (const auto &[key, value] : aliceJwk.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"kty", "crv", "x", "y", "ext"}));
    EXPECT_EQ(aliceJwk["kty"], "EC");
    EXPECT_EQ(aliceJwk["crv"], "P-256");
    EXPECT_EQ(aliceJwk["ext"], true);
    for (const char *coordinate : {"x", "y"}) {
        const std::string value = aliceJwk[coordinate];
        // 32 bytes in unpadded base64url take ceil(32 x 4 / 3) = 43 characters.
        EXPECT_EQ(value.size(), 43u) << coordinate;
        EXPECT_EQ(value.find_first_of("=+/"), std::string::npos) << value;
        EXPECT_EQ(base64UrlDecode(value).size(), 32u);
    }
    // Initialising again keeps the pair: later callers share the first outcome.
    test::awaitTask(alice.initialize());
    EXPECT_EQ(test::awaitTask(alice.getPublicKeyJwk()), text);
}

TEST_F(WebCryptoKeyExchangeTest, HostileOrMalformedKeysAreRefusedAndStoreNothing) {
    // Copies bob's JWK with one member replaced and serialises it.
    auto with = [&](const char *member, OrderedJson value) {
        OrderedJson jwk = bobJwk;
        jwk[member] = std::move(value);
        return jwk.dump();
    };
    const Bytes x = base64UrlDecode(bobJwk["x"].get<std::string>());
    Bytes y = base64UrlDecode(bobJwk["y"].get<std::string>());
    // A valid encoding of only 31 bytes, one short of a P-256 coordinate.
    const std::string shortX = base64UrlEncode(ByteView(x).first(31));
    Bytes offCurveY = y;
    offCurveY.back() ^= 0x01; // flips the parity, so the named root is p - y, not this value
    struct Case {
        const char *name;
        std::string jwk;
        const char *error;
    };
    // Shape errors (type, curve, JSON) report "Unsupported public key", coordinate errors "Invalid
    // point", and curve membership and self-exchange each have their own message.
    const std::vector<Case> cases = {
        {"another curve", with("crv", "P-384"), "Invalid key exchange: Unsupported public key"},
        {"another key type", with("kty", "OKP"), "Invalid key exchange: Unsupported public key"},
        {"no curve",
         [&] {
             OrderedJson jwk = bobJwk;
             jwk.erase("crv");
             return jwk.dump();
         }(),
         "Invalid key exchange: Unsupported public key"},
        {"not JSON", "{\"kty\":", "Invalid key exchange: Unsupported public key"},
        {"a 31-byte x", with("x", shortX), "Invalid key exchange: Invalid point"},
        {"y not text", with("y", 5), "Invalid key exchange: Invalid point"},
        {"x not base64url", with("x", "!!!!"), "Invalid key exchange: Invalid point"},
        {"a point off the curve", with("y", base64UrlEncode(offCurveY)),
         "Invalid key exchange: Public key is not on P-256"},
        {"our own key", aliceJwk.dump(), "Invalid key exchange: Invalid peer public key"},
    };
    // A refused key must leave no shared key stored under "bob".
    for (const auto &c : cases) {
        EXPECT_EQ(failureOf(alice.deriveSharedKey("bob", c.jwk)), c.error) << c.name;
        EXPECT_FALSE(alice.hasSharedKey("bob")) << c.name;
    }

    // Never initialized, so export and derivation both fail before any key is looked at.
    WebCryptoEncryptionService fresh;
    EXPECT_EQ(failureOf(fresh.getPublicKeyJwk()), "Encryption service not initialized");
    EXPECT_EQ(failureOf(fresh.deriveSharedKey("bob", bobJwk.dump())), "Encryption service not initialized");
}

TEST_F(WebCryptoKeyExchangeTest, AgreedKeysCarryTextsBothWaysAndRefuseEverythingElse) {
    // Padding in the coordinates and unknown members are accepted.
    OrderedJson padded = bobJwk;
    // A trailing "=" on a coordinate and an unknown member are both accepted.
    padded["x"] = bobJwk["x"].get<std::string>() + "=";
    padded["zorim_mesh"] = 4;
    test::awaitTask(alice.deriveSharedKey("bob", padded.dump()));
    // Keys are stored under the peer name passed in, so each side names the other.
    test::awaitTask(bob.deriveSharedKey("alice", aliceJwk.dump()));
    ASSERT_TRUE(alice.hasSharedKey("bob"));

    const std::string first = test::awaitTask(alice.encryptMessage("Grüße", "bob"));
    const std::string second = test::awaitTask(alice.encryptMessage("Grüße", "bob"));
    EXPECT_NE(first, second); // a fresh nonce each time
    // 12 bytes of nonce, 7 UTF-8 bytes of "Grüße" (ü and ß take two each) and a 16-byte tag.
    EXPECT_EQ(base64Decode(first).size(), 12u + 7u + 16u);
    EXPECT_EQ(test::awaitTask(bob.decryptMessage(first, "alice")), "Grüße");
    EXPECT_EQ(test::awaitTask(bob.decryptMessage(second, "alice")), "Grüße");
    const std::string empty = test::awaitTask(bob.encryptMessage("", "alice"));
    // An empty text still carries its nonce and tag: 12 + 16 = 28.
    EXPECT_EQ(base64Decode(empty).size(), 28u);
    EXPECT_EQ(test::awaitTask(alice.decryptMessage(empty, "bob")), "");

    Bytes tampered = base64Decode(first);
    // Byte 13 lies in the ciphertext just past the 12-byte nonce, so flipping one bit there must
    // break authentication.
    tampered[13] ^= 0x01;
    // A tampered text, a text one byte short, non-base64 input, and an authentic text that is not
    // valid UTF-8 all fail with the same message.
    const std::string refusals[] = {
        base64Encode(tampered), base64Encode(ByteView(base64Decode(empty)).first(27)), "not base64!",
        test::awaitTask(alice.encryptMessage("\xff\xfe", "bob")), // authentic, but not UTF-8
    };
    for (const auto &text : refusals)
        EXPECT_EQ(failureOf(bob.decryptMessage(text, "alice")), "Message authentication failed") << text;

    // Unknown peers are refused the same way in both directions.
    EXPECT_EQ(failureOf(alice.encryptMessage("hi", "carol")), "No shared key found for device: carol");
    EXPECT_EQ(failureOf(alice.decryptMessage(first, "carol")), "No shared key found for device: carol");
    // Once removed, the key is gone, and encrypting for that peer fails as if it had never been
    // agreed.
    alice.removeSharedKey("bob");
    EXPECT_FALSE(alice.hasSharedKey("bob"));
    EXPECT_EQ(failureOf(alice.encryptMessage("hi", "bob")), "No shared key found for device: bob");
}

} // namespace
