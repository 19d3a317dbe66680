#pragma once

#include <optional>
#include <string>

#include "app/app_component.h"
#include "core/clock.h"

namespace zorim::crypto {
class RandomSource;
}

namespace zorim::app {

/// This device's stable device id, which names it in messages, acknowledgements and its long-term
/// profile; kept under "device_id" in the preferences store.
class DeviceIdentityService : public AppComponent {
    Q_OBJECT

public:
    static constexpr std::string_view kKey = "device_id";

    /// `now` and `random` make the fallback id of a first start; the system's by default.
    explicit DeviceIdentityService(AppServices &services, std::function<TimePoint()> now = {},
                                   crypto::RandomSource *random = nullptr);

    /// Loads the stored id, or makes, stores and keeps a new one when none is stored. A store that
    /// cannot be read fails start-up with "Device ID could not be read": a new id written over an
    /// unread one would silently give the device another identity. A new id the store refuses
    /// fails start-up the same way, with "Device ID could not be saved".
    QCoro::Task<> initDeviceId();
    std::optional<std::string> deviceId() const { return _deviceId; }

    /// The first 12 hex digits of SHA-256 of "<platform>_<epoch ms>_<random below 999999999>".
    static std::string fallbackId(std::string_view platform, TimePoint now, std::uint64_t random);

private:
    std::function<TimePoint()> _now;
    crypto::RandomSource *_random;
    std::optional<std::string> _deviceId;
};

} // namespace zorim::app
