#pragma once

#include <memory>

#include "core/bytes.h"

namespace zorim::crypto {

/// An Ed25519 public key prepared once for many checks: a peer signs frame after frame with one key,
/// and decoding the key again for each of them costs a good share of the check.
class Ed25519Verifier {
public:
    /// Null for a key that is not 32 bytes or that OpenSSL refuses.
    static std::shared_ptr<const Ed25519Verifier> create(ByteView publicKey) noexcept;
    ~Ed25519Verifier();
    Ed25519Verifier(const Ed25519Verifier &) = delete;
    Ed25519Verifier &operator=(const Ed25519Verifier &) = delete;

    /// As `ed25519Verify` with this key.
    bool verify(ByteView message, ByteView signature) const noexcept;

private:
    struct Key;
    explicit Ed25519Verifier(std::unique_ptr<Key> key);
    std::unique_ptr<Key> _key;
};

} // namespace zorim::crypto
