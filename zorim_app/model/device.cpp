/*
 * Converts the gender, device-type and device-status enums to their stored names and to
 * "Type.value" log forms. Only gender can be read back from a name.
 */
#include "device.h"

#include <array>

#include "enum_names.h"

namespace zorim::app {
namespace {

// Each table is indexed by enum value, so its order must match its enum. A value past the end
// gives an empty name.
constexpr std::array<std::string_view, 4> kGenderNames = {"male", "female", "other", "unspecified"};
constexpr std::array<std::string_view, 3> kDeviceTypeNames = {"all", "trusted", "blacklisted"};
constexpr std::array<std::string_view, 4> kDeviceStatusNames = {"all", "online", "nearby", "offline"};

} // namespace

std::string_view toName(Gender gender) {
    return detail::enumName(kGenderNames, gender);
}
std::optional<Gender> findGender(std::string_view name) {
    return detail::enumFromName<Gender>(kGenderNames, name);
}
std::string_view toName(DeviceType type) {
    return detail::enumName(kDeviceTypeNames, type);
}
std::string_view toName(DeviceStatus status) {
    return detail::enumName(kDeviceStatusNames, status);
}
// For example, Gender::other gives "Gender.other".
std::string textForm(Gender gender) {
    return detail::enumTextForm("Gender", toName(gender));
}
std::string textForm(DeviceType type) {
    return detail::enumTextForm("DeviceType", toName(type));
}
std::string textForm(DeviceStatus status) {
    return detail::enumTextForm("DeviceStatus", toName(status));
}

} // namespace zorim::app
