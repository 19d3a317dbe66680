/*
 * Encodes and decodes base64 in the standard and URL alphabets, and hexadecimal. Encoding writes
 * straight into a string presized and pre-filled with '=', so padding needs no separate pass.
 * Decoding uses 256-entry reverse tables built at compile time, where -1 marks a character outside
 * the alphabet. It rejects text whose leftover bits are not zero. The throwing decoders wrap the
 * optional-returning core in FormatError.
 */
#include "core/encoding.h"

#include <array>

namespace zorim {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every entry starts at -1 and only the 64 alphabet characters get their index, so a single signed
// lookup both decodes and validates.
constexpr std::array<std::int8_t, 256> makeReverse(const char *alphabet) {
    std::array<std::int8_t, 256> table{};
    for (auto &v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto kStandardReverse = makeReverse(kStandard);
constexpr auto kUrlReverse = makeReverse(kUrl);

// Writes into a presized buffer: these run on every packed and unpacked byte field.
std::string encode(ByteView bytes, const char *alphabet) {
    // Four characters for each started group of three bytes; for example, 4 bytes give (4+2)/3*4 =
    // 8 characters.
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    char *o = out.data();
    const std::uint8_t *p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4) {
        // Three bytes form a 24-bit value, split into four 6-bit indexes, most significant first.
        const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
        o[0] = alphabet[v >> 18];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = alphabet[(v >> 6) & 63];
        o[3] = alphabet[v & 63];
    }
    // A one-byte tail writes two characters and leaves two '=', and a two-byte tail writes three
    // and leaves one.
    const std::size_t rest = n - i;
    if (rest > 0) {
        const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (rest == 2 ? std::uint32_t{p[i + 1]} << 8 : 0);
        o[0] = alphabet[v >> 18];
        o[1] = alphabet[(v >> 12) & 63];
        if (rest == 2) o[2] = alphabet[(v >> 6) & 63];
    }
    return out;
}

// Decodes; `paddingRequired` demands a multiple of four with "=" padding.
std::optional<Bytes> decode(std::string_view text, const std::array<std::int8_t, 256> &reverse,
                            bool paddingRequired) {
    std::size_t padding = 0;
    // At most two trailing '=' count as padding; a third one stays in the body, where its -1
    // lookup rejects the text.
    if (!text.empty() && text.back() == '=') {
        padding = 1;
        if (text.size() >= 2 && text[text.size() - 2] == '=') padding = 2;
    }
    // Padded text must be whole groups of four even when padding is optional, so URL text must be
    // either fully padded or unpadded.
    if (paddingRequired || padding > 0) {
        if (text.size() % 4 != 0) return std::nullopt;
    }
    const std::string_view body = text.substr(0, text.size() - padding);
    const std::size_t rest = body.size() % 4;
    // A single leftover character carries only 6 bits, too few for a byte.
    if (rest == 1) return std::nullopt;
    const std::size_t groups = body.size() / 4;
    // Three bytes per full group plus one fewer than the leftover characters; for example, a
    // 6-character body gives 3 + 1 = 4 bytes.
    Bytes out(groups * 3 + (rest == 0 ? 0 : rest - 1));
    auto value = [&](std::size_t at) { return static_cast<int>(reverse[static_cast<unsigned char>(body[at])]); };
    std::uint8_t *o = out.data();
    for (std::size_t g = 0; g < groups; ++g, o += 3) {
        const int a = value(4 * g), b = value(4 * g + 1), c = value(4 * g + 2), d = value(4 * g + 3);
        // OR-ing the four values gives a negative result if any of them is -1.
        if ((a | b | c | d) < 0) return std::nullopt;
        const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                                (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
    }
    if (rest > 0) {
        const std::size_t at = 4 * groups;
        // With two leftover characters the third value is 0, so only 12 bits enter; with three, 18
        // bits enter.
        const int a = value(at), b = value(at + 1), c = rest == 3 ? value(at + 2) : 0;
        if ((a | b | c) < 0) return std::nullopt;
        const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                                (static_cast<std::uint32_t>(c) << 6);
        // Leftover bits must be zero, or two texts would decode to the same bytes.
        if ((rest == 2 ? v & 0xFFFF : v & 0xFF) != 0) return std::nullopt;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        if (rest == 3) o[1] = static_cast<std::uint8_t>(v >> 8);
    }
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

// Strict form: the padding must be present.
Bytes base64Decode(std::string_view text) {
    auto out = decode(text, kStandardReverse, true);
    if (!out) throw FormatError("Invalid base64");
    return std::move(*out);
}

// Same strict decoding as base64Decode, but failure gives nothing instead of a throw.
std::optional<Bytes> decodeCanonicalBase64(std::string_view text) {
    return decode(text, kStandardReverse, true);
}

std::string base64UrlEncode(ByteView bytes) { return encode(bytes, kUrl); }

// Padding is optional for URL-alphabet text.
Bytes base64UrlDecode(std::string_view text) {
    auto out = decode(text, kUrlReverse, false);
    if (!out) throw FormatError("Invalid base64");
    return std::move(*out);
}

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

// Both digit cases are accepted here, while hexEncode writes only lower case.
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

// Stricter than hexDecode: exactly 64 characters and lower case only, the shape of sha256Hex
// output.
bool isLowerHex64(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

} // namespace zorim
