#pragma once

#include <string>

namespace zorim {

namespace nearby {
/// The longest endpoint name, in UTF-8 bytes, that the Nearby service carries.
inline constexpr std::size_t kMaxEndpointName = 131;
} // namespace nearby

/// The endpoint name a device presents on Nearby: "name|age|gender@discoveryId" within 131 UTF-8
/// bytes, where only the name is shortened (whole characters, then "…"). Throws `ArgumentError`
/// "Discovery identifier too long" when the fixed part leaves fewer than four bytes for the name.
std::string nearbyDiscoveryName(const std::string &profileText, const std::string &discoveryId);

} // namespace zorim
