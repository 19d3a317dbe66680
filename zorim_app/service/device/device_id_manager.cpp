/*
 * Splits endpoint names of the form "<name>|<age>|<gender letter>@<device id>" into their parts
 * and derives temporary ids; every function is static and keeps no state.
 */
#include "service/device/device_id_manager.h"

#include <charconv>
#include <vector>

#include "core/crypto.h"

namespace zorim::app {

std::string DeviceIdManager::generateTemporaryId(std::string_view endpointId) {
    return "temp_" + crypto::sha256Hex(endpointId).substr(0, 6);
}

bool DeviceIdManager::isTemporary(std::string_view id) {
    return id.starts_with("temp_");
}

std::string DeviceIdManager::extractDisplayName(std::string_view endpointName) {
    return std::string(endpointName.substr(0, endpointName.find('@')));
}

std::optional<std::string> DeviceIdManager::extractDeviceIdFromName(std::string_view endpointName) {
    const auto at = endpointName.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    // For "ann@" the id is an empty string, not none.
    return std::string(endpointName.substr(at + 1));
}

EndpointDisplay DeviceIdManager::parseDisplayName(std::string_view endpointName) {
    const std::string display = extractDisplayName(endpointName);
    std::vector<std::string_view> pieces;
    std::string_view rest = display;
    while (true) {
        const auto bar = rest.find('|');
        pieces.push_back(rest.substr(0, bar));
        if (bar == std::string_view::npos) break;
        rest = rest.substr(bar + 1);
    }
    // With fewer than three pieces the whole endpoint name, "@" part included, becomes the
    // username; pieces past the third are ignored.
    if (pieces.size() < 3) return {std::string(endpointName), 0, Gender::other};
    EndpointDisplay out;
    out.username = std::string(pieces[0]);
    long long age = 0;
    const auto ageText = pieces[1];
    const auto [end, error] = std::from_chars(ageText.data(), ageText.data() + ageText.size(), age);
    // Only a piece that parses completely counts: "30" gives 30, while "30y" or "" gives 0.
    out.age = (error == std::errc() && end == ageText.data() + ageText.size() && !ageText.empty()) ? age : 0;
    const auto letter = pieces[2];
    // Only an exact upper-case "M", "F" or "O" is recognized; any other letter gives unspecified,
    // not the other used for short names above.
    out.gender = letter == "M"   ? Gender::male
                 : letter == "F" ? Gender::female
                 : letter == "O" ? Gender::other
                                 : Gender::unspecified;
    return out;
}

} // namespace zorim::app
