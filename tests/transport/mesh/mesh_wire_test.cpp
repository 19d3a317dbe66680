/*
 * Tests how MeshWire signs, encodes, decodes and verifies envelopes. sign turns body JSON into
 * canonical binary bytes and signs a domain prefix followed by those bytes. The envelope carries
 * the body text, the base64 bytes in _canonicalBody, the signature and hops. The relay fields
 * hops, remainingMs, hopLimit and highPath lie outside the signature, and underscore entries stay
 * on the device. decode adds _wireType from the frame kind. The last tests pin the accepted frame
 * kinds and the exact FormatError messages for malformed input.
 */
#include "mesh/mesh_wire.h"

#include <gtest/gtest.h>

#include "core/binary_codec.h"
#include "core/encoding.h"
#include "core/value_json.h"

using namespace zorim;

namespace {

// A version-4 data body used as the signed payload in most tests.
const char *kBody = R"({"version":4,"kind":"data","id":"AAAAAAAAAAAAAAAAAAAAAAAA","lifetimeMs":60000,)"
                    R"("to":"0000000000000000000000000000000000000000000000000000000000000000","data":"AAEC"})";

// Takes the map by value, so every case starts from the same unmodified envelope.
Map with(Map map, const std::string &key, Value value) {
    map.set(key, std::move(value));
    return map;
}

// Fails when fn returns normally and compares the exact message of a FormatError. Other exception
// types propagate out of the test.
template <typename Fn> void expectFormatError(Fn &&fn, const char *message, const std::string &what = {}) {
    try {
        fn();
        ADD_FAILURE() << "no error: " << what;
    } catch (const FormatError &e) {
        EXPECT_STREQ(e.what(), message) << what;
    }
}

class MeshWireTest : public ::testing::Test {
protected:
    std::shared_ptr<MeshIdentity> author = MeshIdentity::create();
    std::shared_ptr<MeshIdentity> other = MeshIdentity::create();
};

TEST_F(MeshWireTest, SignedEnvelopeVerifiesOnlyUnderTheAuthorsKeys) {
    const Map envelope = MeshWire::sign(kBody, *author);
    // Signing starts the hop count at 0. _wireType is absent because only decode adds it.
    EXPECT_EQ(envelope.at("hops"), Value(0));
    EXPECT_FALSE(envelope.contains("_wireType"));
    EXPECT_TRUE(MeshWire::verify(envelope, author->publicKeys()));
    EXPECT_FALSE(MeshWire::verify(envelope, other->publicKeys()));

    const Bytes canonical = base64Decode(envelope.at("_canonicalBody").asText());
    // The prefix and the body bytes are joined with nothing between them, so the signature can be
    // checked directly over that concatenation.
    EXPECT_TRUE(MeshIdentity::verifyBytes(concat({asBytes("zorim/mesh/cbor/v4:"), canonical}),
                                          envelope.at("signature").asText(), author->publicKeys()))
        << "the signature covers the domain followed directly by the body bytes";
}

TEST_F(MeshWireTest, BodyTextIsTheCanonicalOrderOfTheBody) {
    const Map envelope = MeshWire::sign(R"({"kind":"x","version":4.0})", *author);
    // Keys come out in canonical order (version before kind), and the number 4.0 is written as 4.
    EXPECT_EQ(envelope.at("body").asText(), R"({"version":4,"kind":"x"})");
}

TEST_F(MeshWireTest, SignatureCoversTheBodyButNotTheRelayFields) {
    const Map envelope = MeshWire::sign(kBody, *author);
    const std::string body = envelope.at("body").asText();
    std::string changedBody = body;
    // Capitalises the first "data" found in the body text.
    changedBody[changedBody.find("data")] = 'D';
    Bytes canonical = base64Decode(envelope.at("_canonicalBody").asText());
    Bytes changedCanonical = canonical;
    // Flips the low bit of the last byte of the canonical bytes.
    changedCanonical.back() ^= 1; // a byte of the "data" field: still a canonical map
    Bytes signature = base64Decode(envelope.at("signature").asText());
    signature[0] ^= 1;

    struct Case {
        const char *what;
        Map envelope;
        bool valid;
    };
    // Changing relay fields or adding local entries keeps the envelope valid. Any change to the
    // body text, the body bytes or the signature does not, even when text and bytes are changed to
    // match each other.
    const Case cases[] = {
        {"unchanged", envelope, true},
        {"hops raised", with(envelope, "hops", 5), true},
        {"remaining lifetime lowered", with(envelope, "remainingMs", 1200), true},
        {"hop limit set", with(envelope, "hopLimit", 3), true},
        {"high-path flag set", with(envelope, "highPath", true), true},
        {"local entry added", with(envelope, "_localDeadline", "2026-01-01T00:00:00.000Z"), true},
        {"one character of the body", with(envelope, "body", changedBody), false},
        {"one byte of the canonical body", with(envelope, "_canonicalBody", base64Encode(changedCanonical)), false},
        {"body and bytes changed together",
         with(with(envelope, "_canonicalBody", base64Encode(changedCanonical)), "body",
              encodeJson(BinaryCodec::decodeMap(changedCanonical))),
         false},
        {"signature changed", with(envelope, "signature", base64Encode(signature)), false},
        {"canonical body not a canonical map", with(envelope, "_canonicalBody", base64Encode(Bytes{0xFF, 0x00})),
         false},
        {"canonical body not base64", with(envelope, "_canonicalBody", "@@"), false},
        {"signature missing", Map{{"body", body}, {"_canonicalBody", envelope.at("_canonicalBody")}}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MeshWire::verify(c.envelope, author->publicKeys()), c.valid) << c.what;
}

TEST_F(MeshWireTest, RelayedEnvelopeKeepsItsBytesAndSignature) {
    Map envelope = MeshWire::sign(kBody, *author);
    envelope.set("remainingMs", 60000);
    envelope.set("_localDeadline", "2026-01-01T00:00:00.000Z");

    // A round trip keeps the signed fields and the relay fields byte for byte, drops
    // _localDeadline and records frame kind 4 in _wireType.
    Map received = MeshWire::decode(MeshWire::encode(envelope));
    for (const char *key : {"body", "signature", "hops", "remainingMs", "_canonicalBody"}) {
        EXPECT_EQ(received.at(key), envelope.at(key)) << key;
    }
    EXPECT_EQ(received.at("_wireType"), Value(4));
    EXPECT_FALSE(received.contains("_localDeadline"));

    // A relay raises the hop count, lowers the lifetime and limits hops; the next device still verifies.
    received.set("hops", 1);
    received.set("remainingMs", 59000);
    received.set("hopLimit", 3);
    received.set("highPath", false);
    // After the relay edits, the envelope still encodes and decodes and verifies under the
    // author's keys.
    const Map next = MeshWire::decode(MeshWire::encode(received));
    EXPECT_EQ(next.at("hopLimit"), Value(3));
    EXPECT_EQ(next.at("hops"), Value(1));
    EXPECT_TRUE(MeshWire::verify(next, author->publicKeys()));
}

TEST_F(MeshWireTest, LocalEntriesNeverTravel) {
    Map envelope = MeshWire::sign(kBody, *author);
    envelope.set("_localDeadline", "2026-01-01T00:00:00.000Z");
    envelope.set("hopLimit", 2);
    const Bytes frame = MeshWire::encode(envelope);
    // Decodes the raw frame payload to see exactly which keys travel.
    const Map wire = BinaryCodec::decodeMap(BinaryCodec::parse(frame).payload);
    std::vector<std::string> keys;
    for (const auto &[key, value] : wire)
        keys.push_back(key);
    // remainingMs was never set on this envelope, so only these four keys go on the wire, with the
    // body as bytes.
    EXPECT_EQ(keys, (std::vector<std::string>{"body", "signature", "hops", "hopLimit"}));
    EXPECT_TRUE(wire.at("body").isBytes());

    // Nor are they taken from the wire: a peer cannot set a receiver's local state.
    Map forged = wire;
    forged.set("_localDeadline", "2099-01-01T00:00:00.000Z");
    forged.set("_wireType", 4);
    const Map decoded = MeshWire::decode(BinaryCodec::frame(4, BinaryCodec::encodeMap(forged)));
    EXPECT_FALSE(decoded.contains("_localDeadline"));
    EXPECT_EQ(decoded.at("_wireType"), Value(4));
}

// Some body bytes decode but would encode differently (a table name as a text key); the author signed
// exactly those bytes, so only a check over the received bytes accepts them.
TEST_F(MeshWireTest, VerificationUsesTheReceivedBodyBytes) {
    const Bytes body = {0xA1, 0x64, 'k', 'i', 'n', 'd', 0x61, 'x'}; // {"kind": "x"} with a text key
    // Re-encoding the decoded map gives different bytes, which proves these bytes are not in
    // canonical form.
    ASSERT_NE(BinaryCodec::encodeMap(BinaryCodec::decodeMap(body)), body);
    // Signed by hand over the domain prefix followed by the exact received bytes.
    const Map outer{
        {"body", body}, {"signature", author->signBytes(concat({asBytes(MeshWire::kDomain), body}))}, {"hops", 2}};
    const Map received = MeshWire::decode(BinaryCodec::frame(4, BinaryCodec::encodeMap(outer)));
    EXPECT_EQ(received.at("body").asText(), R"({"kind":"x"})");
    EXPECT_TRUE(MeshWire::verify(received, author->publicKeys()));
    // Encoding sends the received bytes on unchanged rather than re-encoding the map.
    EXPECT_EQ(BinaryCodec::decodeMap(BinaryCodec::parse(MeshWire::encode(received)).payload).at("body"), Value(body));
}

TEST_F(MeshWireTest, FrameKindsDecideWhatIsAnEnvelope) {
    const Map envelope = MeshWire::sign(kBody, *author);
    const Bytes frame = MeshWire::encode(envelope);
    const auto view = BinaryCodec::parse(frame).payload;
    const Bytes payload(view.begin(), view.end());
    // Frame kinds 4, 9, 10 and 255 all decode to envelopes, keep their kind when encoded again and
    // still verify.
    for (int kind : {4, 9, 10, 255}) {
        const Map decoded = MeshWire::decode(BinaryCodec::frame(kind, payload));
        EXPECT_EQ(decoded.at("_wireType"), Value(kind));
        EXPECT_EQ(BinaryCodec::parse(MeshWire::encode(decoded)).kind, kind) << "goes out as it arrived";
        EXPECT_TRUE(MeshWire::verify(decoded, author->publicKeys())) << kind;
    }
    // Kinds 1–3 and 5–8 carry the same payload but are refused as envelopes.
    for (int kind : {1, 2, 3, 5, 6, 7, 8}) {
        expectFormatError([&] { MeshWire::decode(BinaryCodec::frame(kind, payload)); }, "Invalid mesh envelope",
                          std::to_string(kind));
    }
}

TEST_F(MeshWireTest, MalformedInputsAreRefusedWithTheirMessages) {
    Bytes oldVersion = MeshWire::encode(MeshWire::sign(kBody, *author));
    // The case expects the unsupported-version message, so byte 2 is read as the frame's binary
    // version.
    oldVersion[2] = 3;
    // A correctly framed map whose body is text and not bytes.
    const Bytes textBody = BinaryCodec::frame(4, BinaryCodec::encodeMap(Map{{"body", "{}"}, {"hops", 0}}));
    const Bytes noBody = BinaryCodec::frame(4, BinaryCodec::encodeMap(Map{{"hops", 0}}));
    struct Case {
        const char *what;
        std::function<void()> call;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"JSON text", [] { MeshWire::decode(asBytes(kBody)); }, "Update required: incompatible mesh protocol"},
        {"empty input", [] { MeshWire::decode({}); }, "Update required: incompatible mesh protocol"},
        {"version 3", [&] { MeshWire::decode(oldVersion); }, "Update required: unsupported binary version"},
        {"body a text", [&] { MeshWire::decode(textBody); }, "Invalid mesh body"},
        {"body missing", [&] { MeshWire::decode(noBody); }, "Invalid mesh body"},
        {"encode without canonical body",
         [] {
             MeshWire::encode(Map{{"body", "{}"}, {"hops", 0}});
         },
         "Invalid mesh body"},
        {"sign a JSON list", [&] { MeshWire::sign("[1]", *author); }, "Invalid mesh body"},
        {"sign a text that is not JSON", [&] { MeshWire::sign("{", *author); }, "Invalid JSON"},
        {"sign a body above the codec's size",
         [&] { MeshWire::sign(R"({"text":")" + std::string(70000, 'a') + "\"}", *author); }, "CBOR packet too large"},
    };
    for (const auto &c : cases)
        expectFormatError(c.call, c.message, c.what);
}

} // namespace
