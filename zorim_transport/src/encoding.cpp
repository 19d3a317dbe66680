/*
 * Converts byte views to and from base64 text in the standard ("+/") and URL-safe ("-_")
 * alphabets, and to and from hexadecimal. Both base64 forms share one encoder and one decoder,
 * each driven by an alphabet string and its 256-entry reverse table. The public decoders differ
 * only in whether "=" padding is demanded and in whether a failure throws FormatError or yields an
 * empty optional.
 */
#include "encoding.h"

#include <array>

namespace zorim {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each character byte to its six-bit index. Every byte outside the alphabet, "=" included,
// maps to -1, which the decoder rejects.
constexpr std::array<std::int8_t, 256> makeReverse(const char *alphabet) {
    std::array<std::int8_t, 256> table{};
    for (auto &v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto kStandardReverse = makeReverse(kStandard);
constexpr auto kUrlReverse = makeReverse(kUrl);

// Each full three-byte group becomes four characters: for "Man" (0x4D 0x61 0x6E), n is 0x4D616E,
// and its six-bit slices 19, 22, 5 and 46 give "TWFu". One or two trailing bytes are zero-filled
// and padded with "==" or "=".
std::string encode(ByteView bytes, const char *alphabet) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back(alphabet[n & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t n = bytes[i] << 16;
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

// Decodes; `paddingRequired` demands a multiple of four with "=" padding.
std::optional<Bytes> decode(std::string_view text, const std::array<std::int8_t, 256> &reverse,
                            bool paddingRequired) {
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = 1;
        if (text.size() >= 2 && text[text.size() - 2] == '=') padding = 2;
    }
    // Padding, when present, forces the whole text to a multiple of four even for the URL form. So
    // "TQ=" is refused, while the unpadded "TQ" is accepted there.
    if (paddingRequired || padding > 0) {
        if (text.size() % 4 != 0) return std::nullopt;
    }
    std::string_view body = text.substr(0, text.size() - padding);
    // A single leftover character carries only six bits, too few for a byte, so that length can
    // never be valid.
    if (body.size() % 4 == 1) return std::nullopt;
    Bytes out;
    out.reserve(body.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    // Characters are shifted into acc six bits at a time, and a byte is taken whenever eight or
    // more bits are held. A "=" inside the body hits -1 and fails. For "TQ", the values 19 and 16
    // give the byte 0x4D with four zero bits left over.
    for (char c : body) {
        const int v = reverse[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits must be zero, or two texts would decode to the same bytes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::string base64Encode(ByteView bytes) { return encode(bytes, kStandard); }

Bytes base64Decode(std::string_view text) {
    auto out = decode(text, kStandardReverse, true);
    if (!out) throw FormatError("Invalid base64");
    return std::move(*out);
}

// Runs the same checks as base64Decode, but reports malformed text as an empty optional instead of
// throwing.
std::optional<Bytes> decodeCanonicalBase64(std::string_view text) {
    return decode(text, kStandardReverse, true);
}

std::string base64UrlEncode(ByteView bytes) { return encode(bytes, kUrl); }

Bytes base64UrlDecode(std::string_view text) {
    auto out = decode(text, kUrlReverse, false);
    if (!out) throw FormatError("Invalid base64");
    return std::move(*out);
}

// Writes lowercase output, two digits per byte, high nibble first.
std::string hexEncode(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

// Accepts upper- and lowercase digits. An odd length or any non-hex character throws FormatError.
Bytes hexDecode(std::string_view text) {
    if (text.size() % 2 != 0) throw FormatError("Invalid hexadecimal");
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hexValue(text[2 * i]);
        const int lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) throw FormatError("Invalid hexadecimal");
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

// True only for exactly 64 characters, each a digit or lowercase a-f; uppercase is refused.
bool isLowerHex64(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

} // namespace zorim
