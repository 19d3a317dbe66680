/*
 * Brings the transport service up in a fixed order. The identity keeper loads first, and a
 * discovery identity is created from it. Consent restores next, then the LAN transport, mesh
 * router and private-group engine are built. Groups start, then the router starts, and Bluetooth
 * and the diagnostics sampler come last. Later parts read earlier ones through lambdas that
 * capture this, so the router needs _consent and _discoveryIdentity, and Bluetooth needs *_mesh.
 * After every await a weak copy of _alive is checked, and initialization stops quietly once that
 * token has been released.
 */
#include "service/transport/transport_service.h"

#include "controller/login_controller.h"
#include "core/errors.h"
#include "core/json.h"
#include "groups/private_group_engine.h"
#include "identity/discovery_identity.h"
#include "lan/lan_transport.h"
#include "service/diagnostics/field_diagnostics_service.h"
#include "service/storage/database_mesh_store.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_mesh_store.h"
#include "service/storage/feature_store.h"
#include "service/storage/group_database_store.h"
#include "service/transport/discovery/android_discovery_service.h"
#include "service/transport/identity/identity_keeper.h"
#include "service/transport/transport_limits.h"
#include "session/noise_session_policy.h"
#include "transport/ble/ble_mesh_transport.h"

namespace zorim::app {

namespace {

// Only const is cast away; the result shares ownership with the alias the discovery identity
// handed out.
std::shared_ptr<MeshIdentity> mutableAlias(const std::shared_ptr<const MeshIdentity> &alias) {
    // Sessions take the alias as the identity they sign with; nothing of theirs writes to it.
    return std::const_pointer_cast<MeshIdentity>(alias);
}

} // namespace

QCoro::Task<> TransportService::initialize() {
    // The flag is set before the first await, so a second call made while the first is still
    // suspended also throws.
    if (_initializing) throw StateError("Transport already initialized");
    _initializing = true;
    // The weak copy is taken before any await; members are touched after an await only while it
    // has not expired.
    std::weak_ptr<bool> alive = _alive;

    _preferences = _dependencies.sharedPreferences;
    // Sessions start, age and expire on the router clock, so a step of the system clock moves none.
    _noisePolicy = std::make_unique<NoiseSessionPolicy>(*_clock);

    // The identity must be loaded before DiscoveryIdentity::create reads its identity and saver.
    auto identity = _setUpIdentity();
    co_await std::move(identity);
    if (alive.expired()) co_return;

    auto discovery = DiscoveryIdentity::create(_identity->identity(), _identity->saver(), *_clock);
    _discoveryIdentity = co_await std::move(discovery);
    if (alive.expired()) co_return;
    // The contact keys, pins, running windows and group capabilities come back with the consent role.
    _buildConsent();
    // The discovery id is read only after consent has restored and the discovery identity exists.
    _consent->restore();
    discoveryId = QString::fromStdString(publicDiscoveryId());

    // These builders do not await; their order matters because the router and group engine reach
    // _consent, _identity and _discoveryIdentity.
    _buildLan();
    _buildRouter();
    _buildGroupEngine();

    // A failing group start is caught inside _startGroups, so the router and Bluetooth still start
    // without groups.
    auto groupsStart = _startGroups();
    co_await std::move(groupsStart);
    if (alive.expired()) co_return;

    auto routerStart = _mesh->start();
    co_await std::move(routerStart);
    if (alive.expired()) co_return;
    // The area flags are copied only after the router has started.
    const auto flags = _mesh->areaFlags();
    areaFlags = QList<AreaFlag>(flags.begin(), flags.end());

    // Bluetooth is built after the router because BleMeshTransport takes *_mesh, and the sampler
    // reads _mesh.
    _buildBluetooth();
    _installSampler();
}

QCoro::Task<> TransportService::_setUpIdentity() {
    // Warnings from the keeper go through this service's warn.
    _identity = std::make_unique<IdentityKeeper>(
        _platform.secureStore, *_clock, identityPersisted, [this](std::string_view m) { warn(m); }, _random);
    auto loading = _identity->load();
    co_await std::move(loading);
}

void TransportService::_buildLan() {
    LanTransportConfig config;
    // Each callback reads _consent at call time, so the LAN always sees the current profile and
    // proof.
    config.localProfile = [this]() { return _consent->profile(); };
    config.identity = _identity->identity();
    config.publicProfile = [this]() { return _consent->publicProfile(); };
    // The alias is fetched on every call, so a rotated alias reaches the LAN without a rebuild.
    config.aliasIdentity = [this]() { return mutableAlias(_discoveryIdentity->current()); };
    config.discoveryProof = [this]() { return _consent->currentDiscoveryProof(); };
    config.verifyPeer = [this](PeerProfile hello, PeerProfile contact, bool automatic) {
        return _consent->verifyPrivatePeer(std::move(hello), std::move(contact), automatic);
    };
    // A peer counts as recognized when consent maps its alias to a contact.
    config.isRecognized = [this](const PeerProfile &alias) { return _consent->recognized(alias).has_value(); };
    config.hostOptions = _platform.lanHostOptions;
    _lan = std::make_unique<LanTransport>(std::move(config), *_clock);
}

void TransportService::_buildRouter() {
    auto &database = *_dependencies.databaseService;
    // The lambda copies the clock pointer rather than this, so the stores' time source never goes
    // through the service.
    Clock *clock = _clock;
    auto now = [clock]() { return clock->now(); };
    _pendingStore = std::make_unique<DatabaseMeshStore>(database);
    // Public posts and area flags use separate FeatureStore instances on the same database, told
    // apart by namespace.
    _publicStore = std::make_unique<PublicMeshStore>(std::string(transport::kAreaPostNamespace),
                                                     std::make_shared<FeatureStore>(database, now));
    _flagStore = std::make_unique<FeatureMeshStore>(std::string(transport::kAreaFlagNamespace),
                                                    std::make_shared<FeatureStore>(database, now));

    MeshRouter::Collaborators c;
    // Unlike the LAN's callback, the router gets the alias current at this moment, taken once.
    c.identity = _discoveryIdentity->current();
    c.recipientOf = [this](const std::string &aliasId) { return _discoveryIdentity->recipient(aliasId); };
    // Yields the contact's id for a recognized alias, or nothing for a stranger.
    c.contactOf = [this](const PeerProfile &alias) -> std::optional<std::string> {
        auto contact = _consent->recognized(alias);
        if (!contact) return std::nullopt;
        return contact->id();
    };
    c.profileSource = [this]() { return _consent->publicProfile(); };
    // The host addresses are read at each call and converted to std::string.
    c.addressSource = [this]() {
        std::vector<std::string> addresses;
        for (const auto &address : hostAddresses.value())
            addresses.push_back(address.toStdString());
        return addresses;
    };
    c.onData = [this](MeshPeer peer, Bytes bytes) { return _onMeshData(std::move(peer), std::move(bytes)); };
    c.onArea = [this](const AreaPost &post) { return _receiveArea(post); };
    c.onLinkLost = [this](const std::string &linkId) { onLinkDropped(linkId); };
    c.pendingStore = _pendingStore.get();
    c.publicStore = _publicStore.get();
    c.flagStore = _flagStore.get();
    c.clock = _clock;
    c.random = &_random;
    _mesh = std::make_unique<MeshRouter>(std::move(c));
}

void TransportService::_buildGroupEngine() {
    // The store reads the device id from the login controller each time it asks, not once here.
    auto login = _dependencies.loginController;
    Clock *clock = _clock;
    auto store = std::make_shared<GroupDatabaseStore>(
        *_dependencies.databaseService, [login]() { return login->deviceId.value().toStdString(); },
        [clock]() { return clock->now(); }, _random);

    // Background pumps keep the engine alive, so its callbacks must not outlive the service.
    std::weak_ptr<bool> alive = _alive;
    // Callbacks that must act throw StateError after close instead of touching a dead service.
    auto live = [alive]() {
        if (alive.expired()) throw StateError("Transport closed");
    };
    PrivateGroupEngine::Collaborators c;
    c.identity = _identity->identity();
    c.profile = [this, live]() {
        live();
        return _consent->profile();
    };
    c.store = std::move(store);
    // Query callbacks degrade after close instead of throwing: empty contact lists, and isBlocked
    // answers true so nothing passes as unblocked.
    c.contacts = [this, alive]() { return alive.expired() ? std::vector<PeerProfile>() : groupContacts(); };
    c.reachable = [this, alive]() { return alive.expired() ? std::vector<PeerProfile>() : _reachableGroupContacts(); };
    c.isBlocked = [this, alive](const std::string &id) { return alive.expired() || _blocked(id); };
    c.send = [this, live](std::string peerId, Bytes packet) {
        live();
        return _sendGroupPacket(std::move(peerId), std::move(packet));
    };
    // Mirrors the engine's groups into the groups property on every change.
    c.changed = [this, alive]() {
        if (alive.expired()) return;
        const auto all = groupEngine->groups();
        groups = QList<PrivateGroup>(all.begin(), all.end());
    };
    c.clock = [clock]() { return clock->now(); };
    c.onError = [this, alive](const std::exception &e) {
        if (!alive.expired()) warn(std::string("Group engine: ") + e.what());
    };
    c.onMessage = _dependencies.onGroupMessage;
    groupEngine = std::make_shared<PrivateGroupEngine>(std::move(c), _random);
}

QCoro::Task<> TransportService::_startGroups() {
    std::weak_ptr<bool> alive = _alive;
    // Any exception from the engine's start is turned into a warning, so initialize continues.
    try {
        auto starting = groupEngine->start();
        co_await std::move(starting);
        if (alive.expired()) co_return;
        const auto all = groupEngine->groups();
        groups = QList<PrivateGroup>(all.begin(), all.end());
        // groupsReady becomes true only after the groups have been copied.
        groupsReady = true;
    } catch (const std::exception &e) {
        // After close even the failure is left unreported.
        if (alive.expired()) co_return;
        // Groups stay unavailable until they are recovered; everything else starts.
        groupsReady = false;
        groups = QList<PrivateGroup>();
        warn(std::string("Private groups unavailable: ") + e.what());
    }
}

std::vector<PeerProfile> TransportService::_reachableGroupContacts() const {
    std::vector<PeerProfile> reachable;
    for (auto &contact : groupContacts())
        if (isSecureReady(contact.id()) || canQueueSealed(contact.id())) reachable.push_back(std::move(contact));
    return reachable;
}

QCoro::Task<> TransportService::_sendGroupPacket(std::string peerId, Bytes packet) {
    // The packet's bytes follow the "GROUP:" prefix as they are, and the send waits for the peer's
    // receipt.
    std::string text = "GROUP:";
    text.append(reinterpret_cast<const char *>(packet.data()), packet.size());
    EnvelopeOptions options;
    options.waitForReceipt = true;
    auto sending = sendEnvelope(std::move(peerId), std::move(text), options);
    co_await std::move(sending);
}

void TransportService::_buildBluetooth() {
    _bleBackend = _platform.makeBleBackend();
    BleMeshTransport::PacketCounter counter;
    // Without field diagnostics the counter stays empty.
    if (auto diagnostics = _dependencies.fieldDiagnostics) {
        counter = [diagnostics](bool sent, std::size_t bytes) {
            diagnostics->blePacket(sent, static_cast<std::int64_t>(bytes));
        };
    }
    // Bluetooth errors become warnings prefixed with kBluetoothUnavailable.
    auto sink = [this](const std::exception &e) { warn(std::string(transport::kBluetoothUnavailable) + e.what()); };
    bleTransport = std::make_unique<BleMeshTransport>(*_bleBackend, sink, counter, *_mesh, _random);
    // The subscription kept in _bleChanges copies status and link count into the properties on
    // each change.
    _bleChanges = bleTransport->changes().listen([this]() {
        bleStatus = bleTransport->status();
        bleLinkCount = static_cast<int>(bleTransport->linkCount());
    });
}

void TransportService::_installSampler() {
    // Without field diagnostics no sampler is installed at all.
    if (!_dependencies.fieldDiagnostics) return;
    _dependencies.fieldDiagnostics->setSampler([this, alive = std::weak_ptr<bool>(_alive)]() -> QCoro::Task<> {
        // Once the service is gone the sampler returns a task that finishes at once.
        if (alive.expired()) return []() -> QCoro::Task<> { co_return; }();
        return _sample();
    });
}

QCoro::Task<> TransportService::_sample() {
    std::weak_ptr<bool> alive = _alive;
    auto discovery = _dependencies.androidDiscoveryService;
    if (discovery) {
        // The battery is refreshed first, so the values read below are current.
        auto refreshing = discovery->refreshBattery();
        co_await std::move(refreshing);
        if (alive.expired()) co_return;
    }
    auto diagnostics = _dependencies.fieldDiagnostics;
    // A service that closed during the refresh, or has no router, records no sample.
    if (isClosed() || !diagnostics || !_mesh) co_return;
    const auto d = _mesh->diagnostics();
    std::optional<std::int64_t> battery;
    std::optional<bool> charging;
    // Without the discovery service, battery and charging stay empty in the sample.
    if (discovery) {
        battery = discovery->batteryPercent.value();
        charging = discovery->charging.value();
    }
    diagnostics->sample(static_cast<std::int64_t>(d.slowLinks), static_cast<std::int64_t>(d.fastLinks),
                        static_cast<std::int64_t>(d.neighbours), static_cast<std::int64_t>(d.relayedPeers),
                        static_cast<std::int64_t>(d.pending), battery, charging, d.maximumRouteHops,
                        meshHandshakeStarts(), meshNoiseSessions());
}

} // namespace zorim::app
