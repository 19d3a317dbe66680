/*
 * Wipes buffers through OpenSSL's cleanse call and compares views with CRYPTO_memcmp, returning
 * false at once when the lengths differ.
 */
#include "core/bytes.h"

#include <openssl/crypto.h>

namespace zorim {

void secureWipe(void *data, std::size_t size) noexcept {
    if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

bool constantTimeEqual(ByteView a, ByteView b) noexcept {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace zorim
