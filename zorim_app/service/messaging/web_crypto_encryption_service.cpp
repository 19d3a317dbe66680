#include "service/messaging/web_crypto_encryption_service.h"

#include "core/crypto.h"

namespace zorim::app {

std::string WebCryptoEncryptionService::generateMessageHash(std::string_view text) const {
    return crypto::sha256Hex(text);
}

} // namespace zorim::app
