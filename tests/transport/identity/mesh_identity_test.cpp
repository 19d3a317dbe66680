/*
 * Tests that a mesh identity pairs a signing key with a recipient key, and that its id comes from
 * the signing public key alone. Known key bytes must give the expected public keys and signature.
 * Tests also cover the export round trip, with key order, clamping and metadata, and the refusal
 * of malformed exports with specific `FormatError` messages. Verification reports each failure as
 * false instead of throwing. `ScriptedRandom` feeds fixed bytes so two identities can share a
 * signing seed.
 */
#include "identity/mesh_identity.h"

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "scripted_random.h"
#include "core/value_json.h"

using namespace zorim;
using zorim::test::ScriptedRandom;

namespace {

// RFC 8032 section 7.1, test 1, and RFC 7748 section 6.1 (Alice).
const char *kEd25519Seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char *kEd25519Public = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const char *kEd25519EmptySignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e"
    "39701cf9b46bd25bf5f0595bbe24655141438e7a100b";
const char *kX25519Private = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const char *kX25519Public = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

// Builds export JSON by plain string concatenation. `metadata` is inserted as raw JSON text, so a
// test can supply non-object values.
std::string exportOf(const std::string &signingB64, const std::string &recipientB64, const char *metadata = nullptr) {
    std::string text = R"({"signing":")" + signingB64 + R"(","recipient":")" + recipientB64 + "\"";
    if (metadata) text += std::string(",\"metadata\":") + metadata;
    return text + "}";
}

// Turns a hex constant into the base64 form that exports and public key maps use.
std::string b64Hex(const char *hex) {
    return base64Encode(hexDecode(hex));
}

// Both scripted identities draw the same first 32 bytes but different second ones. They get the
// same id and different recipient keys, which shows the id is the SHA-256 hex of the signing
// public key only.
TEST(MeshIdentityTest, IdIsDigestOfSigningKeyOnly) {
    const Bytes seed(32, 7);
    ScriptedRandom randomA{seed, Bytes(32, 1)};
    ScriptedRandom randomB{seed, Bytes(32, 2)};
    auto a = MeshIdentity::create(randomA);
    auto b = MeshIdentity::create(randomB);
    auto c = MeshIdentity::create();

    EXPECT_TRUE(isLowerHex64(a->id()));
    EXPECT_EQ(a->id(), MeshIdentity::publicId(a->publicKeys()));
    EXPECT_EQ(a->id(), crypto::sha256Hex(a->signingPublicKey().view()));
    EXPECT_EQ(a->id(), b->id()) << "the recipient key must not change the id";
    EXPECT_NE(a->recipientPublicKey(), b->recipientPublicKey());
    EXPECT_NE(a->id(), c->id());
}

// Fixed private keys must reproduce the listed public keys and the signature of empty input. The
// public key map lists "signing" first.
TEST(MeshIdentityTest, KnownKeysGiveTheirPublishedPublicKeysAndSignature) {
    auto identity = MeshIdentity::restore(exportOf(b64Hex(kEd25519Seed), b64Hex(kX25519Private)));
    const Map keys = identity->publicKeys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys.entries()[0].first, "signing");
    EXPECT_EQ(keys.at("signing").asText(), b64Hex(kEd25519Public));
    EXPECT_EQ(keys.at("recipient").asText(), b64Hex(kX25519Public));
    EXPECT_EQ(identity->signBytes({}), b64Hex(kEd25519EmptySignature));
}

// An export holds "signing", "recipient" and "metadata" in that order. Restoring it gives back the
// same id, keys and metadata, and re-exporting yields identical text.
TEST(MeshIdentityTest, ExportAndRestoreKeepKeysAndMetadata) {
    auto original = MeshIdentity::create();
    original->metadata()["discovery"] = OrderedJson::parse(R"({"generation":3,"aliases":["x"]})");
    original->metadata()["groupCapabilities"] = {{"peer", true}};

    const std::string exported = original->exportSecret();
    const OrderedJson form = OrderedJson::parse(exported);
    ASSERT_TRUE(form.is_object());
    std::vector<std::string> keys;
    for (const auto &item : form.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"signing", "recipient", "metadata"}));
    const Bytes recipient = base64Decode(form["recipient"].get<std::string>());
    ASSERT_EQ(recipient.size(), 32u);
    // The exported recipient key is clamped: the low three bits of byte 0 are clear, and byte 31
    // has its top bit clear and the next bit set.
    EXPECT_EQ(recipient[0] & 7, 0) << "exported in clamped form";
    EXPECT_EQ(recipient[31] & 0xC0, 0x40);

    auto restored = MeshIdentity::restore(exported);
    EXPECT_EQ(restored->id(), original->id());
    EXPECT_EQ(restored->publicKeys(), original->publicKeys());
    EXPECT_EQ(restored->metadata(), original->metadata());
    EXPECT_EQ(restored->exportSecret(), exported);
    EXPECT_TRUE(MeshIdentity::verify("hello", restored->sign("hello"), original->publicKeys()));
}

// A recipient key of all 0xFF bytes is clamped on restore. Byte 0 becomes 0xFF & 248 = 0xF8 and
// byte 31 becomes (0xFF & 127) | 64 = 0x7F. The clamped form is also what gets exported.
TEST(MeshIdentityTest, RestoreClampsTheRecipientKey) {
    const Bytes unclamped(32, 0xFF);
    auto identity = MeshIdentity::restore(exportOf(b64Hex(kEd25519Seed), base64Encode(unclamped)));
    Bytes clamped = unclamped;
    clamped[0] &= 248;
    clamped[31] = (clamped[31] & 127) | 64;
    EXPECT_EQ(identity->recipientPrivateKey().toBytes(), clamped);
    EXPECT_EQ(OrderedJson::parse(identity->exportSecret())["recipient"], base64Encode(clamped));
}

// Wrong key lengths, a missing or non-text recipient and a non-object top level all give "Invalid
// identity". Unparsable text gives "Invalid JSON" and malformed base64 gives "Invalid base64".
TEST(MeshIdentityTest, RestoreRefusesMalformedExports) {
    const std::string seed = b64Hex(kEd25519Seed);
    const std::string key = b64Hex(kX25519Private);
    struct Case {
        std::string text;
        const char *message;
    };
    const Case cases[] = {
        {exportOf(seed, base64Encode(Bytes(31, 1))), "Invalid identity"},
        {exportOf(seed, base64Encode(Bytes(33, 1))), "Invalid identity"},
        {exportOf(base64Encode(Bytes(31, 1)), key), "Invalid identity"},
        {R"({"signing":")" + seed + "\"}", "Invalid identity"},
        {R"({"signing":")" + seed + R"(","recipient":5})", "Invalid identity"},
        {"[1,2]", "Invalid identity"},
        {"not json", "Invalid JSON"},
        {exportOf(seed, "AA=A"), "Invalid base64"},
    };
    for (const auto &c : cases) {
        try {
            MeshIdentity::restore(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const FormatError &e) {
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
    }
}

// Absent metadata, and metadata that is null, an array or a string, all restore as an empty
// object, the same as "{}".
TEST(MeshIdentityTest, MetadataThatIsNotAnObjectRestoresEmpty) {
    for (const char *metadata : {static_cast<const char *>(nullptr), "null", "[1]", "\"text\"", "{}"}) {
        auto identity = MeshIdentity::restore(exportOf(b64Hex(kEd25519Seed), b64Hex(kX25519Private), metadata));
        EXPECT_EQ(identity->metadata(), OrderedJson::object()) << (metadata ? metadata : "absent");
    }
}

// Every malformed or mismatched input makes `verify` return false rather than throw. This covers
// altered text or signatures, wrong lengths, non-base64 text, a wrong key type or a missing key,
// and another identity's keys.
TEST(MeshIdentityTest, VerifyAnswersFalseForEveryFailure) {
    auto identity = MeshIdentity::create();
    auto other = MeshIdentity::create();
    const std::string text = "zorim/identity/v4:payload";
    const std::string signature = identity->sign(text);
    const Map keys = identity->publicKeys();
    const Bytes signatureBytes = base64Decode(signature);

    auto withSigning = [&](Value signing) {
        Map changed = keys;
        changed.set("signing", std::move(signing));
        return changed;
    };
    Bytes longKey = base64Decode(keys.at("signing").asText());
    longKey.push_back(0);
    Bytes flipped = signatureBytes;
    // Flipping one bit of one signature byte must be enough to fail verification.
    flipped[10] ^= 1;

    struct Case {
        const char *what;
        std::string text;
        std::string signature;
        Map keys;
        bool expected;
    };
    const Case cases[] = {
        {"valid", text, signature, keys, true},
        {"text changed by one character", "zorim/identity/v4:paylaad", signature, keys, false},
        {"signature bit flipped", text, base64Encode(flipped), keys, false},
        {"signature not base64", text, "not base64!", keys, false},
        {"signature of 63 bytes", text, base64Encode(ByteView(signatureBytes).first(63)), keys, false},
        {"signing key of 33 bytes", text, signature, withSigning(base64Encode(longKey)), false},
        {"signing key not a text", text, signature, withSigning(Value(5)), false},
        {"signing key missing", text, signature, Map{{"recipient", keys.at("recipient")}}, false},
        {"another identity's keys", text, signature, other->publicKeys(), false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(MeshIdentity::verify(c.text, c.signature, c.keys), c.expected) << c.what;
    }
}

} // namespace
