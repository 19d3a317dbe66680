#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "lan/lan_host_io.h"
#include "transport/ble/ble_backend.h"

namespace zorim::app {

class AppServices;
class AppUi;
class InterfaceLocale;
class LoggingService;
class PreferencesStore;
class SecureStore;

/// What composing the services needs from outside: the profile's data folder, the interface
/// handle and its locale, the one clock every service shares, and how the preferences store is
/// opened.
struct CompositionOptions {
    /// The folder of the preferences file and the databases.
    QString dataFolder;
    std::shared_ptr<AppUi> ui;
    /// The language the window shows; by default one that follows the platform's preferred locales.
    std::shared_ptr<InterfaceLocale> interfaceLocale;
    /// Shared by every service that keeps time; owned by the caller and outliving the container. It is
    /// the device's one router clock: wall time read once plus a monotonic stopwatch.
    Clock *clock = nullptr;
    /// Opens the preferences store; by default "preferences.json" in `dataFolder`.
    std::function<std::shared_ptr<PreferencesStore>()> openPreferences;
    /// The logger's service; by default one that writes in development builds.
    std::function<std::shared_ptr<LoggingService>()> makeLogging;
    /// Opens the platform's secure storage; by default the system keyring.
    std::function<std::shared_ptr<SecureStore>()> openSecureStore;
    /// The Bluetooth radio under the mesh link; by default none usable.
    std::function<std::shared_ptr<BleBackend>()> makeBleBackend;
    /// Passed to the local web host (tests keep it on loopback).
    LanHostOptions lanHostOptions;
    /// Called after each step of the fixed order with the step's name (traces and tests).
    std::function<void(AppServices &, std::string_view step)> onStep;
};

/// Creates the container, registers the interface handle, its locale and the preferences store,
/// prepares the database platform and creates every service in the fixed order. Any failure resets
/// the container (every lifecycle service closed in reverse order, the database closed) and is then
/// passed on.
QCoro::Task<std::shared_ptr<AppServices>> composeServices(CompositionOptions options);

/// The fixed order of the services, each one's loading awaited before the next is created. A
/// failure is logged as "Failed to initialize services: " at the fatal level and passed on.
QCoro::Task<> initializeServices(AppServices &services, CompositionOptions options);

} // namespace zorim::app
