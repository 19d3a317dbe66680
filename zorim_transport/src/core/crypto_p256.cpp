/*
 * Implements P-256 key generation, point decoding and ECDH on OpenSSL's provider interface,
 * passing keys in and out as raw parameters. Every incoming point goes through publicKeyFrom,
 * which imports it and runs OpenSSL's public-key check. Every outgoing point is rebuilt by
 * uncompressed from the key's x and y parameters. p256SharedSecret imports the private scalar by
 * the same parameter route, then derives the shared x coordinate against the checked peer. Library
 * failures throw StateError; a bad point throws FormatError.
 */
#include "core/crypto_p256.h"

#include "core/errors.h"
#include "core/openssl_handles.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <memory>

namespace zorim::crypto {
namespace {

using openssl::Bn;
using openssl::ParamBld;
using openssl::Params;
using openssl::Pkey;
using openssl::PkeyCtx;

// OpenSSL's name for the P-256 group, used both for key generation and for every import.
constexpr char kGroup[] = "prime256v1";

[[noreturn]] void fail(const char *what) {
    throw StateError(std::string("Cryptography failure: ") + what);
}
[[noreturn]] void invalidPoint() {
    throw FormatError("Invalid P-256 point");
}

void check(int ok, const char *what) {
    if (ok != 1) fail(what);
}

// A big-endian coordinate or scalar of exactly 32 bytes.
void writeBn(EVP_PKEY *key, const char *name, std::uint8_t *out) {
    // EVP_PKEY_get_bn_param allocates the number; wrapping it in Bn frees it on every path,
    // including a throw from the size check.
    BIGNUM *raw = nullptr;
    check(EVP_PKEY_get_bn_param(key, name, &raw), "P-256 key parameter");
    Bn value(raw);
    // BN_bn2binpad left-pads with zeros to 32 bytes and fails on a longer value, so a coordinate
    // whose top byte is zero still fills all 32 bytes.
    check(BN_bn2binpad(value.get(), out, static_cast<int>(kP256CoordinateSize)) == static_cast<int>(kP256CoordinateSize)
              ? 1
              : 0,
          "P-256 key parameter size");
}

P256PublicKey uncompressed(EVP_PKEY *key) {
    P256PublicKey out;
    // The prefix marks the uncompressed form: x goes at bytes 1 to 32 and y at bytes 33 to 64.
    out.data()[0] = 0x04;
    writeBn(key, OSSL_PKEY_PARAM_EC_PUB_X, out.data() + 1);
    writeBn(key, OSSL_PKEY_PARAM_EC_PUB_Y, out.data() + 1 + kP256CoordinateSize);
    return out;
}

// A public key of the curve from an encoded point. Decoding rejects points off the curve and
// coordinates not below the prime; the public check confirms it.
Pkey publicKeyFrom(ByteView encodedPoint) {
    ParamBld builder(OSSL_PARAM_BLD_new());
    if (!builder) fail("P-256 parameters");
    check(OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0), "P-256 group");
    check(OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, encodedPoint.data(),
                                           encodedPoint.size()),
          "P-256 point");
    Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    if (!params) fail("P-256 parameters");
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx) fail("P-256 context");
    check(EVP_PKEY_fromdata_init(ctx.get()), "P-256 import");
    EVP_PKEY *raw = nullptr;
    // An import failure means the bytes are not a valid point, so it is a FormatError rather than
    // a library failure.
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) invalidPoint();
    Pkey key(raw);
    PkeyCtx checker(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!checker) fail("P-256 context");
    // The public check is a second gate after decoding; its refusal is also an invalid point.
    if (EVP_PKEY_public_check(checker.get()) != 1) invalidPoint();
    return key;
}

} // namespace

P256KeyPair P256KeyPair::generate() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kGroup));
    if (!key) fail("P-256 key generation");
    P256KeyPair pair;
    writeBn(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, pair.privateKey.data());
    pair.publicKey = uncompressed(key.get());
    return pair;
}

P256PublicKey p256DecodePoint(ByteView encoded) {
    // For example, 33 bytes starting with 0x02 pass as compressed and 65 bytes starting with 0x04
    // pass as full, while 65 bytes starting with 0x02 pass neither.
    const bool compressed = encoded.size() == 1 + kP256CoordinateSize && (encoded[0] == 0x02 || encoded[0] == 0x03);
    const bool full = encoded.size() == 1 + 2 * kP256CoordinateSize && encoded[0] == 0x04;
    // Only these two forms: OpenSSL would also take the hybrid form and the point at infinity.
    if (!compressed && !full) invalidPoint();
    Pkey key = publicKeyFrom(encoded);
    return uncompressed(key.get());
}

SymmetricKey p256SharedSecret(const P256PrivateKey &privateKey, const P256PublicKey &peer) {
    // The 65-byte type holds only the uncompressed form, so any other prefix is refused before
    // OpenSSL sees the bytes.
    if (peer.data()[0] != 0x04) invalidPoint();
    Pkey peerKey = publicKeyFrom(peer.view());
    // Our own public point is not needed for the agreement; OpenSSL derives with the scalar alone.
    ParamBld builder(OSSL_PARAM_BLD_new());
    if (!builder) fail("P-256 parameters");
    // The scalar is kept in OpenSSL's secure heap while it is imported.
    Bn scalar(BN_secure_new());
    if (!scalar || !BN_bin2bn(privateKey.data(), static_cast<int>(privateKey.size()), scalar.get()))
        fail("P-256 scalar");
    check(OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroup, 0), "P-256 group");
    check(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()), "P-256 scalar");
    Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    if (!params) fail("P-256 parameters");
    PkeyCtx importer(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!importer) fail("P-256 context");
    check(EVP_PKEY_fromdata_init(importer.get()), "P-256 import");
    EVP_PKEY *raw = nullptr;
    // The key is imported as a key pair from the scalar and group alone.
    check(EVP_PKEY_fromdata(importer.get(), &raw, EVP_PKEY_KEYPAIR, params.get()), "P-256 private key");
    Pkey own(raw);

    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    if (!ctx) fail("P-256 context");
    check(EVP_PKEY_derive_init(ctx.get()), "derive init");
    // The final 1 asks OpenSSL to validate the peer against the group once more; a refusal is
    // reported as an invalid point.
    if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peerKey.get(), 1) != 1) invalidPoint();
    SymmetricKey out;
    std::size_t length = out.size();
    check(EVP_PKEY_derive(ctx.get(), out.data(), &length), "P-256 agreement");
    // Any output length other than 32 is treated as a library failure, not as bad input.
    if (length != out.size()) fail("P-256 agreement size");
    return out;
}

} // namespace zorim::crypto
