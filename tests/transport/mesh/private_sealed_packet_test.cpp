/*
 * Checks that a private packet sealed by one mesh identity for a recipient profile can be opened
 * only by that recipient, and that opening returns the carried application bytes together with the
 * sender as stored in the contact lookup. The fixture's craft helper builds the packet the same
 * way step by step: the inner map is encoded as a body, the body is signed behind a domain prefix,
 * the packet is sealed to bob's public keys, and the result is framed as kind 9. Because of this,
 * a single part can be made wrong while every other part stays valid. Every sender check fails
 * with one shared message. Malformed frames, profiles without keys and oversized input fail with
 * messages of their own.
 */
#include "mesh/private_sealed_packet.h"

#include <gtest/gtest.h>

#include "core/binary_codec.h"
#include "fake_transport.h"
#include "session/sealed_payload.h"

using namespace zorim;
using zorim::test::FakeContacts;
using zorim::test::profileOf;

namespace {

// Sender "alice" (long-term identity, alias) writes to receiver "bob".
class PrivateSealedPacketTest : public ::testing::Test {
protected:
    // alice signs, while aliceAlias is used only for its id, which serves as the discovery value
    // the packet is carried under.
    std::shared_ptr<MeshIdentity> alice = MeshIdentity::create();
    std::shared_ptr<MeshIdentity> aliceAlias = MeshIdentity::create();
    std::shared_ptr<MeshIdentity> bob = MeshIdentity::create();
    // mallory is the outsider: it supplies swapped keys, a wrong signature, a wrong alias and a
    // wrong opener.
    std::shared_ptr<MeshIdentity> mallory = MeshIdentity::create();
    // Both profiles belong to the same identity and device and differ only in their name, so a
    // comparison can show which of the two open returned.
    PeerProfile aliceOwn = profileOf(*alice, "alice-device", "Alice as she calls herself");
    PeerProfile aliceStored = profileOf(*alice, "alice-device", "Alice in the contact book");
    PeerProfile bobOwn = profileOf(*bob, "bob-device", "Bob");
    // Starts empty, and SetUp stores aliceStored in it; the case loop below rebuilds it for each
    // case in the same way.
    FakeContacts contacts;

    void SetUp() override { contacts.add(aliceStored); }

    // An empty discovery is replaced by aliceAlias's id, so this helper can never open with an
    // empty discovery.
    PrivateSealedPacket::Opened openAtBob(ByteView frame, std::string_view discovery = {}) {
        return PrivateSealedPacket::open(contacts.lookup(), *bob, frame, "bob-device",
                                         discovery.empty() ? std::string_view(aliceAlias->id()) : discovery);
    }

    // These four entries are what opening compares against: the carried profile, the receiving
    // device id, the alias, and the payload bytes {6, 6}.
    Map innerMap(const PeerProfile &from) const {
        return Map{
            {"from", from.toJson()}, {"to", "bob-device"}, {"discovery", aliceAlias->id()}, {"data", Bytes{6, 6}}};
    }

    // A packet built step by step, so that each part can be made wrong on its own.
    Bytes craft(const Map &inner, const MeshIdentity &signer) const {
        // The encoded body is computed once, so the bytes that are signed are exactly the bytes
        // that are carried.
        const Bytes body = BinaryCodec::encodeMap(inner);
        // The signature covers kSignedDomain followed by the body, not the body alone.
        const Map packet{{"body", body},
                         {"signature", signer.signBytes(concat({asBytes(PrivateSealedPacket::kSignedDomain), body}))}};
        // Only bob's public keys are used here, so the packet can be unsealed only by bob.
        const Map sealed = SealedPayload::sealBytes(bob->publicKeys(), BinaryCodec::encodeMap(packet));
        // Kind 9 is the same frame kind that seal produces, as the next test asserts.
        return BinaryCodec::frame(9, BinaryCodec::encodeMap(sealed));
    }
};

TEST_F(PrivateSealedPacketTest, SealedPacketOpensForItsRecipientWithTheStoredSender) {
    // The application is itself a kind 6 frame and is carried as opaque bytes.
    const Bytes application = BinaryCodec::frame(6, BinaryCodec::encodeMap(Map{{"type", "chat"}}));
    const Bytes frame = PrivateSealedPacket::seal(*alice, application, bobOwn, aliceOwn, aliceAlias->id());
    EXPECT_EQ(BinaryCodec::parse(frame).kind, 9);

    const auto opened = openAtBob(frame);
    // The payload must match the sealed application byte for byte.
    EXPECT_EQ(opened.payload, application);
    EXPECT_EQ(opened.sender, aliceStored) << "the sender is the contact book's profile, not the carried one";

    try {
        // The frame is unsealed with mallory's identity, which must throw FormatError.
        PrivateSealedPacket::open(contacts.lookup(), *mallory, frame, "bob-device", aliceAlias->id());
        ADD_FAILURE() << "opened by another identity";
    } catch (const FormatError &) {
    }
}

// Each check of opening, broken alone by a crafted packet.
TEST_F(PrivateSealedPacketTest, EachSenderCheckRefusesACraftedPacket) {
    // Has a device id and a name but no identity keys.
    const PeerProfile keyless("alice-device", "Alice");
    // The map is taken by value, so each case gets its own changed copy of innerMap.
    auto withEntry = [](Map map, const char *key, Value value) {
        map.set(key, std::move(value));
        return map;
    };
    // Each swapped map keeps one of alice's keys and takes the other from mallory, so the profile
    // matches the stored contact in all but one key.
    Map swappedSigning = alice->publicKeys();
    swappedSigning.set("signing", mallory->publicKeys().at("signing"));
    Map swappedRecipient = alice->publicKeys();
    swappedRecipient.set("recipient", mallory->publicKeys().at("recipient"));
    const PeerProfile withSwappedSigning("alice-device", "Alice", 0, "unspecified", swappedSigning);
    const PeerProfile withSwappedRecipient("alice-device", "Alice", 0, "unspecified", swappedRecipient);

    // arrange runs after the lookup has been reset and before the packet is opened; signer is the
    // identity whose key signs the body.
    struct Case {
        const char *what;
        std::function<void()> arrange;
        Map inner;
        const MeshIdentity *signer;
        bool accepted;
    };
    // The first case is accepted and the others break one check each. Three of them change the
    // lookup (emptied, stored without consent, keyless profile added under the same device id),
    // and the rest change the carried map or the signer.
    const std::vector<Case> cases = {
        {"well-formed packet", [] {}, innerMap(aliceOwn), alice.get(), true},
        {"sender unknown to the lookup", [&] { contacts = FakeContacts(); }, innerMap(aliceOwn), alice.get(), false},
        {"sender without consent", [&] { contacts.add(aliceStored, false); }, innerMap(aliceOwn), alice.get(), false},
        {"stored contact without keys", [&] { contacts.add(keyless); }, innerMap(aliceOwn), alice.get(), false},
        {"carried profile without keys", [] {}, innerMap(keyless), alice.get(), false},
        {"carried signing key differs", [] {}, innerMap(withSwappedSigning), alice.get(), false},
        {"carried recipient key differs", [] {}, innerMap(withSwappedRecipient), alice.get(), false},
        {"addressed to another device", [] {}, withEntry(innerMap(aliceOwn), "to", "carol-device"), alice.get(), false},
        {"carried by another alias", [] {}, withEntry(innerMap(aliceOwn), "discovery", mallory->id()), alice.get(),
         false},
        {"data not a byte string", [] {}, withEntry(innerMap(aliceOwn), "data", "BgY="), alice.get(), false},
        {"signed by another key", [] {}, innerMap(aliceOwn), mallory.get(), false},
    };
    for (const auto &c : cases) {
        // The lookup is rebuilt for each case so that an arrangement from an earlier case cannot
        // leak into a later one.
        contacts = FakeContacts();
        contacts.add(aliceStored);
        c.arrange();
        const Bytes frame = craft(c.inner, *c.signer);
        if (c.accepted) {
            // An accepted packet yields the data entry of innerMap, {6, 6}.
            EXPECT_EQ(openAtBob(frame).payload, (Bytes{6, 6})) << c.what;
            continue;
        }
        try {
            openAtBob(frame);
            ADD_FAILURE() << "accepted: " << c.what;
        } catch (const FormatError &e) {
            // Every refusal here carries the same text, so the error does not tell the cases
            // apart.
            EXPECT_STREQ(e.what(), "Unconsented or unauthenticated private sender") << c.what;
        }
    }
}

TEST_F(PrivateSealedPacketTest, MalformedPacketsAndProfilesAreRefused) {
    // A kind 6 frame is refused before any unsealing happens, because opening expects kind 9.
    const Bytes kindSix = BinaryCodec::frame(6, BinaryCodec::encodeMap(Map{{"type", "chat"}}));
    // Seals an arbitrary packet map directly, skipping the signing step of craft.
    auto sealedPacket = [&](const Map &packet) {
        const Map sealed = SealedPayload::sealBytes(bob->publicKeys(), BinaryCodec::encodeMap(packet));
        return BinaryCodec::frame(9, BinaryCodec::encodeMap(sealed));
    };
    const Bytes body = BinaryCodec::encodeMap(innerMap(aliceOwn));
    const PeerProfile keyless("carol-device", "Carol");

    struct Case {
        const char *what;
        std::function<void()> call;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"frame of kind 6", [&] { openAtBob(kindSix); }, "Invalid sealed private frame"},
        {"body missing",
         [&] {
             // The signature is over "x" and is never checked against a body, yet a missing body
             // is still reported as a signature error.
             openAtBob(sealedPacket(Map{{"signature", alice->sign("x")}}));
         },
         "Invalid sealed private signature"},
        {"body a text",
         [&] {
             openAtBob(sealedPacket(Map{{"body", "text"}, {"signature", alice->sign("x")}}));
         },
         "Invalid sealed private signature"},
        {"signature missing",
         [&] {
             // The body is valid but there is no signature entry.
             openAtBob(sealedPacket(Map{{"body", body}}));
         },
         "Invalid sealed private signature"},
        {"sealing for a recipient without keys",
         [&] { PrivateSealedPacket::seal(*alice, Bytes{1}, keyless, aliceOwn, aliceAlias->id()); },
         "Missing private identity"},
        {"sealing from an own profile without keys",
         [&] { PrivateSealedPacket::seal(*alice, Bytes{1}, bobOwn, keyless, aliceAlias->id()); },
         "Missing private identity"},
    };
    // Each call must throw FormatError with its own listed message.
    for (const auto &c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "accepted: " << c.what;
        } catch (const FormatError &e) {
            EXPECT_STREQ(e.what(), c.message) << c.what;
        }
    }
}

// The sealed map is written and read in its packed form; it must be the codec's form of the texts.
TEST_F(PrivateSealedPacketTest, SealedMapIsTheCodecsFormOfItsTexts) {
    // Seals a three-byte application so the sealed map's layout can be inspected.
    const Bytes frame = PrivateSealedPacket::seal(*alice, Bytes{1, 2, 3}, bobOwn, aliceOwn, aliceAlias->id());
    const auto payload = BinaryCodec::parse(frame).payload;
    const Map sealed = BinaryCodec::decodeMap(payload);
    // Both entries of the sealed map are texts, not byte strings.
    ASSERT_TRUE(sealed.at("key").isText());
    ASSERT_TRUE(sealed.at("data").isText());
    // Encoding the decoded map again must give back the exact payload bytes.
    EXPECT_EQ(BinaryCodec::encodeMap(sealed), Bytes(payload.begin(), payload.end()));

    // Other shapes are read as any map: an extra entry is ignored, a data text that is not base64 refused.
    const Bytes withExtra = BinaryCodec::frame(
        9, BinaryCodec::encodeMap(Map{{"key", sealed.at("key")}, {"data", sealed.at("data")}, {"x", 1}}));
    // The extra entry "x" is ignored, and the original three bytes still come out.
    EXPECT_EQ(openAtBob(withExtra).payload, (Bytes{1, 2, 3}));
    const Bytes textData =
        BinaryCodec::frame(9, BinaryCodec::encodeMap(Map{{"key", sealed.at("key")}, {"data", "not base64"}}));
    // A data entry that is not base64 fails during decoding, with the codec's own message.
    try {
        openAtBob(textData);
        ADD_FAILURE() << "opened a data text that is not base64";
    } catch (const FormatError &e) {
        EXPECT_STREQ(e.what(), "Invalid base64");
    }
}

TEST_F(PrivateSealedPacketTest, OversizedApplicationIsRefusedBeforeSealing) {
    try {
        // An application of 16384 zero bytes is already refused, and with ArgumentError rather
        // than FormatError.
        PrivateSealedPacket::seal(*alice, Bytes(16384), bobOwn, aliceOwn, aliceAlias->id());
        ADD_FAILURE() << "sealed a packet above 16384 bytes";
    } catch (const ArgumentError &e) {
        EXPECT_STREQ(e.what(), "Sealed private packet too large");
    }
}

} // namespace
