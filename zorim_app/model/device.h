#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorim::app {

/// The gender a peer shares; stored and exchanged by name. Each reader decides what an
/// unknown name becomes.
enum class Gender { male, female, other, unspecified };

/// The kind filter of the device list.
enum class DeviceType { all, trusted, blacklisted };

/// The shown state of a peer and the status filter of the device list.
enum class DeviceStatus { all, online, nearby, offline };

std::string_view toName(Gender gender);
std::optional<Gender> findGender(std::string_view name);
std::string_view toName(DeviceType type);
std::string_view toName(DeviceStatus status);
std::string textForm(Gender gender);
std::string textForm(DeviceType type);
std::string textForm(DeviceStatus status);

/// The values of `Device::fromNearby`, as named arguments.
struct NearbyDeviceFields {
    std::int64_t age = 0;
    std::string endpointId;
    Gender gender = Gender::unspecified;
    std::string id;
    bool isConnected = false;
    std::string serviceId;
    std::string username;
};

/// One peer as the device list, the chat header and the device-info table show it.
struct Device {
    std::string id;
    std::string endpointId;
    std::string username;
    std::int64_t age = 0;
    Gender gender = Gender::unspecified;
    std::string serviceId;
    bool isConnected = false;

    static Device fromNearby(NearbyDeviceFields f) {
        return Device{std::move(f.id), std::move(f.endpointId), std::move(f.username), f.age,
                      f.gender,        std::move(f.serviceId),  f.isConnected};
    }

    /// A copy with the id and/or the connected flag replaced; absent arguments keep the value.
    Device copyWith(std::optional<std::string> newId = std::nullopt,
                    std::optional<bool> connected = std::nullopt) const {
        Device copy = *this;
        if (newId) copy.id = std::move(*newId);
        if (connected) copy.isConnected = *connected;
        return copy;
    }

    friend bool operator==(const Device &, const Device &) = default;
};

} // namespace zorim::app
