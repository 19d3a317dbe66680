#pragma once

#include <QList>
#include <QMap>
#include <QProperty>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/app_lifecycle.h"
#include "core/change_stream.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "groups/private_group.h"
#include "identity/mesh_identity.h"
#include "lan/lan_host_io.h"
#include "mesh/area_flag.h"
#include "mesh/mesh_router.h"
#include "mesh/public_area.h"
#include "service/transport/consent/conversation_consent.h"
#include "service/transport/inbound/direct_sessions.h"
#include "service/transport/message_transport.h"
#include "service/transport/transport_dependencies.h"
#include "session/secure_session.h"
#include "transport/ble/ble_backend.h"

namespace zorim {
class BleMeshTransport;
class DiscoveryIdentity;
class LanTransport;
class NoiseSessionPolicy;
class PrivateGroupEngine;
} // namespace zorim

namespace zorim::app {

class DatabaseMeshStore;
class FeatureMeshStore;
class IdentityKeeper;
class Logger;
class PublicMeshStore;
class SecureStore;

/// What the transport service takes from the platform rather than from the container.
struct TransportPlatform {
    /// Where the long-term identity is kept.
    std::shared_ptr<SecureStore> secureStore;
    /// The radio under the Bluetooth mesh link (a virtual one in tests).
    std::function<std::shared_ptr<BleBackend>()> makeBleBackend;
    /// The device's one router clock: the discovery identity, the router, the Noise session policy,
    /// the group engine and the Bluetooth link all read it. Must outlive the service.
    Clock *routerClock = nullptr;
    /// Null gives the system source.
    crypto::RandomSource *random = nullptr;
    /// Passed to the LAN host (tests keep it on loopback).
    LanHostOptions lanHostOptions;
};

/// The transport service: owns the long-term and alias identities, the links, the router and the
/// group engine, and publishes their state as observable values. A facade: each role (identity and
/// persistence, consent, sessions, delivery, peers, groups) lives in a role object that owns its state;
/// this class builds them in `initialize` and wires their callbacks to each other.
///
/// Constructed -> initialised (identity held, collaborators built, router ticking, no link) ->
/// registered -> started -> closed.
class TransportService : public AppLifecycle, public MessageTransport {
    Q_OBJECT

public:
    TransportService(TransportDependencies dependencies, TransportPlatform platform);
    ~TransportService() override;

    /// Loads or creates the identity and builds every collaborator; opens no link and starts no
    /// radio. Only identity storage and the group engine's start may fail without failing this.
    /// Once only: a second call fails with "Transport already initialized".
    QCoro::Task<> initialize();
    /// Stops the router, the radio, the LAN transport and the group engine, then closes.
    QCoro::Task<> onClose() override;

    // Observable values -------------------------------------------------------------------------
    QProperty<BleStatus> bleStatus{BleStatus::starting};
    QProperty<int> bleLinkCount{0};
    QProperty<bool> hosting{false};
    QProperty<bool> connecting{false};
    QProperty<bool> localConnectionFailed{false};
    QProperty<bool> offlineWebAvailable{false};
    QProperty<QStringList> hostAddresses;
    QProperty<int> lanSessionCount{0};
    /// False while the long-term identity is not known to be saved.
    QProperty<bool> identityPersisted{true};
    QProperty<QString> discoveryId;
    QProperty<QStringList> verifying;
    QProperty<QList<PrivateGroup>> groups;
    QProperty<bool> groupsReady{false};
    QProperty<QList<AreaPost>> areaPosts;
    QProperty<QList<AreaFlag>> areaFlags;
    /// Raised on every router change, so computed area values recompute.
    QProperty<int> areaRevision{0};

    // Collaborators -----------------------------------------------------------------------------
    const TransportDependencies &dependencies() const { return _dependencies; }
    /// The long-term identity (null before `initialize`).
    const std::shared_ptr<MeshIdentity> &identity() const;
    DiscoveryIdentity *discoveryIdentity() const { return _discoveryIdentity.get(); }
    MeshRouter *mesh() const { return _mesh.get(); }
    LanTransport *lan() const { return _lan.get(); }
    NoiseSessionPolicy *noisePolicy() const { return _noisePolicy.get(); }
    Clock &clock() const { return *_clock; }
    std::shared_ptr<PrivateGroupEngine> groupEngine;
    std::unique_ptr<BleMeshTransport> bleTransport;
    const AreaFlagPolicy flagPolicy{3, 0.3};
    DirectSessions directSessions;

    // Diagnostics -------------------------------------------------------------------------------
    MeshDiagnostics diagnostics() const;
    /// Private mesh Noise sessions held.
    int meshNoiseSessions() const { return 0; }
    int meshHandshakeStarts() const;

    // Identity persistence ----------------------------------------------------------------------
    /// One recovery attempt of a failed identity save (run by maintenance).
    QCoro::Task<> recoverIdentityPersistence();
    /// Whether recovery met a different stored identity and gave up for this run.
    bool identityRecoveryAbandoned() const;

    // MessageTransport --------------------------------------------------------------------------
    QCoro::Task<> sendEnvelope(std::string deviceId, std::string text, EnvelopeOptions options) override;
    bool hasConversationConsent(const std::string &contactId) const override;
    QCoro::Task<> recordLocalMessage(std::string contactId) override;
    bool isSecureReady(const std::string &deviceId) const override;
    bool canQueueSealed(const std::string &deviceId) const override;
    Clock &messageClock() const override { return *_clock; }

    // Consent and contacts (the consent role; these exist once `initialize` built it) -------------
    ConversationConsent &consent() const { return *_consent; }
    QProperty<QMap<QString, QString>> &contactKeys() const;
    QProperty<QMap<QString, QString>> &verifiedPins() const;
    QProperty<QMap<QString, bool>> &recognitionSettings() const;
    QProperty<QMap<QString, bool>> &groupCapabilities() const;
    std::string publicDiscoveryId() const;
    std::vector<PeerProfile> knownContacts() const;
    bool hasKnownIdentity(const std::string &contactId) const;
    bool hasVerifiedIdentity(const std::string &contactId) const;
    bool recognitionEnabled(const std::string &contactId) const;
    QCoro::Task<> setRecognition(std::string contactId, bool enabled);
    std::optional<PeerProfile> resolveDiscovery(const std::string &aliasId) const;
    /// The end of the contact's conversation window on the router clock, if one is open.
    std::optional<TimePoint> consentDeadline(const std::string &contactId) const;
    /// The known contacts whose software takes private groups.
    std::vector<PeerProfile> groupContacts() const;

    /// The router's drop-link callback: the link was removed because its send failed or timed out.
    void onLinkDropped(const std::string &linkId);

private:
    Logger &log() const;
    void warn(std::string_view message) const;
    bool _blocked(const std::string &id) const;

    QCoro::Task<> _onMeshData(MeshPeer peer, Bytes bytes);
    QCoro::Task<> _receiveArea(AreaPost post);

    // Steps of `initialize` (transport_service_initialize.cpp).
    QCoro::Task<> _setUpIdentity();
    void _buildConsent();
    void _buildLan();
    void _buildRouter();
    void _buildGroupEngine();
    QCoro::Task<> _startGroups();
    void _buildBluetooth();
    void _installSampler();
    std::vector<PeerProfile> _reachableGroupContacts() const;
    QCoro::Task<> _sendGroupPacket(std::string peerId, Bytes packet);
    QCoro::Task<> _sample();

    TransportDependencies _dependencies;
    TransportPlatform _platform;
    Clock *_clock;
    crypto::RandomSource &_random;
    bool _initializing = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    std::shared_ptr<PreferencesStore> _preferences;
    std::unique_ptr<NoiseSessionPolicy> _noisePolicy;
    std::unique_ptr<IdentityKeeper> _identity;
    std::shared_ptr<DiscoveryIdentity> _discoveryIdentity;
    std::unique_ptr<ConversationConsent> _consent;
    std::unique_ptr<LanTransport> _lan;
    std::unique_ptr<DatabaseMeshStore> _pendingStore;
    std::unique_ptr<PublicMeshStore> _publicStore;
    std::unique_ptr<FeatureMeshStore> _flagStore;
    std::unique_ptr<MeshRouter> _mesh;
    std::shared_ptr<BleBackend> _bleBackend;
    ChangeStream::Subscription _bleChanges;
};

} // namespace zorim::app
