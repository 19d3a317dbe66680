#pragma once

#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/encoding.h"

namespace zorim::test {

/// Bytes from hexadecimal written with or without spaces (spaces set fields of an encoding apart).
inline Bytes h(std::string_view spaced) {
    std::string digits;
    for (char c : spaced) {
        if (c != ' ') digits.push_back(c);
    }
    return hexDecode(digits);
}

} // namespace zorim::test
