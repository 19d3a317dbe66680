#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/device.h"

namespace zorim::app {

/// The parts of a Nearby endpoint name, "<name>|<age>|<gender letter>" optionally followed by "@"
/// and the device id.
struct EndpointDisplay {
    std::string username;
    long long age = 0;
    Gender gender = Gender::other;
};

/// Endpoint names and the temporary ids of peers whose endpoint name carries no device id.
class DeviceIdManager {
public:
    /// "temp_" and the first 6 hex digits of SHA-256 of the endpoint id.
    static std::string generateTemporaryId(std::string_view endpointId);
    static bool isTemporary(std::string_view id);
    /// Everything before the first "@" (the whole name without one).
    static std::string extractDisplayName(std::string_view endpointName);
    /// Everything after the first "@", or nothing without one.
    static std::optional<std::string> extractDeviceIdFromName(std::string_view endpointName);
    static EndpointDisplay parseDisplayName(std::string_view endpointName);
};

} // namespace zorim::app
