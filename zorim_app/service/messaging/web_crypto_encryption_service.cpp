/*
 * Encrypts chat messages per device with keys agreed over P-256. `initialize` makes the own key
 * pair, `getPublicKeyJwk` publishes its public half as a JWK, and `deriveSharedKey` checks a
 * peer's JWK and stores the shared secret under the device id, replacing any earlier one.
 * `encryptMessage` and `decryptMessage` use that key with AES-GCM, with a random 12-byte nonce
 * carried in front and the result in base64. Publishing and agreeing fail until `initialize` has
 * run.
 */
#include "service/messaging/web_crypto_encryption_service.h"

#include <QStringDecoder>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json.h"

namespace zorim::app {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// JWK coordinates are base64url without padding.
std::string unpadded(ByteView bytes) {
    std::string text = base64UrlEncode(bytes);
    // Strips the padding: 32 bytes encode to 44 characters with one "=", sent as 43.
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

// A coordinate of exactly 32 bytes, padding optional.
Bytes coordinate(const OrderedJson &jwk, const char *name) {
    const auto found = jwk.find(name);
    if (found == jwk.end() || !found->is_string()) throw FormatError("Invalid point");
    Bytes bytes;
    try {
        // Decoding failures of any kind become the same "Invalid point", as does any length other
        // than the coordinate size.
        bytes = base64UrlDecode(found->get<std::string>());
    } catch (const std::exception &) {
        throw FormatError("Invalid point");
    }
    if (bytes.size() != crypto::kP256CoordinateSize) throw FormatError("Invalid point");
    return bytes;
}

bool isValidUtf8(const Bytes &bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    return !decoder.hasError();
}

} // namespace

QCoro::Task<> WebCryptoEncryptionService::initialize() {
    co_await _initialized.run([this]() -> QCoro::Task<> {
        _keyPair = crypto::P256KeyPair::generate();
        co_return;
    });
}

const crypto::P256KeyPair &WebCryptoEncryptionService::keyPair() const {
    if (!_keyPair) throw WebCryptoEncryptionException("Encryption service not initialized");
    return *_keyPair;
}

QCoro::Task<std::string> WebCryptoEncryptionService::getPublicKeyJwk() {
    const crypto::P256PublicKey &publicKey = keyPair().publicKey;
    OrderedJson jwk;
    jwk["kty"] = "EC";
    jwk["crv"] = "P-256";
    jwk["x"] = unpadded(crypto::p256X(publicKey));
    jwk["y"] = unpadded(crypto::p256Y(publicKey));
    jwk["ext"] = true;
    co_return jwk.dump();
}

void WebCryptoEncryptionService::agree(const std::string &deviceId, std::string_view jwkText) {
    // 1. Our own pair first: without it there is nothing to agree with.
    const crypto::P256KeyPair &own = keyPair();
    // Only the steps inside the try are wrapped as "Invalid key exchange: " and the cause; a
    // missing own pair surfaces unwrapped.
    try {
        // 2. An EC key on P-256.
        const OrderedJson jwk = OrderedJson::parse(jwkText, nullptr, false);
        if (!jwk.is_object()) throw FormatError("Unsupported public key");
        const auto kty = jwk.find("kty");
        const auto crv = jwk.find("crv");
        if (kty == jwk.end() || *kty != "EC" || crv == jwk.end() || *crv != "P-256")
            throw FormatError("Unsupported public key");
        // 3. Two coordinates of 32 bytes.
        const Bytes x = coordinate(jwk, "x");
        const Bytes y = coordinate(jwk, "y");
        // 4. The point that x and the parity of y name must be the given point: any other y is off
        //    the curve.
        Bytes compressed{static_cast<std::uint8_t>((y.back() & 1) ? 0x03 : 0x02)};
        // Example: an odd last byte of y gives prefix 0x03, followed by the 32 bytes of x, 33
        // bytes in all, from which the decoder rebuilds the y of that parity.
        compressed.insert(compressed.end(), x.begin(), x.end());
        crypto::P256PublicKey peer;
        try {
            peer = crypto::p256DecodePoint(compressed);
        } catch (const FormatError &) {
            throw FormatError("Public key is not on P-256");
        }
        if (!std::equal(x.begin(), x.end(), crypto::p256X(peer).begin()) ||
            !std::equal(y.begin(), y.end(), crypto::p256Y(peer).begin()))
            throw FormatError("Public key is not on P-256");
        // 5. Our own key sent back to us.
        if (peer == own.publicKey) throw FormatError("Invalid peer public key");
        // 6. The x coordinate of the shared point is the AES-256 key.
        _sharedKeys.insert_or_assign(deviceId, crypto::p256SharedSecret(own.privateKey, peer));
    } catch (const std::exception &e) {
        // Every failure of the parse, the checks or the curve code leaves the stored keys
        // untouched and reaches the caller as this exception with the cause appended.
        throw WebCryptoEncryptionException(std::string("Invalid key exchange: ") + e.what());
    }
}

QCoro::Task<> WebCryptoEncryptionService::deriveSharedKey(std::string deviceId, std::string jwkText) {
    agree(deviceId, jwkText);
    co_return;
}

const SymmetricKey &WebCryptoEncryptionService::keyFor(const std::string &deviceId) const {
    const auto found = _sharedKeys.find(deviceId);
    if (found == _sharedKeys.end()) throw WebCryptoEncryptionException("No shared key found for device: " + deviceId);
    return found->second;
}

QCoro::Task<std::string> WebCryptoEncryptionService::encryptMessage(std::string plaintext, std::string deviceId) {
    const SymmetricKey &key = keyFor(deviceId);
    std::array<std::uint8_t, kNonceSize> nonce{};
    crypto::systemRandom().fill(nonce);
    const Bytes sealed = crypto::aesGcmSeal(
        key.view(), nonce, {}, ByteView(reinterpret_cast<const std::uint8_t *>(plaintext.data()), plaintext.size()));
    // Wire layout is nonce, then ciphertext and tag: a 5-byte message becomes 12 + 5 + 16 = 33
    // bytes, which is 44 base64 characters.
    Bytes out(nonce.begin(), nonce.end());
    out.insert(out.end(), sealed.begin(), sealed.end());
    co_return base64Encode(out);
}

QCoro::Task<std::string> WebCryptoEncryptionService::decryptMessage(std::string text, std::string deviceId) {
    const SymmetricKey key = keyFor(deviceId);
    std::optional<Bytes> plaintext;
    try {
        const Bytes data = base64Decode(text);
        // Anything shorter than a nonce and a tag cannot be a message and leaves `plaintext`
        // empty.
        if (data.size() >= kNonceSize + kTagSize) {
            const ByteView all(data);
            plaintext = crypto::aesGcmOpen(key.view(), all.first(kNonceSize), {}, all.subspan(kNonceSize));
        }
    } catch (const std::exception &) {
        plaintext.reset();
    }
    // Bad base64, a short input, a failed tag check and bytes that are not UTF-8 all give the same
    // error, so the causes are not told apart.
    if (!plaintext || !isValidUtf8(*plaintext)) throw WebCryptoEncryptionException("Message authentication failed");
    co_return std::string(plaintext->begin(), plaintext->end());
}

std::string WebCryptoEncryptionService::generateMessageHash(std::string_view text) const {
    // A plain, unkeyed hex SHA-256: the same text hashes the same on every device.
    return crypto::sha256Hex(text);
}

} // namespace zorim::app
