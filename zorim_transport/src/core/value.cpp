/*
 * Implements the ordered Map and the Value helpers. Map keeps its entries in a vector and finds
 * keys by linear scan, so insertion order is also the iteration and encoding order. set and
 * operator[] keep keys unique, while append leaves duplicate checks to its callers. debugString
 * renders a value tree recursively for logs.
 */
#include "core/value.h"

#include <algorithm>
#include <sstream>

#include "core/encoding.h"

namespace zorim {

// Goes through set, so a repeated key keeps its first position and takes its last value:
// {"a",1},{"b",2},{"a",3} gives a:3, b:2.
Map::Map(std::initializer_list<Entry> entries) {
    _entries.reserve(entries.size());
    for (const auto &e : entries) set(e.first, e.second);
}

// Returns the first match, so when append has added a duplicate key, the later entry is shadowed.
const Value *Map::find(std::string_view key) const {
    for (const auto &e : _entries) {
        if (e.first == key) return &e.second;
    }
    return nullptr;
}

Value *Map::find(std::string_view key) {
    for (auto &e : _entries) {
        if (e.first == key) return &e.second;
    }
    return nullptr;
}

const Value &Map::at(std::string_view key) const {
    if (auto *v = find(key)) return *v;
    throw FormatError("Missing field");
}

// Replacing in place keeps the key at its original position.
void Map::set(std::string key, Value value) {
    if (auto *v = find(key)) {
        *v = std::move(value);
        return;
    }
    _entries.emplace_back(std::move(key), std::move(value));
}

void Map::append(std::string key, Value value) { _entries.emplace_back(std::move(key), std::move(value)); }

// Removes only the first entry with that key.
bool Map::erase(std::string_view key) {
    auto it = std::find_if(_entries.begin(), _entries.end(), [&](const Entry &e) { return e.first == key; });
    if (it == _entries.end()) return false;
    _entries.erase(it);
    return true;
}

// A missing key appends a null entry at the end, so reading through this operator grows the map;
// the reference lasts until the vector next reallocates.
Value &Map::operator[](std::string_view key) {
    if (auto *v = find(key)) return *v;
    _entries.emplace_back(std::string(key), Value());
    return _entries.back().second;
}

// Sizes must match and each key must be found in other; nested maps are compared the same
// order-free way, but maps inside lists go through Value equality, which is order-sensitive.
bool Map::sameEntries(const Map &other) const {
    if (size() != other.size()) return false;
    for (const auto &e : _entries) {
        const Value *v = other.find(e.first);
        if (v == nullptr) return false;
        const Map *a = e.second.ifMap();
        const Map *b = v->ifMap();
        if (a != nullptr && b != nullptr) {
            if (!a->sameEntries(*b)) return false;
        } else if (!(e.second == *v)) {
            return false;
        }
    }
    return true;
}

// Order-sensitive: the same entries in a different order compare unequal.
bool operator==(const Map &a, const Map &b) { return a._entries == b._entries; }

// An integer is widened to double; any other type throws through get.
double Value::asNumber() const {
    if (auto *i = ifInt()) return static_cast<double>(*i);
    return get<double>();
}

namespace {
// Renders in stored order, with lists and maps separated by ", ", map keys and texts in double
// quotes, and bytes as b64'...'.
void render(std::ostringstream &out, const Value &value) {
    std::visit(
        [&](const auto &v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                out << "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out << (v ? "true" : "false");
            } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>) {
                out << v;
            } else if constexpr (std::is_same_v<T, std::string>) {
                out << '"' << v << '"';
            } else if constexpr (std::is_same_v<T, Bytes>) {
                out << "b64'" << base64Encode(v) << "'";
            } else if constexpr (std::is_same_v<T, List>) {
                out << '[';
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (i) out << ", ";
                    render(out, v[i]);
                }
                out << ']';
            } else {
                out << '{';
                bool first = true;
                for (const auto &[k, item] : v) {
                    if (!first) out << ", ";
                    first = false;
                    out << '"' << k << "\": ";
                    render(out, item);
                }
                out << '}';
            }
        },
        value.storage());
}
} // namespace

std::string debugString(const Value &value) {
    std::ostringstream out;
    render(out, value);
    return out.str();
}

} // namespace zorim
