#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "core/bytes.h"
#include "core/crypto_p256.h"
#include "core/errors.h"
#include "utils/once.h"

namespace zorim::app {

/// A failure of the legacy key exchange or of a message under its key; `what()` is the text form
/// "WebCryptoEncryptionException: " and the message.
class WebCryptoEncryptionException : public StateError {
public:
    explicit WebCryptoEncryptionException(const std::string &message)
        : StateError("WebCryptoEncryptionException: " + message), _message(message) {}
    const std::string &message() const { return _message; }

private:
    std::string _message;
};

/// The keys of peers reached over a Nearby link without a secure session: this device's P-256 key
/// pair (made at every start, kept in memory only), one AES-256-GCM key per peer agreed by ECDH,
/// and the message texts under those keys. Also the text hash of stored messages.
class WebCryptoEncryptionService {
public:
    /// Makes the key pair once; later calls share the first call's outcome.
    QCoro::Task<> initialize();

    /// The public key as a compact JSON Web Key: "kty", "crv", "x", "y" (unpadded base64url of 32
    /// bytes each), "ext". Fails with "Encryption service not initialized" before `initialize`.
    QCoro::Task<std::string> getPublicKeyJwk();
    /// Checks the peer's JWK and stores the agreed key for the device, replacing an older one.
    /// Every refusal is "Invalid key exchange: " and the reason ("Unsupported public key",
    /// "Invalid point", "Public key is not on P-256", "Invalid peer public key").
    QCoro::Task<> deriveSharedKey(std::string deviceId, std::string jwkText);
    bool hasSharedKey(const std::string &deviceId) const { return _sharedKeys.count(deviceId) > 0; }
    void removeSharedKey(const std::string &deviceId) { _sharedKeys.erase(deviceId); }

    /// Standard base64 of nonce (12 bytes), ciphertext and tag (16 bytes), under a fresh nonce.
    /// Fails with "No shared key found for device: " and the id without a key.
    QCoro::Task<std::string> encryptMessage(std::string plaintext, std::string deviceId);
    /// The plaintext; "No shared key found for device: " and the id without a key, and "Message
    /// authentication failed" for anything else that is wrong with the text.
    QCoro::Task<std::string> decryptMessage(std::string text, std::string deviceId);

    /// The 64 lower-case hexadecimal digits of SHA-256 over the text's UTF-8 bytes; never fails.
    std::string generateMessageHash(std::string_view text) const;

private:
    const crypto::P256KeyPair &keyPair() const;
    void agree(const std::string &deviceId, std::string_view jwkText);
    const SymmetricKey &keyFor(const std::string &deviceId) const;

    std::optional<crypto::P256KeyPair> _keyPair;
    std::map<std::string, SymmetricKey> _sharedKeys;
    Once _initialized;
};

} // namespace zorim::app
