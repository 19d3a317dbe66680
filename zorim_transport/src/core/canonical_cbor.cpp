/*
 * Encodes a CborValue tree into canonical CBOR and decodes such bytes back, reporting any
 * violation as a FormatError. Encoding goes through CborWriter, which visits each node and counts
 * items and depth. For each map it encodes the keys into a shared scratch buffer, sorts references
 * to them by their encoded bytes, then writes each key followed by its value. Decoding goes
 * through CborReader, a cursor that reads one item at a time and checks as it goes for shortest
 * heads, strict UTF-8, the integer range and rising key order, then refuses trailing bytes. Both
 * sides enforce the same limits from CanonicalCbor.
 */
#include "core/canonical_cbor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace zorim {
namespace {

// The largest head argument, 2^53 - 1. A larger argument is refused on both sides, so every
// argument fits an int64 and converts exactly to double.
constexpr std::uint64_t kMaxArgument = static_cast<std::uint64_t>(CanonicalCbor::kMaxInteger);
// The same bound as a double, for refusing numbers above it; 2^53 - 1 is exactly representable.
constexpr double kMaxMagnitude = static_cast<double>(CanonicalCbor::kMaxInteger);

// The CBOR major types, stored in the top three bits of an initial byte.
enum Major : std::uint8_t {
    kUnsigned = 0,
    kNegative = 1,
    kByteString = 2,
    kTextString = 3,
    kArray = 4,
    kMapType = 5,
    kTag = 6,
    kSimple = 7,
};

// Whole initial bytes of major 7, with info 20, 21, 22 and 27; the last is followed by an 8-byte
// double.
constexpr std::uint8_t kFalse = 0xF4;
constexpr std::uint8_t kTrue = 0xF5;
constexpr std::uint8_t kNull = 0xF6;
constexpr std::uint8_t kDouble = 0xFB;

// Every encoding and decoding error leaves through here, so callers see one exception type.
[[noreturn]] void fail(const char *message) { throw FormatError(message); }

/// Writes the shortest head for (major, argument) into `buf` (9 bytes at most); gives its length.
inline std::size_t makeHead(std::uint8_t major, std::uint64_t argument, std::uint8_t *buf) {
    // Length and count heads go through this check too, so they obey the same range as integers.
    if (argument > kMaxArgument) fail("CBOR integer exceeds exact range");
    const std::uint8_t initial = static_cast<std::uint8_t>(major << 5);
    // Arguments 0..23 fit in the low five bits of the initial byte; for example, 10 under major 0
    // gives 0x0A.
    if (argument <= 23) {
        buf[0] = static_cast<std::uint8_t>(initial | argument);
        return 1;
    }
    int size;
    std::uint8_t info;
    // Otherwise the smallest width of 1, 2, 4 or 8 following bytes is chosen and signalled by info
    // 24..27; for example, 500 needs two bytes, giving initial|25 followed by 0x01 0xF4.
    if (argument <= 0xFF) {
        size = 1;
        info = 24;
    } else if (argument <= 0xFFFF) {
        size = 2;
        info = 25;
    } else if (argument <= 0xFFFFFFFFu) {
        size = 4;
        info = 26;
    } else {
        size = 8;
        info = 27;
    }
    buf[0] = static_cast<std::uint8_t>(initial | info);
    // The argument bytes are big-endian, most significant byte first.
    for (int i = 0; i < size; ++i) buf[1 + i] = static_cast<std::uint8_t>(argument >> (8 * (size - 1 - i)));
    return static_cast<std::size_t>(size) + 1;
}

// Only the bytes that makeHead reports are copied out of the 9-byte stack buffer.
inline void appendHead(Bytes &out, std::uint8_t major, std::uint64_t argument) {
    std::uint8_t buf[9];
    const std::size_t n = makeHead(major, argument, buf);
    out.insert(out.end(), buf, buf + n);
}

/// An integer that is known to be within the exact range.
inline void appendInteger(Bytes &out, std::int64_t n) {
    // This relies on the caller's range check, so -1 - n below cannot overflow.
    if (n >= 0) {
        appendHead(out, kUnsigned, static_cast<std::uint64_t>(n));
    } else {
        // A CBOR negative integer carries -1 - n, so -1 becomes argument 0 and -500 becomes
        // argument 499.
        appendHead(out, kNegative, static_cast<std::uint64_t>(-1 - n));
    }
}

// The range is symmetric: -2^53 is refused even though it is exact as a double, which matches the
// reader's refusal of that argument.
inline void checkIntegerRange(std::int64_t n) {
    if (n > CanonicalCbor::kMaxInteger || n < -CanonicalCbor::kMaxInteger) fail("CBOR number exceeds exact range");
}

/// Integral doubles (2.0, -0.0) travel as integers so that every number has one encoding.
inline void appendNumber(Bytes &out, double d) {
    // NaN fails isfinite, so no NaN and no infinity ever reaches the output.
    if (!std::isfinite(d) || std::fabs(d) > kMaxMagnitude) fail("CBOR number exceeds exact range");
    // An integral value such as 2.0 goes out as integer 2, and -0.0 goes out as 0; the range check
    // above makes the cast exact.
    if (d == std::trunc(d)) {
        appendInteger(out, static_cast<std::int64_t>(d));
        return;
    }
    // A fractional double is written as 0xFB followed by its 8 IEEE bytes, most significant first;
    // this path is the only float form the writer produces.
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
    std::uint8_t buf[9];
    buf[0] = kDouble;
    for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    out.insert(out.end(), buf, buf + 9);
}

/// Head and content of a byte or text string; refuses before copying what would overflow the tree.
inline void appendString(Bytes &out, std::uint8_t major, const void *data, std::size_t size, std::size_t limit) {
    // The head is built first so that the limit test counts head and content together before
    // anything is copied.
    std::uint8_t buf[9];
    const std::size_t n = makeHead(major, size, buf);
    // `limit` bounds the whole of `out`; for example, with 65532 bytes already written, a 3-byte
    // text needs 1 + 3 more bytes, and 65536 exceeds 65535, so it is refused.
    if (out.size() + n + size > limit) fail("CBOR packet too large");
    out.insert(out.end(), buf, buf + n);
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    out.insert(out.end(), bytes, bytes + size);
}

// A UTF-8 continuation byte has the bit pattern 10xxxxxx.
inline bool isContinuation(std::uint8_t c) { return (c & 0xC0) == 0x80; }

} // namespace

bool isValidUtf8(std::string_view text) {
    const auto *p = reinterpret_cast<const std::uint8_t *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
        // Fast path: if none of eight bytes has its top bit set, they are all ASCII and are
        // skipped together; memcpy avoids an unaligned read.
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        const std::uint8_t c = *p;
        if (c < 0x80) {
            ++p;
        } else if (c < 0xC2) {
            return false; // a stray continuation byte or an overlong two-byte form
        } else if (c < 0xE0) {
            if (end - p < 2 || !isContinuation(p[1])) return false;
            p += 2;
        } else if (c < 0xF0) {
            if (end - p < 3 || !isContinuation(p[1]) || !isContinuation(p[2])) return false;
            if (c == 0xE0 && p[1] < 0xA0) return false; // overlong
            if (c == 0xED && p[1] >= 0xA0) return false; // surrogate
            p += 3;
        } else if (c < 0xF5) {
            if (end - p < 4 || !isContinuation(p[1]) || !isContinuation(p[2]) || !isContinuation(p[3])) return false;
            if (c == 0xF0 && p[1] < 0x90) return false; // overlong
            if (c == 0xF4 && p[1] >= 0x90) return false; // above U+10FFFF
            p += 4;
        } else {
            // Lead bytes 0xF5 and above would start code points beyond U+10FFFF or are not UTF-8
            // at all.
            return false;
        }
    }
    return true;
}

// Shorter encodings sort first, and equal lengths compare bytewise; for example, key 10 (0x0A)
// sorts before key 24 (0x18 0x18). The empty-view test keeps memcmp from being called with a data
// pointer that may be null.
int CanonicalCbor::_compare(ByteView a, ByteView b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    if (a.empty()) return 0;
    return std::memcmp(a.data(), b.data(), a.size());
}

/// Writes one tree; keeps the item count and a scratch stack of encoded keys shared by all maps of the tree.
class CanonicalCbor::CborWriter {
public:
    // The writer appends to the caller's buffer by reference, so it must not outlive that buffer.
    explicit CborWriter(Bytes &out) : _out(out) {}

    // Limits are counted before content is written. The size test afterwards also catches numbers
    // and heads, which appendString does not check.
    void write(const CborValue &value, int depth) {
        count(depth);
        // std::visit dispatches to the writeContent overload for whichever alternative the node
        // holds.
        std::visit([&](const auto &v) { writeContent(v, depth); }, value.storage());
        if (_out.size() > kMaxBytes) fail("CBOR packet too large");
    }

private:
    // A key's place in `_keys`, given as its offset and encoded length, plus the index of its
    // entry in the map being written.
    struct KeyRef {
        std::uint32_t offset;
        std::uint32_t size;
        std::uint32_t index;
    };

    // `_items` spans the whole tree rather than one map, matching the reader's single counter.
    void count(int depth) {
        if (depth > kMaxDepth) fail("CBOR complexity exceeded");
        if (++_items > kMaxItems) fail("CBOR complexity exceeded");
    }

    void writeContent(std::nullptr_t, int) { _out.push_back(kNull); }
    void writeContent(bool b, int) { _out.push_back(b ? kTrue : kFalse); }
    // A CborValue may hold any int64, and appendInteger assumes the value is already in range.
    void writeContent(std::int64_t n, int) {
        checkIntegerRange(n);
        appendInteger(_out, n);
    }
    void writeContent(double d, int) { appendNumber(_out, d); }
    void writeContent(const std::string &text, int) {
        // Only strict UTF-8 is written, so the reader's identical check will accept it again.
        if (!isValidUtf8(text)) fail("Invalid Unicode text");
        appendString(_out, kTextString, text.data(), text.size(), kMaxBytes);
    }
    void writeContent(const Bytes &bytes, int) {
        appendString(_out, kByteString, bytes.data(), bytes.size(), kMaxBytes);
    }
    void writeContent(const CborBytesTag &tagged, int depth) {
        // Only the two tags the reader accepts may be written.
        if (tagged.tag != kBase64Tag && tagged.tag != kIdentifierTag) fail("Unsupported CBOR tag");
        appendHead(_out, kTag, tagged.tag);
        // The tagged byte string is an item of its own, one level deeper.
        count(depth + 1);
        appendString(_out, kByteString, tagged.bytes.data(), tagged.bytes.size(), kMaxBytes);
    }
    void writeContent(const CborList &list, int depth) {
        // This is the same entry limit the reader applies to list and map counts.
        if (list.size() > kMaxEntries) fail("CBOR list too large");
        appendHead(_out, kArray, list.size());
        for (const auto &item : list) write(item, depth + 1);
    }
    void writeContent(const CborMap &map, int depth) {
        if (map.size() > kMaxEntries) fail("CBOR map too large");
        // These marks record where this map's keys begin in the shared scratch vectors; nested
        // maps push entries above them and trim back to them.
        const std::size_t refBase = _refs.size();
        const std::size_t keyBase = _keys.size();
        for (std::size_t i = 0; i < map.size(); ++i) {
            const CborValue &key = map[i].first;
            const auto *intKey = key.as<std::int64_t>();
            const auto *textKey = key.as<std::string>();
            if (intKey == nullptr && textKey == nullptr) fail("Unsupported CBOR key");
            // Each key counts as one item, just as the reader counts its read of a key.
            if (++_items > kMaxItems) fail("CBOR complexity exceeded");
            const std::size_t offset = _keys.size();
            if (intKey != nullptr) {
                checkIntegerRange(*intKey);
                // Keys are encoded once into `_keys`, so sorting compares exactly the bytes that
                // will be written.
                appendInteger(_keys, *intKey);
            } else {
                if (!isValidUtf8(*textKey)) fail("Invalid Unicode text");
                // A key is a tree of its own: its encoding alone must fit the limit.
                appendString(_keys, kTextString, textKey->data(), textKey->size(), offset + kMaxBytes);
            }
            _refs.push_back({static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(_keys.size() - offset),
                             static_cast<std::uint32_t>(i)});
        }
        // Only this map's references, from `refBase` on, are sorted. The `_keys` pointer is taken
        // after all keys are appended, because appending may reallocate the buffer.
        const auto first = _refs.begin() + static_cast<std::ptrdiff_t>(refBase);
        const std::uint8_t *keys = _keys.data();
        // Entries are sorted by encoded key; for example, integer 30 (0x18 0x1E) sorts before text
        // "a" (0x61 0x61), and integer 5 (0x05) sorts before both because it is shorter.
        std::sort(first, _refs.end(), [keys](const KeyRef &a, const KeyRef &b) {
            return _compare({keys + a.offset, a.size}, {keys + b.offset, b.size}) < 0;
        });
        // Two equal keys would give bytes that no reader accepts.
        for (auto it = first; it != _refs.end() && it + 1 != _refs.end(); ++it) {
            // After sorting, any duplicate key sits next to its twin, so comparing adjacent keys
            // finds every duplicate.
            if (_compare({keys + it->offset, it->size}, {keys + (it + 1)->offset, (it + 1)->size}) == 0) {
                fail("Duplicate or noncanonical CBOR key");
            }
        }
        appendHead(_out, kMapType, map.size());
        // Entries are written in sorted order, and each value is fetched through its original
        // index.
        for (std::size_t j = refBase; j < refBase + map.size(); ++j) {
            const KeyRef ref = _refs[j]; // nested maps grow both scratch vectors
            // The pointer is taken afresh on each round, because writing the previous value may
            // have reallocated `_keys`.
            const std::uint8_t *key = _keys.data() + ref.offset;
            _out.insert(_out.end(), key, key + ref.size);
            write(map[ref.index].second, depth + 1);
        }
        // Trimming the scratch vectors leaves the enclosing map's references and keys on top
        // again.
        _refs.resize(refBase);
        _keys.resize(keyBase);
    }

    // `_out` is the result buffer; `_keys` and `_refs` are scratch stacks shared by all nesting
    // levels.
    Bytes &_out;
    int _items = 0;
    Bytes _keys;
    std::vector<KeyRef> _refs;
};

// On any failure the exception propagates and no partial bytes are returned.
Bytes CanonicalCbor::encode(const CborValue &value) {
    Bytes out;
    out.reserve(256);
    CborWriter writer(out);
    writer.write(value, 0);
    return out;
}

/// The decoder's cursor: the input, the read position and the number of items read so far.
class CanonicalCbor::CborReader {
public:
    // The cursor holds raw pointers into the caller's bytes; strings and byte strings are copied
    // out before being returned.
    explicit CborReader(ByteView bytes) : _pos(bytes.data()), _end(bytes.data() + bytes.size()) {}

    bool atEnd() const { return _pos == _end; }

    CborValue read(int depth) {
        // The depth and item limits are checked before each item, including map keys and tagged
        // contents.
        if (depth > kMaxDepth || ++_items > kMaxItems) fail("CBOR complexity exceeded");
        if (_pos == _end) fail("Truncated CBOR");
        const std::uint8_t initial = *_pos++;
        // The initial byte splits into a 3-bit major type and a 5-bit info field.
        const std::uint8_t major = initial >> 5;
        const std::uint8_t info = initial & 0x1F;
        // Simple values interpret `info` directly rather than as an argument head.
        if (major == kSimple) return readSimple(info);
        const std::uint64_t argument = readArgument(info);
        switch (major) {
        case kUnsigned:
            // The argument is at most 2^53 - 1, so this cast is exact.
            return CborValue(static_cast<std::int64_t>(argument));
        case kNegative:
            // -1 - (2^53 - 1) would be -2^53, just outside the range.
            if (argument == kMaxArgument) fail("CBOR integer exceeds exact range");
            return CborValue(-1 - static_cast<std::int64_t>(argument));
        case kByteString: {
            // take checks that enough bytes remain before the pointer moves.
            const std::uint8_t *data = take(argument);
            return CborValue(Bytes(data, data + argument));
        }
        case kTextString: {
            const std::uint8_t *data = take(argument);
            // The text is copied first and then validated, so only valid UTF-8 becomes a
            // CborValue.
            std::string text(reinterpret_cast<const char *>(data), argument);
            if (!isValidUtf8(text)) fail("Invalid UTF-8 text");
            return CborValue(std::move(text));
        }
        case kArray:
            return readList(argument, depth);
        case kMapType:
            return readMap(argument, depth);
        default:
            // Majors 0 to 5 and 7 are handled above, so only major 6, a tag, reaches this branch.
            return readTag(argument, depth);
        }
    }

private:
    CborValue readSimple(std::uint8_t info) {
        // Only false, true, null and 8-byte doubles are accepted; half and single precision (info
        // 25 and 26) fall to the refusal.
        switch (info) {
        case 20:
            return CborValue(false);
        case 21:
            return CborValue(true);
        case 22:
            return CborValue(nullptr);
        case 27: {
            if (_end - _pos < 8) fail("Truncated CBOR value");
            std::uint64_t bits = 0;
            // The eight bytes are assembled big-endian, matching appendNumber.
            for (int i = 0; i < 8; ++i) bits = (bits << 8) | _pos[i];
            _pos += 8;
            // This is the reverse of appendNumber: a valid double is finite, within range and
            // fractional, such as 2.5; a value of 2.0 must arrive as integer 2.
            const double d = std::bit_cast<double>(bits);
            // NaN fails every comparison, so it is refused by the first test.
            if (!(std::fabs(d) <= kMaxMagnitude) || d == std::trunc(d)) fail("Noncanonical CBOR float");
            return CborValue(d);
        }
        default:
            // fail does not return, so no value is needed after this branch.
            fail("Unsupported CBOR simple value");
        }
    }

    std::uint64_t readArgument(std::uint8_t info) {
        // Values below 24 are carried in the initial byte itself.
        if (info < 24) return info;
        // Info 28 to 30 are reserved and 31 marks an indefinite length; none of them is accepted.
        if (info > 27) fail("Indefinite or invalid CBOR");
        // Info 24 to 27 gives 1, 2, 4 or 8 following bytes.
        const int size = 1 << (info - 24);
        std::uint64_t argument = 0;
        for (int i = 0; i < size; ++i) {
            if (_pos == _end) fail("Truncated CBOR");
            argument = (argument << 8) | *_pos++;
            // Checking after each byte stops an oversized 8-byte argument before it can grow
            // further.
            if (argument > kMaxArgument) fail("CBOR integer exceeds exact range");
        }
        // Each entry is the smallest value that needs that width; for example, info 25 carrying
        // 0x00FF is refused because one byte would hold it.
        static constexpr std::uint64_t kShortest[] = {24, 0x100, 0x10000, 0x100000000ull};
        if (argument < kShortest[info - 24]) fail("Noncanonical CBOR integer");
        return argument;
    }

    const std::uint8_t *take(std::uint64_t size) {
        // The comparison is done against the remaining count, so a huge size never forms a pointer
        // past the end.
        if (size > static_cast<std::uint64_t>(_end - _pos)) fail("Truncated CBOR value");
        const std::uint8_t *data = _pos;
        _pos += size;
        return data;
    }

    CborValue readList(std::uint64_t count, int depth) {
        // The count is checked before reserve, so a forged count cannot request a huge allocation.
        if (count > kMaxEntries) fail("CBOR list too large");
        CborList list;
        list.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) list.push_back(read(depth + 1));
        return CborValue(std::move(list));
    }

    CborValue readMap(std::uint64_t count, int depth) {
        if (count > kMaxEntries) fail("CBOR map too large");
        CborMap map;
        map.reserve(count);
        // `previous` views the previous key's raw bytes inside the input.
        ByteView previous;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint8_t *keyStart = _pos;
            CborValue key = read(depth + 1);
            if (!key.is<std::int64_t>() && !key.is<std::string>()) fail("Unsupported CBOR key");
            // The key's own input bytes are compared in the same length-first order the writer
            // sorts by.
            const ByteView encodedKey(keyStart, static_cast<std::size_t>(_pos - keyStart));
            // Keys must strictly increase: an equal key is a duplicate, and a smaller one is out
            // of order.
            if (i > 0 && _compare(previous, encodedKey) >= 0) fail("Duplicate or noncanonical CBOR key");
            previous = encodedKey;
            CborValue value = read(depth + 1);
            map.emplace_back(std::move(key), std::move(value));
        }
        return CborValue(std::move(map));
    }

    CborValue readTag(std::uint64_t tag, int depth) {
        if (tag != kBase64Tag && tag != kIdentifierTag) fail("Unsupported CBOR tag");
        // The content is read one level deeper, matching the writer's count at depth + 1.
        CborValue content = read(depth + 1);
        auto *bytes = content.as<Bytes>();
        // A tag must wrap a byte string; any other content is refused.
        if (bytes == nullptr) fail("Invalid CBOR byte tag");
        return CborValue(CborBytesTag{tag, std::move(*bytes)});
    }

    const std::uint8_t *_pos;
    const std::uint8_t *_end;
    int _items = 0;
};

CborValue CanonicalCbor::decode(ByteView bytes) {
    // The size limit is checked up front, before any item is read.
    if (bytes.size() > kMaxBytes) fail("CBOR packet too large");
    CborReader reader(bytes);
    CborValue value = reader.read(0);
    // Bytes left after the single top-level item are refused.
    if (!reader.atEnd()) fail("Trailing CBOR bytes");
    return value;
}

} // namespace zorim
