#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "identity/mesh_identity.h"
#include "identity/peer_profile.h"
#include "core/value.h"

namespace zorim {

/// Limits, lifetimes and labels of alias rotation, recognition tags and the LAN advertisement.
namespace discovery {
inline constexpr std::chrono::seconds kRotationInterval{900};
/// A retired alias still opens frames for 24 h + 90 s.
inline constexpr std::chrono::seconds kAliasRetention{86'490};
/// A binding of an alias id to a contact is trusted for 24 h + 900 s + 90 s.
inline constexpr std::chrono::seconds kBindingLifetime{87'390};
/// An outbound message lets its contact recognise the device for 24 h.
inline constexpr std::chrono::seconds kRecognitionWindow{86'400};
/// A contact's outbound stamp is saved at most once in this time.
inline constexpr std::chrono::seconds kOutboundSaveInterval{300};
/// The tagged contacts move on by one window every 30 s.
inline constexpr std::int64_t kTagWindowMillis = 30'000;
inline constexpr std::size_t kMaxAliases = 100;
inline constexpr std::size_t kMaxTags = 16;
inline constexpr std::size_t kRecognitionCacheSize = 512;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kTagsPerTxtEntry = 8;
inline constexpr std::size_t kTxtEntryBudget = 254;
inline constexpr std::size_t kTxtTotalBudget = 1024;
inline constexpr std::size_t kTxtNameBytes = 200;
inline constexpr std::string_view kTagLabel = "zorim/discovery/v3:";
inline constexpr std::string_view kMetadataKey = "discovery";
/// The name a hidden profile shows in place of the user's.
inline constexpr std::string_view kHiddenName = "ZorimTalk";
} // namespace discovery

/// The LAN service attributes of the advertisement, in their order.
using TxtAttributes = std::vector<std::pair<std::string, std::string>>;

/// The device's rotating alias identities, its contacts with their recognition secrets and the
/// bindings of alias ids to contacts, saved inside the long-term identity's metadata.
///
/// Used on the single event loop only. Every changing operation changes memory before its first
/// wait and then saves; saves run one after another on a serial chain.
class DiscoveryIdentity : public std::enable_shared_from_this<DiscoveryIdentity> {
public:
    /// Saves the long-term identity (with its metadata) to secure storage.
    using SaveFunction = std::function<QCoro::Task<>()>;
    /// Whether a contact id may appear in the public profile's tags (blocked ones may not).
    using IncludeFunction = std::function<bool(const std::string &contactId)>;

    /// Restores the saved state from `identity`'s metadata and rotates once. `clock` (the device's one
    /// router clock, so that a change of the system clock moves no alias lifetime) must outlive the object.
    static QCoro::Task<std::shared_ptr<DiscoveryIdentity>> create(std::shared_ptr<MeshIdentity> identity,
                                                                  SaveFunction save, Clock &clock);

    DiscoveryIdentity(const DiscoveryIdentity &) = delete;
    DiscoveryIdentity &operator=(const DiscoveryIdentity &) = delete;

    // Aliases ------------------------------------------------------------------------------------

    /// Makes a new current alias unless the last one is younger than 900 s (or `force`); true when
    /// it did. Retired aliases are kept for 86,490 s, at most 100 in all.
    QCoro::Task<bool> rotate(bool force = false);
    /// The alias that signs this device's hellos, presence, public and data frames.
    std::shared_ptr<const MeshIdentity> current() const { return _current; }
    std::int64_t generation() const { return _generation; }
    /// The own alias (current or retained) with this id, or null.
    std::shared_ptr<const MeshIdentity> recipient(std::string_view aliasId) const;
    bool owns(std::string_view aliasId) const;
    /// The retained alias ids, oldest first (the current one last).
    std::vector<std::string> aliasIds() const;
    /// When the alias stopped being current; nothing for the current one or an unknown id.
    std::optional<TimePoint> retiredAt(std::string_view aliasId) const;
    const std::shared_ptr<MeshIdentity> &identity() const { return _identity; }

    // Contacts and recognition --------------------------------------------------------------------

    /// The 24-character recognition tag of a secret (standard base64) for an alias id.
    static std::string tag(std::string_view secretBase64, std::string_view aliasId);
    /// Whether the contact may recognise the device now: never while revoked, always once
    /// verified, else for 24 h after a message sent to it.
    bool allowsRecognition(std::string_view contactId) const;
    /// The device's public profile under the current alias, with the tags of at most 16 of the
    /// contacts that may recognise it (a window that moves every 30 s).
    PeerProfile publicProfile(const PeerProfile &profile, const IncludeFunction &include) const;
    /// The contact whose tag the alias profile carries, or nothing; answers are cached per alias.
    std::optional<PeerProfile> recognize(const PeerProfile &aliasProfile);
    /// The contact bound to this alias id by a live binding, or nothing.
    std::optional<PeerProfile> authenticated(std::string_view aliasId) const;
    /// Binds a recognised alias to its contact unless a live binding exists already.
    QCoro::Task<> rememberRecognized(PeerProfile aliasProfile);
    /// Records a paired contact and binds the alias ids it showed.
    QCoro::Task<> bind(PeerProfile aliasProfile, PeerProfile contactProfile, SymmetricKey recognitionSecret,
                       std::optional<PeerProfile> discoveryProfile, std::int64_t peerGeneration, bool replaceSecret,
                       bool verified);
    /// Stamps a message sent to the contact; saves at most once per 300 s per contact.
    QCoro::Task<> recordOutbound(std::string contactId);
    /// The end of the contact's 24-hour window, or nothing without a readable stamp.
    std::optional<TimePoint> recognitionDeadline(std::string_view contactId) const;
    bool isCurrentAlias(std::string_view aliasId, std::string_view contactId) const;
    /// The contact's public (alias) profile as last seen, or nothing.
    std::optional<PeerProfile> currentPublicProfile(std::string_view contactId) const;
    QCoro::Task<> setRecognition(std::string contactId, bool enabled);
    QCoro::Task<> clearVerification(std::string contactId);
    /// Removes the contact and every binding to it.
    QCoro::Task<> forget(std::string contactId);
    /// The long-term profiles of all contacts, in the order they were first bound.
    std::vector<PeerProfile> contacts() const;
    std::vector<PeerProfile> knownContacts() const { return contacts(); }
    /// Contact id to key id (hex SHA-256 of the signing key) of every contact.
    std::map<std::string, std::string> contactKeys() const;
    /// Contact id to key id of the verified contacts only.
    std::map<std::string, std::string> pins() const;
    /// The stored record of a contact (a copy), or nothing.
    std::optional<Map> contactRecord(std::string_view contactId) const;

    // State and advertisement ---------------------------------------------------------------------

    /// Writes the whole state into the long-term identity's metadata and saves it; runs after every
    /// earlier save, and reports this save's own outcome.
    QCoro::Task<> persist();
    /// The TXT attributes of a public profile; the state error "Discovery TXT exceeds its budget"
    /// when one entry passes 254 bytes or all together pass 1024.
    static TxtAttributes lanAttributes(const PeerProfile &profile);

private:
    struct Alias {
        std::string id;
        std::shared_ptr<MeshIdentity> identity;
        TimePoint created;
        std::optional<TimePoint> retired;
    };
    struct Contact {
        std::string id;
        Map record;
        // The decoded "secret", kept so that recognising among many contacts costs little more
        // than the HMACs themselves. Dropped whenever the record is rewritten.
        mutable std::optional<SymmetricKey> key;
    };
    struct CachedRecognition {
        std::string fingerprint;
        std::optional<PeerProfile> profile;
    };

    DiscoveryIdentity(std::shared_ptr<MeshIdentity> identity, SaveFunction save, Clock &clock);

    TimePoint now() const { return _clock.now(); }
    void restoreState();
    void restoreContacts(const Map &record);
    void pruneBindings(TimePoint now);
    QCoro::Task<> writeRecord();

    Contact *findContact(std::string_view contactId);
    const Contact *findContact(std::string_view contactId) const;
    const SymmetricKey &contactKey(const Contact &contact) const;
    void clearRecognitionCache();
    void cacheRecognition(const std::string &aliasId, std::string fingerprint, std::optional<PeerProfile> profile);

    Clock &_clock;
    std::shared_ptr<MeshIdentity> _identity;
    SaveFunction _save;
    std::vector<Alias> _aliases;
    std::shared_ptr<MeshIdentity> _current;
    std::int64_t _generation = 0;
    TimePoint _rotated{};
    SerialChain _persistChain;
    bool _outboundPersistRunning = false;
    std::unordered_map<std::string, TimePoint> _persistedOutbound;
    std::vector<Contact> _contacts;
    std::map<std::string, Map, std::less<>> _bindings;
    std::unordered_map<std::string, CachedRecognition> _recognitionCache;
    std::deque<std::string> _recognitionOrder;
};

} // namespace zorim
