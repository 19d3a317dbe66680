#pragma once

#include <string>
#include <string_view>

namespace zorim::app {

/// The messaging side's hashing service; for now it supplies the text hash of stored messages.
class WebCryptoEncryptionService {
public:
    /// The 64 lower-case hexadecimal digits of SHA-256 over the text's UTF-8 bytes; never fails.
    std::string generateMessageHash(std::string_view text) const;
};

} // namespace zorim::app
