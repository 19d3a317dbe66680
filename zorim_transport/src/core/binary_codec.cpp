/*
 * Puts payloads behind an 8-byte header (magic, version, kind, big-endian length) and converts
 * string-keyed maps to and from canonical CBOR. Packing replaces each key found in `kKeyNames`
 * with its index, located through a small open-addressed table. Under byte fields it stores
 * canonical base64 texts as tagged raw bytes, and under identifier fields it does the same for
 * 64-character lowercase hex texts. Unpacking reverses this: integer keys become names again,
 * tagged bytes become base64 or hex text, and the field's key decides which tag it accepts. Both
 * directions recurse through lists and nested maps.
 */
#include "core/binary_codec.h"

#include <algorithm>
#include <string>

#include "core/encoding.h"

namespace zorim {
namespace {

constexpr std::uint8_t kMagic0 = 'Z';
constexpr std::uint8_t kMagic1 = 'T';
constexpr int kKeyCount = static_cast<int>(BinaryCodec::kKeyNames.size());

[[noreturn]] void fail(const char *message) { throw FormatError(message); }

// Texts under these keys travel as raw bytes when they are in canonical form.
enum FieldKind : std::uint8_t { kPlainField, kByteField, kIdentifierField };

constexpr std::string_view kByteFields[] = {"signing", "recipient", "nonce", "data",
                                            "proof",   "wireProof", "signature", "key"};
constexpr std::string_view kIdentifierFields[] = {"id",         "to",         "from",
                                                  "fromDeviceId", "toDeviceId", "originalMessageId"};

// Built at compile time; names in neither list keep the zero value, `kPlainField`.
constexpr std::array<FieldKind, BinaryCodec::kKeyNames.size()> makeFieldKinds() {
    std::array<FieldKind, BinaryCodec::kKeyNames.size()> kinds{};
    for (std::size_t code = 0; code < kinds.size(); ++code) {
        for (auto name : kByteFields) {
            if (BinaryCodec::kKeyNames[code] == name) kinds[code] = kByteField;
        }
        for (auto name : kIdentifierFields) {
            if (BinaryCodec::kKeyNames[code] == name) kinds[code] = kIdentifierField;
        }
    }
    return kinds;
}
constexpr auto kFieldKinds = makeFieldKinds();

// A negative code stands for a key outside the table, a list element being packed, or the top
// level.
inline FieldKind fieldKind(int code) { return code >= 0 ? kFieldKinds[static_cast<std::size_t>(code)] : kPlainField; }

/// Open-addressed index from key name to code; cheaper than a tree or a generic hash map on this path.
class KeyIndex {
public:
    // Uses linear probing over 256 slots. Codes are stored as `int8_t`, with -1 marking an empty
    // slot, so the table works only while there are at most 128 key names.
    KeyIndex() {
        _slots.fill(-1);
        for (int code = 0; code < kKeyCount; ++code) {
            std::size_t slot = hash(BinaryCodec::kKeyNames[static_cast<std::size_t>(code)]);
            while (_slots[slot] >= 0) slot = (slot + 1) & kMask;
            _slots[slot] = static_cast<std::int8_t>(code);
            _maxLength = std::max(_maxLength, BinaryCodec::kKeyNames[static_cast<std::size_t>(code)].size());
        }
    }

    int find(std::string_view name) const {
        // Empty names and names longer than every key are rejected without hashing.
        if (name.empty() || name.size() > _maxLength) return -1;
        // Probes until the name matches or an empty slot is reached; the table has fewer keys than
        // slots, so some slot is always empty.
        for (std::size_t slot = hash(name);; slot = (slot + 1) & kMask) {
            const int code = _slots[slot];
            if (code < 0) return -1;
            if (BinaryCodec::kKeyNames[static_cast<std::size_t>(code)] == name) return code;
        }
    }

private:
    static constexpr std::size_t kMask = 255;

    // Uses FNV-1a over the bytes, then folds the high half into the low bits before keeping 8 of
    // them.
    static std::size_t hash(std::string_view name) {
        std::uint32_t h = 2166136261u;
        for (char c : name) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619u;
        return (h ^ (h >> 16)) & kMask;
    }

    std::array<std::int8_t, kMask + 1> _slots{};
    std::size_t _maxLength = 0;
};

// Built on first use; the language makes the initialization of a function-local static
// thread-safe.
const KeyIndex &keyIndex() {
    static const KeyIndex index;
    return index;
}

CborValue packValue(const Value &value, int context);

CborMap packMap(const Map &map) {
    CborMap out;
    out.reserve(map.size());
    for (const auto &[key, value] : map) {
        const int code = keyIndex().find(key);
        // Keys outside the table stay as text keys and get context -1, so their texts are never
        // converted to bytes.
        CborValue packedKey = code >= 0 ? CborValue(static_cast<std::int64_t>(code)) : CborValue(key);
        out.emplace_back(std::move(packedKey), packValue(value, code));
    }
    return out;
}

CborValue packText(const std::string &text, int context) {
    switch (fieldKind(context)) {
    case kByteField:
        // Only the canonical padded form round-trips; anything else travels as the text it is.
        if (auto bytes = decodeCanonicalBase64(text)) {
            return CborValue(CborBytesTag{CanonicalCbor::kBase64Tag, std::move(*bytes)});
        }
        break;
    case kIdentifierField:
        // Converts only 64-character lowercase hex, giving 32 bytes; `unpackTag` expects that
        // exact size.
        if (BinaryCodec::_hex(text)) return CborValue(CborBytesTag{CanonicalCbor::kIdentifierTag, hexDecode(text)});
        break;
    case kPlainField:
        break;
    }
    return CborValue(text);
}

CborValue packValue(const Value &value, int context) {
    return std::visit(
        [&](const auto &v) -> CborValue {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return packText(v, context);
            } else if constexpr (std::is_same_v<T, List>) {
                // List elements have no key of their own, so their texts stay texts.
                CborList list;
                list.reserve(v.size());
                for (const auto &item : v) list.push_back(packValue(item, -1));
                return CborValue(std::move(list));
            } else if constexpr (std::is_same_v<T, Map>) {
                return CborValue(packMap(v));
            } else {
                return CborValue(v);
            }
        },
        value.storage());
}

Value unpackValue(CborValue &&value, int context);

Value unpackTag(CborBytesTag &tagged, int context) {
    // Only the two tags that packing produces are accepted.
    if (tagged.tag != CanonicalCbor::kBase64Tag && tagged.tag != CanonicalCbor::kIdentifierTag) {
        fail("Unsupported CBOR tag");
    }
    const bool identifier = tagged.tag == CanonicalCbor::kIdentifierTag;
    if (identifier && tagged.bytes.size() != 32) fail("Invalid hexadecimal identity");
    // Under a well-known name the tag must be the one packing gives; other names accept either.
    if (context >= 0 && fieldKind(context) != (identifier ? kIdentifierField : kByteField)) {
        fail("Noncanonical byte field");
    }
    return identifier ? Value(hexEncode(tagged.bytes)) : Value(base64Encode(tagged.bytes));
}

Map unpackMap(CborMap &map) {
    Map out;
    out.reserve(map.size());
    for (auto &[key, value] : map) {
        std::string name;
        int code = -1;
        // Integer keys outside the table are kept as "#" plus the number, for example 300 becomes
        // "#300", with context -1.
        if (const auto *n = key.as<std::int64_t>()) {
            if (*n < 0) fail("Invalid binary field");
            if (*n < kKeyCount) {
                code = static_cast<int>(*n);
                name = BinaryCodec::kKeyNames[static_cast<std::size_t>(code)];
            } else {
                name = '#';
                name += std::to_string(*n);
            }
        } else if (auto *text = key.as<std::string>()) {
            // A text key that is also a known name gets that name's context, so a packed key and a
            // text key decode the same way.
            code = keyIndex().find(*text);
            name = std::move(*text);
        } else {
            fail("Unsupported CBOR key");
        }
        // Covers the case where one map holds both the integer code for "id" and the text key
        // "id".
        if (out.contains(name)) fail("Ambiguous binary field");
        Value unpacked = unpackValue(std::move(value), code);
        out.append(std::move(name), std::move(unpacked));
    }
    return out;
}

Value unpackValue(CborValue &&value, int context) {
    return std::visit(
        [&](auto &v) -> Value {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, CborBytesTag>) {
                return unpackTag(v, context);
            } else if constexpr (std::is_same_v<T, CborList>) {
                // Unlike packing, list elements are judged by the list's own key.
                List list;
                list.reserve(v.size());
                // Tagged elements in a list under "data" are therefore accepted as base64, even
                // though packing never tags list elements.
                for (auto &item : v) list.push_back(unpackValue(std::move(item), context));
                return Value(std::move(list));
            } else if constexpr (std::is_same_v<T, CborMap>) {
                return Value(unpackMap(v));
            } else {
                return Value(std::move(v));
            }
        },
        value.storage());
}

} // namespace

// The payload is appended after an 8-byte placeholder, and `writeHeader` then fills in the header
// and checks the kind.
Bytes BinaryCodec::frame(int kind, ByteView payload) {
    if (payload.size() > kMaxPayload) throw ArgumentError("Invalid binary frame");
    Bytes out;
    out.reserve(kHeaderSize + payload.size());
    out.resize(kHeaderSize);
    out.insert(out.end(), payload.begin(), payload.end());
    writeHeader(kind, out);
    return out;
}

// Writes the header into the first 8 bytes of a buffer whose payload already follows them; a
// 100-byte payload gives a 108-byte frame with length bytes 00 00 00 64.
void BinaryCodec::writeHeader(int kind, std::span<std::uint8_t> frame) {
    if (kind < 1 || kind > 255 || frame.size() < kHeaderSize || frame.size() - kHeaderSize > kMaxPayload) {
        throw ArgumentError("Invalid binary frame");
    }
    const auto length = static_cast<std::uint32_t>(frame.size() - kHeaderSize);
    const std::uint8_t header[kHeaderSize] = {kMagic0,
                                              kMagic1,
                                              kVersion,
                                              static_cast<std::uint8_t>(kind),
                                              static_cast<std::uint8_t>(length >> 24),
                                              static_cast<std::uint8_t>(length >> 16),
                                              static_cast<std::uint8_t>(length >> 8),
                                              static_cast<std::uint8_t>(length)};
    std::copy(header, header + kHeaderSize, frame.begin());
}

bool BinaryCodec::isBinary(ByteView bytes) { return bytes.size() >= 2 && bytes[0] == kMagic0 && bytes[1] == kMagic1; }

BinaryCodec::Parsed BinaryCodec::parse(ByteView bytes) {
    if (bytes.size() < kHeaderSize || !isBinary(bytes)) fail("Invalid binary header");
    // A version mismatch gets its own message, separate from a malformed header.
    if (bytes[2] != kVersion) fail("Update required: unsupported binary version");
    const int kind = bytes[3];
    const std::uint32_t length = (std::uint32_t{bytes[4]} << 24) | (std::uint32_t{bytes[5]} << 16) |
                                 (std::uint32_t{bytes[6]} << 8) | std::uint32_t{bytes[7]};
    // The stated length must equal the bytes actually present, so trailing or missing bytes fail.
    // Kinds 1 to 255 are all accepted.
    if (kind == 0 || length > kMaxPayload || bytes.size() - kHeaderSize != length) {
        fail("Invalid binary frame length or type");
    }
    // The payload view points into `bytes` and is only valid while that buffer lives.
    return {bytes.subspan(kHeaderSize), kind};
}

Bytes BinaryCodec::encodeMap(const Map &map) { return CanonicalCbor::encode(CborValue(packMap(map))); }

Map BinaryCodec::decodeMap(ByteView bytes) {
    // The default context resolves to -1, because `find` rejects an empty name, so top-level tags
    // are accepted without a key check.
    Value value = _unpack(CanonicalCbor::decode(bytes));
    Map *map = std::get_if<Map>(&value.storage());
    if (map == nullptr) fail("Expected binary map");
    return std::move(*map);
}

int BinaryCodec::_ids(std::string_view name) { return keyIndex().find(name); }

bool BinaryCodec::_hex(std::string_view text) { return isLowerHex64(text); }

CborValue BinaryCodec::_pack(const Value &value, std::string_view context) {
    return packValue(value, _ids(context));
}

Value BinaryCodec::_unpack(CborValue value, std::string_view context) {
    return unpackValue(std::move(value), _ids(context));
}

} // namespace zorim
