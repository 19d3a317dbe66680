/*
 * Builds the service container in one fixed order. composeServices registers the interface handle,
 * error feedback, locale and preferences, prepares the database platform and calls
 * initializeServices. That function creates each further service, awaits its loading, registers it
 * and reports the step through onStep. Later services read earlier ones from the container, so the
 * order is a dependency order. A failure is logged when a logger exists, the container is reset
 * and the error passed on; on success the LoadingController's flag drops to false as the last
 * step.
 */
#include "app/startup/service_composition.h"

#include <QDir>

#include "app/app_services.h"
#include "app/app_ui.h"
#include "app/startup/ui_error_feedback.h"
#include "controller/dates_controller.h"
#include "controller/loading_controller.h"
#include "controller/login_controller.h"
#include "controller/notification_controller.h"
#include "controller/settings_controller.h"
#include "l10n/interface_locale.h"
#include "model/device.h"
#include "platform/attachment_store.h"
#include "platform/database_platform.h"
#include "repository/message_repository.h"
#include "service/device/device_identity_service.h"
#include "service/eligibility/age_gate_service.h"
#include "service/eligibility/community_policy_service.h"
#include "service/messaging/web_crypto_encryption_service.h"
#include "service/preferences/qsettings_preferences_store.h"
#include "service/secure_storage/keychain_secure_store.h"
#include "service/shell/error_handler_service.h"
#include "service/shell/logging_service.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_store.h"
#include "service/transport/connection/connection_service.h"
#include "service/transport/discovery/android_discovery_service.h"
#include "service/transport/transport_service.h"
#include "service/trust/blacklist_service.h"
#include "service/trust/trusted_peers_service.h"
#include "transport/ble/unsupported_ble_backend.h"

namespace zorim::app {

namespace {

// Wraps the folder in an already finished task, the shape DatabaseService takes as its folder
// source.
QCoro::Task<std::string> folderOf(QString folder) {
    co_return folder.toStdString();
}

QCoro::Task<> notifyGroupMessage(AppServices *services, PrivateGroup group, Map message) {
    // Messages arriving while no NotificationController is registered, or without a text "author",
    // produce no notification.
    if (!services->contains<NotificationController>()) co_return;
    const Value *author = message.find("author");
    if (!author || !author->isText()) co_return;
    services->read<NotificationController>()->showGroupReceivedNotification(QString::fromStdString(group.id()),
                                                                            QString::fromStdString(author->asText()));
}

QCoro::Task<> recognizePeer(AppServices *services, std::string oldId, std::string newId) {
    if (!services->contains<NotificationController>()) co_return;
    auto recognizing = services->read<NotificationController>()->recognizePeer(QString::fromStdString(oldId),
                                                                               QString::fromStdString(newId));
    co_await std::move(recognizing);
}

/// The transport's collaborators from the container; the services registered after it are read at each use.
TransportDependencies transportDependencies(AppServices &services) {
    TransportDependencies d;
    d.androidDiscoveryService = services.read<AndroidDiscoveryService>();
    d.appUi = services.read<AppUi>();
    d.blacklistService = services.read<BlacklistService>();
    d.communityPolicy = services.read<CommunityPolicyService>();
    // The health manager, devices controller and message service join later.
    d.connectionHealthManager = []() { return std::shared_ptr<ConnectionHealthManager>(); };
    // ConnectionService registers after the transport, so it is looked up at each call and answers
    // empty until then. This raw container pointer, like the ones below, requires the container to
    // outlive the transport it holds.
    d.connectionService = [container = &services]() {
        return container->contains<ConnectionService>() ? container->read<ConnectionService>()
                                                        : std::shared_ptr<ConnectionService>();
    };
    d.databaseService = services.read<DatabaseService>();
    d.devicesController = []() { return std::shared_ptr<DevicesController>(); };
    d.loggingService = services.read<LoggingService>();
    d.loginController = services.read<LoginController>();
    d.messageService = []() { return std::shared_ptr<TransportInboundSink>(); };
    AppServices *container = &services;
    d.onGroupMessage = [container](PrivateGroup group, Map message) {
        return notifyGroupMessage(container, std::move(group), std::move(message));
    };
    d.onPeerAuthenticated = [container](std::string oldId, std::string newId) {
        return recognizePeer(container, std::move(oldId), std::move(newId));
    };
    // Discoveries made while no NotificationController is registered show nothing.
    d.onPeerDiscovered = [container](const Device &device) {
        if (container->contains<NotificationController>())
            container->read<NotificationController>()->showUserNearbyNotification(QString::fromStdString(device.id));
    };
    d.sharedPreferences = services.read<PreferencesStore>();
    d.trustedPeersService = services.read<TrustedPeersService>();
    d.webCryptoEncryptionService = services.read<WebCryptoEncryptionService>();
    return d;
}

// Calls the optional observer; without one the step is silent.
void step(AppServices &services, const CompositionOptions &options, std::string_view name) {
    if (options.onStep) options.onStep(services, name);
}

} // namespace

QCoro::Task<std::shared_ptr<AppServices>> composeServices(CompositionOptions options) {
    auto services = std::make_shared<AppServices>();
    std::exception_ptr failure;
    // co_await cannot appear in a catch handler, so the exception is kept and the reset awaited
    // after the try.
    try {
        // The desktop's discovery service is disabled: it never talks to a host.
        services->registerService(std::make_shared<AndroidDiscoveryService>());
        services->registerService<AppUi>(options.ui);
        services->registerService<ErrorFeedback>(std::make_shared<UiErrorFeedback>(options.ui));
        // A caller-supplied locale is shared, so the window and the services use one object;
        // otherwise a fresh default is made.
        services->registerService(options.interfaceLocale ? options.interfaceLocale
                                                          : std::make_shared<InterfaceLocale>());
        auto preferences = options.openPreferences
                               ? options.openPreferences()
                               : std::make_shared<QSettingsPreferencesStore>(
                                     QDir(options.dataFolder).filePath(QStringLiteral("preferences.json")));
        services->registerService<PreferencesStore>(preferences);
        // The database platform is prepared before any service that opens a database.
        co_await initializeDatabasePlatform();
        auto initializing = initializeServices(*services, options);
        co_await std::move(initializing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await services->reset(); // a failing reset passes its own error on instead
        std::rethrow_exception(failure);
    }
    co_return services;
}

QCoro::Task<> initializeServices(AppServices &services, CompositionOptions options) {
    // options.clock must be non-null; the desktop passes its own clock member, which outlives the
    // runtime.
    Clock &clock = *options.clock;
    // Registered outside the try, so the loading flag exists even if every later step fails; it
    // stays true until the last line.
    services.registerService(std::make_shared<LoadingController>(services));
    step(services, options, "LoadingController");
    std::exception_ptr failure;
    try {
        // The caller's logger factory wins; otherwise the default logging service is made.
        auto logging = options.makeLogging ? options.makeLogging() : std::make_shared<LoggingService>();
        services.registerService(logging);
        step(services, options, "LoggingService");
        // The field diagnostics service joins here.
        services.registerService(std::make_shared<ErrorHandlerService>(services));
        step(services, options, "ErrorHandlerService");
        // The media optimisation and audio recording services join here.

        auto identity = std::make_shared<DeviceIdentityService>(services);
        // Services awaited before registration never enter the container when their initialisation
        // fails; the community, age gate and login services instead register first and then await
        // readiness.
        co_await identity->initDeviceId();
        services.registerService(identity);
        step(services, options, "DeviceIdentityService");

        auto encryption = std::make_shared<WebCryptoEncryptionService>();
        co_await encryption->initialize();
        services.registerService(encryption);
        step(services, options, "WebCryptoEncryptionService");

        const QString folder = options.dataFolder;
        auto database = std::make_shared<DatabaseService>([folder]() { return folderOf(folder); });
        co_await database->database();
        // The close callback is what lets the container's reset close the database.
        services.registerService(database, [database]() { return database->close(); });
        step(services, options, "DatabaseService");

        services.registerService<AttachmentStore>(std::make_shared<PlatformAttachmentStore>());
        step(services, options, "AttachmentStore");

        auto preferences = services.read<PreferencesStore>();
        auto community =
            std::make_shared<CommunityPolicyService>(preferences, std::make_shared<FeatureStore>(*database));
        services.registerService(community);
        co_await community->ready();
        step(services, options, "CommunityPolicyService");

        auto ageGate = std::make_shared<AgeGateService>(std::make_shared<DeviceAgeRecordStore>(preferences), clock);
        services.registerService(ageGate);
        co_await ageGate->ready();
        step(services, options, "AgeGateService");
        // Discovery eligibility is set once here: true only when the age gate allows access and
        // the terms are accepted.
        auto eligibility = services.read<AndroidDiscoveryService>()->setEligibility(
            ageGate->access.value() == AgeAccess::allowed && community->termsAccepted.value());
        co_await std::move(eligibility);

        auto login = std::make_shared<LoginController>(services);
        services.registerService(login);
        // The same login object also answers as the OwnDeviceIdSource.
        services.registerService<OwnDeviceIdSource>(login);
        co_await login->ready();
        step(services, options, "LoginController");

        auto trusted = std::make_shared<TrustedPeersService>(services);
        co_await trusted->init();
        services.registerService(trusted);
        step(services, options, "TrustedPeersService");

        auto blocked = std::make_shared<BlacklistService>(services);
        co_await blocked->init();
        services.registerService(blocked);
        step(services, options, "BlacklistService");

        TransportPlatform platform;
        // Each platform hook falls back when not given: the system keyring store, and a Bluetooth
        // backend that is unsupported.
        platform.secureStore =
            options.openSecureStore ? options.openSecureStore() : std::make_shared<KeychainSecureStore>();
        platform.makeBleBackend =
            options.makeBleBackend ? options.makeBleBackend : []() -> std::shared_ptr<BleBackend> {
            return std::make_shared<UnsupportedBleBackend>();
        };
        platform.routerClock = &clock;
        platform.lanHostOptions = options.lanHostOptions;
        // transportDependencies reads the services registered above, so the transport must come
        // after them.
        auto transport = std::make_shared<TransportService>(transportDependencies(services), std::move(platform));
        co_await transport->initialize();
        services.registerService(transport);
        // The transport is reachable both as itself and as the MessageTransport interface.
        services.registerService<MessageTransport>(transport);
        step(services, options, "TransportService");

        services.registerService(std::make_shared<ConnectionService>(services));
        step(services, options, "ConnectionService");
        // The connection health manager, encryption lifecycle and acknowledgement services join
        // here, in this order.
        services.registerService(std::make_shared<MessageRepository>(services));
        step(services, options, "MessageRepository");
        // The message service, payload manager and orphaned-file clean-up join here.

        services.registerService(std::make_shared<DatesController>(services, clock));
        services.registerService(std::make_shared<SettingsController>(services));
        services.registerService(std::make_shared<NotificationController>(services));
        step(services, options, "Controllers");
        // The messages and devices controllers join here; the devices controller's loading is the
        // last one awaited.

        services.read<LoadingController>()->loading = false;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // When no logger is found the error is only passed on.
        if (auto logger = services.logger()) {
            try {
                // Rethrown inside a try only to reach the exception's text.
                std::rethrow_exception(failure);
            } catch (const std::exception &e) {
                logger->fatal(std::string("Failed to initialize services: ") + e.what());
            } catch (...) {
                logger->fatal("Failed to initialize services: unknown error");
            }
        }
        std::rethrow_exception(failure);
    }
}

} // namespace zorim::app
