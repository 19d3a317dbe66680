/*
 * Tests the byte codecs: canonical standard Base64, whose decoder refuses any text that would not
 * re-encode to itself; URL-safe Base64 with optional padding; and hex, which writes lower case,
 * reads either case and refuses odd lengths. Every canonical case is checked against both the
 * optional-returning decoder and the throwing one, so the two agree on what is refused. A sweep
 * over byte lengths 0 to 70 checks output lengths and round trips.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>

using namespace zorim;

namespace {

// One table row: when canonical is false, both decoders must refuse the text, and hexBytes is only
// read when it is true.
struct Base64Case {
    const char *text;
    bool canonical;
    const char *hexBytes;
};

TEST(EncodingTest, Base64CanonicalFormOnly) {
    const Base64Case cases[] = {
        {"", true, ""},
        {"AA==", true, "00"},
        {"AAE=", true, "0001"},
        {"AAEC", true, "000102"},
        {"+/8=", true, "fbff"},
        {"AB==", false, nullptr},   // nonzero trailing bits
        {"AA", false, nullptr},     // padding missing
        {"AA=", false, nullptr},    // padding short
        {"AA===", false, nullptr},  // padding extra
        {"-_8=", false, nullptr},   // URL-safe alphabet
        {"AA A", false, nullptr},   // whitespace
        {"====", false, nullptr},
    };
    for (const auto &c : cases) {
        auto decoded = decodeCanonicalBase64(c.text);
        EXPECT_EQ(decoded.has_value(), c.canonical) << c.text;
        if (c.canonical) {
            EXPECT_EQ(hexEncode(*decoded), c.hexBytes) << c.text;
            // Re-encoding must give back the very same string, so each accepted text is the only
            // spelling of its bytes.
            EXPECT_EQ(base64Encode(*decoded), c.text);
            EXPECT_NO_THROW(base64Decode(c.text));
        } else {
            EXPECT_THROW(base64Decode(c.text), FormatError) << c.text;
        }
    }
}

TEST(EncodingTest, Base64UrlRoundTripWithAndWithoutPadding) {
    const Bytes bytes = {0xfb, 0xff, 0x3e};
    EXPECT_EQ(base64UrlEncode(bytes), "-_8-");
    EXPECT_EQ(base64UrlDecode("-_8-"), bytes);
    // Unpadded "-_8" carries 18 bits, which is enough for two whole bytes; the leftover two bits
    // are dropped.
    EXPECT_EQ(base64UrlDecode("-_8"), (Bytes{0xfb, 0xff}));
    EXPECT_EQ(base64UrlDecode("-_8="), (Bytes{0xfb, 0xff}));
    EXPECT_THROW(base64UrlDecode("+/8="), FormatError);
}

TEST(EncodingTest, HexIsLowerCaseAndStrict) {
    EXPECT_EQ(hexEncode(Bytes{0x00, 0xab, 0xff}), "00abff");
    EXPECT_EQ(hexDecode("00ABff"), (Bytes{0x00, 0xab, 0xff}));
    EXPECT_THROW(hexDecode("abc"), FormatError);
    EXPECT_THROW(hexDecode("zz"), FormatError);
    EXPECT_TRUE(isLowerHex64(std::string(64, 'a')));
    EXPECT_FALSE(isLowerHex64(std::string(64, 'A')));
    EXPECT_FALSE(isLowerHex64(std::string(63, 'a')));
}

} // namespace

TEST(EncodingTest, Base64RoundTripsEveryLengthAndRefusesAStrayCharacterAnywhere) {
    for (std::size_t size = 0; size <= 70; ++size) {
        Bytes bytes(size);
        // i * 37 + size wraps modulo 256, so each length gets a different, varied byte pattern.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + size);
        const std::string text = base64Encode(bytes);
        // Four characters for every started group of three bytes: for example, size 4 gives (4 +
        // 2) / 3 * 4 = 8.
        ASSERT_EQ(text.size(), (size + 2) / 3 * 4);
        EXPECT_EQ(decodeCanonicalBase64(text), bytes) << text;
        EXPECT_EQ(base64UrlDecode(base64UrlEncode(bytes)), bytes);
        for (std::size_t at = 0; at < text.size(); ++at) {
            // Only data characters are replaced; padding positions are skipped.
            if (text[at] == '=') continue;
            std::string damaged = text;
            damaged[at] = '*';
            EXPECT_FALSE(decodeCanonicalBase64(damaged).has_value()) << damaged;
        }
    }
}
