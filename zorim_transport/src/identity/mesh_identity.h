#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/value.h"

namespace zorim {

/// A device's cryptographic identity: an Ed25519 pair that signs, an X25519 pair that opens sealed
/// data, and a metadata object the host keeps with the keys.
///
/// The keys never change after creation. Holders share one identity (its metadata is the owner's
/// record), so identities are handed around as `std::shared_ptr` and cannot be copied.
class MeshIdentity {
public:
    /// A fresh identity, both private keys drawn from `random`.
    static std::shared_ptr<MeshIdentity> create(crypto::RandomSource &random = crypto::systemRandom());
    /// Rebuilds an identity from its export text; the format error "Invalid identity" for an export
    /// whose keys are missing or not 32 bytes, "Invalid JSON" for a text that is not JSON.
    static std::shared_ptr<MeshIdentity> restore(std::string_view exportText);

    MeshIdentity(const MeshIdentity &) = delete;
    MeshIdentity &operator=(const MeshIdentity &) = delete;

    /// {"signing": base64 seed, "recipient": base64 clamped X25519 private key, "metadata": {...}}.
    /// Holds private keys: only for secure storage.
    std::string exportSecret() const;

    /// Lower-case hexadecimal SHA-256 of the Ed25519 public key (64 characters).
    const std::string &id() const { return _id; }
    /// {"signing": base64 Ed25519 public key, "recipient": base64 X25519 public key}.
    Map publicKeys() const;
    /// Lower-case hexadecimal SHA-256 of the decoded "signing" entry; the format error
    /// "Invalid public keys" when that entry is missing or not base64.
    static std::string publicId(const Map &publicKeys);

    /// Standard base64 of the Ed25519 signature of `bytes`.
    std::string signBytes(ByteView bytes) const;
    /// `signBytes` of the UTF-8 bytes of `text`.
    std::string sign(std::string_view text) const { return signBytes(asBytes(text)); }

    /// Whether the base64 `signature` verifies over `bytes` under the map's "signing" key. Any failure
    /// (missing or malformed key, bad base64, wrong length, wrong signature) answers false.
    static bool verifyBytes(ByteView bytes, std::string_view signature, const Map &publicKeys) noexcept;
    static bool verify(std::string_view text, std::string_view signature, const Map &publicKeys) noexcept {
        return verifyBytes(asBytes(text), signature, publicKeys);
    }

    const Ed25519PublicKey &signingPublicKey() const { return _signingPublic; }
    const X25519PublicKey &recipientPublicKey() const { return _recipientPublic; }
    /// The private half of the recipient pair, for opening data sealed to this identity.
    const X25519PrivateKey &recipientPrivateKey() const { return _recipientPrivate; }

    /// Data the owner keeps with the identity (an object); exported with the keys.
    OrderedJson &metadata() { return _metadata; }
    const OrderedJson &metadata() const { return _metadata; }

private:
    struct Private {};

public:
    // Only `fromKeys` builds identities; the tag keeps the constructor out of reach of other code.
    MeshIdentity(Private, const Ed25519Seed &seed, const X25519PrivateKey &recipient);

private:
    static std::shared_ptr<MeshIdentity> fromKeys(const Ed25519Seed &seed, const X25519PrivateKey &recipient);

    Ed25519Seed _seed;
    X25519PrivateKey _recipientPrivate;
    Ed25519PublicKey _signingPublic;
    X25519PublicKey _recipientPublic;
    std::string _id;
    OrderedJson _metadata = OrderedJson::object();
};

} // namespace zorim
