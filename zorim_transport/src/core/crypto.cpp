/*
 * Implements the library's hashing, HMAC, HKDF, Ed25519, X25519 and AEAD primitives on OpenSSL's
 * EVP interface. Each OpenSSL object is held in an owning handle, so an early throw frees it.
 * Algorithm objects are fetched once into function statics and reused by every call. Both AEADs
 * share one path: keyedContext builds a context that holds the key, then sealWith or openWith set
 * only the nonce for each message. The one-shot functions and ChachaPolyKey differ only in whether
 * that keyed context lives for one call or for the key's lifetime. Internal OpenSSL failures throw
 * StateError, while bad caller input throws ArgumentError or FormatError, or yields false or
 * nothing on the open and verify paths.
 */
#include "core/crypto.h"
#include "core/ed25519_verifier.h"
#include "core/openssl_handles.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>

namespace zorim::crypto {
namespace {

using openssl::CipherCtx;
using openssl::KdfCtx;
using openssl::MdCtx;
using openssl::Pkey;
using openssl::PkeyCtx;

// Every OpenSSL call that should not fail on valid input ends up here, so such failures surface as
// StateError rather than as input errors.
[[noreturn]] void fail(const char *what) { throw StateError(std::string("Cryptography failure: ") + what); }

// EVP calls report success as exactly 1; zero and negative values both count as failure.
void check(int ok, const char *what) {
    if (ok != 1) fail(what);
}

// The public half of a 32-byte raw private key of an OpenSSL key type.
template <typename PublicKey>
PublicKey rawPublicKey(int type, const std::uint8_t *privateKey, const char *keyFailure, const char *publicFailure) {
    // A null handle means OpenSSL did not accept the 32-byte private key or could not allocate;
    // both are reported through `keyFailure`.
    Pkey key(EVP_PKEY_new_raw_private_key(type, nullptr, privateKey, 32));
    if (!key) fail(keyFailure);
    PublicKey out;
    std::size_t len = 32;
    // `len` goes in as the buffer size and comes back as the number of bytes written; 32 fits both
    // key types used here.
    check(EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len), publicFailure);
    return out;
}

// Fetched once: implicit fetches on every call cost more than the primitive on small inputs.
const EVP_MD *sha256Md() {
    // The function-local static is initialised once, thread-safely, and never freed; if the fetch
    // fails, it stays null and every later call throws again instead of retrying.
    static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) fail("SHA256 unavailable");
    return md;
}
// Same fetch-once pattern as sha256Md; this cipher and the next one both take the 32-byte key and
// 12-byte nonce that the AEAD helpers check.
const EVP_CIPHER *chachaCipher() {
    static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (cipher == nullptr) fail("ChaCha20-Poly1305 unavailable");
    return cipher;
}
const EVP_CIPHER *aesGcmCipher() {
    static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (cipher == nullptr) fail("AES-256-GCM unavailable");
    return cipher;
}
EVP_KDF *hkdfKdf() {
    static EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (kdf == nullptr) fail("HKDF unavailable");
    return kdf;
}

// The RandomSource behind systemRandom; it draws every byte from RAND_bytes.
class OpenSslRandom final : public RandomSource {
public:
    void fill(std::span<std::uint8_t> out) override {
        // An empty span returns without calling OpenSSL.
        if (out.empty()) return;
        check(RAND_bytes(out.data(), static_cast<int>(out.size())), "random bytes");
    }
};

// Replaces whatever `ctx` held with a fresh context keyed for `cipher` but with no nonce yet. The
// key length is checked before any allocation, so a wrong length leaves `ctx` untouched and throws
// ArgumentError.
EVP_CIPHER_CTX *keyedContext(CipherCtx &ctx, const EVP_CIPHER *cipher, ByteView key) {
    if (key.size() != 32) throw ArgumentError("Invalid key length");
    ctx.reset(EVP_CIPHER_CTX_new());
    if (!ctx) fail("cipher context");
    check(EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nullptr, nullptr), "cipher init");
    return ctx.get();
}

// Both directions start from a context that holds the key: only the nonce is set per message.
void sealWith(EVP_CIPHER_CTX *ctx, ByteView nonce, ByteView aad, ByteView plaintext, std::uint8_t *out) {
    if (nonce.size() != kAeadNonceSize) throw ArgumentError("Invalid nonce length");
    // Null cipher and key keep the installed key schedule and only set the nonce, which also
    // resets the per-message state so the same context can serve the next message.
    check(EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr), "seal init");
    int len = 0;
    // Associated data goes in with a null output buffer, which AEAD ciphers take as
    // authenticate-only input; it is skipped when empty.
    if (!aad.empty()) check(EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())), "aad");
    if (!plaintext.empty()) {
        check(EVP_EncryptUpdate(ctx, out, &len, plaintext.data(), static_cast<int>(plaintext.size())), "seal");
    }
    // The tag follows the ciphertext directly, so `out` needs plaintext.size() + 16 bytes; for
    // example, a 5-byte plaintext fills 21 bytes with the tag at offset 5.
    std::uint8_t *tag = out + plaintext.size();
    // The final step emits no further bytes for these ciphers, so handing it `tag` writes nothing
    // there; the tag itself is read out afterwards by the control call.
    check(EVP_EncryptFinal_ex(ctx, tag, &len), "seal final");
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, tag), "tag");
}

// Reports every failure, from a wrong size to a bad tag, as false rather than throwing.
bool openWith(EVP_CIPHER_CTX *ctx, ByteView nonce, ByteView aad, ByteView sealed, std::uint8_t *out) {
    if (nonce.size() != kAeadNonceSize || sealed.size() < kAeadTagSize) return false;
    if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1) return false;
    int len = 0;
    if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
        return false;
    }
    // For a 30-byte `sealed`, textSize is 14 and the tag occupies bytes 14 to 29.
    const std::size_t textSize = sealed.size() - kAeadTagSize;
    // The tag is read before the text is written: decrypting in place overwrites only the text.
    auto *tag = const_cast<std::uint8_t *>(sealed.data() + textSize);
    // The expected tag must be installed before the final step, which is where OpenSSL compares
    // it.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1) return false;
    // An empty ciphertext skips the update; the final step still checks the tag over the
    // associated data alone.
    if (textSize > 0 && EVP_DecryptUpdate(ctx, out, &len, sealed.data(), static_cast<int>(textSize)) != 1) {
        secureWipe(out, textSize);
        return false;
    }
    // Decrypted bytes were already written to `out` before the tag was checked, so both failure
    // paths wipe them and no unauthenticated plaintext reaches the caller.
    if (EVP_DecryptFinal_ex(ctx, out + textSize, &len) != 1) {
        secureWipe(out, textSize);
        return false;
    }
    return true;
}

// One-shot seal: a fresh keyed context for each call, with output sized as the plaintext plus the
// 16-byte tag.
Bytes aeadSeal(const EVP_CIPHER *cipher, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
    if (nonce.size() != kAeadNonceSize) throw ArgumentError("Invalid key length");
    CipherCtx ctx;
    Bytes out(plaintext.size() + kAeadTagSize);
    sealWith(keyedContext(ctx, cipher, key), nonce, aad, plaintext, out.data());
    return out;
}

// All three sizes are checked first, so bad input yields nothing rather than the ArgumentError
// that keyedContext would throw for a wrong key length.
std::optional<Bytes> aeadOpen(const EVP_CIPHER *cipher, ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
    if (key.size() != 32 || nonce.size() != kAeadNonceSize || sealed.size() < kAeadTagSize) return std::nullopt;
    CipherCtx ctx;
    Bytes out(sealed.size() - kAeadTagSize);
    if (!openWith(keyedContext(ctx, cipher, key), nonce, aad, sealed, out.data())) return std::nullopt;
    return out;
}

} // namespace

// Allocates `count` bytes and lets the concrete source fill them; with a zero count the source
// gets an empty span.
Bytes RandomSource::bytes(std::size_t count) {
    Bytes out(count);
    fill(out);
    return out;
}

// One process-wide instance, created on first use.
RandomSource &systemRandom() {
    static OpenSslRandom random;
    return random;
}

Sha256Digest sha256(ByteView data) {
    Sha256Digest out;
    unsigned int len = 0;
    check(EVP_Digest(data.data(), data.size(), out.data(), &len, sha256Md(), nullptr), "sha256");
    return out;
}

// Each digest byte becomes two digits, high nibble first; for example, byte 0x3c becomes "3c".
std::string sha256Hex(ByteView data) {
    static constexpr char digits[] = "0123456789abcdef";
    const auto digest = sha256(data);
    std::string out(64, '0');
    for (std::size_t i = 0; i < 32; ++i) {
        out[2 * i] = digits[digest.data()[i] >> 4];
        out[2 * i + 1] = digits[digest.data()[i] & 15];
    }
    return out;
}

struct Sha256::Impl {
    MdCtx ctx{EVP_MD_CTX_new()};
};

// Construction leaves the context ready for `update`; a failed allocation throws before any digest
// work.
Sha256::Sha256() : _impl(std::make_unique<Impl>()) {
    if (!_impl->ctx) fail("digest context");
    check(EVP_DigestInit_ex2(_impl->ctx.get(), sha256Md(), nullptr), "sha256 init");
}
Sha256::~Sha256() = default;

void Sha256::update(ByteView data) {
    check(EVP_DigestUpdate(_impl->ctx.get(), data.data(), data.size()), "sha256 update");
}

Sha256Digest Sha256::finish() {
    Sha256Digest out;
    unsigned int len = 0;
    check(EVP_DigestFinal_ex(_impl->ctx.get(), out.data(), &len), "sha256 final");
    return out;
}

Sha256Digest hmacSha256(ByteView key, ByteView data) {
    Sha256Digest out;
    unsigned int len = 0;
    // An empty ByteView may carry a null pointer, so the address of a static byte is passed
    // instead, still with length zero.
    static const std::uint8_t emptyKey = 0;
    if (HMAC(sha256Md(), key.empty() ? &emptyKey : key.data(), static_cast<int>(key.size()), data.data(),
             data.size(), out.data(), &len) == nullptr) {
        fail("hmac");
    }
    return out;
}

SecretBuffer hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length) {
    // HKDF expands to at most 255 blocks of the 32-byte hash, hence the 8160-byte ceiling; a zero
    // length is refused as well.
    if (length == 0 || length > 255 * 32) throw ArgumentError("Invalid HKDF length");
    KdfCtx ctx(EVP_KDF_CTX_new(hkdfKdf()));
    if (!ctx) fail("hkdf context");
    // Empty salt means a zero-filled salt of hash length (RFC 5869), which OpenSSL does by itself.
    static std::uint8_t empty = 0;
    // Five slots: digest and key always, salt and info only when non-empty, then the end marker.
    // For example, with no salt and no info, n stays at 2 and the end marker lands in slot 2.
    OSSL_PARAM params[5];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>("SHA256"), 0);
    // The key parameter likewise gets a valid address when the input key is empty.
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, inputKey.empty() ? &empty : const_cast<std::uint8_t *>(inputKey.data()),
        inputKey.size());
    if (!salt.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                        const_cast<std::uint8_t *>(salt.data()), salt.size());
    }
    if (!info.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                        const_cast<std::uint8_t *>(info.data()), info.size());
    }
    params[n] = OSSL_PARAM_construct_end();
    SecretBuffer out{Bytes(length)};
    // The parameters are passed to the derive call itself, so the context needs no separate
    // set-params step.
    check(EVP_KDF_derive(ctx.get(), out.bytes().data(), length, params), "hkdf");
    return out;
}

// The seed is the Ed25519 private key and comes straight from the random source with no further
// processing.
Ed25519Seed ed25519GenerateSeed(RandomSource &random) {
    Ed25519Seed seed;
    random.fill(seed.span());
    return seed;
}

Ed25519PublicKey ed25519PublicKey(const Ed25519Seed &seed) {
    return rawPublicKey<Ed25519PublicKey>(EVP_PKEY_ED25519, seed.data(), "ed25519 key", "ed25519 public key");
}

Ed25519Signature ed25519Sign(const Ed25519Seed &seed, ByteView message) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32));
    if (!key) fail("ed25519 key");
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) fail("digest context");
    // The key is imported again on each call; Ed25519 hashes the message itself, so no digest is
    // named and EVP_DigestSign runs as a single one-shot call.
    check(EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr), "sign init");
    Ed25519Signature out;
    std::size_t len = 64;
    check(EVP_DigestSign(ctx.get(), out.data(), &len, message.data(), message.size()), "sign");
    return out;
}

// Every failure path returns false and nothing escapes this noexcept function; the key is parsed
// on each call, which Ed25519Verifier avoids for repeated checks.
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) noexcept {
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), 32));
    if (!key) return false;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) return false;
    if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1) {
        return false;
    }
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

struct Ed25519Verifier::Key {
    Pkey pkey;
};

Ed25519Verifier::Ed25519Verifier(std::unique_ptr<Key> key) : _key(std::move(key)) {}
Ed25519Verifier::~Ed25519Verifier() = default;

// The catch turns an allocation failure from make_unique or shared_ptr into null, as the function
// is noexcept; the private constructor is why plain new is used instead of make_shared.
std::shared_ptr<const Ed25519Verifier> Ed25519Verifier::create(ByteView publicKey) noexcept {
    try {
        if (publicKey.size() != 32) return nullptr;
        Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), 32));
        if (!pkey) return nullptr;
        return std::shared_ptr<const Ed25519Verifier>(new Ed25519Verifier(std::make_unique<Key>(Key{std::move(pkey)})));
    } catch (...) {
        return nullptr;
    }
}

// Only the signature length is checked here, since the key was parsed once in create; a new digest
// context on each call keeps this const method free of shared mutable state.
bool Ed25519Verifier::verify(ByteView message, ByteView signature) const noexcept {
    if (signature.size() != 64) return false;
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) return false;
    if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, _key->pkey.get(), nullptr) != 1) {
        return false;
    }
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// For example, a first byte of 0xFF becomes 0xF8, and a last byte of 0xFF becomes 0x7F.
X25519PrivateKey x25519Clamp(const X25519PrivateKey &key) {
    X25519PrivateKey out = key;
    out.data()[0] &= 248;
    out.data()[31] &= 127;
    out.data()[31] |= 64;
    return out;
}

// Generated keys are stored already clamped, the same form that fromPrivate produces.
X25519PrivateKey x25519GeneratePrivate(RandomSource &random) {
    X25519PrivateKey key;
    random.fill(key.span());
    return x25519Clamp(key);
}

X25519PublicKey x25519PublicKey(const X25519PrivateKey &privateKey) {
    return rawPublicKey<X25519PublicKey>(EVP_PKEY_X25519, privateKey.data(), "x25519 key", "x25519 public key");
}

SymmetricKey x25519SharedSecret(const X25519PrivateKey &privateKey, const X25519PublicKey &peerPublic) {
    Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), 32));
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), 32));
    // A key OpenSSL will not import counts as bad input (FormatError), not as a library failure.
    if (!own || !peer) throw FormatError("Invalid X25519 key");
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    if (!ctx) fail("x25519 context");
    check(EVP_PKEY_derive_init(ctx.get()), "derive init");
    // OpenSSL itself refuses an all-zero result, which is what a low-order point gives.
    if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1) throw FormatError("Invalid X25519 key");
    SymmetricKey out;
    std::size_t len = 32;
    // A failed derive and an unexpected length are both reported as the same invalid-key
    // FormatError.
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) throw FormatError("Invalid X25519 key");
    // The all-zero rule is checked here as well, so it does not rest on OpenSSL's own check alone.
    const bool allZero = std::all_of(out.array().begin(), out.array().end(), [](std::uint8_t b) { return b == 0; });
    if (allZero) throw FormatError("Invalid X25519 key");
    return out;
}

X25519KeyPair X25519KeyPair::generate(RandomSource &random) { return fromPrivate(x25519GeneratePrivate(random)); }

// The given key is clamped before its public key is computed, so the pair stays consistent
// whatever bytes come in.
X25519KeyPair X25519KeyPair::fromPrivate(const X25519PrivateKey &privateKey) {
    X25519KeyPair pair;
    pair.privateKey = x25519Clamp(privateKey);
    pair.publicKey = x25519PublicKey(pair.privateKey);
    return pair;
}

Bytes chachaSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
    return aeadSeal(chachaCipher(), key, nonce, aad, plaintext);
}

std::optional<Bytes> chachaOpen(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
    return aeadOpen(chachaCipher(), key, nonce, aad, sealed);
}

struct ChachaPolyKey::Impl {
    CipherCtx ctx;
};

// The context keyed here is reused for every seal and open, leaving only the nonce to set per
// message; a wrong key length throws ArgumentError from keyedContext.
ChachaPolyKey::ChachaPolyKey(ByteView key) : _impl(std::make_unique<Impl>()) {
    keyedContext(_impl->ctx, chachaCipher(), key);
}
// Freeing the context clears the key schedule it holds.
ChachaPolyKey::~ChachaPolyKey() = default;
ChachaPolyKey::ChachaPolyKey(ChachaPolyKey &&) noexcept = default;
ChachaPolyKey &ChachaPolyKey::operator=(ChachaPolyKey &&) noexcept = default;

void ChachaPolyKey::seal(ByteView nonce, ByteView aad, ByteView plaintext, std::span<std::uint8_t> sealed) {
    // A size mismatch is an ArgumentError here, whereas `open` answers false for the same kind of
    // mismatch.
    if (sealed.size() != plaintext.size() + kAeadTagSize) throw ArgumentError("Invalid sealed length");
    sealWith(_impl->ctx.get(), nonce, aad, plaintext, sealed.data());
}

bool ChachaPolyKey::open(ByteView nonce, ByteView aad, ByteView sealed, std::span<std::uint8_t> plaintext) {
    // The tag size is checked first so that the subtraction cannot wrap below zero.
    if (sealed.size() < kAeadTagSize || plaintext.size() != sealed.size() - kAeadTagSize) return false;
    return openWith(_impl->ctx.get(), nonce, aad, sealed, plaintext.data());
}

Bytes aesGcmSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
    return aeadSeal(aesGcmCipher(), key, nonce, aad, plaintext);
}

std::optional<Bytes> aesGcmOpen(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
    return aeadOpen(aesGcmCipher(), key, nonce, aad, sealed);
}

} // namespace zorim::crypto
