/*
 * Tests the conversation consent role against a real discovery identity, mesh router and Noise
 * session policy that all read one manual clock, while the transport service's other roles are
 * lambdas that record their calls in ConsentWorld fields. Each test builds a fresh ConsentWorld
 * and pairs Person values through pair(), which binds the contact in discovery before the role
 * pins its key. The test then moves the clock or flips a world field and checks consent,
 * deadlines, recognition and the recorded side effects. Table tests build a new world per row, so
 * rows share no state. The restart test saves the identity in one world and restores it into a
 * second one that starts later.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "await_task.h"
#include "discovery_fixture.h"
#include "failure_of.h"
#include "core/value_json.h"
#include "mesh/mesh_router.h"
#include "mesh/mesh_wire.h"
#include "service/transport/consent/conversation_consent.h"
#include "session/noise_session_policy.h"

namespace zorim::app {
namespace {

using namespace std::chrono_literals;
using test::awaitTask;
using test::failureOf;
namespace fx = test::discovery;

// The count rises before the throw, so a failed call still counts. The StateError message reaches
// whoever awaits the task; the announcement test expects it inside the warning text.
QCoro::Task<> countCall(int *count, bool fail, std::string message) {
    ++*count;
    if (fail) throw StateError(message);
    co_return;
}

// An already finished task for collaborators that must return a task but have nothing to do.
QCoro::Task<> nothing() {
    co_return;
}

/// Someone this device may pair with: long-term keys, a profile, an alias and the shared recognition secret.
struct Person {
    // `contact` is built from `keys`, which works only because `keys` is declared before `contact`
    // and is therefore created first. Moving the field below `contact` would pass it an empty
    // pointer.
    explicit Person(std::string personId) : id(std::move(personId)), contact(fx::contactProfile(id, keys)) {}

    // This is the key rememberContact pins. An impostor with the same id but its own Person gets a
    // different keyId.
    std::string keyId() const { return MeshIdentity::publicId(*contact.identity()); }
    /// The alias profile the person shows on `shown`, tagged so that this device recognises it.
    PeerProfile taggedAlias(const std::shared_ptr<MeshIdentity> &shown) const {
        // The tag mixes the shared secret with the shown alias's id. Each fresh alias therefore
        // carries a different tag, and only a device holding the same secret can match it.
        return fx::withTags(fx::aliasProfile(shown), {DiscoveryIdentity::tag(fx::secretText(secret), shown->id())});
    }

    std::string id;
    std::shared_ptr<MeshIdentity> keys = MeshIdentity::create();
    PeerProfile contact;
    // The alias bound at pairing, as opposed to the fresh aliases passed to taggedAlias.
    std::shared_ptr<MeshIdentity> alias = MeshIdentity::create();
    SymmetricKey secret = fx::randomSecret();
};

/// One device's consent role with everything it works with on ONE manual clock: the discovery identity,
/// the mesh router and the Noise session policy. The transport service's other roles are recorded calls.
class ConsentWorld {
public:
    // The start time is a parameter so that the restart test can begin its second world later on
    // the clock. Every lambda below captures `this` and reads the world's fields at call time, so
    // tests can change those fields after construction.
    explicit ConsentWorld(std::shared_ptr<MeshIdentity> identity = MeshIdentity::create(),
                          TimePoint start = ManualClock().now())
        : clock(start), longTerm(std::move(identity)) {
        // Discovery comes first because the router takes its current identity and the role takes
        // the discovery object itself. Discovery persists through the same save() the role uses,
        // so failSaves affects both.
        discovery = awaitTask(DiscoveryIdentity::create(
            longTerm, [this]() { return save(); }, clock));

        MeshRouter::Collaborators rc;
        // The router runs under the discovery identity's current alias, not under the long-term
        // identity.
        rc.identity = discovery->current();
        rc.clock = &clock;
        rc.recipientOf = [this](const std::string &id) { return discovery->recipient(id); };
        // No profile ever resolves to a contact through this route.
        rc.contactOf = [](const PeerProfile &) { return std::optional<std::string>(); };
        // `consent` is still null here; it is created at the end of the constructor. The lambda is
        // safe only because the router calls it later.
        rc.profileSource = [this]() { return consent->publicProfile(); };
        rc.addressSource = []() { return std::vector<std::string>{}; };
        router = std::make_unique<MeshRouter>(std::move(rc));

        ConversationConsent::Collaborators c;
        c.clock = &clock;
        c.identity = longTerm;
        c.discovery = discovery;
        // The router is handed over through a getter rather than as a raw pointer.
        c.router = [this]() { return router.get(); };
        c.communicationAllowed = [this]() { return allowed; };
        c.profileValues = [this]() { return values; };
        c.isBlocked = [this](const std::string &id) { return blocked.contains(id); };
        c.closed = [this]() { return closed; };
        // onTrust runs inside the trust call, before the role gets control back. This lets a test
        // change state in the middle of rememberContact.
        c.trustContact = [this](std::string id) {
            trusted.push_back(id);
            if (onTrust) onTrust();
            return nothing();
        };
        c.saveIdentity = [this]() { return save(); };
        // When failAnnounce is set, this throws "Advertiser offline". The role is expected to turn
        // that into a warning.
        c.announceProfile = [this]() { return countCall(&announces, failAnnounce, "Advertiser offline"); };
        c.refreshPeers = [this]() { return countCall(&refreshes, false, ""); };
        c.signalPairingSlot = [this](const std::string &id) { slotSignals.push_back(id); };
        c.unregisterConnection = [this](const std::string &id) { unregistered.push_back(id); };
        c.privateMeshContacts = [this]() { return meshContacts; };
        c.closeMeshPrivate = [this](const std::string &id, const std::string &reason) {
            closedMesh.push_back(id + ": " + reason);
        };
        c.directSessions = [this]() { return sessions; };
        c.closeDirectSession = [this](const std::string &endpoint, const std::string &reason) {
            closedDirect.push_back(endpoint + ": " + reason);
        };
        c.warn = [this](const std::string &message) { warnings.push_back(message); };
        consent = std::make_unique<ConversationConsent>(std::move(c));
        // Loads whatever the long-term identity has saved. In the restart test, that is the state
        // exported by the earlier world.
        consent->restore();
    }

    // saves counts every attempt, including failed ones. `stored` changes only on success and
    // holds the exported secret the restart test rebuilds from.
    QCoro::Task<> save() {
        ++saves;
        if (failSaves) throw StateError("Keyring offline");
        stored = longTerm->exportSecret();
        co_return;
    }

    /// A completed pairing: the discovery identity records the contact, then the role remembers its key.
    void pair(const Person &person, bool verified) {
        awaitTask(discovery->bind(fx::aliasProfile(person.alias), person.contact, person.secret, std::nullopt, 1, true,
                                  verified));
        // The pairing generation is read fresh, so this call is never refused as revoked. The
        // tests that want a refusal call rememberContact themselves.
        awaitTask(consent->rememberContact(person.id, person.keyId(), consent->pairingGeneration(person.id)));
    }

    void addMeshLink(const std::string &linkId) {
        // The link's sender drops every frame; only receiving matters in these tests.
        awaitTask(router->addLink(linkId, [](Bytes) { return nothing(); }));
    }

    /// The router hears `profile`'s presence, signed by its alias, over a mesh link.
    void hearPresence(const PeerProfile &profile, const MeshIdentity &alias) {
        // The presence link is created once and reused by later calls.
        if (!router->hasLink("lan:presence")) addMeshLink("lan:presence");
        const Map body{{"version", 4},          {"kind", "presence"},      {"wireVersion", 4},
                       {"id", "p-" + alias.id()}, {"profile", profile.toJson()}, {"addresses", List{}},
                       {"lifetimeMs", 90'000}};
        // The body is signed by the alias, so the router files the presence under the alias's id.
        Map envelope = MeshWire::sign(encodeJson(body), alias);
        // Hop count, remaining lifetime and path flag are set on the signed envelope, not inside
        // the body.
        envelope.set("hops", 1);
        envelope.set("remainingMs", 90'000);
        envelope.set("highPath", false);
        awaitTask(router->receive("lan:presence", MeshWire::encode(envelope)));
        // Later lookups by the shown alias id depend on the router having stored this peer, so the
        // test stops here if it did not.
        ASSERT_TRUE(router->peers().contains(alias.id()));
    }

    TimePoint now() const { return clock.now(); }
    bool consents(const Person &person) const { return consent->hasConversationConsent(person.id); }

    ManualClock clock;
    std::shared_ptr<MeshIdentity> longTerm;
    std::shared_ptr<DiscoveryIdentity> discovery;
    std::unique_ptr<MeshRouter> router;
    // The policy shares the world's clock. The window test relies on this to show that a consent
    // window and a Noise session end at the same instant.
    NoiseSessionPolicy policy{clock};
    std::unique_ptr<ConversationConsent> consent;

    OwnProfileValues values{"me-device", "Me", "", "", false, false, true};
    // Read by communicationAllowed at every call; tests set it to false to close the gate.
    bool allowed = true;
    bool closed = false;
    bool failSaves = false;
    bool failAnnounce = false;
    std::set<std::string> blocked;
    std::function<void()> onTrust;
    std::vector<std::string> meshContacts;
    std::vector<DirectSessionView> sessions;

    int saves = 0;
    int announces = 0;
    int refreshes = 0;
    std::string stored;
    std::vector<std::string> trusted, slotSignals, unregistered, closedMesh, closedDirect, warnings;
};

// The consent rule over the states a contact can be in: verified or not, communication allowed or
// not, recognition switched off or not, and how long after the pairing it is asked.
TEST(ConversationConsentRule, FollowsVerificationWindowGateAndRecognitionSwitch) {
    struct Row {
        const char *name;
        bool verified;
        bool allowed;
        bool recognitionOff;
        std::chrono::hours after;
        bool consent;
    };
    // Worked case: an unverified pairing at time T consents at T+23h but not at T+24h. Verified
    // pairings outlast the window but still fail the gate or the switch.
    const Row rows[] = {
        {"unverified inside its window", false, true, false, 23h, true},
        {"unverified when the window ends: a deadline equal to now is over", false, true, false, 24h, false},
        {"verified long after any window", true, true, false, 72h, true},
        {"verified while communication is not allowed", true, false, false, 0h, false},
        {"unverified while communication is not allowed", false, false, false, 0h, false},
        {"verified with its recognition switched off", true, true, true, 0h, false},
        {"unverified with its recognition switched off", false, true, true, 0h, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ConsentWorld world;
        Person bob("bob");
        world.pair(bob, row.verified);
        world.allowed = row.allowed;
        // The switch is turned off before the clock moves, so the off rows are checked at the
        // pairing time itself.
        if (row.recognitionOff) awaitTask(world.consent->setRecognition(bob.id, false));
        world.clock.advance(row.after);
        EXPECT_EQ(world.consents(bob), row.consent);
        // Whatever the row, the key stays known, and the verified flag matches the pairing flag.
        EXPECT_TRUE(world.consent->hasKnownIdentity(bob.id));
        EXPECT_EQ(world.consent->hasVerifiedIdentity(bob.id), row.verified);
    }
}

// Pairing at time T, a message at T+5h moves the deadline in both the role and discovery to
// T+5h+86400s.
TEST(ConversationConsentWindow, MessageMovesDeadlineToExactlyOneDayOnTheRouterClock) {
    ConsentWorld world;
    Person bob("bob");
    world.pair(bob, false);
    world.clock.advance(5h);
    const auto sentAt = world.now();
    awaitTask(world.consent->recordLocalMessage(bob.id));
    EXPECT_EQ(world.consent->consentDeadline(bob.id), sentAt + 86'400s);
    EXPECT_EQ(world.discovery->recognitionDeadline(bob.id), sentAt + 86'400s);

    // One microsecond before the deadline, both consent and the session still hold.
    world.clock.advance(86'400s - 1us);
    EXPECT_TRUE(world.consents(bob));
    EXPECT_FALSE(world.policy.expired(sentAt));
    // At exactly the deadline, both end together.
    world.clock.advance(1us);
    // The window and a Noise session started with the message end together: one clock measures both.
    EXPECT_FALSE(world.consents(bob));
    EXPECT_TRUE(world.policy.expired(sentAt));
}

// The unverified window from pairing ends at 24h, so a message at 25h cannot reopen it. A stranger
// who never paired gets no deadline either.
TEST(ConversationConsentWindow, MessageOutsideAWindowOpensNoneAndAnnouncesNothing) {
    ConsentWorld world;
    Person bob("bob"), stranger("stranger");
    world.pair(bob, false);
    world.clock.advance(25h);
    const auto stampBefore = world.discovery->recognitionDeadline(bob.id);
    const auto savesBefore = world.saves;

    awaitTask(world.consent->recordLocalMessage(bob.id));
    awaitTask(world.consent->recordLocalMessage(stranger.id));

    EXPECT_FALSE(world.consents(bob));
    EXPECT_EQ(world.discovery->recognitionDeadline(bob.id), stampBefore);
    EXPECT_FALSE(world.consent->consentDeadline(stranger.id));
    EXPECT_EQ(world.announces, 0);
    // A refused message writes nothing, so the save count is unchanged.
    EXPECT_EQ(world.saves, savesBefore);
}

// Even when the announcement fails, the message still turns recognition on. The failure is logged
// as a warning, not thrown.
TEST(ConversationConsentWindow, FirstMessageAfterPairingAnnouncesOnceAndAFailedAnnouncementIsAWarning) {
    ConsentWorld world;
    Person bob("bob");
    world.pair(bob, false);
    // Paired but nothing sent yet: the contact may not recognise this device until a message goes out.
    EXPECT_FALSE(world.consent->recognitionEnabled(bob.id));

    world.failAnnounce = true;
    awaitTask(world.consent->recordLocalMessage(bob.id));
    EXPECT_TRUE(world.consent->recognitionEnabled(bob.id));
    EXPECT_EQ(world.announces, 1);
    EXPECT_EQ(world.warnings, std::vector<std::string>{"Recognition announcement unavailable: Advertiser offline"});

    // Recognition is already on, so a second message does not announce again.
    awaitTask(world.consent->recordLocalMessage(bob.id));
    EXPECT_EQ(world.announces, 1);
}

// At T+1h the save fails, and the caller sees the error. The deadline has already moved to
// T+1h+24h, so it is not rolled back.
TEST(ConversationConsentWindow, FailedStampReachesTheCallerAfterTheDeadlineMoved) {
    ConsentWorld world;
    Person bob("bob");
    world.pair(bob, false);
    world.clock.advance(1h);
    world.failSaves = true;
    EXPECT_EQ(failureOf(world.consent->recordLocalMessage(bob.id)), "Keyring offline");
    EXPECT_EQ(world.consent->consentDeadline(bob.id), world.now() + 86'400s);
}

// A message at pairing time T sets the deadline to T+24h.
TEST(ConversationConsentWindow, PairingKeepsARunningWindowAndNeverLengthensIt) {
    ConsentWorld world;
    Person bob("bob");
    world.pair(bob, false);
    const auto sentAt = world.now();
    awaitTask(world.consent->recordLocalMessage(bob.id));

    // The pairing is reset and made again 23 hours after the last message.
    world.clock.advance(23h);
    // The pairing is reset by forgetting the key and raising the generation, which ends consent at
    // once.
    world.consent->forgetContact(bob.id);
    world.consent->raisePairingGeneration(bob.id);
    EXPECT_FALSE(world.consents(bob));
    // Pairing again at T+23h keeps the deadline at T+24h rather than pushing it out to T+47h.
    awaitTask(world.consent->rememberContact(bob.id, bob.keyId(), world.consent->pairingGeneration(bob.id)));
    EXPECT_EQ(world.consent->consentDeadline(bob.id), sentAt + 24h);

    // Once that window is over, a pairing opens a full day.
    world.clock.advance(2h);
    // At T+25h the old window is over, so pairing opens now+24h.
    awaitTask(world.consent->rememberContact(bob.id, bob.keyId(), world.consent->pairingGeneration(bob.id)));
    EXPECT_EQ(world.consent->consentDeadline(bob.id), world.now() + 24h);
}

TEST(ConversationConsentRecognitionSwitch, OffRevokesAtOnceAndOnRestoresAVerifiedContactWithoutPairing) {
    ConsentWorld world;
    Person bob("bob"), carol("carol");
    world.pair(bob, true);
    world.pair(carol, true);
    // Each session entry names an endpoint, a contact (or none) and a flag. Only lan:1 belongs to
    // bob.
    world.sessions = {{"lan:1", "bob", true}, {"lan:2", "carol", true}, {"lan:3", std::nullopt, false}};
    const auto generation = world.consent->pairingGeneration(bob.id);

    // Turning the switch off clears bob's deadline, raises his generation by one, signals his
    // pairing slot and unregisters his connection. It closes only his direct session and announces
    // and refreshes once each. Carol keeps her consent.
    awaitTask(world.consent->setRecognition(bob.id, false));
    EXPECT_FALSE(world.consents(bob));
    EXPECT_FALSE(world.consent->recognitionEnabled(bob.id));
    EXPECT_FALSE(world.consent->consentDeadline(bob.id));
    EXPECT_EQ(world.consent->pairingGeneration(bob.id), generation + 1);
    EXPECT_EQ(world.slotSignals, std::vector<std::string>{"bob"});
    EXPECT_EQ(world.unregistered, std::vector<std::string>{"bob"});
    EXPECT_EQ(world.closedDirect, std::vector<std::string>{"lan:1: Recognition permission revoked"});
    EXPECT_FALSE(world.discovery->allowsRecognition(bob.id));
    EXPECT_EQ(world.announces, 1);
    EXPECT_EQ(world.refreshes, 1);
    EXPECT_TRUE(world.consents(carol));

    // Turning it back on restores a verified contact without a new pairing and without a second
    // generation bump. The stored setting for bob is then true.
    awaitTask(world.consent->setRecognition(bob.id, true));
    EXPECT_TRUE(world.consents(bob));
    EXPECT_TRUE(world.consent->recognitionEnabled(bob.id));
    EXPECT_EQ(world.consent->pairingGeneration(bob.id), generation + 1);
    EXPECT_EQ(world.consent->recognitionSettings.value().value("bob"), true);
}

// Rules checked: a second key for a pinned id is refused, a stale generation or a closed service
// gives "Pairing revoked", and a verified pairing trusts its contact only when the contact is not
// blocked.
TEST(ConversationConsentRememberContact, RefusesRevokedOrChangedPairingsAndTrustsOnlyMatchingPins) {
    ConsentWorld world;
    Person bob("bob"), impostor("bob"), carol("carol"), dave("dave"), erin("erin");
    world.pair(bob, false);

    // Another key for a known contact changes nothing.
    EXPECT_EQ(
        failureOf(world.consent->rememberContact(bob.id, impostor.keyId(), world.consent->pairingGeneration(bob.id))),
        "Peer identity changed");
    // The refused call leaves bob's pin on his original key.
    EXPECT_EQ(world.consent->contactKeys.value().value("bob").toStdString(), bob.keyId());

    // The generation moved since the pairing started, or the service closed.
    const auto started = world.consent->pairingGeneration(carol.id);
    world.consent->raisePairingGeneration(carol.id);
    EXPECT_EQ(failureOf(world.consent->rememberContact(carol.id, carol.keyId(), started)), "Pairing revoked");
    EXPECT_FALSE(world.consent->hasKnownIdentity(carol.id));
    world.closed = true;
    // started+1 is the current generation, yet the closed service still refuses it.
    EXPECT_EQ(failureOf(world.consent->rememberContact(carol.id, carol.keyId(), started + 1)), "Pairing revoked");
    world.closed = false;

    // A verified pairing pins the key and trusts the contact, unless it is blocked.
    world.pair(dave, true);
    EXPECT_TRUE(world.consent->hasVerifiedIdentity(dave.id));
    world.blocked.insert(erin.id);
    // Erin is blocked, yet her verified pin is still recorded; only the trust call is skipped.
    world.pair(erin, true);
    EXPECT_TRUE(world.consent->hasVerifiedIdentity(erin.id));
    EXPECT_EQ(world.trusted, std::vector<std::string>{"dave"});

    // Revoked while the trust mark was being written.
    Person frank("frank");
    // The generation is raised from inside trustContact, so the check made after trust finds it
    // stale.
    world.onTrust = [&]() { world.consent->raisePairingGeneration(frank.id); };
    awaitTask(
        world.discovery->bind(fx::aliasProfile(frank.alias), frank.contact, frank.secret, std::nullopt, 1, true, true));
    // Frank is bound in discovery but never remembered, so he is passed straight into
    // rememberContact with 0 as the starting generation.
    EXPECT_EQ(failureOf(world.consent->rememberContact(frank.id, frank.keyId(), 0)), "Pairing revoked");
}

// Who stands behind an alias profile. Bob is verified; the rows change one thing each.
TEST(ConversationConsentRecognition, RecognisesContactsAndRefusesWhatItMustNot) {
    struct Row {
        const char *name;
        std::function<void(ConsentWorld &, Person &)> arrange;
        /// The alias profile to look up: tagged, untagged, or the bound alias of the pairing.
        enum { tagged, untaggedWithTaggedPresence, boundAlias, untagged } shown;
        bool recognised;
    };
    const std::vector<Row> rows = {
        {"a tagged alias of a verified contact", [](ConsentWorld &, Person &) {}, Row::tagged, true},
        {"the alias bound at pairing", [](ConsentWorld &, Person &) {}, Row::boundAlias, true},
        {"an untagged alias whose presence frame carries the tags", [](ConsentWorld &, Person &) {},
         Row::untaggedWithTaggedPresence, true},
        {"an untagged alias nobody knows", [](ConsentWorld &, Person &) {}, Row::untagged, false},
        {"a blocked contact", [](ConsentWorld &w, Person &p) { w.blocked.insert(p.id); }, Row::tagged, false},
        {"a declined contact", [](ConsentWorld &w, Person &p) { w.consent->declinedPeers().insert(p.id); }, Row::tagged,
         false},
        {"a contact whose key was reset", [](ConsentWorld &w, Person &p) { w.consent->forgetContact(p.id); },
         Row::tagged, false},
        {"a contact that may no longer recognise this device",
         [](ConsentWorld &w, Person &p) { awaitTask(w.discovery->setRecognition(p.id, false)); }, Row::tagged, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ConsentWorld world;
        Person bob("bob");
        world.pair(bob, true);
        // arrange runs after the verified pairing, so each row changes one fact about an already
        // recognised bob.
        row.arrange(world, bob);
        const auto shown = MeshIdentity::create();
        // Starts from a tagged fresh alias; the other shown kinds replace it below.
        PeerProfile profile = bob.taggedAlias(shown);
        if (row.shown == Row::boundAlias) profile = fx::aliasProfile(bob.alias);
        if (row.shown == Row::untagged) profile = fx::aliasProfile(shown);
        // The router hears the tagged profile, but the lookup uses the untagged one. Recognition
        // must therefore find the tags through the router's stored presence.
        if (row.shown == Row::untaggedWithTaggedPresence) {
            world.hearPresence(bob.taggedAlias(shown), *shown);
            profile = fx::aliasProfile(shown);
        }
        const auto found = world.consent->recognized(profile);
        EXPECT_EQ(found.has_value(), row.recognised);
        if (found) {
            EXPECT_EQ(found->id(), "bob");
        }
    }
}

// resolveDiscovery finds bob by the shown alias (through presence) or by the bound alias even when
// bob is blocked, while recognized refuses him.
TEST(ConversationConsentRecognition, ResolveDiscoveryIgnoresBlocksAndFindsPresenceProfiles) {
    ConsentWorld world;
    Person bob("bob");
    world.pair(bob, true);
    world.blocked.insert(bob.id);
    const auto shown = MeshIdentity::create();
    // Before any presence is heard, the fresh alias id resolves to nothing.
    EXPECT_FALSE(world.consent->resolveDiscovery(shown->id()));
    world.hearPresence(bob.taggedAlias(shown), *shown);
    EXPECT_EQ(world.consent->resolveDiscovery(shown->id())->id(), "bob");
    EXPECT_EQ(world.consent->resolveDiscovery(bob.alias->id())->id(), "bob");
    EXPECT_FALSE(world.consent->recognized(fx::aliasProfile(shown)));
}

// The identity check a secure session runs when its peer sends a long-term profile.
TEST(ConversationConsentVerifyPeer, AcceptsOnlyTheKeyAndAliasThatBelongTogether) {
    struct Row {
        const char *name;
        std::function<PeerProfile(ConsentWorld &, Person &bob, Person &carol)> hello;
        std::function<PeerProfile(Person &bob, Person &carol)> contact;
        bool automatic;
        bool accepted;
    };
    // A fresh untagged alias that nobody has seen.
    const auto fresh = [](ConsentWorld &, Person &, Person &) { return fx::aliasProfile(); };
    // hello is the alias profile the peer shows, and contact is the long-term profile it sends.
    // With automatic set, acceptance also needs the hello to be recognised as that contact.
    const std::vector<Row> rows = {
        {"a new contact", fresh, [](Person &, Person &c) { return c.contact; }, false, true},
        {"a known contact with its key", fresh, [](Person &b, Person &) { return b.contact; }, false, true},
        {"a known contact's id with another key", fresh, [](Person &b, Person &) { return fx::contactProfile(b.id); },
         false, false},
        {"a profile without keys", fresh, [](Person &, Person &c) { return PeerProfile(c.id, "Carol"); }, false, false},
        {"a blocked contact",
         [](ConsentWorld &w, Person &, Person &c) {
             // The block is added while building the hello, so it is in place before
             // verifyPrivatePeer runs.
             w.blocked.insert(c.id);
             return fx::aliasProfile();
         },
         [](Person &, Person &c) { return c.contact; }, false, false},
        {"an alias bound to another contact",
         [](ConsentWorld &, Person &b, Person &) { return fx::aliasProfile(b.alias); },
         [](Person &, Person &c) { return c.contact; }, false, false},
        {"accepted automatically though not recognised", fresh, [](Person &b, Person &) { return b.contact; }, true,
         false},
        {"accepted automatically and recognised",
         [](ConsentWorld &, Person &b, Person &) { return b.taggedAlias(MeshIdentity::create()); },
         [](Person &b, Person &) { return b.contact; }, true, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ConsentWorld world;
        Person bob("bob"), carol("carol");
        world.pair(bob, true);
        const auto hello = row.hello(world, bob, carol);
        EXPECT_EQ(awaitTask(world.consent->verifyPrivatePeer(hello, row.contact(bob, carol), row.automatic)),
                  row.accepted);
    }
}

// At 24h, unverified bob's window is over but verified carol keeps consent. Bob's mesh session
// closes, but of his two direct sessions only lan:1 is a router link. So only lan:1 is closed and
// its link removed, while lan:2 and carol's lan:3 stay.
TEST(ConversationConsentExpiry, ClosesMeshSessionsAndOnlyTheDirectSessionsThatAreMeshLinks) {
    ConsentWorld world;
    Person bob("bob"), carol("carol");
    world.pair(bob, false);
    world.pair(carol, true);
    world.addMeshLink("lan:1");
    world.addMeshLink("lan:3");
    world.meshContacts = {"bob", "carol"};
    world.sessions = {{"lan:1", "bob", true}, {"lan:2", "bob", true}, {"lan:3", "carol", true}};

    // At the pairing time itself, nothing has expired yet.
    world.consent->expireConversationConsents();
    EXPECT_TRUE(world.closedMesh.empty());
    EXPECT_TRUE(world.closedDirect.empty());

    world.clock.advance(24h);
    world.consent->expireConversationConsents();
    EXPECT_EQ(world.closedMesh, std::vector<std::string>{"bob: Conversation consent expired"});
    EXPECT_EQ(world.closedDirect, std::vector<std::string>{"lan:1: Conversation consent expired"});
    EXPECT_FALSE(world.router->hasLink("lan:1"));
    EXPECT_TRUE(world.router->hasLink("lan:3"));
}

TEST(ConversationConsentContacts, KnownContactsOmitBlockedAndResetContacts) {
    ConsentWorld world;
    Person bob("bob"), carol("carol"), dave("dave");
    world.pair(bob, false);
    world.pair(carol, false);
    world.pair(dave, true);
    world.blocked.insert(carol.id);
    world.consent->forgetContact(dave.id);
    // Discovery still lists all three contacts; the role filters out blocked carol and reset dave.
    ASSERT_EQ(world.discovery->knownContacts().size(), 3u);
    const auto known = world.consent->knownContacts();
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(known.front().id(), "bob");
}

TEST(ConversationConsentProfile, PublicProfileCarriesNoTagOfABlockedContact) {
    ConsentWorld world;
    Person bob("bob"), carol("carol");
    world.pair(bob, true);
    world.pair(carol, true);
    world.blocked.insert(carol.id);
    // The proof's profile and identity both carry the public alias id, and its generation matches
    // discovery's.
    const auto proof = world.consent->currentDiscoveryProof();
    const auto aliasId = world.consent->publicDiscoveryId();
    ASSERT_TRUE(proof.publicProfile);
    EXPECT_EQ(proof.publicProfile->id(), aliasId);
    EXPECT_EQ(proof.identity->id(), aliasId);
    EXPECT_EQ(proof.generation, world.discovery->generation());
    // Only bob's tag is present, computed for the public alias id; blocked carol's is left out.
    EXPECT_EQ(proof.publicProfile->recognition(),
              std::vector<std::string>{DiscoveryIdentity::tag(fx::secretText(bob.secret), aliasId)});
}

TEST(ConversationConsentProfile, OwnProfileSharesOnlyWhatTheUserAllows) {
    struct Row {
        OwnProfileValues values;
        std::int64_t age;
        std::string gender;
    };
    // Rows show the parsing: "34"/F gives 34 and female; with the two flags before the last set
    // false, neither age nor gender is shared. "thirty" gives age 0; O maps to other and X to
    // unspecified. The last value sets visible.
    const Row rows[] = {
        {{"d", "Ann", "34", "F", true, true, true}, 34, "female"},
        {{"d", "Ann", "34", "M", false, false, true}, 0, "unspecified"},
        {{"d", "Ann", "thirty", "O", true, true, true}, 0, "other"},
        {{"d", "Ann", "", "", true, true, false}, 0, "unspecified"},
        {{"d", "Ann", "40", "X", true, true, true}, 40, "unspecified"},
    };
    const auto identity = MeshIdentity::create();
    for (const auto &row : rows) {
        const auto profile = ownProfile(row.values, *identity);
        EXPECT_EQ(profile.id(), "d");
        EXPECT_EQ(profile.name(), "Ann");
        EXPECT_EQ(profile.age(), row.age);
        EXPECT_EQ(profile.gender(), row.gender);
        EXPECT_EQ(profile.identity(), identity->publicKeys());
        EXPECT_TRUE(profile.recognition().empty());
        EXPECT_EQ(profile.visible(), row.values.discoverable);
    }
}

TEST(ConversationConsentRestart, RestoresKeysPinsWindowsAndGroupCapabilitiesFromTheSavedIdentity) {
    std::string stored;
    TimePoint sentAt;
    {
        ConsentWorld world;
        Person bob("bob"), carol("carol"), dave("dave");
        world.pair(bob, false);
        world.pair(carol, true);
        world.pair(dave, false);
        world.clock.advance(1h);
        sentAt = world.now();
        awaitTask(world.consent->recordLocalMessage(bob.id));
        awaitTask(world.consent->rememberFeatures(bob.id, true));
        awaitTask(world.consent->rememberFeatures(carol.id, false));
        // Written by something else: skipped at the restart, not fatal.
        auto &capabilities = world.longTerm->metadata()["groupCapabilities"];
        capabilities["odd"] = "yes";
        awaitTask(world.save());
        stored = world.stored;
    }
    // The next run starts two hours after the message.
    ConsentWorld restarted(MeshIdentity::restore(stored), sentAt + 2h);
    const auto &consent = *restarted.consent;
    // All three paired keys survive the restart, but only carol's verified pin does.
    EXPECT_EQ(consent.contactKeys.value().size(), 3);
    EXPECT_EQ(consent.verifiedPins.value().keys(), QStringList{"carol"});
    // Bob's window runs from the message; Dave never got one, so nothing of his pairing window survives.
    EXPECT_EQ(consent.consentDeadline("bob"), sentAt + 24h);
    EXPECT_FALSE(consent.consentDeadline("dave"));
    EXPECT_TRUE(consent.hasConversationConsent("bob"));
    EXPECT_TRUE(consent.hasConversationConsent("carol"));
    EXPECT_FALSE(consent.hasConversationConsent("dave"));
    // The "odd" entry is absent from the restored capabilities.
    const QMap<QString, bool> capabilities{{"bob", true}, {"carol", false}};
    EXPECT_EQ(consent.groupCapabilities.value(), capabilities);
}

} // namespace
} // namespace zorim::app
