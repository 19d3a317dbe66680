#include "service/transport/transport_service.h"

#include "controller/login_controller.h"
#include "core/errors.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "service/transport/identity/identity_keeper.h"

namespace zorim::app {

namespace {

std::string genderName(const QString &key) {
    if (key == QLatin1String("M")) return "male";
    if (key == QLatin1String("F")) return "female";
    if (key == QLatin1String("O")) return "other";
    return "unspecified";
}

std::optional<std::string> keyIdOf(const PeerProfile &profile) {
    if (!profile.identity()) return std::nullopt;
    try {
        return MeshIdentity::publicId(*profile.identity());
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

std::string TransportService::publicDiscoveryId() const {
    return _discoveryIdentity ? _discoveryIdentity->current()->id() : std::string();
}

void TransportService::_restoreConsent() {
    QMap<QString, QString> pins;
    for (const auto &[id, key] : _discoveryIdentity->pins())
        pins.insert(QString::fromStdString(id), QString::fromStdString(key));
    QMap<QString, QString> keys;
    for (const auto &[id, key] : _discoveryIdentity->contactKeys()) {
        keys.insert(QString::fromStdString(id), QString::fromStdString(key));
        // A window still running from the last outgoing message survives the restart.
        const auto deadline = _discoveryIdentity->recognitionDeadline(id);
        if (deadline && _discoveryIdentity->allowsRecognition(id)) _consentDeadlines[id] = *deadline;
    }
    verifiedPins = pins;
    contactKeys = keys;
}

bool TransportService::hasKnownIdentity(const std::string &contactId) const {
    return contactKeys.value().contains(QString::fromStdString(contactId));
}

bool TransportService::hasVerifiedIdentity(const std::string &contactId) const {
    return verifiedPins.value().contains(QString::fromStdString(contactId));
}

std::optional<TimePoint> TransportService::consentDeadline(const std::string &contactId) const {
    auto it = _consentDeadlines.find(contactId);
    if (it == _consentDeadlines.end()) return std::nullopt;
    return it->second;
}

bool TransportService::hasConversationConsent(const std::string &contactId) const {
    if (!_dependencies.loginController || !_dependencies.loginController->communicationAllowed.value()) return false;
    if (!hasKnownIdentity(contactId)) return false;
    if (hasVerifiedIdentity(contactId) && _discoveryIdentity && _discoveryIdentity->allowsRecognition(contactId))
        return true;
    const auto deadline = consentDeadline(contactId);
    return deadline && *deadline > _clock->now();
}

QCoro::Task<> TransportService::recordLocalMessage(std::string contactId) {
    if (!hasConversationConsent(contactId)) co_return;
    _consentDeadlines[contactId] = _clock->now() + std::chrono::seconds(86'400);
    auto recording = _discoveryIdentity->recordOutbound(contactId);
    co_await std::move(recording);
}

std::vector<PeerProfile> TransportService::knownContacts() const {
    std::vector<PeerProfile> contacts;
    if (!_discoveryIdentity) return contacts;
    for (auto &contact : _discoveryIdentity->knownContacts())
        if (hasKnownIdentity(contact.id()) && !_blocked(contact.id())) contacts.push_back(std::move(contact));
    return contacts;
}

std::vector<PeerProfile> TransportService::groupContacts() const {
    std::vector<PeerProfile> contacts;
    const auto capabilities = groupCapabilities.value();
    for (auto &contact : knownContacts())
        if (capabilities.value(QString::fromStdString(contact.id()), false)) contacts.push_back(std::move(contact));
    return contacts;
}

PeerProfile TransportService::_profile() const {
    const auto &login = *_dependencies.loginController;
    std::int64_t age = 0;
    if (login.shareAge.value()) {
        bool ok = false;
        const auto parsed = login.age.value().trimmed().toLongLong(&ok);
        age = ok ? parsed : 0;
    }
    const std::string gender = login.shareGender.value() ? genderName(login.gender.value()) : "unspecified";
    return PeerProfile(login.deviceId.value().toStdString(), login.username.value().toStdString(), age, gender,
                       identity()->publicKeys(), {}, login.discoverable.value());
}

PeerProfile TransportService::_publicProfile() const {
    return _discoveryIdentity->publicProfile(_profile(), [this](const std::string &id) { return !_blocked(id); });
}

DiscoveryProof TransportService::_currentDiscoveryProof() const {
    return DiscoveryProof{_discoveryIdentity->generation(),
                          std::const_pointer_cast<MeshIdentity>(_discoveryIdentity->current()), _publicProfile()};
}

std::optional<PeerProfile> TransportService::_recognized(const PeerProfile &aliasProfile) const {
    auto &discovery = *_discoveryIdentity;
    std::optional<PeerProfile> presence;
    if (_mesh) {
        if (auto it = _mesh->peers.find(aliasProfile.id()); it != _mesh->peers.end()) presence = it->second.profile;
    }
    auto candidate = discovery.authenticated(aliasProfile.id());
    if (!candidate) candidate = discovery.recognize(aliasProfile);
    if (!candidate && presence) candidate = discovery.recognize(*presence);
    if (!candidate) return std::nullopt;
    const auto &id = candidate->id();
    const auto keyId = keyIdOf(*candidate);
    const auto known = contactKeys.value().value(QString::fromStdString(id));
    if (_blocked(id) || !keyId || known.isEmpty() || known.toStdString() != *keyId || !discovery.allowsRecognition(id))
        return std::nullopt;
    return candidate;
}

QCoro::Task<bool> TransportService::_verifyPrivatePeer(PeerProfile helloProfile, PeerProfile contactProfile,
                                                       bool automatic) {
    if (_blocked(contactProfile.id()) || !contactProfile.identity()) co_return false;
    auto claimed = _discoveryIdentity->authenticated(helloProfile.id());
    if (!claimed) claimed = _discoveryIdentity->recognize(helloProfile);
    if (claimed && claimed->id() != contactProfile.id()) co_return false;
    if (automatic) {
        const auto recognized = _recognized(helloProfile);
        if (!recognized || recognized->id() != contactProfile.id()) co_return false;
    }
    const auto known = contactKeys.value().value(QString::fromStdString(contactProfile.id()));
    if (!known.isEmpty()) co_return keyIdOf(contactProfile) == known.toStdString();
    co_return true;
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
