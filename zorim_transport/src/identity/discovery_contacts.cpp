// Contacts of the discovery identity: recognition tags, the recognition window, the public profile,
// recognising and binding alias ids, and the changes the user makes to a contact.

#include <algorithm>
#include <array>

#include "core/crypto.h"
#include "identity/discovery_identity.h"
#include "identity/discovery_record.h"
#include "core/encoding.h"
#include "core/iso_time.h"

namespace zorim {

using namespace discovery;

namespace {

using TagBytes = std::array<std::uint8_t, kTagBytes>;

// Label followed by the alias id: the HMAC input, so a tag holds for one alias only.
Bytes tagMessage(std::string_view aliasId) {
    return concat({asBytes(kTagLabel), asBytes(aliasId)});
}

// Keeps the first `kTagBytes` bytes of the HMAC-SHA256 and base64url-encodes them.
std::string encodeTag(const Sha256Digest &mac) {
    return base64UrlEncode(ByteView(mac.data(), kTagBytes));
}

// The tags of a profile as bytes; a text that is not the canonical encoding of 16 bytes matches nothing.
std::vector<TagBytes> decodeTags(const std::vector<std::string> &tags) {
    std::vector<TagBytes> out;
    out.reserve(tags.size());
    for (const auto &text : tags) {
        // Cheap length screen before decoding; the byte count is checked again after, and a decode
        // error just skips the tag.
        if (text.size() != 24) continue;
        try {
            const Bytes bytes = base64UrlDecode(text);
            if (bytes.size() != kTagBytes) continue;
            TagBytes tag;
            std::copy(bytes.begin(), bytes.end(), tag.begin());
            out.push_back(tag);
        } catch (const FormatError &) {
        }
    }
    return out;
}

// Key id derived from the identity map inside a stored profile JSON; `at` expects that entry to
// exist.
std::string keyIdOf(const Map &profileJson) {
    return MeshIdentity::publicId(profileJson.at("identity").asMap());
}

std::string joinTags(const std::vector<std::string> &tags) {
    std::string out;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += tags[i];
    }
    return out;
}

// Rounds toward negative infinity. For example, floorDiv(−7, 2) is −4, where −7/2 gives −3.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

} // namespace

// Linear scan returning the first contact with this id; the pointer stays meaningful only while
// `_contacts` is unchanged.
DiscoveryIdentity::Contact *DiscoveryIdentity::findContact(std::string_view contactId) {
    for (auto &contact : _contacts) {
        if (contact.id == contactId) return &contact;
    }
    return nullptr;
}

const DiscoveryIdentity::Contact *DiscoveryIdentity::findContact(std::string_view contactId) const {
    return const_cast<DiscoveryIdentity *>(this)->findContact(contactId);
}

// Decodes the base64 secret on first use, caches the key in the contact and wipes the decoded
// buffer. `bind` resets the cache when it replaces a record.
const SymmetricKey &DiscoveryIdentity::contactKey(const Contact &contact) const {
    if (!contact.key) {
        Bytes decoded = base64Decode(contact.record.at("secret").asText());
        contact.key = SymmetricKey::fromView(decoded);
        secureWipe(decoded);
    }
    return *contact.key;
}

// Both are cleared together because eviction relies on the order queue naming exactly the cached
// aliases.
void DiscoveryIdentity::clearRecognitionCache() {
    _recognitionCache.clear();
    _recognitionOrder.clear();
}

// Bounded cache evicted in insertion order. Updating an alias already cached does not move it.
// With a size of 2 holding a and b, caching c evicts a.
void DiscoveryIdentity::cacheRecognition(const std::string &aliasId, std::string fingerprint,
                                         std::optional<PeerProfile> profile) {
    auto found = _recognitionCache.find(aliasId);
    if (found != _recognitionCache.end()) {
        found->second = CachedRecognition{std::move(fingerprint), std::move(profile)};
        return;
    }
    if (_recognitionCache.size() >= kRecognitionCacheSize) {
        _recognitionCache.erase(_recognitionOrder.front());
        _recognitionOrder.pop_front();
    }
    _recognitionCache.emplace(aliasId, CachedRecognition{std::move(fingerprint), std::move(profile)});
    _recognitionOrder.push_back(aliasId);
}

// The same truncated HMAC that `publicProfile` and `recognize` compute, taken from a base64
// secret.
std::string DiscoveryIdentity::tag(std::string_view secretBase64, std::string_view aliasId) {
    Bytes key = base64Decode(secretBase64);
    const auto mac = crypto::hmacSha256(key, tagMessage(aliasId));
    secureWipe(key);
    return encodeTag(mac);
}

// Checks in order: unknown contact, then disabled, then verified, then the age of the last
// outbound stamp.
bool DiscoveryIdentity::allowsRecognition(std::string_view contactId) const {
    const Contact *contact = findContact(contactId);
    if (contact == nullptr) return false;
    // Revocation wins over everything, verification included.
    if (fields::isTrue(contact->record, "recognitionDisabled")) return false;
    if (fields::isTrue(contact->record, "verified")) return true;
    // Only messages sent to the contact open the window; a stamp in the future (the clock went back)
    // opens nothing.
    const auto stamp = fields::readTime(contact->record, "lastOutbound");
    if (!stamp) return false;
    const auto age = now() - *stamp;
    // A stamp one second old is inside the window; a stamp one second in the future gives a
    // negative age and is refused.
    return age >= Micros(0) && age < kRecognitionWindow;
}

// Tags at most `kMaxTags` of the contacts that allow recognition and pass `include`. Each tag is
// an HMAC of this device's current alias id under that contact's key.
PeerProfile DiscoveryIdentity::publicProfile(const PeerProfile &profile, const IncludeFunction &include) const {
    std::vector<const Contact *> candidates;
    for (const auto &contact : _contacts) {
        if (allowsRecognition(contact.id) && (!include || include(contact.id))) candidates.push_back(&contact);
    }
    const auto count = static_cast<std::int64_t>(candidates.size());
    std::vector<std::string> tags;
    if (count > 0) {
        // Every 30 s the window of tagged contacts moves on by 16, so all are covered in turn.
        const std::int64_t window = floorDiv(epochMillis(now()), kTagWindowMillis);
        // With 40 candidates and 16 tags, window 5 starts at 80 mod 40 = 0, window 6 at 16, and
        // window 7 at 32, wrapping to index 7. The added count keeps the start non-negative when
        // the window number is negative.
        const std::int64_t start = (((window % count) * static_cast<std::int64_t>(kMaxTags)) % count + count) % count;
        const Bytes message = tagMessage(_current->id());
        // With no more candidates than `kMaxTags`, every candidate is tagged in every window.
        const auto tagged = std::min<std::int64_t>(count, static_cast<std::int64_t>(kMaxTags));
        tags.reserve(static_cast<std::size_t>(tagged));
        for (std::int64_t i = 0; i < tagged; ++i) {
            const Contact &contact = *candidates[static_cast<std::size_t>((start + i) % count)];
            tags.push_back(encodeTag(crypto::hmacSha256(contactKey(contact).view(), message)));
        }
    }
    // A hidden profile replaces name, age and gender but still publishes the alias id, public keys
    // and tags.
    const bool visible = profile.visible();
    return PeerProfile(_current->id(), visible ? profile.name() : std::string(kHiddenName), visible ? profile.age() : 0,
                       visible ? profile.gender() : std::string("unspecified"), _current->publicKeys(), std::move(tags),
                       visible);
}

// Returns the stored profile of the first contact, in `_contacts` order, whose key reproduces any
// of the alias's tags. Results, misses included, are cached per alias id and reused only while the
// joined tag list is unchanged.
std::optional<PeerProfile> DiscoveryIdentity::recognize(const PeerProfile &aliasProfile) {
    const auto &tags = aliasProfile.recognition();
    if (tags.empty()) return std::nullopt;
    std::string fingerprint = joinTags(tags);
    if (auto cached = _recognitionCache.find(aliasProfile.id());
        cached != _recognitionCache.end() && cached->second.fingerprint == fingerprint) {
        return cached->second.profile;
    }

    std::optional<PeerProfile> result;
    const auto wanted = decodeTags(tags);
    // When no tag decodes, the miss is cached without computing any HMAC.
    if (!wanted.empty()) {
        // Whether a device shows a tag is its sender's choice: the window is not consulted here.
        const Bytes message = tagMessage(aliasProfile.id());
        for (const auto &contact : _contacts) {
            const auto mac = crypto::hmacSha256(contactKey(contact).view(), message);
            const ByteView computed(mac.data(), kTagBytes);
            const bool match = std::any_of(wanted.begin(), wanted.end(),
                                           [&](const TagBytes &tag) { return constantTimeEqual(computed, tag); });
            if (match) {
                result = PeerProfile::fromJson(contact.record.at("profile").asMap());
                break;
            }
        }
    }
    cacheRecognition(aliasProfile.id(), std::move(fingerprint), result);
    return result;
}

// A binding counts only if it has a readable "verified" time no older than `kBindingLifetime`, a
// parseable profile, and a contact that still exists. Any parse error yields nothing.
std::optional<PeerProfile> DiscoveryIdentity::authenticated(std::string_view aliasId) const {
    auto found = _bindings.find(aliasId);
    if (found == _bindings.end()) return std::nullopt;
    const auto made = fields::readTime(found->second, "verified");
    // A binding time in the future is accepted.
    if (!made || now() - *made > kBindingLifetime) return std::nullopt;
    try {
        PeerProfile profile = PeerProfile::fromJson(found->second.at("profile").asMap());
        if (findContact(profile.id()) == nullptr) return std::nullopt;
        return profile;
    } catch (const ZorimError &) {
        return std::nullopt;
    }
}

// When the alias is recognised, has a known contact and no live binding, records it as the
// contact's current alias and wire profile, binds it with the current time, and persists.
QCoro::Task<> DiscoveryIdentity::rememberRecognized(PeerProfile aliasProfile) {
    auto self = shared_from_this();
    const auto matched = recognize(aliasProfile);
    if (!matched) co_return;
    Contact *contact = findContact(matched->id());
    if (contact == nullptr) co_return;
    // A live binding is not refreshed: it would stretch trust in the alias beyond the pairing.
    if (authenticated(aliasProfile.id())) co_return;

    contact->record.set("currentAlias", aliasProfile.id());
    contact->record.set("wireProfile", aliasProfile.toJson());
    _bindings[aliasProfile.id()] = Map{{"profile", matched->toJson()}, {"verified", formatIsoUtc(now())}};
    co_await persist();
}

// Throws when the contact profile has no identity, or when a stored contact with the same id has a
// different key id. Recognition caches are cleared because records and keys may change.
QCoro::Task<> DiscoveryIdentity::bind(PeerProfile aliasProfile, PeerProfile contactProfile,
                                      SymmetricKey recognitionSecret, std::optional<PeerProfile> discoveryProfile,
                                      std::int64_t peerGeneration, bool replaceSecret, bool verified) {
    auto self = shared_from_this();
    if (!contactProfile.identity()) throw ArgumentError("Missing contact identity");
    const std::string keyId = MeshIdentity::publicId(*contactProfile.identity());
    Contact *stored = findContact(contactProfile.id());
    if (stored != nullptr && keyIdOf(stored->record.at("profile").asMap()) != keyId) {
        throw StateError("Peer identity changed");
    }

    clearRecognitionCache();
    const Map previous = stored != nullptr ? stored->record : Map{};
    const Value *storedGeneration = previous.find("generation");
    // A missing or non-integer generation reads as −1. Since the test is `>=`, an exchange at the
    // same generation still counts as newer.
    const std::int64_t known =
        storedGeneration != nullptr && storedGeneration->ifInt() != nullptr ? *storedGeneration->ifInt() : -1;
    // A stale identity exchange cannot move the contact back to an older alias or profile.
    const bool newer = stored == nullptr || peerGeneration >= known;
    // The discovery profile, when given, is shown as the current alias and wire profile in place
    // of the alias profile.
    const PeerProfile &shown = discoveryProfile ? *discoveryProfile : aliasProfile;
    auto keep = [&](std::string_view key) {
        const Value *value = previous.find(key);
        return value != nullptr ? *value : Value();
    };
    const Value *lastOutbound = previous.find("lastOutbound");

    // "verified" never goes back to false here. The secret is replaced only when asked or for a
    // new contact, and alias fields follow `newer`.
    Map record{
        {"verified", fields::isTrue(previous, "verified") || verified},
        {"lastOutbound", lastOutbound != nullptr ? *lastOutbound : Value()},
        {"recognitionDisabled", fields::isTrue(previous, "recognitionDisabled")},
        {"profile", newer ? Value(contactProfile.toJson()) : keep("profile")},
        {"currentAlias", newer ? Value(shown.id()) : keep("currentAlias")},
        {"wireProfile", newer ? Value(shown.toJson()) : keep("wireProfile")},
        {"generation", newer ? Value(peerGeneration) : keep("generation")},
        {"secret", replaceSecret || stored == nullptr ? Value(base64Encode(recognitionSecret.view())) : keep("secret")},
    };
    if (stored != nullptr) {
        stored->record = std::move(record);
        // Drops the cached key so `contactKey` decodes the secret just written.
        stored->key.reset();
    } else {
        _contacts.push_back(Contact{contactProfile.id(), std::move(record), std::nullopt});
    }

    // Both bindings are written even when the exchange is not newer, and they share one timestamp.
    const Map binding{{"profile", contactProfile.toJson()}, {"verified", formatIsoUtc(now())}};
    _bindings[aliasProfile.id()] = binding;
    if (discoveryProfile && discoveryProfile->id() != aliasProfile.id()) _bindings[discoveryProfile->id()] = binding;
    co_await persist();
}

// Always updates the stamp in memory and clears recognition caches; only saving is throttled.
QCoro::Task<> DiscoveryIdentity::recordOutbound(std::string contactId) {
    auto self = shared_from_this();
    Contact *contact = findContact(contactId);
    if (contact == nullptr) co_return;
    const TimePoint at = now();
    contact->record.set("lastOutbound", formatIsoUtc(at));
    clearRecognitionCache();

    // A clock that went back, or a contact without a saved stamp, always saves.
    auto saved = _persistedOutbound.find(contactId);
    // Skips the save when a saved stamp exists, is not ahead of now, and is less than
    // `kOutboundSaveInterval` old.
    if (saved != _persistedOutbound.end() && at >= saved->second && at - saved->second < kOutboundSaveInterval) {
        co_return;
    }
    // One outbound save at a time; a stamp made meanwhile rides with the next save of any kind.
    if (_outboundPersistRunning) co_return;
    _outboundPersistRunning = true;
    try {
        co_await persist();
    } catch (...) {
        // The flag is reset on failure as well, and the error is rethrown to the caller.
        _outboundPersistRunning = false;
        throw;
    }
    _outboundPersistRunning = false;
}

// Reports lastOutbound plus the window without consulting the "verified" or "recognitionDisabled"
// flags.
std::optional<TimePoint> DiscoveryIdentity::recognitionDeadline(std::string_view contactId) const {
    const Contact *contact = findContact(contactId);
    if (contact == nullptr) return std::nullopt;
    const auto stamp = fields::readTime(contact->record, "lastOutbound");
    if (!stamp) return std::nullopt;
    return *stamp + kRecognitionWindow;
}

bool DiscoveryIdentity::isCurrentAlias(std::string_view aliasId, std::string_view contactId) const {
    const Contact *contact = findContact(contactId);
    if (contact == nullptr) return false;
    const Value *alias = contact->record.find("currentAlias");
    return alias != nullptr && alias->ifText() != nullptr && *alias->ifText() == aliasId;
}

// The wire profile last stored by `bind` or `rememberRecognized`, if it is a map.
std::optional<PeerProfile> DiscoveryIdentity::currentPublicProfile(std::string_view contactId) const {
    const Contact *contact = findContact(contactId);
    if (contact == nullptr) return std::nullopt;
    const Value *wire = contact->record.find("wireProfile");
    if (wire == nullptr || wire->ifMap() == nullptr) return std::nullopt;
    return PeerProfile::fromJson(*wire->ifMap());
}

QCoro::Task<> DiscoveryIdentity::setRecognition(std::string contactId, bool enabled) {
    auto self = shared_from_this();
    Contact *contact = findContact(contactId);
    if (contact == nullptr) co_return;
    contact->record.set("recognitionDisabled", !enabled);
    clearRecognitionCache();
    co_await persist();
}

// Only the flag changes: bindings and the recognition cache stay as they are.
QCoro::Task<> DiscoveryIdentity::clearVerification(std::string contactId) {
    auto self = shared_from_this();
    Contact *contact = findContact(contactId);
    if (contact == nullptr) co_return;
    contact->record.set("verified", false);
    co_await persist();
}

// Also removes the throttle stamp and every binding whose profile id is this contact, then
// persists even when nothing matched.
QCoro::Task<> DiscoveryIdentity::forget(std::string contactId) {
    auto self = shared_from_this();
    clearRecognitionCache();
    std::erase_if(_contacts, [&](const Contact &contact) { return contact.id == contactId; });
    _persistedOutbound.erase(contactId);
    std::erase_if(_bindings, [&](const auto &entry) {
        const Value *profile = entry.second.find("profile");
        const Map *map = profile != nullptr ? profile->ifMap() : nullptr;
        const Value *id = map != nullptr ? map->find("id") : nullptr;
        return id != nullptr && id->ifText() != nullptr && *id->ifText() == contactId;
    });
    co_await persist();
}

std::vector<PeerProfile> DiscoveryIdentity::contacts() const {
    std::vector<PeerProfile> out;
    out.reserve(_contacts.size());
    for (const auto &contact : _contacts)
        out.push_back(PeerProfile::fromJson(contact.record.at("profile").asMap()));
    return out;
}

// Contact id to key id for every contact; `pins` is the same map restricted to verified contacts.
std::map<std::string, std::string> DiscoveryIdentity::contactKeys() const {
    std::map<std::string, std::string> keys;
    for (const auto &contact : _contacts)
        keys[contact.id] = keyIdOf(contact.record.at("profile").asMap());
    return keys;
}

std::map<std::string, std::string> DiscoveryIdentity::pins() const {
    std::map<std::string, std::string> keys;
    for (const auto &contact : _contacts) {
        if (fields::isTrue(contact.record, "verified"))
            keys[contact.id] = keyIdOf(contact.record.at("profile").asMap());
    }
    return keys;
}

// Returns a copy of the record, so changes to it do not reach the stored contact.
std::optional<Map> DiscoveryIdentity::contactRecord(std::string_view contactId) const {
    const Contact *contact = findContact(contactId);
    if (contact == nullptr) return std::nullopt;
    return contact->record;
}

} // namespace zorim
