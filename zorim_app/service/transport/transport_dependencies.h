#pragma once

#include <functional>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "core/value.h"
#include "groups/private_group.h"

namespace zorim::app {

class AndroidDiscoveryService;
class AppUi;
class BlacklistService;
class CommunityPolicyService;
class ConnectionHealthManager;
class ConnectionService;
class DatabaseService;
class DevicesController;
class FieldDiagnosticsService;
class LoggingService;
class LoginController;
class NearbyConnections;
class PreferencesStore;
class TransportInboundSink;
class TrustedPeersService;
class WebCryptoEncryptionService;
struct Device;

/// The collaborators start-up builds for the transport service; kept unchanged for the service's
/// whole life. Members in alphabetical order. Those given as functions read the container at each
/// use, because their services are registered after the transport service: `connectionService` and
/// `devicesController` answer null while not registered.
struct TransportDependencies {
    /// None on the desktop.
    std::shared_ptr<AndroidDiscoveryService> androidDiscoveryService;
    std::shared_ptr<AppUi> appUi;
    std::shared_ptr<BlacklistService> blacklistService;
    std::shared_ptr<CommunityPolicyService> communityPolicy;
    std::function<std::shared_ptr<ConnectionHealthManager>()> connectionHealthManager;
    std::function<std::shared_ptr<ConnectionService>()> connectionService;
    std::shared_ptr<DatabaseService> databaseService;
    std::function<std::shared_ptr<DevicesController>()> devicesController;
    /// None while no diagnostics service is registered.
    std::shared_ptr<FieldDiagnosticsService> fieldDiagnostics;
    std::shared_ptr<LoggingService> loggingService;
    std::shared_ptr<LoginController> loginController;
    /// The message service, through the interface it implements for the transport.
    std::function<std::shared_ptr<TransportInboundSink>()> messageService;
    /// None on the desktop.
    std::shared_ptr<NearbyConnections> nearby;
    std::function<QCoro::Task<>(PrivateGroup group, Map message)> onGroupMessage;
    std::function<QCoro::Task<>(std::string oldId, std::string newId)> onPeerAuthenticated;
    std::function<void(const Device &device)> onPeerDiscovered;
    std::shared_ptr<PreferencesStore> sharedPreferences;
    std::shared_ptr<TrustedPeersService> trustedPeersService;
    std::shared_ptr<WebCryptoEncryptionService> webCryptoEncryptionService;
};

} // namespace zorim::app
