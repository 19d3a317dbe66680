#pragma once

#include <optional>
#include <string>

#include "core/clock.h"
#include "core/iso_time.h"
#include "core/value.h"

// Small readers shared by the discovery identity's files; not part of its interface.
namespace zorim::discovery::fields {

/// The time a record field holds, or nothing when it is absent or not a readable ISO 8601 text.
inline std::optional<TimePoint> readTime(const Value *value) {
    const std::string *text = value != nullptr ? value->ifText() : nullptr;
    if (text == nullptr) return std::nullopt;
    try {
        return parseIso(*text).time;
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

inline std::optional<TimePoint> readTime(const Map &map, std::string_view key) {
    return readTime(map.find(key));
}

inline bool isTrue(const Map &map, std::string_view key) {
    const Value *value = map.find(key);
    const bool *flag = value != nullptr ? value->ifBool() : nullptr;
    return flag != nullptr && *flag;
}

} // namespace zorim::discovery::fields
