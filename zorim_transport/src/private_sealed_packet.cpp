/*
 * Builds and opens a sealed private packet. An inner map holding the sender's profile, the
 * recipient id, the discovery id and the application bytes is encoded and signed by the sender.
 * The encoded body and its signature go into a second map, which is sealed to the recipient's
 * identity and framed as kSealedPrivate. open undoes the layers in reverse order and returns the
 * data only when a contact found through the lookup matches the claimed sender and verifies the
 * signature.
 */
#include "private_sealed_packet.h"

#include "binary_codec.h"
#include "sealed_payload.h"

namespace zorim {
namespace {

// The signed message is kSignedDomain followed by the body. seal and open both go through this
// helper, so both sides sign and verify the same prefixed bytes.
Bytes signedBytes(ByteView body) {
    return concat({asBytes(PrivateSealedPacket::kSignedDomain), body});
}

// Both maps hold the entry and it is the same.
bool sameEntry(const Map &a, const Map &b, std::string_view key) {
    const Value *x = a.find(key);
    const Value *y = b.find(key);
    return x != nullptr && y != nullptr && *x == *y;
}

// A missing entry or a non-text entry counts as a mismatch, not as an error.
bool isText(const Map &map, std::string_view key, std::string_view expected) {
    const Value *value = map.find(key);
    return value != nullptr && value->isText() && value->asText() == expected;
}

} // namespace

Bytes PrivateSealedPacket::seal(const MeshIdentity &sender, ByteView application, const PeerProfile &recipient,
                                const PeerProfile &own, std::string_view discoveryId, crypto::RandomSource &random) {
    // Both identities are needed. The recipient's is the key the packet is sealed to, and own's
    // profile is embedded for the receiver to compare against its contact.
    if (!own.identity() || !recipient.identity()) throw FormatError("Missing private identity");
    Map inner;
    inner.reserve(4);
    inner.append("from", own.toJson());
    inner.append("to", recipient.id());
    inner.append("discovery", discoveryId);
    inner.append("data", Bytes(application.begin(), application.end()));
    // The body is encoded once, and these exact bytes are both signed and embedded, so the
    // receiver verifies the bytes it received without re-encoding anything.
    const Bytes body = BinaryCodec::encodeMap(inner);
    std::string signature = sender.signBytes(signedBytes(body));

    Map packet;
    packet.append("body", body);
    packet.append("signature", std::move(signature));
    const SecretBuffer plaintext(BinaryCodec::encodeMap(packet));
    const Map sealed = SealedPayload::sealBytes(*recipient.identity(), plaintext.view(), random);
    return BinaryCodec::frame(BinaryCodec::kSealedPrivate, BinaryCodec::encodeMap(sealed));
}

PrivateSealedPacket::Opened PrivateSealedPacket::open(const PrivateSenderLookup &lookup, const MeshIdentity &own,
                                                      ByteView frame, std::string_view expectedTo,
                                                      std::string_view expectedDiscovery) {
    const auto parsed = BinaryCodec::parse(frame);
    if (parsed.kind != BinaryCodec::kSealedPrivate) throw FormatError("Invalid sealed private frame");
    const SecretBuffer plaintext(SealedPayload::openBytes(own, BinaryCodec::decodeMap(parsed.payload)));
    const Map packet = BinaryCodec::decodeMap(plaintext.view());

    const Value *body = packet.find("body");
    const Value *signature = packet.find("signature");
    if (body == nullptr || !body->isBytes() || signature == nullptr || !signature->isText()) {
        throw FormatError("Invalid sealed private signature");
    }

    const Map inner = BinaryCodec::decodeMap(body->asBytes());
    const Value *fromValue = inner.find("from");
    if (fromValue == nullptr || !fromValue->isMap()) throw FormatError("Invalid peer profile");
    const PeerProfile from = PeerProfile::fromJson(fromValue->asMap());

    // The embedded profile serves only to find the contact. Trust comes from the looked-up
    // contact: its signing and recipient entries must equal the packet's, and the signature is
    // checked against the contact's identity, not the claimed one.
    std::optional<PeerProfile> contact = lookup(from.id());
    const Value *data = inner.find("data");
    const bool accepted =
        contact && contact->identity() && from.identity() &&
        sameEntry(*contact->identity(), *from.identity(), "signing") &&
        sameEntry(*contact->identity(), *from.identity(), "recipient") && isText(inner, "to", expectedTo) &&
        isText(inner, "discovery", expectedDiscovery) && data != nullptr && data->isBytes() &&
        MeshIdentity::verifyBytes(signedBytes(body->asBytes()), signature->asText(), *contact->identity());
    // One error covers every failed check (unknown sender, changed keys, wrong recipient or
    // discovery id, missing data, bad signature), so the caller cannot tell which check failed.
    if (!accepted) throw FormatError("Unconsented or unauthenticated private sender");
    // The contact returned is the one from the lookup, not the profile parsed from the packet.
    return Opened{data->asBytes(), std::move(*contact)};
}

} // namespace zorim
