#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.h"

namespace zorim {

class Value;

/// A string-keyed map that keeps its entries in insertion (or wire) order.
class Map {
public:
    using Entry = std::pair<std::string, Value>;
    using iterator = std::vector<Entry>::iterator;
    using const_iterator = std::vector<Entry>::const_iterator;

    Map() = default;
    Map(std::initializer_list<Entry> entries);

    /// The value under `key`, or null when absent.
    const Value *find(std::string_view key) const;
    Value *find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    /// The value under `key`; the state error "Missing field" when absent.
    const Value &at(std::string_view key) const;
    /// Replaces the value under `key`, or appends a new entry.
    void set(std::string key, Value value);
    /// Appends without looking for an existing key (decoders check for duplicates themselves).
    void append(std::string key, Value value);
    bool erase(std::string_view key);
    Value &operator[](std::string_view key);

    // Defined below Value: clang needs the entry type complete to instantiate these.
    std::size_t size() const;
    bool empty() const;
    void reserve(std::size_t n);
    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;
    const std::vector<Entry> &entries() const { return _entries; }

    /// Same entries regardless of order.
    bool sameEntries(const Map &other) const;
    friend bool operator==(const Map &a, const Map &b);

private:
    std::vector<Entry> _entries;
};

using List = std::vector<Value>;

/// A dynamic value of the application's maps: null, bool, integer, double, text, bytes, list or map.
class Value {
public:
    using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Bytes, List, Map>;

    Value() : _v(nullptr) {}
    Value(std::nullptr_t) : _v(nullptr) {}
    Value(bool b) : _v(b) {}
    Value(int i) : _v(static_cast<std::int64_t>(i)) {}
    Value(std::int64_t i) : _v(i) {}
    Value(double d) : _v(d) {}
    Value(const char *s) : _v(std::string(s)) {}
    Value(std::string s) : _v(std::move(s)) {}
    Value(std::string_view s) : _v(std::string(s)) {}
    Value(Bytes b) : _v(std::move(b)) {}
    Value(List l) : _v(std::move(l)) {}
    Value(Map m) : _v(std::move(m)) {}

    bool isNull() const { return std::holds_alternative<std::nullptr_t>(_v); }
    bool isBool() const { return std::holds_alternative<bool>(_v); }
    bool isInt() const { return std::holds_alternative<std::int64_t>(_v); }
    bool isDouble() const { return std::holds_alternative<double>(_v); }
    bool isNumber() const { return isInt() || isDouble(); }
    bool isText() const { return std::holds_alternative<std::string>(_v); }
    bool isBytes() const { return std::holds_alternative<Bytes>(_v); }
    bool isList() const { return std::holds_alternative<List>(_v); }
    bool isMap() const { return std::holds_alternative<Map>(_v); }

    /// Typed access; a value of another type is the format error "Unexpected value type".
    bool asBool() const { return get<bool>(); }
    std::int64_t asInt() const { return get<std::int64_t>(); }
    /// An integer or a double as a double.
    double asNumber() const;
    const std::string &asText() const { return get<std::string>(); }
    const Bytes &asBytes() const { return get<Bytes>(); }
    const List &asList() const { return get<List>(); }
    const Map &asMap() const { return get<Map>(); }
    List &asList() { return get<List>(); }
    Map &asMap() { return get<Map>(); }

    /// Typed pointers that answer null for another type (lenient readers).
    const bool *ifBool() const { return std::get_if<bool>(&_v); }
    const std::int64_t *ifInt() const { return std::get_if<std::int64_t>(&_v); }
    const double *ifDouble() const { return std::get_if<double>(&_v); }
    const std::string *ifText() const { return std::get_if<std::string>(&_v); }
    const Bytes *ifBytes() const { return std::get_if<Bytes>(&_v); }
    const List *ifList() const { return std::get_if<List>(&_v); }
    const Map *ifMap() const { return std::get_if<Map>(&_v); }

    const Storage &storage() const { return _v; }
    Storage &storage() { return _v; }

    friend bool operator==(const Value &a, const Value &b) { return a._v == b._v; }

private:
    template <typename T>
    const T &get() const {
        if (auto *p = std::get_if<T>(&_v)) return *p;
        throw FormatError("Unexpected value type");
    }
    template <typename T>
    T &get() {
        if (auto *p = std::get_if<T>(&_v)) return *p;
        throw FormatError("Unexpected value type");
    }

    Storage _v;
};

inline std::size_t Map::size() const { return _entries.size(); }
inline bool Map::empty() const { return _entries.empty(); }
inline void Map::reserve(std::size_t n) { _entries.reserve(n); }
inline Map::iterator Map::begin() { return _entries.begin(); }
inline Map::iterator Map::end() { return _entries.end(); }
inline Map::const_iterator Map::begin() const { return _entries.begin(); }
inline Map::const_iterator Map::end() const { return _entries.end(); }

/// A short human-readable rendering for logs and test failures (bytes as base64, texts quoted).
std::string debugString(const Value &value);

} // namespace zorim
