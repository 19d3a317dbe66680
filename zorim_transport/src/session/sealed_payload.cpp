/*
 * Seals bytes for one recipient: a fresh X25519 ephemeral key is combined with the recipient's
 * public key, HKDF-SHA256 turns the shared secret into a ChaCha20-Poly1305 key, and a random nonce
 * is put in front of the ciphertext and tag. The text pair (`seal`/`open`) uses the caller's
 * context as HKDF salt and AEAD associated data, with the group label as HKDF info. The private
 * pair uses the one private label for all three. Every public method goes through `sealWith` or
 * `openWith`, which share `key()`. Size limits are checked before any cryptography runs, and the
 * open side checks the decoded "data" length first.
 */
#include "session/sealed_payload.h"

#include <algorithm>

#include "core/canonical_cbor.h"
#include "core/encoding.h"

namespace zorim {
namespace {

// The recipient's X25519 key from a public keys map; only its "recipient" entry is used.
Bytes recipientKey(const Map &recipientKeys) {
    // Only the "recipient" entry is read and any other entries are ignored. The decoded length is
    // checked later, in `key()`.
    const Value *recipient = recipientKeys.find("recipient");
    if (recipient == nullptr || !recipient->isText()) throw FormatError("Invalid recipient key");
    return base64Decode(recipient->asText());
}

// The "key" and "data" texts of a sealed map, decoded; a missing or non-text entry is `message`.
Bytes sealedField(const Map &sealed, std::string_view name, const char *message) {
    // A missing entry and a non-text entry throw the same caller-given message, so "data" and
    // "key" problems are reported differently.
    const Value *value = sealed.find(name);
    if (value == nullptr || !value->isText()) throw FormatError(message);
    return base64Decode(value->asText());
}

} // namespace

SymmetricKey SealedPayload::key(const X25519PrivateKey &local, ByteView peerPublic, std::string_view salt,
                                std::string_view domain) {
    // The decoded key must be exactly one X25519 public key long; any other length, including
    // empty, fails here before the key agreement.
    if (peerPublic.size() != X25519PublicKey::size()) throw FormatError("Invalid recipient key");
    SymmetricKey shared;
    try {
        shared = crypto::x25519SharedSecret(local, X25519PublicKey::fromView(peerPublic));
    } catch (const FormatError &) {
        // The primitive refuses the all-zero result of a low-order peer key.
        throw FormatError("Invalid shared secret");
    }
    // The shared secret is the input key material, `salt` the HKDF salt and `domain` the info. The
    // output is exactly one key long, so the copy below fills `out` completely.
    const SecretBuffer derived =
        crypto::hkdfSha256(shared.view(), asBytes(salt), asBytes(domain), SymmetricKey::size());
    SymmetricKey out;
    std::copy(derived.bytes().begin(), derived.bytes().end(), out.data());
    return out;
}

SealedPayload::RawSeal SealedPayload::sealWith(const Map &recipientKeys, ByteView plaintext, std::string_view salt,
                                               std::string_view domain, std::string_view aad,
                                               crypto::RandomSource &random) {
    const Bytes peer = recipientKey(recipientKeys);
    // A new ephemeral key for every seal means the symmetric key differs each time, even for the
    // same recipient and plaintext. Its public half travels as "key".
    const X25519PrivateKey ephemeral = crypto::x25519GeneratePrivate(random);
    const SymmetricKey symmetric = key(ephemeral, peer, salt, domain);
    Bytes data(crypto::kAeadNonceSize);
    // The nonce is random; because each seal has a fresh key, nonces are never counted.
    random.fill(data);
    const Bytes sealed = crypto::chachaSeal(symmetric.view(), data, asBytes(aad), plaintext);
    // `data` becomes nonce, then ciphertext and tag, which is the layout `openWith` splits.
    data.insert(data.end(), sealed.begin(), sealed.end());
    return RawSeal{crypto::x25519PublicKey(ephemeral), std::move(data)};
}

Bytes SealedPayload::openWith(const MeshIdentity &identity, ByteView peerPublic, ByteView data, std::string_view salt,
                              std::string_view domain, std::string_view aad) {
    // The recipient's private key with the sender's ephemeral public key gives the same shared
    // secret the sender derived.
    const SymmetricKey symmetric = key(identity.recipientPrivateKey(), peerPublic, salt, domain);
    // Callers must ensure `data` holds at least a nonce and a tag: `open`, `openBytes` and
    // `openPrivate` check `kOverhead` before calling.
    auto plaintext = crypto::chachaOpen(symmetric.view(), data.first(crypto::kAeadNonceSize), asBytes(aad),
                                        data.subspan(crypto::kAeadNonceSize));
    // A wrong key, salt, info or associated data, or any altered byte, gives no plaintext and
    // surfaces as the authentication error.
    if (!plaintext) throw crypto::AuthenticationError();
    return std::move(*plaintext);
}

Map SealedPayload::seal(const Map &recipientKeys, std::string_view text, std::string_view context,
                        crypto::RandomSource &random) {
    // The recipient refuses more than 8192 bytes of data; sealing more would lose the message silently.
    if (text.size() > kMaxGroupPlaintext) throw ArgumentError("Sealed payload too large");
    // `context` is both the HKDF salt and the associated data, so `open` must be given the same
    // context.
    const RawSeal sealed = sealWith(recipientKeys, asBytes(text), context, kGroupInfo, context, random);
    return Map{{"key", base64Encode(sealed.key.view())}, {"data", base64Encode(sealed.data)}};
}

std::string SealedPayload::open(const MeshIdentity &identity, const Map &sealed, std::string_view context) {
    // "data" is decoded and size-checked before "key", so a map with both entries broken reports
    // the data error.
    const Bytes data = sealedField(sealed, "data", "Invalid sealed payload");
    // This rejects data too short to split into nonce and tag (under 28 bytes) or longer than any
    // group seal can produce.
    if (data.size() < kOverhead || data.size() > kMaxGroupData) throw FormatError("Invalid sealed payload");
    const Bytes peer = sealedField(sealed, "key", "Invalid recipient key");
    Bytes plaintext = openWith(identity, peer, data, context, kGroupInfo, context);
    // The plaintext is authentic here but may still be invalid UTF-8, which is refused as a format
    // error.
    std::string text = toText(plaintext);
    if (!isValidUtf8(text)) throw FormatError("Invalid UTF-8 text");
    return text;
}

Map SealedPayload::sealBytes(const Map &recipientKeys, ByteView bytes, crypto::RandomSource &random) {
    // Going through `sealPrivate` gives this the same 16384-byte limit.
    const RawSeal sealed = sealPrivate(recipientKeys, bytes, random);
    return Map{{"key", base64Encode(sealed.key.view())}, {"data", base64Encode(sealed.data)}};
}

Bytes SealedPayload::openBytes(const MeshIdentity &identity, const Map &sealed) {
    const Bytes data = sealedField(sealed, "data", "Invalid sealed private packet");
    // The upper bound is 16384 + 28 = 16412, the largest data a private seal produces.
    if (data.size() < kOverhead || data.size() > kMaxPrivateData) throw FormatError("Invalid sealed private packet");
    const Bytes peer = sealedField(sealed, "key", "Invalid recipient key");
    return openPrivate(identity, peer, data);
}

SealedPayload::RawSeal SealedPayload::sealPrivate(const Map &recipientKeys, ByteView bytes,
                                                  crypto::RandomSource &random) {
    if (bytes.size() > kMaxPrivatePlaintext) throw ArgumentError("Sealed private packet too large");
    // One fixed label serves as salt, info and associated data, so private seals never open as
    // group seals.
    return sealWith(recipientKeys, bytes, kPrivateLabel, kPrivateLabel, kPrivateLabel, random);
}

Bytes SealedPayload::openPrivate(const MeshIdentity &identity, ByteView key, ByteView data) {
    // The check is repeated here because callers with raw bytes reach this without `openBytes`.
    if (data.size() < kOverhead || data.size() > kMaxPrivateData) throw FormatError("Invalid sealed private packet");
    return openWith(identity, key, data, kPrivateLabel, kPrivateLabel, kPrivateLabel);
}

} // namespace zorim
