/*
 * Builds the consent role and forwards the service's consent and contact queries to it.
 * `_buildConsent` gives the role callbacks wherever a value can change: the router through
 * `_mesh`, the login values and the connection service through the container getter are each read
 * again at every call. It reads `_identity` and `_discoveryIdentity`, so both must be set before
 * it runs. Each query answers an empty or false value while the role is missing, except the
 * property getters, which dereference it, and `setRecognition`, which throws.
 */
#include "service/transport/transport_service.h"

#include "controller/login_controller.h"
#include "core/errors.h"
#include "identity/discovery_identity.h"
#include "service/transport/connection/connection_service.h"
#include "service/transport/identity/identity_keeper.h"
#include "service/trust/trusted_peers_service.h"

namespace zorim::app {

namespace {

// The service pointer is taken by value, so the connection service stays alive until the removal
// ends even though the caller never waits for it.
QCoro::Task<> unregisterQuietly(std::shared_ptr<ConnectionService> connections, std::string contactId) {
    try {
        co_await connections->unregisterConnection(std::move(contactId));
    } catch (...) {
        // The registry logs its own failed removal; the revocation goes on.
    }
}

} // namespace

void TransportService::_buildConsent() {
    ConversationConsent::Collaborators c;
    c.clock = _clock;
    // A copy of the identity pointer as held at build time.
    c.identity = _identity->identity();
    c.discovery = _discoveryIdentity;
    c.router = [this]() { return _mesh.get(); };
    auto login = _dependencies.loginController;
    // A missing login controller means no communication is allowed.
    c.communicationAllowed = [login]() { return login && login->communicationAllowed.value(); };
    // Read afresh at each call, so profile edits reach the role without rebuilding it.
    c.profileValues = [login]() {
        OwnProfileValues v;
        v.deviceId = login->deviceId.value();
        v.username = login->username.value();
        v.age = login->age.value();
        v.gender = login->gender.value();
        v.shareAge = login->shareAge.value();
        v.shareGender = login->shareGender.value();
        v.discoverable = login->discoverable.value();
        return v;
    };
    c.isBlocked = [this](const std::string &id) { return _blocked(id); };
    c.closed = [this]() { return isClosed(); };
    // Without a trusted-peers service `trustContact` is left empty.
    if (auto trusted = _dependencies.trustedPeersService)
        c.trustContact = [trusted](std::string contactId) { return trusted->add(std::move(contactId)); };
    // Consent changes are saved through the keeper's save chain.
    c.saveIdentity = _identity->saver();
    c.unregisterConnection = [this](const std::string &contactId) {
        // The getter itself may be empty, and when set it answers null while the connection
        // service is unregistered; either way nothing is removed.
        if (!_dependencies.connectionService) return;
        if (auto connections = _dependencies.connectionService()) unregisterQuietly(connections, contactId);
    };
    c.directSessions = [this]() {
        std::vector<DirectSessionView> views;
        for (const auto &[endpointId, session] : directSessions.all()) {
            DirectSessionView view;
            view.endpointId = endpointId;
            if (session->peer()) view.peerId = session->peer()->id();
            // A session counts as live only when connected and not declined; a session without a
            // peer is left without a peer id.
            view.live = session->state() == SessionState::connected && !session->declined();
            views.push_back(std::move(view));
        }
        return views;
    };
    c.closeDirectSession = [this](const std::string &endpointId, const std::string &reason) {
        directSessions.closeQuietly(endpointId, reason);
    };
    c.warn = [this](const std::string &message) { warn(message); };
    // Announcing the profile, the peer list, pairing and private mesh sessions join with their roles.
    _consent = std::make_unique<ConversationConsent>(std::move(c));
}

QProperty<QMap<QString, QString>> &TransportService::contactKeys() const {
    return _consent->contactKeys;
}
QProperty<QMap<QString, QString>> &TransportService::verifiedPins() const {
    return _consent->verifiedPins;
}
QProperty<QMap<QString, bool>> &TransportService::recognitionSettings() const {
    return _consent->recognitionSettings;
}
QProperty<QMap<QString, bool>> &TransportService::groupCapabilities() const {
    return _consent->groupCapabilities;
}

std::string TransportService::publicDiscoveryId() const {
    // An empty string before `initialize`.
    return _consent ? _consent->publicDiscoveryId() : "";
}

std::vector<PeerProfile> TransportService::knownContacts() const {
    return _consent ? _consent->knownContacts() : std::vector<PeerProfile>();
}

bool TransportService::hasConversationConsent(const std::string &contactId) const {
    return _consent && _consent->hasConversationConsent(contactId);
}

bool TransportService::hasKnownIdentity(const std::string &contactId) const {
    return _consent && _consent->hasKnownIdentity(contactId);
}

bool TransportService::hasVerifiedIdentity(const std::string &contactId) const {
    return _consent && _consent->hasVerifiedIdentity(contactId);
}

bool TransportService::recognitionEnabled(const std::string &contactId) const {
    return _consent && _consent->recognitionEnabled(contactId);
}

QCoro::Task<> TransportService::recordLocalMessage(std::string contactId) {
    if (!_consent) co_return;
    auto recording = _consent->recordLocalMessage(std::move(contactId));
    co_await std::move(recording);
}

QCoro::Task<> TransportService::setRecognition(std::string contactId, bool enabled) {
    // Unlike the queries, a write before `initialize` is an error, not a no-op.
    if (!_consent) throw StateError("Transport not initialized");
    auto setting = _consent->setRecognition(std::move(contactId), enabled);
    co_await std::move(setting);
}

std::optional<PeerProfile> TransportService::resolveDiscovery(const std::string &aliasId) const {
    return _consent ? _consent->resolveDiscovery(aliasId) : std::nullopt;
}

std::optional<TimePoint> TransportService::consentDeadline(const std::string &contactId) const {
    return _consent ? _consent->consentDeadline(contactId) : std::nullopt;
}

std::vector<PeerProfile> TransportService::groupContacts() const {
    std::vector<PeerProfile> contacts;
    if (!_consent) return contacts;
    // Example: known contacts a and b with capabilities {a: true} give [a]; a contact missing from
    // the map counts as not taking groups.
    const auto capabilities = _consent->groupCapabilities.value();
    for (auto &contact : knownContacts())
        if (capabilities.value(QString::fromStdString(contact.id()), false)) contacts.push_back(std::move(contact));
    return contacts;
}

QCoro::Task<> TransportService::_onMeshData(MeshPeer, Bytes) {
    // Until inbound delivery is wired in, nothing addressed here is taken, so the router sends no receipt.
    throw StateError("Unapproved or unavailable mesh peer");
    co_return;
}

QCoro::Task<> TransportService::_receiveArea(AreaPost) {
    // The router keeps and stores received posts itself; the area list is read from it.
    co_return;
}

} // namespace zorim::app
