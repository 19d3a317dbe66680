/*
 * Builds a nearby endpoint name of the form name|age|gender@id from bar-separated profile text,
 * fitting it within nearby::kMaxEndpointName bytes. Only the name is shortened, cut at a UTF-8
 * sequence boundary and followed by an ellipsis; the suffix is always kept whole, or the call
 * throws.
 */
#include "transport/nearby/nearby_endpoint_name.h"

#include <vector>

#include "core/errors.h"

namespace zorim {

namespace {

// Empty fields are kept: "a||b" gives {"a", "", "b"}, and empty text gives {""}, so parts[0]
// always exists.
std::vector<std::string> splitBars(const std::string &text) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (true) {
        const auto bar = text.find('|', from);
        parts.push_back(text.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
        if (bar == std::string::npos) break;
        from = bar + 1;
    }
    return parts;
}

/// Byte length of the UTF-8 sequence that starts with `lead` (1 for a stray continuation byte).
std::size_t sequenceLength(unsigned char lead) {
    // Lead bytes from 0xF0 start four-byte sequences, from 0xE0 three, from 0xC0 two.
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

} // namespace

std::string nearbyDiscoveryName(const std::string &profileText, const std::string &discoveryId) {
    const auto parts = splitBars(profileText);
    const std::string &name = parts[0];
    // Fields past the third are ignored.
    const std::string age = parts.size() > 1 ? parts[1] : std::string();
    const std::string gender = parts.size() > 2 ? parts[2] : std::string();
    const std::string suffix = "|" + age + "|" + gender + "@" + discoveryId;
    // The name must keep room for the three-byte ellipsis and at least one byte.
    if (suffix.size() + 4 > nearby::kMaxEndpointName) throw ArgumentError("Discovery identifier too long");
    const std::size_t budget = nearby::kMaxEndpointName - suffix.size();
    if (name.size() <= budget) return name + suffix;

    // U+2026 takes 3 bytes in UTF-8.
    const std::size_t keep = budget - 3; // room for the ellipsis
    std::size_t end = 0;
    while (end < name.size()) {
        const std::size_t next = end + sequenceLength(static_cast<unsigned char>(name[end]));
        // A sequence that would cross `keep` is left out whole: with keep 7 and three-byte
        // characters, the cut falls after 6 bytes.
        if (next > keep) break;
        end = next;
    }
    return name.substr(0, end) + "\u2026" + suffix;
}

} // namespace zorim
