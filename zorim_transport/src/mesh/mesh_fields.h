#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/value.h"

// Lenient typed reads of envelope and body fields: null when absent or of another type.
namespace zorim::mesh {

inline const std::int64_t *intField(const Map &map, std::string_view key) {
    const Value *value = map.find(key);
    return value ? value->ifInt() : nullptr;
}

inline const std::string *textField(const Map &map, std::string_view key) {
    const Value *value = map.find(key);
    return value ? value->ifText() : nullptr;
}

inline bool isTrue(const Map &map, std::string_view key) {
    const Value *value = map.find(key);
    return value && value->ifBool() && *value->ifBool();
}

/// Characters, not bytes: ids are measured as texts.
inline std::size_t characterCount(const std::string &text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        count += (c & 0xC0) != 0x80;
    return count;
}

/// A text field that must be present; anything else is the format error of a wrong value type.
inline const std::string &requiredText(const Map &map, std::string_view key) {
    const std::string *text = textField(map, key);
    if (!text) throw FormatError("Unexpected value type");
    return *text;
}

} // namespace zorim::mesh
