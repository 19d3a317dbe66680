#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/crypto.h"
#include "identity/mesh_identity.h"
#include "core/value.h"

namespace zorim {

/// Encrypts data for one recipient's X25519 key with a fresh ephemeral key pair (X25519, HKDF-SHA256,
/// ChaCha20-Poly1305), giving the sealed map {"key": base64 ephemeral public key, "data": base64 of
/// nonce, ciphertext and tag}. The group variant seals texts under a caller's context label, the private
/// variant bytes under fixed labels. Only the recipient's private key opens a sealed map.
class SealedPayload {
public:
    static constexpr std::string_view kGroupInfo = "zorim/group/sealed/v1";
    static constexpr std::string_view kPrivateLabel = "zorim/private/sealed/v4";
    /// Nonce and tag around the ciphertext.
    static constexpr std::size_t kOverhead = crypto::kAeadNonceSize + crypto::kAeadTagSize;
    static constexpr std::size_t kMaxGroupData = 8192;
    static constexpr std::size_t kMaxGroupPlaintext = kMaxGroupData - kOverhead;
    static constexpr std::size_t kMaxPrivatePlaintext = 16384;
    static constexpr std::size_t kMaxPrivateData = kMaxPrivatePlaintext + kOverhead;

    /// Seals the UTF-8 bytes of `text` under `context`. A text of more than 8164 bytes, which the
    /// recipient could not open, is the argument error "Sealed payload too large".
    static Map seal(const Map &recipientKeys, std::string_view text, std::string_view context,
                    crypto::RandomSource &random = crypto::systemRandom());
    /// Opens a group sealed map; "Invalid sealed payload" for a "data" outside 28..8192 bytes,
    /// `crypto::AuthenticationError` for a wrong key, label or altered data.
    static std::string open(const MeshIdentity &identity, const Map &sealed, std::string_view context);

    /// Seals bytes under the private labels; more than 16384 bytes is the argument error
    /// "Sealed private packet too large".
    static Map sealBytes(const Map &recipientKeys, ByteView bytes,
                         crypto::RandomSource &random = crypto::systemRandom());
    /// Opens a private sealed map; "Invalid sealed private packet" for a "data" outside 28..16412 bytes.
    static Bytes openBytes(const MeshIdentity &identity, const Map &sealed);

    /// A private seal with its "key" and "data" as bytes, for callers that write the sealed map
    /// themselves without the base64 round trip of a 16 KiB field.
    struct RawSeal {
        X25519PublicKey key;
        Bytes data;
    };
    /// `sealBytes` without the base64 texts.
    static RawSeal sealPrivate(const Map &recipientKeys, ByteView bytes,
                               crypto::RandomSource &random = crypto::systemRandom());
    /// `openBytes` of the decoded "key" and "data", with the same checks and errors.
    static Bytes openPrivate(const MeshIdentity &identity, ByteView key, ByteView data);

private:
    /// The symmetric key agreed between `local` and the peer's public key, through HKDF-SHA256.
    static SymmetricKey key(const X25519PrivateKey &local, ByteView peerPublic, std::string_view salt,
                            std::string_view domain = kGroupInfo);
    static RawSeal sealWith(const Map &recipientKeys, ByteView plaintext, std::string_view salt,
                            std::string_view domain, std::string_view aad, crypto::RandomSource &random);
    static Bytes openWith(const MeshIdentity &identity, ByteView peerPublic, ByteView data, std::string_view salt,
                          std::string_view domain, std::string_view aad);
};

} // namespace zorim
