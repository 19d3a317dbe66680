#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "value.h"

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

/// A text field that must be present; anything else is the format error of a wrong value type.
inline const std::string &requiredText(const Map &map, std::string_view key) {
    const std::string *text = textField(map, key);
    if (!text) throw FormatError("Unexpected value type");
    return *text;
}

} // namespace zorim::mesh
