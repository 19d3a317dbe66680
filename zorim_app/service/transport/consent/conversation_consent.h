#pragma once

#include <QMap>
#include <QProperty>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "identity/discovery_identity.h"
#include "identity/mesh_identity.h"
#include "identity/peer_profile.h"
#include "session/secure_session.h"

namespace zorim {
class MeshRouter;
}

namespace zorim::app {

/// The local user's profile settings as the login controller holds them.
struct OwnProfileValues {
    QString deviceId;
    QString username;
    QString age;
    QString gender; ///< "M", "F", "O" or anything else
    bool shareAge = false;
    bool shareGender = false;
    bool discoverable = true;
};

/// The own long-term profile: the device id, the name, the shared age (0 when not shared or not a
/// number), the shared gender ("male", "female", "other", else "unspecified"), the long-term public keys,
/// no recognition tags, and whether the profile is visible.
PeerProfile ownProfile(const OwnProfileValues &values, const MeshIdentity &identity);

/// A direct secure session as the consent expiry looks at it.
struct DirectSessionView {
    std::string endpointId;
    /// The peer's id once its profile is known.
    std::optional<std::string> peerId;
    /// Connected and not declined by this side.
    bool live = false;
};

/// Decides whether a private conversation with a contact may take place, and keeps what that rests on:
/// the contact keys learnt at pairing, the verified pins, the user's per-contact recognition settings,
/// the conversation windows (on the router clock, so a change of the system clock moves none), the
/// pairing generations that detect a revocation during a wait, and the contacts' group capability.
/// It also answers who stands behind an alias and checks the identity a secure session's peer sends.
///
/// One role object of the transport service, on the single event loop. The per-contact discovery record
/// (verified flag, recognition switch, last outgoing time, secret, alias bindings) stays with the
/// `DiscoveryIdentity`, which this role reads and changes; everything is saved with the long-term
/// identity through the host's save step.
class ConversationConsent {
public:
    /// A conversation window lasts this long after a pairing or an outgoing message.
    static constexpr std::chrono::seconds kConsentWindow{86'400};
    /// The key under which the identity's metadata mirrors `groupCapabilities`.
    static constexpr std::string_view kGroupCapabilitiesKey = "groupCapabilities";

    /// What the role works with. The transport service owns all of it and fills the functions; a function
    /// left empty does nothing (or answers "no" / nothing).
    struct Collaborators {
        /// The one router clock; every deadline here is read on it. Must outlive the role.
        Clock *clock = nullptr;
        std::shared_ptr<MeshIdentity> identity;
        std::shared_ptr<DiscoveryIdentity> discovery;
        /// The mesh router once it is built (null before): presence profiles and registered links.
        std::function<MeshRouter *()> router;

        /// `LoginController::communicationAllowed`.
        std::function<bool()> communicationAllowed;
        /// `LoginController`'s profile values, read at each call.
        std::function<OwnProfileValues()> profileValues;
        /// `BlacklistService::isBlocked`.
        std::function<bool(const std::string &id)> isBlocked;
        /// Whether the transport service is closed.
        std::function<bool()> closed;

        /// `TrustedPeersService::add`.
        std::function<QCoro::Task<>(std::string contactId)> trustContact;
        /// Saves the long-term identity (with its metadata) as one step of the persistence chain.
        std::function<QCoro::Task<>()> saveIdentity;
        /// Announces the own public profile anew (LAN advertisement and mesh presence).
        std::function<QCoro::Task<>()> announceProfile;
        /// Refreshes the peer list.
        std::function<QCoro::Task<>()> refreshPeers;
        /// Wakes a pairing that waits for a free place, since a revoked contact may have held one.
        std::function<void(const std::string &contactId)> signalPairingSlot;
        /// `ConnectionService::unregisterConnection` while a connection service is registered.
        std::function<void(const std::string &contactId)> unregisterConnection;

        /// The contacts holding a private mesh session, as a snapshot.
        std::function<std::vector<std::string>()> privateMeshContacts;
        /// Closes a contact's private mesh session (not awaited).
        std::function<void(const std::string &contactId, const std::string &reason)> closeMeshPrivate;
        /// The direct sessions held by endpoint id, as a snapshot.
        std::function<std::vector<DirectSessionView>()> directSessions;
        /// Closes the direct session held under the endpoint id (not awaited).
        std::function<void(const std::string &endpointId, const std::string &reason)> closeDirectSession;

        /// A warning for the log.
        std::function<void(const std::string &message)> warn;
    };

    explicit ConversationConsent(Collaborators collaborators);
    ~ConversationConsent();
    ConversationConsent(const ConversationConsent &) = delete;
    ConversationConsent &operator=(const ConversationConsent &) = delete;

    /// Restores at start: the contact keys and verified pins from the discovery identity, the running
    /// conversation windows of contacts that may still recognise this device, and the group capabilities
    /// kept in the identity's metadata (entries that are not text to bool are skipped).
    void restore();

    // Consent and identities ----------------------------------------------------------------------

    /// False while communication is not allowed or the contact has no key; true for a verified contact
    /// that may recognise this device, or while the contact's window runs.
    bool hasConversationConsent(const std::string &contactId) const;
    bool hasKnownIdentity(const std::string &contactId) const;
    bool hasVerifiedIdentity(const std::string &contactId) const;
    /// False when the user switched the contact's recognition off, else whether the discovery identity
    /// lets the contact recognise this device.
    bool recognitionEnabled(const std::string &contactId) const;
    /// The contacts with a key that are not blocked, in the discovery identity's order.
    std::vector<PeerProfile> knownContacts() const;
    /// The end of the contact's conversation window (router clock), or nothing.
    std::optional<TimePoint> consentDeadline(const std::string &contactId) const;

    // Outgoing messages and the recognition switch --------------------------------------------------

    /// After a new outgoing message or file: moves a running window to now plus 24 h and stamps the
    /// last outgoing time (a message outside a window opens none); announces the profile when this made
    /// the contact recognisable again. A failed stamp reaches the caller after the window moved.
    QCoro::Task<> recordLocalMessage(std::string contactId);
    /// The user's recognition switch. Off revokes at once: the pairing generation moves on, the window
    /// ends, the contact's registry entry and direct sessions go; then the discovery record is changed,
    /// the profile announced and the peer list refreshed.
    QCoro::Task<> setRecognition(std::string contactId, bool enabled);

    // Aliases and discovery -----------------------------------------------------------------------------

    /// The current alias id.
    std::string publicDiscoveryId() const;
    /// The contact behind an alias id (by binding, else by the tags of its presence profile), with no
    /// block, key or permission test.
    std::optional<PeerProfile> resolveDiscovery(const std::string &aliasId) const;
    /// The contact behind an alias profile, refused when blocked, declined, without keys, with a key other
    /// than the one learnt at pairing, or no longer allowed to recognise this device.
    std::optional<PeerProfile> recognized(const PeerProfile &aliasProfile) const;
    /// The identity check of a secure session: the alias profile of the peer's hello, the long-term
    /// profile it sent, and whether this side accepted the session automatically. Never fails.
    QCoro::Task<bool> verifyPrivatePeer(PeerProfile helloProfile, PeerProfile contactProfile, bool automatic);

    // Own profiles ----------------------------------------------------------------------------------------

    PeerProfile profile() const;
    /// The own alias profile, with the tags of contacts that are not blocked.
    PeerProfile publicProfile() const;
    /// The alias generation, the current alias and the own public profile, for the identity exchange.
    DiscoveryProof currentDiscoveryProof() const;

    // Pairing outcome -----------------------------------------------------------------------------------

    /// Records a paired contact's key and opens its window (a running window stays as it is); a key that
    /// matches the contact's pin also becomes its verified pin and the contact is trusted. State errors
    /// "Pairing revoked" (closed, or the generation moved since the pairing started, also while trusting)
    /// and "Peer identity changed" (another key known; nothing changes).
    QCoro::Task<> rememberContact(std::string contactId, std::string keyId, std::int64_t generation);
    /// Records whether the peer's software supports private groups and saves the identity.
    QCoro::Task<> rememberFeatures(std::string peerId, bool supportsGroups);

    // Expiry ------------------------------------------------------------------------------------------------

    /// Closes the private mesh sessions and the mesh-link direct sessions of contacts that lost consent.
    void expireConversationConsents();

    // Pairing bookkeeping (the pairing and verification roles change these) ------------------------------

    std::int64_t pairingGeneration(const std::string &contactId) const;
    void raisePairingGeneration(const std::string &contactId);
    std::int64_t verificationGeneration(const std::string &contactId) const;
    void raiseVerificationGeneration(const std::string &contactId);
    void removeConsentDeadline(const std::string &contactId);
    /// Drops the contact's key, pin, recognition setting and window (a reset pairing).
    void forgetContact(const std::string &contactId);
    /// Drops the contact's verified pin (a cleared or cancelled verification).
    void removeVerifiedPin(const std::string &contactId);
    /// Alias ids, contact ids and device ids the user declined or disconnected.
    std::set<std::string> &declinedPeers() { return _declinedPeers; }
    const std::set<std::string> &declinedPeers() const { return _declinedPeers; }

    /// Contact id to the key id learnt at pairing.
    QProperty<QMap<QString, QString>> contactKeys;
    /// Contact id to the key id pinned by a code verification (each also stands in `contactKeys`).
    QProperty<QMap<QString, QString>> verifiedPins;
    /// The user's per-contact recognition switch; an absent entry means allowed. Not restored at start.
    QProperty<QMap<QString, bool>> recognitionSettings;
    /// Whether a contact's software supports private groups; entries are never removed.
    QProperty<QMap<QString, bool>> groupCapabilities;

private:
    TimePoint now() const { return _c.clock->now(); }
    bool closed() const { return _c.closed && _c.closed(); }
    bool blocked(const std::string &id) const { return _c.isBlocked && _c.isBlocked(id); }
    std::optional<std::string> contactKey(const std::string &contactId) const;
    std::optional<PeerProfile> presenceProfile(const std::string &aliasId) const;
    void warn(const std::string &message) const;

    Collaborators _c;
    std::map<std::string, TimePoint> _consentDeadlines;
    std::map<std::string, std::int64_t> _pairingGenerations;
    std::map<std::string, std::int64_t> _verificationGenerations;
    std::set<std::string> _declinedPeers;
    // Coroutines hold a weak copy and stop quietly when the role is gone after a wait.
    std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

} // namespace zorim::app
