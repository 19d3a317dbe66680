// Noise_XX_25519_ChaChaPoly_SHA256, the XX pattern:
//
//   -> e                  message 0, 32 bytes: e
//   <- e, ee, s, es       message 1, 96 bytes: e | enc(s) | enc(empty payload)
//   -> s, se              message 2, 64 bytes: enc(s) | enc(empty payload)
//
// Each step works on local copies of the symmetric state and the remote keys and commits them
// only once every check of the step has passed; a failed step destroys the whole state.

#include "session/noise_xx.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zorim {
namespace {

// X25519 keys, the chaining key and the cipher keys split from HKDF are all 32 bytes.
constexpr std::size_t kKeySize = 32;
// Least length of messages 0, 1 and 2: keys and tags, with an empty payload.
constexpr std::size_t kMinMessage[3] = {32, 96, 64};

std::array<std::uint8_t, crypto::kAeadNonceSize> nonceBytes(std::uint64_t counter) {
    // The first four nonce bytes stay zero, and the counter fills the next eight, least
    // significant first. For example, counter 1 gives 00 00 00 00 01 00 00 00 00 00 00 00. A
    // counter at or past kExhausted is refused.
    if (counter >= NoiseCipher::kExhausted) throw StateError("Noise nonce exhausted");
    std::array<std::uint8_t, crypto::kAeadNonceSize> nonce{};
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}

void append(Bytes &out, ByteView part) {
    out.insert(out.end(), part.begin(), part.end());
}

/// X25519 whose all-zero result (a low-order remote key) aborts the handshake.
SymmetricKey dh(const crypto::X25519KeyPair &local, const X25519PublicKey &remote) {
    try {
        return crypto::x25519SharedSecret(local.privateKey, remote);
    } catch (const FormatError &) {
        throw FormatError("Invalid Noise DH");
    }
}

} // namespace

// NoiseCipher ---------------------------------------------------------------------------------

template <typename Operation> void NoiseCipher::guarded(Operation &&operation) {
    // Reentrant use and use after destroy are refused. Any exception from the operation destroys
    // the cipher, so a failed authentication cannot be retried with the same key.
    if (_busy || _destroyed) throw StateError("Noise cipher unavailable");
    _busy = true;
    try {
        operation();
        _busy = false;
    } catch (...) {
        _busy = false;
        destroy();
        throw;
    }
}

crypto::ChachaPolyKey &NoiseCipher::prepared() {
    // The key schedule is built on first use and kept; destroy drops it.
    if (!_prepared) _prepared = std::make_shared<crypto::ChachaPolyKey>(_key.view());
    return *_prepared;
}

Bytes NoiseCipher::encrypt(ByteView plaintext, ByteView aad) {
    // The plaintext sits at the front of a buffer with kTagSize spare bytes at the end, and
    // encryptInPlace seals the whole buffer in place.
    Bytes out(plaintext.size() + kTagSize);
    std::copy(plaintext.begin(), plaintext.end(), out.begin());
    encryptInPlace(out, aad);
    return out;
}

void NoiseCipher::encryptInPlace(std::span<std::uint8_t> message, ByteView aad) {
    guarded([&] {
        if (message.size() < kTagSize) throw ArgumentError("Noise packet too small");
        const auto plaintext = message.first(message.size() - kTagSize);
        if (plaintext.size() > kMaxPlaintext) throw ArgumentError("Noise packet too large");
        prepared().seal(nonceBytes(_counter), aad, plaintext, message);
        // The counter moves only after a successful seal, so each nonce is used once.
        ++_counter;
    });
}

Bytes NoiseCipher::decrypt(ByteView ciphertext, ByteView aad, std::optional<std::uint64_t> nonce) {
    // A ciphertext shorter than the tag yields an empty buffer, and decryptInto then rejects the
    // length.
    Bytes plaintext(ciphertext.size() >= kTagSize ? ciphertext.size() - kTagSize : 0);
    decryptInto(ciphertext, plaintext, aad, nonce);
    return plaintext;
}

void NoiseCipher::decryptInto(ByteView ciphertext, std::span<std::uint8_t> plaintext, ByteView aad,
                              std::optional<std::uint64_t> nonce) {
    guarded([&] {
        // An explicit nonce replaces the counter before any check. After a successful decrypt the
        // counter is that nonce plus one: nonce 5 leaves 6.
        if (nonce) _counter = *nonce;
        if (ciphertext.size() < kTagSize || ciphertext.size() > kMaxMessage) {
            throw FormatError("Invalid Noise ciphertext length");
        }
        if (plaintext.size() != ciphertext.size() - kTagSize) throw ArgumentError("Invalid Noise plaintext room");
        // An authentication failure throws, and guarded then destroys the cipher.
        if (!prepared().open(nonceBytes(_counter), aad, ciphertext, plaintext)) throw crypto::AuthenticationError();
        ++_counter;
    });
}

void NoiseCipher::destroy() noexcept {
    // destroy is noexcept, so guarded and the handshake can call it from their catch handlers.
    _destroyed = true;
    _prepared.reset();
    secureWipe(_key.span());
}

// Symmetric state -----------------------------------------------------------------------------

void NoiseXX::Symmetric::mixHash(ByteView data) {
    // h becomes SHA-256(h followed by data).
    h = crypto::sha256(concat({h.view(), data}));
}

void NoiseXX::Symmetric::mixKey(ByteView inputKeyMaterial) {
    // HKDF(ck, m) with two outputs: the new chaining key and the cipher key.
    const SecretBuffer out = crypto::hkdfSha256(inputKeyMaterial, ck.view(), {}, 2 * kKeySize);
    const ByteView view = out.view();
    // The first 32 bytes become the new chaining key and the last 32 the new cipher key; the old
    // cipher is destroyed before it is replaced.
    ck = SymmetricKey::fromView(view.first(kKeySize));
    if (cipher) cipher->destroy();
    cipher.emplace(SymmetricKey::fromView(view.last(kKeySize)));
}

Bytes NoiseXX::Symmetric::encryptAndHash(ByteView plaintext) {
    // Before the first mixKey there is no cipher, so data passes and is hashed in clear. In this
    // pattern that happens only for message 0's empty payload.
    Bytes out = cipher ? cipher->encrypt(plaintext, h.view()) : Bytes(plaintext.begin(), plaintext.end());
    mixHash(out);
    return out;
}

Bytes NoiseXX::Symmetric::decryptAndHash(ByteView ciphertext) {
    Bytes out = cipher ? cipher->decrypt(ciphertext, h.view()) : Bytes(ciphertext.begin(), ciphertext.end());
    // The ciphertext is hashed, not the plaintext, to match encryptAndHash on the writing side,
    // which hashes its output.
    mixHash(ciphertext);
    return out;
}

std::pair<SymmetricKey, SymmetricKey> NoiseXX::Symmetric::split() const {
    // HKDF of the chaining key with empty input gives two 32-byte keys. advance gives the first to
    // the initiator's sending side.
    const SecretBuffer out = crypto::hkdfSha256({}, ck.view(), {}, 2 * kKeySize);
    const ByteView view = out.view();
    return {SymmetricKey::fromView(view.first(kKeySize)), SymmetricKey::fromView(view.last(kKeySize))};
}

void NoiseXX::Symmetric::destroy() noexcept {
    if (cipher) cipher->destroy();
    cipher.reset();
    secureWipe(ck.span());
}

// Handshake state -----------------------------------------------------------------------------

NoiseXX::NoiseXX(bool initiator, const crypto::X25519KeyPair &staticKeyPair, crypto::X25519KeyPair ephemeral)
    : _initiator(initiator), _static(staticKeyPair), _ephemeral(std::move(ephemeral)) {}

NoiseXX NoiseXX::create(bool initiator, const crypto::X25519KeyPair &staticKeyPair, ByteView prologue,
                        std::optional<crypto::X25519KeyPair> ephemeralKeyPair) {
    NoiseXX state(initiator, staticKeyPair,
                  ephemeralKeyPair ? std::move(*ephemeralKeyPair) : crypto::X25519KeyPair::generate());
    const ByteView name = asBytes(kProtocolName);
    // A protocol name longer than the digest is hashed; otherwise its bytes are copied into the
    // start of h.
    if (name.size() > Sha256Digest::size()) {
        state._symmetric.h = crypto::sha256(name);
    } else {
        std::copy(name.begin(), name.end(), state._symmetric.h.data());
    }
    // The chaining key starts equal to h. The prologue enters only h, which is the AAD of every
    // encrypted field, so a different prologue on each side makes message 1's static key fail to
    // decrypt.
    state._symmetric.ck = SymmetricKey::fromView(state._symmetric.h.view());
    state._symmetric.mixHash(prologue);
    return state;
}

template <typename Step> Bytes NoiseXX::guardedStep(Step &&step) {
    // Refused while another step is running, after destroy, or once all three messages are done.
    if (_busy || _destroyed || _messageIndex >= kComplete) throw StateError("Noise state unavailable");
    _busy = true;
    try {
        Bytes out = step();
        _busy = false;
        return out;
    } catch (...) {
        _busy = false;
        // Any failure in a step destroys the whole state, so the handshake cannot continue after
        // an error.
        destroy();
        throw;
    }
}

Bytes NoiseXX::writeMessage() {
    return guardedStep([&] {
        // The initiator writes messages 0 and 2, and the responder writes message 1.
        const bool ourTurn = _initiator ? (_messageIndex == 0 || _messageIndex == 2) : _messageIndex == 1;
        if (!ourTurn) throw StateError("Unexpected Noise write");
        // The step works on a copy, and _symmetric changes only through advance once every
        // operation has succeeded.
        Symmetric symmetric = _symmetric;
        Bytes message;
        // Messages 0 and 1 carry the fresh ephemeral key in clear.
        if (_messageIndex < 2) {
            // e
            append(message, _ephemeral.publicKey.view());
            symmetric.mixHash(_ephemeral.publicKey.view());
        }
        if (_messageIndex == 1) {
            // ee
            symmetric.mixKey(dh(_ephemeral, *_remoteEphemeral).view());
            // s
            append(message, symmetric.encryptAndHash(_static.publicKey.view()));
            // es (the responder's side: its static with the initiator's ephemeral)
            symmetric.mixKey(dh(_static, *_remoteEphemeral).view());
        } else if (_messageIndex == 2) {
            // s
            append(message, symmetric.encryptAndHash(_static.publicKey.view()));
            // se (the initiator's side: its static with the responder's ephemeral)
            symmetric.mixKey(dh(_static, *_remoteEphemeral).view());
        }
        // Every message ends with the encrypted empty payload: just a 16-byte tag after a mixKey,
        // nothing in message 0. That gives sizes of 32, 32 + 48 + 16 = 96 and 48 + 16 = 64.
        append(message, symmetric.encryptAndHash({}));
        if (message.size() > NoiseCipher::kMaxMessage) throw ArgumentError("Noise message too large");
        advance(symmetric);
        return message;
    });
}

Bytes NoiseXX::readMessage(ByteView message) {
    return guardedStep([&] {
        // Reading mirrors writing: the initiator reads message 1, and the responder reads messages
        // 0 and 2.
        const bool peerTurn = _initiator ? _messageIndex == 1 : (_messageIndex == 0 || _messageIndex == 2);
        if (!peerTurn) throw StateError("Unexpected Noise read");
        // Checking the minimum for each index first keeps every later slice in range; for example,
        // a 95-byte message 1 is rejected here.
        if (message.size() < kMinMessage[_messageIndex] || message.size() > NoiseCipher::kMaxMessage) {
            throw FormatError("Invalid Noise message length");
        }
        Symmetric symmetric = _symmetric;
        // The remote keys are copies and are stored only after the payload has decrypted.
        std::optional<X25519PublicKey> remoteEphemeral = _remoteEphemeral;
        std::optional<X25519PublicKey> remoteStatic = _remoteStatic;
        ByteView rest = message;
        if (_messageIndex < 2) {
            // e
            remoteEphemeral = X25519PublicKey::fromView(rest.first(kKeySize));
            symmetric.mixHash(remoteEphemeral->view());
            rest = rest.subspan(kKeySize);
        }
        if (_messageIndex == 1) {
            // ee
            symmetric.mixKey(dh(_ephemeral, *remoteEphemeral).view());
        }
        if (_messageIndex >= 1) {
            // s
            const Bytes key = symmetric.decryptAndHash(rest.first(kKeySize + NoiseCipher::kTagSize));
            rest = rest.subspan(kKeySize + NoiseCipher::kTagSize);
            if (key.size() != kKeySize) throw FormatError("Invalid Noise static key");
            remoteStatic = X25519PublicKey::fromView(key);
            // es (initiator reading message 1) or se (responder reading message 2): our ephemeral, their static
            symmetric.mixKey(dh(_ephemeral, *remoteStatic).view());
        }
        // Whatever follows the keys is the authenticated payload and is returned to the caller.
        Bytes payload = symmetric.decryptAndHash(rest);
        _remoteEphemeral = remoteEphemeral;
        _remoteStatic = remoteStatic;
        advance(symmetric);
        return payload;
    });
}

void NoiseXX::advance(Symmetric &symmetric) {
    // After the last message the chaining key is split into transport ciphers. The initiator sends
    // with the first key and the responder with the second, so each side's send key is the other's
    // receive key.
    if (_messageIndex + 1 == kComplete) {
        auto [first, second] = symmetric.split();
        NoiseCipher send(_initiator ? first : second);
        NoiseCipher receive(_initiator ? second : first);
        // The handshake's chaining key and cipher are wiped once the transport keys exist.
        symmetric.destroy();
        _sendCipher.emplace(std::move(send));
        _receiveCipher.emplace(std::move(receive));
    }
    _symmetric = std::move(symmetric);
    ++_messageIndex;
}

void NoiseXX::destroy() noexcept {
    // Marking the state destroyed first makes every later step refuse. The symmetric state and
    // both transport ciphers are then wiped.
    _destroyed = true;
    _symmetric.destroy();
    if (_sendCipher) _sendCipher->destroy();
    if (_receiveCipher) _receiveCipher->destroy();
    _remoteEphemeral.reset();
}

} // namespace zorim
