/*
 * Seals a private application message and opens it again. `seal` encodes an inner map (own
 * profile, recipient id, discovery alias id, data) and signs the domain-prefixed bytes with the
 * sender's identity. It wraps body and signature in a packet map, seals that for the recipient's
 * keys and frames it as kind `kSealedPrivate`. `open` reverses these steps, then accepts the
 * packet only when the lookup's stored contact holds the same "signing" and "recipient" keys as
 * the carried profile, "to" and "discovery" match, "data" is bytes and the signature verifies
 * under the stored keys. Both paths hold the plaintext packet in a `SecretBuffer`.
 */
#include "mesh/private_sealed_packet.h"

#include "core/binary_codec.h"
#include "core/canonical_cbor.h"
#include "session/sealed_payload.h"

namespace zorim {
namespace {

// `seal` and `open` both build the signed bytes here, as `kSignedDomain` directly followed by the
// body bytes, so the two sides cannot drift apart.
Bytes signedBytes(ByteView body) {
    return concat({asBytes(PrivateSealedPacket::kSignedDomain), body});
}

// Both maps hold the entry and it is the same.
bool sameEntry(const Map &a, const Map &b, std::string_view key) {
    // A key missing from either map answers false, even when it is missing from both, so two
    // profiles that both lack "signing" never count as matching.
    const Value *x = a.find(key);
    const Value *y = b.find(key);
    return x != nullptr && y != nullptr && *x == *y;
}

bool isText(const Map &map, std::string_view key, std::string_view expected) {
    const Value *value = map.find(key);
    return value != nullptr && value->isText() && value->asText() == expected;
}

// The sealed map {"key", "data"} travels as tag-22 byte strings under the codes of its two keys. A 16 KiB
// "data" would otherwise make four base64 passes between the AEAD and the wire; writing and reading the
// packed form directly gives the same bytes as `encodeMap` of the base64 texts.
constexpr std::int64_t kDataCode = 15;
constexpr std::int64_t kKeyCode = 40;
// Pins both codes to the codec's key table: if the table changes, the build fails instead of
// writing the wrong keys.
static_assert(BinaryCodec::kKeyNames[kDataCode] == "data" && BinaryCodec::kKeyNames[kKeyCode] == "key");

// The AEAD output moves into the map without a base64 pass; only the key is turned into bytes with
// `toBytes`.
Bytes encodeSealed(SealedPayload::RawSeal sealed) {
    CborMap map;
    map.emplace_back(kDataCode, CborBytesTag{CanonicalCbor::kBase64Tag, std::move(sealed.data)});
    map.emplace_back(kKeyCode, CborBytesTag{CanonicalCbor::kBase64Tag, sealed.key.toBytes()});
    return CanonicalCbor::encode(CborValue(std::move(map)));
}

// The tagged bytes under `code` when the packed map holds exactly "data" and "key" as tag-22 bytes.
const CborBytesTag *taggedEntry(const CborMap &map, std::int64_t code) {
    // The first entry whose integer key equals `code` decides. If its value is not tag-22 bytes
    // the answer is null and later entries are not looked at. Keys that are not integers are
    // skipped.
    for (const auto &[key, value] : map) {
        const std::int64_t *keyCode = key.as<std::int64_t>();
        if (keyCode == nullptr || *keyCode != code) continue;
        const CborBytesTag *tagged = value.as<CborBytesTag>();
        return tagged != nullptr && tagged->tag == CanonicalCbor::kBase64Tag ? tagged : nullptr;
    }
    return nullptr;
}

// With exactly two entries and both codes found, "data" and "key" are the whole map, and the
// packed bytes go straight to `openPrivate`.
Bytes openSealed(const MeshIdentity &own, ByteView payload) {
    const CborValue tree = CanonicalCbor::decode(payload);
    if (const CborMap *map = tree.as<CborMap>(); map != nullptr && map->size() == 2) {
        const CborBytesTag *data = taggedEntry(*map, kDataCode);
        const CborBytesTag *key = taggedEntry(*map, kKeyCode);
        if (data != nullptr && key != nullptr) return SealedPayload::openPrivate(own, key->bytes, data->bytes);
    }
    // Any other shape reads as every map does, with the same errors.
    return SealedPayload::openBytes(own, BinaryCodec::decodeMap(payload));
}

} // namespace

Bytes PrivateSealedPacket::seal(const MeshIdentity &sender, ByteView application, const PeerProfile &recipient,
                                const PeerProfile &own, std::string_view discoveryId, crypto::RandomSource &random) {
    // The recipient's keys seal the packet and own keys travel in "from", to be compared on
    // opening; either missing stops before anything is encoded.
    if (!own.identity() || !recipient.identity()) throw FormatError("Missing private identity");
    Map inner;
    inner.reserve(4);
    inner.append("from", own.toJson());
    inner.append("to", recipient.id());
    inner.append("discovery", discoveryId);
    inner.append("data", Bytes(application.begin(), application.end()));
    // The body is encoded once, and those same bytes are both signed and carried, so `open`
    // verifies over the received bytes without encoding them again.
    const Bytes body = BinaryCodec::encodeMap(inner);
    std::string signature = sender.signBytes(signedBytes(body));

    Map packet;
    packet.append("body", body);
    packet.append("signature", std::move(signature));
    const SecretBuffer plaintext(BinaryCodec::encodeMap(packet));
    return BinaryCodec::frame(BinaryCodec::kSealedPrivate, encodeSealed(SealedPayload::sealPrivate(
                                                               *recipient.identity(), plaintext.view(), random)));
}

PrivateSealedPacket::Opened PrivateSealedPacket::open(const PrivateSenderLookup &lookup, const MeshIdentity &own,
                                                      ByteView frame, std::string_view expectedTo,
                                                      std::string_view expectedDiscovery) {
    const auto parsed = BinaryCodec::parse(frame);
    // A frame of any other kind is refused before any decryption is tried.
    if (parsed.kind != BinaryCodec::kSealedPrivate) throw FormatError("Invalid sealed private frame");
    const SecretBuffer plaintext(openSealed(own, parsed.payload));
    const Map packet = BinaryCodec::decodeMap(plaintext.view());

    const Value *body = packet.find("body");
    const Value *signature = packet.find("signature");
    // The body must be a byte string and the signature text; anything else fails before the inner
    // body is read.
    if (body == nullptr || !body->isBytes() || signature == nullptr || !signature->isText()) {
        throw FormatError("Invalid sealed private signature");
    }

    const Map inner = BinaryCodec::decodeMap(body->asBytes());
    const Value *fromValue = inner.find("from");
    if (fromValue == nullptr || !fromValue->isMap()) throw FormatError("Invalid peer profile");
    // The carried profile only supplies the id for the lookup and the keys to compare; the
    // signature is checked against the stored contact.
    const PeerProfile from = PeerProfile::fromJson(fromValue->asMap());

    std::optional<PeerProfile> contact = lookup(from.id());
    const Value *data = inner.find("data");
    // The signature check comes last, so it runs only after every cheaper check passed. Every
    // failed condition, including an unknown sender, throws the same error.
    const bool accepted =
        contact && contact->identity() && from.identity() &&
        sameEntry(*contact->identity(), *from.identity(), "signing") &&
        sameEntry(*contact->identity(), *from.identity(), "recipient") && isText(inner, "to", expectedTo) &&
        isText(inner, "discovery", expectedDiscovery) && data != nullptr && data->isBytes() &&
        MeshIdentity::verifyBytes(signedBytes(body->asBytes()), signature->asText(), *contact->identity());
    if (!accepted) throw FormatError("Unconsented or unauthenticated private sender");
    // Returns the stored contact, not `from`, together with the data bytes.
    return Opened{data->asBytes(), std::move(*contact)};
}

} // namespace zorim
