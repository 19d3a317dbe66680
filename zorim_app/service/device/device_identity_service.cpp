/*
 * Gives the device its persistent id: initDeviceId reads it from the preferences store, or on a
 * first start derives one from the platform, the clock and random bytes, saves it, and only then
 * keeps it.
 */
#include "service/device/device_identity_service.h"

#include <QSysInfo>
#include <array>

#include "app/app_services.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "service/preferences/preferences_store.h"

namespace zorim::app {

DeviceIdentityService::DeviceIdentityService(AppServices &services, std::function<TimePoint()> now,
                                             crypto::RandomSource *random)
    : AppComponent(services), _now(now ? std::move(now) : std::function<TimePoint()>(systemNow)),
      _random(random ? random : &crypto::systemRandom()) {}

std::string DeviceIdentityService::fallbackId(std::string_view platform, TimePoint now, std::uint64_t random) {
    const std::string text =
        std::string(platform) + "_" + std::to_string(epochMillis(now)) + "_" + std::to_string(random);
    return crypto::sha256Hex(text).substr(0, 12);
}

QCoro::Task<> DeviceIdentityService::initDeviceId() {
    auto preferences = services().read<PreferencesStore>();
    std::optional<std::string> stored;
    try {
        stored = preferences->getString(kKey);
    } catch (const std::exception &e) {
        log(LogLevel::error, std::string("Device ID could not be read: ") + e.what());
        throw StateError("Device ID could not be read");
    }
    // An empty stored string counts as no id and is replaced by a new one.
    if (stored && !stored->empty()) {
        _deviceId = *stored;
        co_return;
    }
    std::array<std::uint8_t, 8> bytes{};
    _random->fill(bytes);
    std::uint64_t value = 0;
    // Folds the 8 random bytes big-endian into one 64-bit value; the modulo below keeps it under
    // 999999999.
    for (auto b : bytes)
        value = (value << 8) | b;
    // The platform part is the lower-case kernel type.
    const std::string id = fallbackId(QSysInfo::kernelType().toLower().toStdString(), _now(), value % 999999999ULL);
    log(LogLevel::warning, "Generated hashed fallback Device ID: " + id);
    // Running on an unsaved id would hand out an identity that the next start replaces, leaving
    // every message, acknowledgement and contact bound to it without a key.
    if (!preferences->setString(kKey, id)) {
        log(LogLevel::error, "Device ID could not be saved");
        throw StateError("Device ID could not be saved");
    }
    // _deviceId is set only after a successful save, so a failed start-up leaves deviceId() empty.
    _deviceId = id;
}

} // namespace zorim::app
