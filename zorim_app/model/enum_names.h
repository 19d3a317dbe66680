#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorim::app::detail {

/// The value of an enumeration whose stored or sent name is `name`, if any.
template <typename E, std::size_t N>
std::optional<E> enumFromName(const std::array<std::string_view, N> &names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) return static_cast<E>(i);
    }
    return std::nullopt;
}

template <typename E, std::size_t N> std::string_view enumName(const std::array<std::string_view, N> &names, E value) {
    const auto index = static_cast<std::size_t>(value);
    return index < N ? names[index] : std::string_view{};
}

/// "Type.value", the form of enumeration values in logs and error contexts.
inline std::string enumTextForm(std::string_view typeName, std::string_view valueName) {
    std::string out(typeName);
    out.push_back('.');
    out.append(valueName);
    return out;
}

} // namespace zorim::app::detail
