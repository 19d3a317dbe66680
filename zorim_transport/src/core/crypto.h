#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/bytes.h"

namespace zorim::crypto {

/// Where randomness comes from; tests pass a fixed source to replay exact sequences.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual void fill(std::span<std::uint8_t> out) = 0;
    Bytes bytes(std::size_t count);
};

/// The operating system's secure random source (OpenSSL's DRBG).
RandomSource &systemRandom();

Sha256Digest sha256(ByteView data);
/// 64 lower-case hexadecimal digits of SHA-256; the form of digests and ids.
std::string sha256Hex(ByteView data);
inline std::string sha256Hex(std::string_view text) { return sha256Hex(asBytes(text)); }

/// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void update(ByteView data);
    Sha256Digest finish();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

Sha256Digest hmacSha256(ByteView key, ByteView data);

/// HKDF-SHA256 (RFC 5869); at most 8160 bytes of output.
SecretBuffer hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length);

// Ed25519 -------------------------------------------------------------------------------------

Ed25519Seed ed25519GenerateSeed(RandomSource &random = systemRandom());
Ed25519PublicKey ed25519PublicKey(const Ed25519Seed &seed);
Ed25519Signature ed25519Sign(const Ed25519Seed &seed, ByteView message);
/// Answers false for any failure, malformed keys or signatures included; never throws.
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) noexcept;
inline bool ed25519Verify(const Ed25519PublicKey &publicKey, ByteView message,
                          const Ed25519Signature &signature) noexcept {
    return ed25519Verify(publicKey.view(), message, signature.view());
}

// X25519 --------------------------------------------------------------------------------------

/// Clears bits 0-2 and 255 and sets bit 254, as X25519 uses a scalar; keys are stored clamped.
X25519PrivateKey x25519Clamp(const X25519PrivateKey &key);
X25519PrivateKey x25519GeneratePrivate(RandomSource &random = systemRandom());
X25519PublicKey x25519PublicKey(const X25519PrivateKey &privateKey);
/// Diffie-Hellman; an all-zero result (a low-order peer key) is the format error "Invalid X25519 key".
SymmetricKey x25519SharedSecret(const X25519PrivateKey &privateKey, const X25519PublicKey &peerPublic);

/// An X25519 private key (clamped) with its public key.
struct X25519KeyPair {
    X25519PrivateKey privateKey;
    X25519PublicKey publicKey;

    static X25519KeyPair generate(RandomSource &random = systemRandom());
    static X25519KeyPair fromPrivate(const X25519PrivateKey &privateKey);
};

// ChaCha20-Poly1305 (IETF: 12-byte nonce, 16-byte tag appended) ------------------------------

constexpr std::size_t kAeadNonceSize = 12;
constexpr std::size_t kAeadTagSize = 16;

/// A tag that does not authenticate the ciphertext, its nonce and its associated data.
class AuthenticationError : public FormatError {
public:
    AuthenticationError() : FormatError("Authentication failed") {}
};

Bytes chachaSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
/// Nothing when the tag does not authenticate (or the sizes are wrong).
std::optional<Bytes> chachaOpen(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

/// A ChaCha20-Poly1305 key set up once for a stream of messages, each under its own nonce: the
/// per-message work is the cipher alone. Output may be the input's own memory (in place).
class ChachaPolyKey {
public:
    /// The argument error "Invalid key length" unless the key has 32 bytes.
    explicit ChachaPolyKey(ByteView key);
    ~ChachaPolyKey();
    ChachaPolyKey(ChachaPolyKey &&) noexcept;
    ChachaPolyKey &operator=(ChachaPolyKey &&) noexcept;
    ChachaPolyKey(const ChachaPolyKey &) = delete;
    ChachaPolyKey &operator=(const ChachaPolyKey &) = delete;

    /// Encrypts `plaintext` into the front of `sealed` and writes the tag after it; `sealed` has exactly
    /// room for both and may begin where `plaintext` does.
    void seal(ByteView nonce, ByteView aad, ByteView plaintext, std::span<std::uint8_t> sealed);
    /// Decrypts `sealed` (ciphertext and tag) into `plaintext`, which has exactly the ciphertext's size and
    /// may begin where `sealed` does. False, with `plaintext` wiped, when the tag does not authenticate.
    bool open(ByteView nonce, ByteView aad, ByteView sealed, std::span<std::uint8_t> plaintext);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// AES-256-GCM (12-byte nonce, 16-byte tag appended) -------------------------------------------

Bytes aesGcmSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
std::optional<Bytes> aesGcmOpen(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

} // namespace zorim::crypto
