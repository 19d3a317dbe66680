#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/bytes.h"
#include "core/crypto.h"

namespace zorim {

/// One Noise cipher state: a ChaCha20-Poly1305 key and its sequential nonce counter.
/// Any failed operation destroys the cipher; a destroyed or busy cipher refuses every call.
class NoiseCipher {
public:
    static constexpr std::size_t kTagSize = 16;
    static constexpr std::size_t kMaxMessage = 65535;
    static constexpr std::size_t kMaxPlaintext = kMaxMessage - kTagSize;
    /// Reserved by the framework; never used as a nonce.
    static constexpr std::uint64_t kExhausted = UINT64_MAX;

    explicit NoiseCipher(const SymmetricKey &key, std::uint64_t counter = 0) : _key(key), _counter(counter) {}

    /// Ciphertext followed by the 16-byte tag, at the current counter, which then grows by one.
    Bytes encrypt(ByteView plaintext, ByteView aad = {});
    /// Encrypts in place: `message` holds the plaintext followed by room for the tag.
    void encryptInPlace(std::span<std::uint8_t> message, ByteView aad = {});
    /// Decrypts at the current counter, or at `nonce` when given (the counter then continues from it).
    Bytes decrypt(ByteView ciphertext, ByteView aad = {}, std::optional<std::uint64_t> nonce = std::nullopt);
    /// Decrypts into `plaintext`, which has the ciphertext's size less the tag (and may be its memory).
    void decryptInto(ByteView ciphertext, std::span<std::uint8_t> plaintext, ByteView aad = {},
                     std::optional<std::uint64_t> nonce = std::nullopt);
    void destroy() noexcept;

    std::uint64_t counter() const { return _counter; }
    bool busy() const { return _busy; }
    bool destroyed() const { return _destroyed; }

private:
    template <typename Operation> void guarded(Operation &&operation);
    crypto::ChachaPolyKey &prepared();

    SymmetricKey _key;
    // Set up on first use. Copies (the handshake's trial steps) share it: every message sets its own nonce.
    std::shared_ptr<crypto::ChachaPolyKey> _prepared;
    std::uint64_t _counter;
    bool _busy = false;
    bool _destroyed = false;
};

/// A handshake of Noise_XX_25519_ChaChaPoly_SHA256 with a caller-chosen prologue and, optionally,
/// a caller-supplied ephemeral key (so that the ephemeral can be committed to beforehand).
/// After the third message it holds the two transport ciphers.
class NoiseXX {
public:
    static constexpr const char *kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
    static constexpr int kComplete = 3;

    /// A handshake at message index 0 with the symmetric state initialised from the prologue.
    /// The key pairs stay the caller's; a fresh ephemeral pair is generated when none is given.
    static NoiseXX create(bool initiator, const crypto::X25519KeyPair &staticKeyPair, ByteView prologue,
                          std::optional<crypto::X25519KeyPair> ephemeralKeyPair = std::nullopt);

    NoiseXX(NoiseXX &&) noexcept = default;
    NoiseXX &operator=(NoiseXX &&) noexcept = default;
    NoiseXX(const NoiseXX &) = delete;
    NoiseXX &operator=(const NoiseXX &) = delete;
    ~NoiseXX() { destroy(); }

    /// The bytes of the next message this side must send (its payload is always empty).
    Bytes writeMessage();
    /// Reads the peer's next message and answers its payload.
    Bytes readMessage(ByteView message);
    /// Ends the handshake state, its symmetric state and its transport ciphers.
    void destroy() noexcept;

    Sha256Digest handshakeHash() const { return _symmetric.h; }
    bool initiator() const { return _initiator; }
    int messageIndex() const { return _messageIndex; }
    bool busy() const { return _busy; }
    bool destroyed() const { return _destroyed; }
    bool complete() const { return _messageIndex >= kComplete; }
    const crypto::X25519KeyPair &ephemeralKeyPair() const { return _ephemeral; }
    const std::optional<X25519PublicKey> &remoteEphemeral() const { return _remoteEphemeral; }
    const std::optional<X25519PublicKey> &remoteStatic() const { return _remoteStatic; }
    NoiseCipher *sendCipher() { return _sendCipher ? &*_sendCipher : nullptr; }
    NoiseCipher *receiveCipher() { return _receiveCipher ? &*_receiveCipher : nullptr; }

    /// The framework's symmetric state (chaining key, handshake hash, handshake cipher).
    struct Symmetric {
        SymmetricKey ck;
        Sha256Digest h;
        std::optional<NoiseCipher> cipher;

        void mixHash(ByteView data);
        void mixKey(ByteView inputKeyMaterial);
        Bytes encryptAndHash(ByteView plaintext);
        Bytes decryptAndHash(ByteView ciphertext);
        std::pair<SymmetricKey, SymmetricKey> split() const;
        void destroy() noexcept;
    };

private:
    NoiseXX(bool initiator, const crypto::X25519KeyPair &staticKeyPair, crypto::X25519KeyPair ephemeral);

    template <typename Step> Bytes guardedStep(Step &&step);
    void advance(Symmetric &symmetric);

    bool _initiator;
    crypto::X25519KeyPair _static;
    crypto::X25519KeyPair _ephemeral;
    Symmetric _symmetric;
    int _messageIndex = 0;
    bool _busy = false;
    bool _destroyed = false;
    std::optional<X25519PublicKey> _remoteEphemeral;
    std::optional<X25519PublicKey> _remoteStatic;
    std::optional<NoiseCipher> _sendCipher;
    std::optional<NoiseCipher> _receiveCipher;
};

} // namespace zorim
