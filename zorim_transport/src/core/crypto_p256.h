#pragma once

#include "core/bytes.h"

// NIST P-256 (secp256r1), which only the legacy key exchange with Nearby peers speaks. Kept apart
// from crypto.h, which most of the library includes, so those files do not depend on it.

namespace zorim::crypto {

struct P256PublicTag;
struct P256PrivateTag;

/// An affine point in the uncompressed encoding: 0x04, x (32 bytes), y (32 bytes), big-endian.
using P256PublicKey = FixedBytes<65, P256PublicTag>;
/// The private scalar, 32 bytes big-endian.
using P256PrivateKey = SecretBytes<32, P256PrivateTag>;

constexpr std::size_t kP256CoordinateSize = 32;

/// A P-256 key pair made by OpenSSL's key generation from its own secure random source.
struct P256KeyPair {
    P256PrivateKey privateKey;
    P256PublicKey publicKey;

    static P256KeyPair generate();
};

/// Decodes a compressed (0x02 or 0x03 and x, 33 bytes) or uncompressed (0x04, x and y, 65 bytes)
/// point and answers it uncompressed. Anything that is not a point of the curve (another length or
/// prefix, a coordinate not below the field prime, an x without a square root, a y that does not
/// fit x, the point at infinity) is the format error "Invalid P-256 point".
P256PublicKey p256DecodePoint(ByteView encoded);

/// The 32-byte big-endian x coordinate of `privateKey` times `peer` (ECDH); the peer point is
/// checked again, so a hand-built key off the curve is "Invalid P-256 point" as well.
SymmetricKey p256SharedSecret(const P256PrivateKey &privateKey, const P256PublicKey &peer);

/// The x and y coordinates of an uncompressed point.
inline ByteView p256X(const P256PublicKey &point) {
    return point.view().subspan(1, kP256CoordinateSize);
}
inline ByteView p256Y(const P256PublicKey &point) {
    return point.view().subspan(1 + kP256CoordinateSize);
}

} // namespace zorim::crypto
