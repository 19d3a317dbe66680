/*
 * Decides per contact whether a conversation is allowed: a stored key id is required, and then
 * either a verified pin with recognition allowed by discovery, or a consent window whose deadline
 * is still ahead. Keys, pins, recognition switches and group capabilities live in QProperty maps
 * that are replaced whole on each change, while deadlines and pairing generations live in plain
 * maps. Optional callbacks in the collaborators are each checked before use; the constructor
 * refuses a missing clock, identity or discovery. Methods that await guard against destruction
 * with a weak copy of _alive and against revoked pairings by comparing pairing generations before
 * and after the await.
 */
#include "service/transport/consent/conversation_consent.h"

#include <exception>

#include "core/errors.h"
#include "mesh/mesh_router.h"

namespace zorim::app {

namespace {

constexpr std::string_view kConsentExpired = "Conversation consent expired";
constexpr std::string_view kRecognitionRevoked = "Recognition permission revoked";

// The map is changed on a copy and written back with setValue, which is how the property sees the
// change.
template <typename V> void putEntry(QProperty<QMap<QString, V>> &property, const std::string &key, V value) {
    auto map = property.value();
    map.insert(QString::fromStdString(key), std::move(value));
    property.setValue(std::move(map));
}

template <typename V> void removeEntry(QProperty<QMap<QString, V>> &property, const std::string &key) {
    const auto qkey = QString::fromStdString(key);
    // Returns before setValue when the key is absent, so removing a missing key leaves the
    // property untouched.
    if (!property.value().contains(qkey)) return;
    auto map = property.value();
    map.remove(qkey);
    property.setValue(std::move(map));
}

QMap<QString, QString> toQMap(const std::map<std::string, std::string> &entries) {
    QMap<QString, QString> map;
    for (const auto &[key, value] : entries)
        map.insert(QString::fromStdString(key), QString::fromStdString(value));
    return map;
}

// A profile with no identity yields none.
std::optional<std::string> keyIdOf(const PeerProfile &profile) {
    if (!profile.identity()) return std::nullopt;
    try {
        return MeshIdentity::publicId(*profile.identity());
    } catch (const std::exception &) {
        // Keys a peer sent in a broken shape identify nobody.
        return std::nullopt;
    }
}

// The announcement after a message made the contact recognisable again runs on its own; its failure is
// only a warning.
QCoro::Task<> announceDetached(std::function<QCoro::Task<>()> announce, std::function<void(const std::string &)> warn) {
    // Only std::exception is caught; without a warn callback the warning is dropped.
    try {
        co_await announce();
    } catch (const std::exception &error) {
        if (warn) warn(std::string("Recognition announcement unavailable: ") + error.what());
    }
}

} // namespace

PeerProfile ownProfile(const OwnProfileValues &values, const MeshIdentity &identity) {
    std::int64_t age = 0;
    // A hidden age, or text that does not parse as an integer, gives 0: " 42 " gives 42 after
    // trimming, "4x" gives 0.
    if (values.shareAge) {
        bool ok = false;
        const auto parsed = values.age.trimmed().toLongLong(&ok);
        age = ok ? parsed : 0;
    }
    // Only the codes M, F and O map to a gender; any other code, or a hidden gender, stays
    // unspecified.
    std::string gender = "unspecified";
    if (values.shareGender) {
        if (values.gender == QLatin1String("M"))
            gender = "male";
        else if (values.gender == QLatin1String("F"))
            gender = "female";
        else if (values.gender == QLatin1String("O"))
            gender = "other";
    }
    return PeerProfile(values.deviceId.toStdString(), values.username.toStdString(), age, gender, identity.publicKeys(),
                       {}, values.discoverable);
}

ConversationConsent::ConversationConsent(Collaborators collaborators) : _c(std::move(collaborators)) {
    // Checked here once, so the other methods use the clock, identity and discovery without null
    // checks.
    if (!_c.clock) throw ArgumentError("Missing router clock");
    if (!_c.identity || !_c.discovery) throw ArgumentError("Missing identity");
}

ConversationConsent::~ConversationConsent() = default;

void ConversationConsent::restore() {
    const auto keys = _c.discovery->contactKeys();
    // Keys and pins are taken over from discovery whole; a deadline is restored only for a contact
    // with a key that still allows recognition.
    contactKeys.setValue(toQMap(keys));
    verifiedPins.setValue(toQMap(_c.discovery->pins()));
    for (const auto &[contactId, keyId] : keys) {
        const auto deadline = _c.discovery->recognitionDeadline(contactId);
        if (deadline && _c.discovery->allowsRecognition(contactId)) _consentDeadlines[contactId] = *deadline;
    }
    const auto &metadata = _c.identity->metadata();
    // Capabilities are read from the identity's metadata, where rememberFeatures writes them; a
    // missing or non-object entry leaves the map as it was.
    if (const auto found = metadata.find(kGroupCapabilitiesKey); found != metadata.end() && found->is_object()) {
        auto capabilities = groupCapabilities.value();
        for (const auto &[contactId, supported] : found->items()) {
            // An entry written by something else than this role is skipped, not fatal.
            if (supported.is_boolean()) capabilities.insert(QString::fromStdString(contactId), supported.get<bool>());
        }
        groupCapabilities.setValue(std::move(capabilities));
    }
}

// --- Consent and identities ------------------------------------------------------------------------

std::optional<std::string> ConversationConsent::contactKey(const std::string &contactId) const {
    const auto keys = contactKeys.value();
    const auto found = keys.constFind(QString::fromStdString(contactId));
    if (found == keys.constEnd()) return std::nullopt;
    return found->toStdString();
}

bool ConversationConsent::hasConversationConsent(const std::string &contactId) const {
    // A missing or false communicationAllowed callback denies every contact.
    if (!_c.communicationAllowed || !_c.communicationAllowed()) return false;
    if (!hasKnownIdentity(contactId)) return false;
    // A verified pin with recognition allowed grants consent with no deadline; otherwise a window
    // must be open, and a deadline equal to now already counts as expired.
    if (hasVerifiedIdentity(contactId) && _c.discovery->allowsRecognition(contactId)) return true;
    const auto deadline = _consentDeadlines.find(contactId);
    return deadline != _consentDeadlines.end() && deadline->second > now();
}

bool ConversationConsent::hasKnownIdentity(const std::string &contactId) const {
    return contactKeys.value().contains(QString::fromStdString(contactId));
}

bool ConversationConsent::hasVerifiedIdentity(const std::string &contactId) const {
    return verifiedPins.value().contains(QString::fromStdString(contactId));
}

bool ConversationConsent::recognitionEnabled(const std::string &contactId) const {
    // A contact with no local setting defaults to enabled; both the local switch and discovery
    // must allow recognition.
    if (!recognitionSettings.value().value(QString::fromStdString(contactId), true)) return false;
    return _c.discovery->allowsRecognition(contactId);
}

std::vector<PeerProfile> ConversationConsent::knownContacts() const {
    std::vector<PeerProfile> contacts;
    for (auto &contact : _c.discovery->knownContacts()) {
        // Contacts without a key, or blocked ones, are left out.
        if (hasKnownIdentity(contact.id()) && !blocked(contact.id())) contacts.push_back(std::move(contact));
    }
    return contacts;
}

std::optional<TimePoint> ConversationConsent::consentDeadline(const std::string &contactId) const {
    const auto found = _consentDeadlines.find(contactId);
    return found == _consentDeadlines.end() ? std::nullopt : std::optional(found->second);
}

// --- Outgoing messages and the recognition switch ------------------------------------------------------

QCoro::Task<> ConversationConsent::recordLocalMessage(std::string contactId) {
    // A message sent outside a window does not open one.
    if (!hasConversationConsent(contactId)) co_return;
    // Taken before the await, so the announcement below only follows a message that made the
    // contact recognisable.
    const bool wasRecognisable = recognitionEnabled(contactId);
    const auto generation = pairingGeneration(contactId);
    // Each message inside a window restarts it at now plus kConsentWindow.
    _consentDeadlines[contactId] = now() + kConsentWindow;
    // Tells after the await whether this object still exists; discovery is held in a local for the
    // same await.
    const std::weak_ptr<int> alive = _alive;
    const auto discovery = _c.discovery;
    co_await discovery->recordOutbound(contactId);
    if (alive.expired()) co_return;
    // Nothing is announced when the pairing was revoked meanwhile, the object has closed, or the
    // contact was recognisable already.
    if (pairingGeneration(contactId) != generation || closed() || wasRecognisable) co_return;
    if (!recognitionEnabled(contactId) || !_c.announceProfile) co_return;
    // Started without being awaited, so this call does not wait for the announcement and its
    // failure is only warned about.
    announceDetached(_c.announceProfile, _c.warn);
}

QCoro::Task<> ConversationConsent::setRecognition(std::string contactId, bool enabled) {
    // The local switch is stored first, so recognitionEnabled reflects it before discovery has
    // recorded it.
    putEntry(recognitionSettings, contactId, enabled);
    if (!enabled) {
        // Switching off raises the pairing generation, so pairings and message follow-ups in
        // flight for this contact stop at their next check; the window is dropped and the pairing,
        // connection and direct-session callbacks are called for this contact.
        raisePairingGeneration(contactId);
        removeConsentDeadline(contactId);
        if (_c.signalPairingSlot) _c.signalPairingSlot(contactId);
        if (_c.unregisterConnection) _c.unregisterConnection(contactId);
        if (_c.directSessions && _c.closeDirectSession) {
            for (const auto &session : _c.directSessions()) {
                if (session.peerId == contactId)
                    _c.closeDirectSession(session.endpointId, std::string(kRecognitionRevoked));
            }
        }
    }
    const std::weak_ptr<int> alive = _alive;
    const auto discovery = _c.discovery;
    co_await discovery->setRecognition(contactId, enabled);
    if (alive.expired()) co_return;
    const auto announce = _c.announceProfile;
    const auto refresh = _c.refreshPeers;
    // Announce and refresh are awaited in order and their failures reach the caller, unlike the
    // detached announcement after a message.
    if (announce) co_await announce();
    if (refresh) co_await refresh();
}

// --- Aliases and discovery ---------------------------------------------------------------------------

std::string ConversationConsent::publicDiscoveryId() const {
    return _c.discovery->current()->id();
}

std::optional<PeerProfile> ConversationConsent::presenceProfile(const std::string &aliasId) const {
    // No router callback, or a null router, means no presence.
    auto *router = _c.router ? _c.router() : nullptr;
    if (!router) return std::nullopt;
    const auto &peers = router->peers();
    const auto found = peers.find(aliasId);
    if (found == peers.end()) return std::nullopt;
    return found->second.profile;
}

std::optional<PeerProfile> ConversationConsent::resolveDiscovery(const std::string &aliasId) const {
    // An alias already authenticated wins; otherwise the presence profile heard under that alias
    // is matched by discovery.
    if (auto contact = _c.discovery->authenticated(aliasId)) return contact;
    const auto presence = presenceProfile(aliasId);
    if (!presence) return std::nullopt;
    return _c.discovery->recognize(*presence);
}

std::optional<PeerProfile> ConversationConsent::recognized(const PeerProfile &aliasProfile) const {
    auto candidate = _c.discovery->authenticated(aliasProfile.id());
    if (!candidate) candidate = _c.discovery->recognize(aliasProfile);
    // The presence heard for the alias is only consulted when the profile itself names no one.
    if (!candidate) {
        if (const auto presence = presenceProfile(aliasProfile.id())) candidate = _c.discovery->recognize(*presence);
    }
    if (!candidate) return std::nullopt;
    const auto &id = candidate->id();
    // The candidate must not be blocked or declined, must carry a readable key id equal to the
    // stored contact key, and must still allow recognition; a contact with no stored key never
    // matches, since none differs from any key id.
    if (blocked(id) || _declinedPeers.contains(id)) return std::nullopt;
    const auto keyId = keyIdOf(*candidate);
    if (!keyId || contactKey(id) != keyId) return std::nullopt;
    if (!_c.discovery->allowsRecognition(id)) return std::nullopt;
    return candidate;
}

QCoro::Task<bool> ConversationConsent::verifyPrivatePeer(PeerProfile helloProfile, PeerProfile contactProfile,
                                                         bool automatic) {
    const auto &contactId = contactProfile.id();
    const auto keyId = keyIdOf(contactProfile);
    // A blocked contact or a profile without a usable key id is refused at once.
    if (blocked(contactId) || !keyId) co_return false;
    auto bound = _c.discovery->authenticated(helloProfile.id());
    if (!bound) bound = _c.discovery->recognize(helloProfile);
    // The alias already stands for someone else: the peer claims an identity that is not its own.
    if (bound && bound->id() != contactId) co_return false;
    // An automatic verification must also recognise the hello profile as this very contact.
    if (automatic) {
        const auto recognisedContact = recognized(helloProfile);
        if (!recognisedContact || recognisedContact->id() != contactId) co_return false;
    }
    // A contact seen before must present the same key id; a first contact is accepted.
    if (const auto known = contactKey(contactId)) co_return *known == *keyId;
    co_return true;
}

// --- Own profiles ------------------------------------------------------------------------------------------

PeerProfile ConversationConsent::profile() const {
    // Without a profileValues callback the profile is built from default values.
    return ownProfile(_c.profileValues ? _c.profileValues() : OwnProfileValues{}, *_c.identity);
}

PeerProfile ConversationConsent::publicProfile() const {
    // Blocked contacts are filtered out by the predicate handed to discovery.
    return _c.discovery->publicProfile(profile(), [this](const std::string &contactId) { return !blocked(contactId); });
}

DiscoveryProof ConversationConsent::currentDiscoveryProof() const {
    // The session only signs with the alias, which never changes its keys; the proof's type wants it mutable.
    return DiscoveryProof{_c.discovery->generation(), std::const_pointer_cast<MeshIdentity>(_c.discovery->current()),
                          publicProfile()};
}

// --- Pairing outcome -----------------------------------------------------------------------------------------

QCoro::Task<> ConversationConsent::rememberContact(std::string contactId, std::string keyId, std::int64_t generation) {
    // Fails when the object closed or the pairing was revoked after the caller read the
    // generation.
    if (closed() || pairingGeneration(contactId) != generation) throw StateError("Pairing revoked");
    // A contact already stored under a different key id is rejected rather than overwritten.
    if (const auto known = contactKey(contactId); known && *known != keyId) throw StateError("Peer identity changed");
    putEntry(contactKeys, contactId, QString::fromStdString(keyId));

    // A window still running from an earlier outgoing message stays: pairing does not lengthen it.
    const auto current = now();
    const auto recognitionDeadline = _c.discovery->recognitionDeadline(contactId);
    // With a discovery deadline three minutes ahead, that deadline is kept; with none, or one
    // already past, the window becomes now plus kConsentWindow.
    _consentDeadlines[contactId] =
        recognitionDeadline && *recognitionDeadline > current ? *recognitionDeadline : current + kConsentWindow;

    const auto pins = _c.discovery->pins();
    // Recorded as verified only when discovery holds a pin equal to this key id; otherwise the
    // pairing ends here without trusting the contact.
    if (const auto pin = pins.find(contactId); pin == pins.end() || pin->second != keyId) co_return;
    putEntry(verifiedPins, contactId, QString::fromStdString(keyId));

    if (!blocked(contactId) && pairingGeneration(contactId) == generation && _c.trustContact) {
        const std::weak_ptr<int> alive = _alive;
        const auto trust = _c.trustContact;
        // The generation is checked again after the trust callback, so a revocation during it
        // still fails the pairing.
        co_await trust(contactId);
        if (alive.expired()) throw StateError("Pairing revoked");
    }
    if (pairingGeneration(contactId) != generation) throw StateError("Pairing revoked");
}

QCoro::Task<> ConversationConsent::rememberFeatures(std::string peerId, bool supportsGroups) {
    putEntry(groupCapabilities, peerId, supportsGroups);
    // The whole capability map is mirrored into the identity metadata as one JSON object,
    // replacing the earlier mirror, then saved if a save callback is set.
    auto mirror = OrderedJson::object();
    const auto capabilities = groupCapabilities.value();
    for (auto it = capabilities.constBegin(); it != capabilities.constEnd(); ++it)
        mirror[it.key().toStdString()] = it.value();
    _c.identity->metadata()[std::string(kGroupCapabilitiesKey)] = std::move(mirror);
    const auto save = _c.saveIdentity;
    if (save) co_await save();
}

// --- Expiry ----------------------------------------------------------------------------------------------------

void ConversationConsent::expireConversationConsents() {
    const std::string reason(kConsentExpired);
    // Private mesh contacts without consent are closed whether or not a router exists.
    if (_c.privateMeshContacts && _c.closeMeshPrivate) {
        for (const auto &contactId : _c.privateMeshContacts()) {
            if (!hasConversationConsent(contactId)) _c.closeMeshPrivate(contactId, reason);
        }
    }
    auto *router = _c.router ? _c.router() : nullptr;
    if (!router || !_c.directSessions) return;
    // Direct sessions that are not mesh links stay open: only what the router carries needs consent here.
    for (const auto &session : _c.directSessions()) {
        // Skips sessions that are not live, name no peer, or have no link in the router.
        if (!session.live || !session.peerId || !router->hasLink(session.endpointId)) continue;
        if (hasConversationConsent(*session.peerId)) continue;
        router->removeLink(session.endpointId);
        if (_c.closeDirectSession) _c.closeDirectSession(session.endpointId, reason);
    }
}

// --- Pairing bookkeeping ------------------------------------------------------------------------------------------

std::int64_t ConversationConsent::pairingGeneration(const std::string &contactId) const {
    const auto found = _pairingGenerations.find(contactId);
    // A contact never raised is at generation 0, so its first raise makes 1.
    return found == _pairingGenerations.end() ? 0 : found->second;
}

void ConversationConsent::raisePairingGeneration(const std::string &contactId) {
    // operator[] inserts 0 for a new contact before the increment.
    ++_pairingGenerations[contactId];
}

std::int64_t ConversationConsent::verificationGeneration(const std::string &contactId) const {
    const auto found = _verificationGenerations.find(contactId);
    return found == _verificationGenerations.end() ? 0 : found->second;
}

void ConversationConsent::raiseVerificationGeneration(const std::string &contactId) {
    // operator[] inserts 0 for a new contact before the increment, as with pairing generations.
    ++_verificationGenerations[contactId];
}

void ConversationConsent::removeConsentDeadline(const std::string &contactId) {
    _consentDeadlines.erase(contactId);
}

void ConversationConsent::forgetContact(const std::string &contactId) {
    // Clears the key, pin, recognition switch and window, but keeps the pairing generations and
    // group capabilities.
    removeEntry(contactKeys, contactId);
    removeEntry(verifiedPins, contactId);
    removeEntry(recognitionSettings, contactId);
    _consentDeadlines.erase(contactId);
}

void ConversationConsent::removeVerifiedPin(const std::string &contactId) {
    removeEntry(verifiedPins, contactId);
}

void ConversationConsent::warn(const std::string &message) const {
    // Without a warn callback the message is dropped.
    if (_c.warn) _c.warn(message);
}

} // namespace zorim::app
