/*
 * Holds a device key set: an Ed25519 signing seed and an X25519 recipient key, an id that is the
 * hex SHA-256 of the signing public key, and free JSON metadata. create draws both keys from a
 * random source. restore parses an export text, decodes both keys, copies its metadata and wipes
 * the key texts held in the parsed document, and exportSecret writes the same layout back.
 * publicKeys, publicId and verifyBytes work from a public key map alone, so a peer can be checked
 * without an instance, while signBytes needs the seed.
 */
#include "identity/mesh_identity.h"

#include <algorithm>

#include "core/encoding.h"
#include "core/value_json.h"

namespace zorim {
namespace {

// A key field of an export, decoded; anything but 32 bytes is "Invalid identity".
template <typename Key> Key exportedKey(const OrderedJson &json, const char *name) {
    auto it = json.find(name);
    if (it == json.end() || !it->is_string()) throw FormatError("Invalid identity");
    SecretBuffer decoded(base64Decode(it->get_ref<const std::string &>()));
    if (decoded.bytes().size() != Key::size()) throw FormatError("Invalid identity");
    Key key; // copied in place: a temporary of the key would escape the wipe
    std::copy(decoded.bytes().begin(), decoded.bytes().end(), key.data());
    return key;
}

// Overwrites the key texts held by an export document before it is released.
void wipeKeyTexts(OrderedJson &json) {
    for (const char *name : {"signing", "recipient"}) {
        auto it = json.find(name);
        if (it != json.end() && it->is_string()) secureWipe(it->get_ref<std::string &>());
    }
}

} // namespace

// The recipient key is clamped before its public key is derived, and the id hashes the signing
// public key, so publicId gives the same id from the published key map.
MeshIdentity::MeshIdentity(Private, const Ed25519Seed &seed, const X25519PrivateKey &recipient)
    : _seed(seed), _recipientPrivate(crypto::x25519Clamp(recipient)), _signingPublic(crypto::ed25519PublicKey(seed)),
      _recipientPublic(crypto::x25519PublicKey(_recipientPrivate)), _id(crypto::sha256Hex(_signingPublic.view())) {}

std::shared_ptr<MeshIdentity> MeshIdentity::fromKeys(const Ed25519Seed &seed, const X25519PrivateKey &recipient) {
    return std::make_shared<MeshIdentity>(Private{}, seed, recipient);
}

std::shared_ptr<MeshIdentity> MeshIdentity::create(crypto::RandomSource &random) {
    const Ed25519Seed seed = crypto::ed25519GenerateSeed(random);
    const X25519PrivateKey recipient = crypto::x25519GeneratePrivate(random);
    return fromKeys(seed, recipient);
}

std::shared_ptr<MeshIdentity> MeshIdentity::restore(std::string_view exportText) {
    OrderedJson json = parseJson(exportText);
    if (!json.is_object()) throw FormatError("Invalid identity");
    std::shared_ptr<MeshIdentity> identity;
    try {
        const auto seed = exportedKey<Ed25519Seed>(json, "signing");
        const auto recipient = exportedKey<X25519PrivateKey>(json, "recipient");
        identity = fromKeys(seed, recipient);
    } catch (...) {
        wipeKeyTexts(json);
        throw;
    }
    wipeKeyTexts(json);
    auto metadata = json.find("metadata");
    // Metadata that is absent or not an object is ignored; otherwise each entry moves into
    // _metadata.
    if (metadata != json.end() && metadata->is_object()) {
        for (auto &[key, value] : metadata->items())
            identity->_metadata[key] = std::move(value);
    }
    return identity;
}

std::string MeshIdentity::exportSecret() const {
    OrderedJson json = OrderedJson::object();
    json["signing"] = base64Encode(_seed.view());
    json["recipient"] = base64Encode(_recipientPrivate.view());
    json["metadata"] = _metadata;
    // The wipe clears the JSON copy only; the returned text still holds both private keys in
    // base64, which is why writeRecord wipes its copy.
    std::string text = json.dump();
    wipeKeyTexts(json);
    return text;
}

Map MeshIdentity::publicKeys() const {
    return Map{{"signing", base64Encode(_signingPublic.view())}, {"recipient", base64Encode(_recipientPublic.view())}};
}

std::string MeshIdentity::publicId(const Map &publicKeys) {
    const Value *signing = publicKeys.find("signing");
    if (signing == nullptr || !signing->isText()) throw FormatError("Invalid public keys");
    // Canonical base64 is required, so two spellings of one key cannot yield two ids.
    const auto decoded = decodeCanonicalBase64(signing->asText());
    if (!decoded) throw FormatError("Invalid public keys");
    return crypto::sha256Hex(*decoded);
}

std::string MeshIdentity::signBytes(ByteView bytes) const {
    return base64Encode(crypto::ed25519Sign(_seed, bytes).view());
}

bool MeshIdentity::verifyBytes(ByteView bytes, std::string_view signature, const Map &publicKeys) noexcept {
    try {
        const Value *signing = publicKeys.find("signing");
        if (signing == nullptr || !signing->isText()) return false;
        const auto key = decodeCanonicalBase64(signing->asText());
        // Lengths are checked before the call so that a short key or signature gives false instead
        // of reaching the verifier.
        if (!key || key->size() != Ed25519PublicKey::size()) return false;
        const auto signatureBytes = decodeCanonicalBase64(signature);
        if (!signatureBytes || signatureBytes->size() != Ed25519Signature::size()) return false;
        return crypto::ed25519Verify(*key, bytes, *signatureBytes);
    } catch (...) {
        // Allocation failure is the only thing left that can throw; still an answer, not an error.
        return false;
    }
}

} // namespace zorim
