#include "mesh/mesh_wire.h"

#include "core/binary_codec.h"
#include "core/encoding.h"
#include "core/value_json.h"

namespace zorim {
namespace {

Bytes signedBytes(ByteView canonicalBody) {
    return concat({asBytes(MeshWire::kDomain), canonicalBody});
}

// The JSON text that stands for canonical body bytes; the same encoder on both sides keeps it comparable.
std::string bodyText(ByteView canonicalBody) {
    return encodeJson(BinaryCodec::decodeMap(canonicalBody));
}

} // namespace

Map MeshWire::sign(std::string_view bodyJson, const MeshIdentity &identity) {
    const Map body = parseJsonObject(bodyJson, "Invalid mesh body");
    const Bytes canonical = BinaryCodec::encodeMap(body);
    std::string text = bodyText(canonical);
    std::string signature = identity.signBytes(signedBytes(canonical));
    Map envelope;
    envelope.reserve(4);
    envelope.append("body", std::move(text));
    envelope.append("signature", std::move(signature));
    envelope.append("_canonicalBody", base64Encode(canonical));
    envelope.append("hops", 0);
    return envelope;
}

bool MeshWire::verify(const Map &envelope, const Map &publicKeys) noexcept {
    try {
        const Value *body = envelope.find("body");
        const Value *canonical = envelope.find("_canonicalBody");
        const Value *signature = envelope.find("signature");
        if (body == nullptr || !body->isText() || canonical == nullptr || !canonical->isText() ||
            signature == nullptr || !signature->isText()) {
            return false;
        }
        // The bytes as received: the signature is checked over them, never over a re-encoding.
        const auto bytes = decodeCanonicalBase64(canonical->asText());
        if (!bytes || bodyText(*bytes) != body->asText()) return false;
        return MeshIdentity::verifyBytes(signedBytes(*bytes), signature->asText(), publicKeys);
    } catch (...) {
        // Body bytes that are not a canonical map (a damaged stored envelope) carry no valid signature.
        return false;
    }
}

Bytes MeshWire::encode(const Map &envelope) {
    const Value *canonical = envelope.find("_canonicalBody");
    std::optional<Bytes> body;
    if (canonical != nullptr && canonical->isText()) body = decodeCanonicalBase64(canonical->asText());
    if (!body) throw FormatError("Invalid mesh body");
    return encodeWithBody(envelope, *body);
}

Bytes MeshWire::encodeWithBody(const Map &envelope, ByteView canonicalBody) {
    int kind = BinaryCodec::kMeshEnvelope;
    if (const Value *wireType = envelope.find("_wireType"); wireType != nullptr && wireType->isInt()) {
        kind = static_cast<int>(wireType->asInt());
    }

    Map wire;
    wire.reserve(envelope.size());
    bool hasBody = false;
    for (const auto &[key, value] : envelope) {
        if (isLocalKey(key)) continue;
        if (key == "body") {
            wire.append(key, Bytes(canonicalBody.begin(), canonicalBody.end()));
            hasBody = true;
        } else {
            wire.append(key, value);
        }
    }
    if (!hasBody) wire.append("body", Bytes(canonicalBody.begin(), canonicalBody.end()));
    return BinaryCodec::frame(kind, BinaryCodec::encodeMap(wire));
}

Map MeshWire::decode(ByteView frame) {
    return decodeReceived(frame).envelope;
}

MeshWire::Received MeshWire::decodeReceived(ByteView frame) {
    if (!BinaryCodec::isBinary(frame)) throw FormatError("Update required: incompatible mesh protocol");
    const auto parsed = BinaryCodec::parse(frame);
    if (parsed.kind != BinaryCodec::kMeshEnvelope && parsed.kind < BinaryCodec::kSealedPrivate) {
        throw FormatError("Invalid mesh envelope");
    }
    Map outer = BinaryCodec::decodeMap(parsed.payload);
    const Value *body = outer.find("body");
    if (body == nullptr || !body->isBytes()) throw FormatError("Invalid mesh body");

    Received received;
    Map &envelope = received.envelope;
    envelope.reserve(outer.size() + 2);
    std::string canonical;
    for (auto &[key, value] : outer) {
        // A sender never puts local entries on the wire; taking them would let a peer set local state.
        if (isLocalKey(key)) continue;
        if (key == "body") {
            Bytes &bytes = std::get<Bytes>(value.storage());
            canonical = base64Encode(bytes);
            // The JSON text stands for the canonical bytes; the map it is written from is kept too.
            received.body = BinaryCodec::decodeMap(bytes);
            envelope.append(key, encodeJson(received.body));
            received.canonical = std::move(bytes);
        } else {
            envelope.append(key, std::move(value));
        }
    }
    envelope.append("_wireType", parsed.kind);
    envelope.append("_canonicalBody", std::move(canonical));
    return received;
}

} // namespace zorim
