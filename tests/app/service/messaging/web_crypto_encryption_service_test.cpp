#include "service/messaging/web_crypto_encryption_service.h"

#include <gtest/gtest.h>

using namespace zorim::app;

namespace {

TEST(WebCryptoEncryptionServiceTest, MessageHashIsLowerHexSha256OfUtf8) {
    const std::pair<const char *, const char *> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"\xc3\xa9", "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c"}, // "é" in UTF-8
    };
    const WebCryptoEncryptionService service;
    for (const auto &[text, hash] : cases)
        EXPECT_EQ(service.generateMessageHash(text), hash);
}

} // namespace
