/*
 * Shared JSON field readers for the record parsers. Each reader returns the value when it is
 * present and of the right JSON type. It treats absent and null alike and throws a FormatError
 * naming the record and key when the type is wrong.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"

namespace zorim::app::detail {

// Typed look-ups in the JSON forms of the records: a value of the wrong JSON type is the format
// error "Invalid <record> field: " and the key; an optional value may be absent or null.

[[noreturn]] inline void invalidField(std::string_view record, std::string_view key) {
    throw FormatError("Invalid " + std::string(record) + " field: " + std::string(key));
}

// A null value counts as absent, so an optional field written as null reads as nullopt and a
// required one fails.
inline const OrderedJson *findValue(const OrderedJson &json, std::string_view key) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) return nullptr;
    return &*it;
}

inline std::optional<std::string> optionalText(const OrderedJson &json, std::string_view key, std::string_view record) {
    const auto *value = findValue(json, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) invalidField(record, key);
    return value->get<std::string>();
}

// An absent key and a mistyped key give the same "Invalid <record> field: <key>" error.
inline std::string requiredText(const OrderedJson &json, std::string_view key, std::string_view record) {
    auto value = optionalText(json, key, record);
    if (!value) invalidField(record, key);
    return std::move(*value);
}

// Fractional numbers fail the integer check, even when they are whole.
inline std::optional<std::int64_t> optionalInteger(const OrderedJson &json, std::string_view key,
                                                   std::string_view record) {
    const auto *value = findValue(json, key);
    if (!value) return std::nullopt;
    if (!value->is_number_integer()) invalidField(record, key);
    // An unsigned JSON number above INT64_MAX, such as 9223372036854775808, is rejected here
    // instead of wrapping negative in the signed read.
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        invalidField(record, key);
    }
    return value->get<std::int64_t>();
}

inline std::optional<bool> optionalBool(const OrderedJson &json, std::string_view key, std::string_view record) {
    const auto *value = findValue(json, key);
    if (!value) return std::nullopt;
    if (!value->is_boolean()) invalidField(record, key);
    return value->get<bool>();
}

} // namespace zorim::app::detail
