#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace zorim {

/// Standard base64 (A-Z a-z 0-9 + /), padded with "=" to a multiple of 4.
std::string base64Encode(ByteView bytes);

/// Strict standard base64: padding required, no whitespace, zero trailing bits.
/// Anything else is the format error "Invalid base64".
Bytes base64Decode(std::string_view text);

/// The decoded bytes when `text` is base64 in exactly its canonical padded form, else nothing.
std::optional<Bytes> decodeCanonicalBase64(std::string_view text);

/// base64url (A-Z a-z 0-9 - _), padded like standard base64.
std::string base64UrlEncode(ByteView bytes);

/// base64url with or without padding; zero trailing bits required. Else "Invalid base64".
Bytes base64UrlDecode(std::string_view text);

/// Lower-case hexadecimal.
std::string hexEncode(ByteView bytes);

/// Hexadecimal of either case, even length; else the format error "Invalid hexadecimal".
Bytes hexDecode(std::string_view text);

/// True for exactly 64 digits 0-9 and a-f: the form of ids and digests.
bool isLowerHex64(std::string_view text);

} // namespace zorim
