#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.h"

namespace zorim {

/// A tagged byte string: tag 22 (bytes that stand for a base64 text) or tag 23 (32 bytes that stand
/// for a 64-digit lower-case hexadecimal identifier).
struct CborBytesTag {
    std::uint64_t tag = 0;
    Bytes bytes;

    friend bool operator==(const CborBytesTag &, const CborBytesTag &) = default;
};

class CborValue;
using CborList = std::vector<CborValue>;
/// Map entries in their given (or wire) order; keys are integers or texts on the wire.
using CborMap = std::vector<std::pair<CborValue, CborValue>>;

/// One node of the packed value tree that the canonical encoder writes and the decoder gives.
class CborValue {
public:
    using Storage =
        std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Bytes, CborList, CborMap, CborBytesTag>;

    CborValue() : _v(nullptr) {}
    CborValue(std::nullptr_t) : _v(nullptr) {}
    CborValue(bool b) : _v(b) {}
    CborValue(int i) : _v(static_cast<std::int64_t>(i)) {}
    CborValue(std::int64_t i) : _v(i) {}
    CborValue(double d) : _v(d) {}
    CborValue(const char *s) : _v(std::string(s)) {}
    CborValue(std::string s) : _v(std::move(s)) {}
    CborValue(Bytes b) : _v(std::move(b)) {}
    CborValue(CborList l) : _v(std::move(l)) {}
    CborValue(CborMap m) : _v(std::move(m)) {}
    CborValue(CborBytesTag t) : _v(std::move(t)) {}

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(_v);
    }
    template <typename T>
    const T *as() const {
        return std::get_if<T>(&_v);
    }
    template <typename T>
    T *as() {
        return std::get_if<T>(&_v);
    }

    const Storage &storage() const { return _v; }
    Storage &storage() { return _v; }

    friend bool operator==(const CborValue &a, const CborValue &b) { return a._v == b._v; }

private:
    Storage _v;
};

/// Canonical CBOR for the packed value tree: shortest heads, definite lengths, keys ordered by their
/// encoded bytes (shorter first, then bytewise), integers within +-(2^53 - 1), doubles only when not
/// integral, tags 22 and 23 only. The same limits hold on writing and on reading, and are checked while
/// the bytes are produced or consumed.
class CanonicalCbor {
public:
    static constexpr std::size_t kMaxBytes = 65535;
    static constexpr int kMaxItems = 4096;
    static constexpr int kMaxDepth = 16;
    static constexpr std::size_t kMaxEntries = 256;
    static constexpr std::int64_t kMaxInteger = (std::int64_t{1} << 53) - 1;
    static constexpr std::uint64_t kBase64Tag = 22;
    static constexpr std::uint64_t kIdentifierTag = 23;

    static Bytes encode(const CborValue &value);
    static CborValue decode(ByteView bytes);

    /// The key order of two encoded keys: negative, zero or positive as `a` sorts before, with or after `b`.
    static int _compare(ByteView a, ByteView b);

private:
    class CborReader;
    class CborWriter;
};

/// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

} // namespace zorim
