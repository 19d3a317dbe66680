#pragma once

#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/app_services.h"
#include "await_task.h"
#include "controller/login_controller.h"
#include "core/clock.h"
#include "fake_preferences_store.h"
#include "fake_secure_store.h"
#include "groups/private_group_engine.h"
#include "identity/discovery_identity.h"
#include "service/diagnostics/field_diagnostics_service.h"
#include "service/shell/logging_service.h"
#include "service/storage/database_service.h"
#include "service/transport/transport_service.h"
#include "service/trust/blacklist_service.h"
#include "service/trust/trusted_peers_service.h"
#include "temp_database.h"
#include "virtual_radio.h"

namespace zorim::test {

/// One device's transport service over the stores a restart would find again: a secure store, a
/// preferences store and a database in a temporary folder, all kept by the harness, and the
/// services the transport reads, on one manual router clock and a virtual radio. `make` builds a
/// fresh service each time, so two calls are two runs of the program on the same data.
class TransportHarness {
public:
    explicit TransportHarness(std::string deviceId = "device-a") : _deviceId(std::move(deviceId)) {}
    ~TransportHarness() { closeRun(); }
    TransportHarness(const TransportHarness &) = delete;
    TransportHarness &operator=(const TransportHarness &) = delete;

    /// A new run: the container's services and a transport service, not yet initialised.
    std::shared_ptr<app::TransportService> make() {
        closeRun();
        services = std::make_unique<app::AppServices>();
        services->registerService<app::PreferencesStore>(prefs);
        logging = services->registerService(
            std::make_shared<app::LoggingService>(true, [this](app::LogLevel level, const std::string &entry) {
                if (level == app::LogLevel::warning) warnings.push_back(entry);
            }));
        database = std::make_shared<app::DatabaseService>(folder.provider());
        services->registerService(database, [db = database]() { return db->close(); });
        login = services->registerService(std::make_shared<app::LoginController>(*services));
        awaitTask(login->ready());
        login->deviceId = QString::fromStdString(_deviceId);
        login->username = QStringLiteral("Ada");
        trusted = std::make_shared<app::TrustedPeersService>(*services);
        awaitTask(trusted->init());
        services->registerService(trusted);
        blacklist = std::make_shared<app::BlacklistService>(*services);
        awaitTask(blacklist->init());
        services->registerService(blacklist);

        app::TransportDependencies d;
        d.blacklistService = blacklist;
        d.databaseService = database;
        d.loggingService = logging;
        d.loginController = login;
        d.sharedPreferences = prefs;
        d.trustedPeersService = trusted;
        d.fieldDiagnostics = fieldDiagnostics;
        app::TransportPlatform platform;
        platform.secureStore = secureStore;
        platform.routerClock = &clock;
        platform.makeBleBackend = [this]() {
            // A disposed radio device cannot be used again, so each run takes a device of its own.
            bleDevice = &radio.add(_deviceId + "#" + std::to_string(++_runs));
            return std::shared_ptr<BleBackend>(bleDevice, [](BleBackend *) {});
        };
        transport = std::make_shared<app::TransportService>(std::move(d), std::move(platform));
        return transport;
    }

    /// A new run, initialised and registered as start-up does it.
    std::shared_ptr<app::TransportService> start() {
        auto service = make();
        awaitTask(service->initialize());
        services->registerService(service);
        return service;
    }

    /// Closes the run's services (the transport first) and forgets them; the stores stay.
    void closeRun() {
        if (!services) return;
        if (transport && !transport->isClosed()) awaitTask(transport->onClose());
        awaitTask(services->reset());
        transport.reset();
        services.reset();
    }

    /// The text in secure storage, or nothing.
    std::optional<std::string> storedIdentity() const {
        auto it = secureStore->values.find("zorim_mesh_identity");
        if (it == secureStore->values.end()) return std::nullopt;
        return it->second;
    }

    /// Pairs `count` contacts on the discovery identity (every third verified) and marks each able to
    /// take groups, then saves; a restart finds them as contacts with keys.
    std::vector<PeerProfile> seedContacts(app::TransportService &service, int count) {
        std::vector<PeerProfile> contacts;
        auto &discovery = *service.discoveryIdentity();
        auto capabilities = OrderedJson::object();
        for (int i = 0; i < count; ++i) {
            auto keys = MeshIdentity::create();
            auto alias = MeshIdentity::create();
            PeerProfile contact("contact-" + std::to_string(i), "Person " + std::to_string(i), 0, "unspecified",
                                keys->publicKeys());
            PeerProfile aliasProfile(alias->id(), "Alias", 0, "unspecified", alias->publicKeys());
            auto secret = SymmetricKey::fromView(crypto::systemRandom().bytes(32));
            awaitTask(discovery.bind(aliasProfile, contact, std::move(secret), std::nullopt, 1, true, i % 3 == 0));
            capabilities[contact.id()] = true;
            contacts.push_back(contact);
        }
        service.identity()->metadata()["groupCapabilities"] = capabilities;
        awaitTask(discovery.persist());
        return contacts;
    }

    ManualClock clock;
    VirtualRadio radio{clock};
    /// The radio device of the latest run.
    VirtualBleBackend *bleDevice = nullptr;
    TempFolder folder;
    std::shared_ptr<FakeSecureStore> secureStore = std::make_shared<FakeSecureStore>();
    std::shared_ptr<FakePreferencesStore> prefs = std::make_shared<FakePreferencesStore>();
    std::vector<std::string> warnings;
    /// Handed to the next run when set.
    std::shared_ptr<app::FieldDiagnosticsService> fieldDiagnostics;

    std::unique_ptr<app::AppServices> services;
    std::shared_ptr<app::LoggingService> logging;
    std::shared_ptr<app::DatabaseService> database;
    std::shared_ptr<app::LoginController> login;
    std::shared_ptr<app::TrustedPeersService> trusted;
    std::shared_ptr<app::BlacklistService> blacklist;
    std::shared_ptr<app::TransportService> transport;

private:
    std::string _deviceId;
    int _runs = 0;
};

} // namespace zorim::test
