/*
 * Exercises DiscoveryIdentity. It keeps a contact record with a shared secret for each contact,
 * bindings from rotating alias ids to contacts, and recognition tags that let a paired device spot
 * a contact behind a fresh alias. The fixture supplies a manual clock, a save callback whose calls
 * are counted in saves, and helpers to store a starting record, create the identity, build
 * profiles and bind. Tests cover who may be recognised and for how long, how often outbound stamps
 * are saved, how tags are computed and rotated through a moving window, and what bind,
 * rememberRecognized and forget change. Several tests recreate longTerm per case so each starts
 * from fresh keys.
 */
#include "identity/discovery_identity.h"

#include <gtest/gtest.h>

#include "discovery_fixture.h"
#include <set>

using namespace zorim;
using namespace zorim::test::discovery;
using zorim::test::awaitTask;

namespace {

// Recognition window and outbound stamps -------------------------------------------------------------

TEST_F(DiscoveryIdentityTest, RecognitionWindow) {
    // Recognition is allowed when a contact is verified, or when its outbound stamp is under
    // 86,400 s old and not in the future, and never while recognition is disabled; each case
    // becomes a stored contact before the identity is created.
    struct Case {
        const char *name;
        bool verified;
        bool disabled;
        std::optional<std::chrono::seconds> stampedAgo;
        bool allowed;
    };
    const Case cases[] = {
        {"no stamp", false, false, std::nullopt, false},
        {"stamped 86,399 s ago", false, false, 86'399s, true},
        {"stamped 86,400 s ago", false, false, 86'400s, false},
        {"stamped now", false, false, 0s, true},
        {"stamp in the future", false, false, -1s, false},
        {"verified", true, false, std::nullopt, true},
        {"verified, stamp expired", true, false, 90'000s, true},
        {"verified but revoked", true, true, std::nullopt, false},
        {"revoked with a fresh stamp", false, true, 10s, false},
    };
    Map contacts;
    for (const auto &c : cases) {
        std::optional<TimePoint> stamp;
        if (c.stampedAgo) stamp = clock.now() - *c.stampedAgo;
        contacts.set(c.name, contactRecord(contactProfile(c.name), randomSecret(), c.verified, stamp, c.disabled));
    }
    store(Map{{"contacts", contacts}});
    auto discovery = make();
    for (const auto &c : cases)
        EXPECT_EQ(discovery->allowsRecognition(c.name), c.allowed) << c.name;
    EXPECT_FALSE(discovery->allowsRecognition("unknown"));
    // The deadline is the stamp plus 86,400 s; a verified contact gets none because its permission
    // does not lapse, and an unknown id gets none either.
    EXPECT_EQ(discovery->recognitionDeadline("stamped now"), clock.now() + 86'400s);
    EXPECT_EQ(discovery->recognitionDeadline("verified"), std::nullopt);
    EXPECT_EQ(discovery->recognitionDeadline("unknown"), std::nullopt);
}

TEST_F(DiscoveryIdentityTest, RecognitionFollowsRevocationAndVerification) {
    auto discovery = make();
    const auto peer = contactProfile("device-b");
    // Bound as verified, the contact is recognisable at once and holds one pin.
    bind(*discovery, aliasProfile(), peer, randomSecret(), 1, true);
    EXPECT_TRUE(discovery->allowsRecognition("device-b"));
    EXPECT_EQ(discovery->pins().count("device-b"), 1u);
    // Turning recognition off also drops the contact's tag from our own public profile; turning it
    // back on restores the one tag.
    awaitTask(discovery->setRecognition("device-b", false));
    EXPECT_FALSE(discovery->allowsRecognition("device-b"));
    EXPECT_TRUE(discovery->publicProfile(peer, {}).recognition().empty());
    awaitTask(discovery->setRecognition("device-b", true));
    EXPECT_EQ(discovery->publicProfile(peer, {}).recognition().size(), 1u);
    // Clearing verification ends recognition and removes the pin but keeps the contact's key, and
    // a fresh outbound stamp then allows recognition again.
    awaitTask(discovery->clearVerification("device-b"));
    EXPECT_FALSE(discovery->allowsRecognition("device-b"));
    EXPECT_TRUE(discovery->pins().empty());
    EXPECT_EQ(discovery->contactKeys().at("device-b"), MeshIdentity::publicId(*peer.identity()));
    awaitTask(discovery->recordOutbound("device-b"));
    EXPECT_TRUE(discovery->allowsRecognition("device-b"));
}

TEST_F(DiscoveryIdentityTest, OutboundStampsSaveAtMostEvery300Seconds) {
    struct Case {
        const char *name;
        std::optional<std::chrono::seconds> savedAgo; // nothing: no stamp saved yet
        bool saves;
    };
    // A save happens when no stamp was saved, when the saved one is 300 s old or more, or when it
    // lies in the future; at 299 s the new stamp stays in memory only.
    const Case cases[] = {
        {"never saved", std::nullopt, true},
        {"saved 299 s ago", 299s, false},
        {"saved 300 s ago", 300s, true},
        {"saved stamp in the future", -10s, true},
    };
    for (const auto &c : cases) {
        // Fresh keys per case keep each case's stored record apart from the others.
        longTerm = MeshIdentity::create();
        std::optional<TimePoint> stamp;
        if (c.savedAgo) stamp = clock.now() - *c.savedAgo;
        store(Map{
            {"contacts", Map{{"device-b", contactRecord(contactProfile("device-b"), randomSecret(), false, stamp)}}}});
        auto discovery = make();
        const int before = saves;
        awaitTask(discovery->recordOutbound("device-b"));
        EXPECT_EQ(saves - before, c.saves ? 1 : 0) << c.name;
        // The stamp itself moves at once, saved or not.
        EXPECT_EQ(discovery->recognitionDeadline("device-b"), clock.now() + 86'400s) << c.name;
    }
}

TEST_F(DiscoveryIdentityTest, OutboundStampSequenceSavesOnTheFirstAndAfter300Seconds) {
    auto discovery = make();
    bind(*discovery, aliasProfile(), contactProfile("device-b"), randomSecret());
    awaitTask(discovery->recordOutbound("device-b"));
    const int afterFirst = saves;
    clock.advance(299s);
    awaitTask(discovery->recordOutbound("device-b"));
    // 299 s after the first save nothing is saved, at 300 s one save runs, and an unknown contact
    // never causes a save.
    EXPECT_EQ(saves, afterFirst);
    clock.advance(1s);
    awaitTask(discovery->recordOutbound("device-b"));
    EXPECT_EQ(saves, afterFirst + 1);
    awaitTask(discovery->recordOutbound("nobody"));
    EXPECT_EQ(saves, afterFirst + 1);
}

TEST_F(DiscoveryIdentityTest, OneOutboundSaveRunsAtATime) {
    int slowSaves = 0;
    // Each save takes time on the clock, so the identity can be caught while a save is still
    // running.
    auto save = [&]() { return slowSave(&clock, &slowSaves); };
    auto discovery = settle(DiscoveryIdentity::create(longTerm, save, clock));
    settle(discovery->bind(aliasProfile(), contactProfile("device-b"), randomSecret(), std::nullopt, 1, true, false));
    settle(discovery->bind(aliasProfile(), contactProfile("device-c"), randomSecret(), std::nullopt, 1, true, false));
    // Creating the identity and the two binds account for three saves.
    ASSERT_EQ(slowSaves, 3);

    auto first = discovery->recordOutbound("device-b");
    EXPECT_EQ(slowSaves, 4);
    auto second = discovery->recordOutbound("device-c"); // a save is running: no second one
    EXPECT_EQ(slowSaves, 4);
    // Finishing the first save does not start one for device-c, whose stamp stays unsaved.
    settle(std::move(first));
    awaitTask(std::move(second));
    EXPECT_EQ(slowSaves, 4);
    EXPECT_TRUE(saved().at("contacts").asMap().at("device-c").asMap().at("lastOutbound").isNull());
    // The stamp of device-c rides with the next save of any kind.
    settle(discovery->forget("nobody"));
    EXPECT_EQ(slowSaves, 5);
    EXPECT_TRUE(saved().at("contacts").asMap().at("device-c").asMap().at("lastOutbound").isText());
}

// Public profile, tags and recognition --------------------------------------------------------------

TEST_F(DiscoveryIdentityTest, TagIsBoundToTheSecretAndTheAliasId) {
    // 16 bytes encode to 24 base64 characters, the last two being padding; the same secret and
    // alias always give the same tag, and changing either one gives another.
    const auto secret = secretText(randomSecret());
    const auto alias = MeshIdentity::create()->id();
    const std::string tag = DiscoveryIdentity::tag(secret, alias);
    ASSERT_EQ(tag.size(), 24u);
    EXPECT_EQ(tag.substr(22), "==");
    EXPECT_EQ(tag, DiscoveryIdentity::tag(secret, alias));
    EXPECT_NE(tag, DiscoveryIdentity::tag(secret, MeshIdentity::create()->id()));
    EXPECT_NE(tag, DiscoveryIdentity::tag(secretText(randomSecret()), alias));
    // HMAC-SHA256 under the label, cut to 16 bytes, base64url.
    const auto mac = crypto::hmacSha256(base64Decode(secret), toBytes("zorim/discovery/v3:" + alias));
    EXPECT_EQ(tag, base64UrlEncode(ByteView(mac.data(), 16)));
}

TEST_F(DiscoveryIdentityTest, PublicProfileTagsAMovingWindowOfSixteen) {
    std::vector<SymmetricKey> secrets;
    Map contacts;
    // Twenty-one verified contacts are stored; the include filter below leaves c0 to c19, twenty
    // in all, to rotate through.
    for (int i = 0; i < 21; ++i) {
        secrets.push_back(randomSecret());
        // The last one is blocked by the caller and never tagged.
        contacts.set("c" + std::to_string(i),
                     contactRecord(contactProfile("c" + std::to_string(i)), secrets.back(), true, std::nullopt));
    }
    store(Map{{"contacts", contacts}});
    auto discovery = make();
    const auto include = [](const std::string &id) { return id != "c20"; };
    const PeerProfile own("device-a", "Ana", 33, "female", longTerm->publicKeys());
    const std::string alias = discovery->current()->id();

    auto expectedTags = [&](TimePoint at) {
        // The start moves 16 places every 30,000 ms, modulo 20: at 60,000 ms, 2 × 16 = 32 and 32
        // mod 20 = 12, so c12 to c19 and then c0 to c7 are tagged.
        const std::int64_t start = (epochMillis(at) / 30'000 * 16) % 20;
        std::vector<std::string> tags;
        for (int i = 0; i < 16; ++i)
            tags.push_back(DiscoveryIdentity::tag(secretText(secrets[(start + i) % 20]), alias));
        return tags;
    };
    // The shown profile keeps name and age but swaps in the current alias id and its keys.
    const PeerProfile first = discovery->publicProfile(own, include);
    EXPECT_EQ(first.id(), alias);
    EXPECT_EQ(first.name(), "Ana");
    EXPECT_EQ(first.age(), 33);
    EXPECT_EQ(first.identity(), discovery->current()->publicKeys());
    EXPECT_EQ(first.recognition(), expectedTags(clock.now()));
    clock.advance(30s);
    const PeerProfile later = discovery->publicProfile(own, include);
    EXPECT_EQ(later.recognition(), expectedTags(clock.now()));
    // 30 s later the window has moved 16 places, so the tag list differs.
    EXPECT_NE(later.recognition(), first.recognition());

    const PeerProfile hidden =
        discovery->publicProfile(PeerProfile("device-a", "Ana", 33, "female", std::nullopt, {}, false),
                                 [](const std::string &) { return false; });
    EXPECT_EQ(hidden.name(), "ZorimTalk");
    EXPECT_EQ(hidden.age(), 0);
    EXPECT_EQ(hidden.gender(), "unspecified");
    EXPECT_FALSE(hidden.visible());
    EXPECT_TRUE(hidden.recognition().empty());
}

TEST_F(DiscoveryIdentityTest, ContactRecognisesTheDeviceAcrossRotationsButNotAStranger) {
    // Two devices that paired share one secret; a third pairs with the first under another one.
    ManualClock clockB;
    auto longTermB = MeshIdentity::create();
    auto deviceA = make();
    auto deviceB = awaitTask(DiscoveryIdentity::create(
        longTermB, []() -> QCoro::Task<> { co_return; }, clockB));
    auto stranger = awaitTask(DiscoveryIdentity::create(
        MeshIdentity::create(), []() -> QCoro::Task<> { co_return; }, clockB));
    const PeerProfile profileA("device-a", "Ana", 0, "unspecified", longTerm->publicKeys());
    const PeerProfile profileB("device-b", "Ben", 0, "unspecified", longTermB->publicKeys());
    const auto secret = randomSecret();
    // A and B bind each other under one shared secret and the stranger binds A under another; the
    // outbound records below make B and the stranger each carry one tag for A.
    bind(*deviceA, deviceB->publicProfile(profileB, {}), profileB, secret);
    awaitTask(deviceB->bind(deviceA->publicProfile(profileA, {}), profileA, secret, std::nullopt, 1, true, false));
    awaitTask(
        stranger->bind(deviceA->publicProfile(profileA, {}), profileA, randomSecret(), std::nullopt, 1, true, false));
    awaitTask(deviceB->recordOutbound("device-a"));
    awaitTask(stranger->recordOutbound("device-a"));

    std::set<std::string> aliasesSeen;
    // Each round B and the stranger rotate after 900 s on their own clock, so B shows a new alias
    // every time, yet A still recognises B through the tag and never the stranger.
    for (int round = 0; round < 4; ++round) {
        const PeerProfile shownB = deviceB->publicProfile(profileB, {});
        aliasesSeen.insert(shownB.id());
        ASSERT_EQ(shownB.recognition().size(), 1u);
        EXPECT_EQ(deviceA->recognize(shownB), profileB) << round;
        const PeerProfile shownStranger = stranger->publicProfile(profileB, {});
        ASSERT_EQ(shownStranger.recognition().size(), 1u);
        EXPECT_EQ(deviceA->recognize(shownStranger), std::nullopt) << round;
        // B's tag replayed under another alias id matches nothing: tags are bound to their alias.
        EXPECT_EQ(deviceA->recognize(withTags(aliasProfile(), shownB.recognition())), std::nullopt) << round;
        clockB.advance(900s);
        ASSERT_TRUE(awaitTask(deviceB->rotate()));
        ASSERT_TRUE(awaitTask(stranger->rotate()));
    }
    // Four rounds yield four distinct alias ids.
    EXPECT_EQ(aliasesSeen.size(), 4u);
}

TEST_F(DiscoveryIdentityTest, RecognitionIsCachedPerAliasAndTagSet) {
    auto discovery = make();
    const auto peer = contactProfile("device-b");
    const auto secret = randomSecret();
    bind(*discovery, aliasProfile(), peer, secret);
    const PeerProfile alias = aliasProfile();
    const std::string realTag = DiscoveryIdentity::tag(secretText(secret), alias.id());
    const std::string otherTag = DiscoveryIdentity::tag(secretText(randomSecret()), alias.id());

    // No tags and an unknown tag both give nothing; asking twice checks that a cached miss stays a
    // miss.
    EXPECT_EQ(discovery->recognize(alias), std::nullopt); // no tags at all
    EXPECT_EQ(discovery->recognize(withTags(alias, {otherTag})), std::nullopt);
    EXPECT_EQ(discovery->recognize(withTags(alias, {otherTag})), std::nullopt);
    // Other tags for the same alias are computed again, not answered from the cache.
    EXPECT_EQ(discovery->recognize(withTags(alias, {otherTag, realTag})), peer);
    EXPECT_EQ(discovery->recognize(withTags(alias, {otherTag, realTag})), peer);
    // Forgetting the contact empties the cache.
    awaitTask(discovery->forget("device-b"));
    EXPECT_EQ(discovery->recognize(withTags(alias, {otherTag, realTag})), std::nullopt);
}

TEST_F(DiscoveryIdentityTest, RememberRecognizedBindsAnAliasWithoutALiveBinding) {
    auto discovery = make();
    const auto peer = contactProfile("device-b");
    const auto secret = randomSecret();
    bind(*discovery, aliasProfile(), peer, secret);
    const PeerProfile unknownAlias = aliasProfile();
    const PeerProfile alias = withTags(unknownAlias, {DiscoveryIdentity::tag(secretText(secret), unknownAlias.id())});
    // An alias known only from a matching tag is not yet authenticated.
    EXPECT_EQ(discovery->authenticated(alias.id()), std::nullopt);

    awaitTask(discovery->rememberRecognized(alias));
    EXPECT_EQ(discovery->authenticated(alias.id()), peer);
    // Remembering also makes it the contact's current alias and public profile.
    EXPECT_TRUE(discovery->isCurrentAlias(alias.id(), "device-b"));
    EXPECT_EQ(discovery->currentPublicProfile("device-b"), alias);

    // A live binding is not refreshed: it still expires 87,390 s after it was made.
    clock.advance(1000s);
    awaitTask(discovery->rememberRecognized(alias));
    // 1000 s plus 86,391 s is 87,391 s, one past the limit, so the second remember did not extend
    // the binding.
    clock.advance(86'391s);
    EXPECT_EQ(discovery->authenticated(alias.id()), std::nullopt);

    const int before = saves;
    // A tag that matches no contact binds nothing and saves nothing.
    awaitTask(discovery->rememberRecognized(withTags(aliasProfile(), {"AAAAAAAAAAAAAAAAAAAAAA=="})));
    EXPECT_EQ(saves, before);
}

// Binding ------------------------------------------------------------------------------------------

TEST_F(DiscoveryIdentityTest, BindingsAreTrustedFor87390Seconds) {
    // A binding made now is trusted for exactly 87,390 s and not one second longer.
    struct Case {
        std::chrono::seconds age;
        bool trusted;
    };
    for (const Case c : {Case{87'390s, true}, Case{87'391s, false}}) {
        longTerm = MeshIdentity::create();
        auto discovery = make();
        const auto peer = contactProfile("device-b");
        const PeerProfile alias = aliasProfile();
        bind(*discovery, alias, peer, randomSecret());
        clock.advance(c.age);
        EXPECT_EQ(discovery->authenticated(alias.id()).has_value(), c.trusted) << c.age.count();
        // The next rotation prunes what is no longer trusted.
        ASSERT_TRUE(awaitTask(discovery->rotate()));
        // The saved bindings keep the alias only when it was still trusted at the rotation.
        EXPECT_EQ(saved().at("bindings").asMap().contains(alias.id()), c.trusted) << c.age.count();
    }
}

TEST_F(DiscoveryIdentityTest, BindWritesTheContactAndBindsBothAliasIds) {
    auto discovery = make();
    const auto peer = contactProfile("device-b");
    const auto secret = randomSecret();
    const PeerProfile hello = aliasProfile();
    const PeerProfile shown = aliasProfile();
    // The shown alias differs from the hello alias; both end up bound to the same contact.
    bind(*discovery, hello, peer, secret, 5, false, shown);

    const Map record = *discovery->contactRecord("device-b");
    std::vector<std::string> keys;
    for (const auto &[key, value] : record)
        keys.push_back(key);
    // The record keys come back in this fixed order, so the stored form is checked field by field.
    EXPECT_EQ(keys, (std::vector<std::string>{"verified", "lastOutbound", "recognitionDisabled", "profile",
                                              "currentAlias", "wireProfile", "generation", "secret"}));
    EXPECT_EQ(record.at("verified"), Value(false));
    EXPECT_TRUE(record.at("lastOutbound").isNull());
    EXPECT_EQ(record.at("currentAlias").asText(), shown.id());
    EXPECT_EQ(record.at("wireProfile").asMap(), shown.toJson());
    EXPECT_EQ(record.at("generation").asInt(), 5);
    EXPECT_EQ(record.at("secret").asText(), secretText(secret));
    EXPECT_EQ(discovery->authenticated(hello.id()), peer);
    EXPECT_EQ(discovery->authenticated(shown.id()), peer);
    // The binding stores its verification time as ISO UTC text of the clock's current time.
    EXPECT_EQ(saved().at("bindings").asMap().at(hello.id()).asMap().at("verified").asText(), formatIsoUtc(clock.now()));
}

TEST_F(DiscoveryIdentityTest, StaleGenerationKeepsTheContactButStillBindsItsAliases) {
    struct Case {
        std::int64_t generation;
        bool takesNewValues;
    };
    // Generation 4, below the stored 5, keeps the old name, alias and wire profile, while 5 and 6
    // replace them; in every case the new alias is bound.
    for (const Case c : {Case{4, false}, Case{5, true}, Case{6, true}}) {
        longTerm = MeshIdentity::create();
        auto discovery = make();
        const auto keys = MeshIdentity::create();
        const auto first = aliasProfile();
        bind(*discovery, first, contactProfile("device-b", keys), randomSecret(), 5);
        const PeerProfile renamed("device-b", "New name", 30, "other", keys->publicKeys());
        const PeerProfile second = aliasProfile();
        bind(*discovery, second, renamed, randomSecret(), c.generation);
        const Map record = *discovery->contactRecord("device-b");
        EXPECT_EQ(record.at("currentAlias").asText(), c.takesNewValues ? second.id() : first.id()) << c.generation;
        EXPECT_EQ(record.at("generation").asInt(), c.takesNewValues ? c.generation : 5);
        EXPECT_EQ(discovery->contacts().at(0).name(), c.takesNewValues ? "New name" : "Person device-b");
        EXPECT_EQ(record.at("wireProfile").asMap().at("id").asText(), c.takesNewValues ? second.id() : first.id());
        EXPECT_TRUE(discovery->authenticated(second.id()).has_value()) << c.generation;
    }
}

TEST_F(DiscoveryIdentityTest, BindKeepsVerificationStampAndSecretAsTold) {
    auto discovery = make();
    const auto keys = MeshIdentity::create();
    const auto peer = contactProfile("device-b", keys);
    const auto firstSecret = randomSecret();
    bind(*discovery, aliasProfile(), peer, firstSecret, 1, true);
    awaitTask(discovery->recordOutbound("device-b"));
    awaitTask(discovery->setRecognition("device-b", false));
    const Value stamp = discovery->contactRecord("device-b")->at("lastOutbound");

    // A session that only confirmed the code keeps the old secret.
    awaitTask(discovery->bind(aliasProfile(), peer, randomSecret(), std::nullopt, 2, false, false));
    // Verified stays true, and the outbound stamp, the disabled recognition and the first secret
    // are all kept.
    Map record = *discovery->contactRecord("device-b");
    EXPECT_EQ(record.at("verified"), Value(true));
    EXPECT_EQ(record.at("lastOutbound"), stamp);
    EXPECT_EQ(record.at("recognitionDisabled"), Value(true));
    EXPECT_EQ(record.at("secret").asText(), secretText(firstSecret));

    const auto newSecret = randomSecret();
    // With the sixth argument true, the new secret replaces the stored one.
    awaitTask(discovery->bind(aliasProfile(), peer, newSecret, std::nullopt, 3, true, false));
    record = *discovery->contactRecord("device-b");
    EXPECT_EQ(record.at("secret").asText(), secretText(newSecret));
    // The cached key follows the new secret.
    awaitTask(discovery->setRecognition("device-b", true));
    const PeerProfile alias = aliasProfile();
    EXPECT_EQ(discovery->recognize(withTags(alias, {DiscoveryIdentity::tag(secretText(newSecret), alias.id())})), peer);
}

TEST_F(DiscoveryIdentityTest, BindRefusesAKnownContactUnderOtherKeys) {
    auto discovery = make();
    const auto peer = contactProfile("device-b");
    bind(*discovery, aliasProfile(), peer, randomSecret());
    const int before = saves;
    const Map record = *discovery->contactRecord("device-b");
    const PeerProfile impostor = contactProfile("device-b");
    const PeerProfile alias = aliasProfile();
    try {
        // The same contact id under another identity's keys is refused before anything changes:
        // the record is equal, the alias unbound and nothing saved.
        awaitTask(discovery->bind(alias, impostor, randomSecret(), std::nullopt, 9, true, true));
        FAIL() << "bind accepted other keys";
    } catch (const StateError &error) {
        EXPECT_STREQ(error.what(), "Peer identity changed");
    }
    EXPECT_EQ(*discovery->contactRecord("device-b"), record);
    EXPECT_EQ(discovery->authenticated(alias.id()), std::nullopt);
    EXPECT_EQ(saves, before);

    try {
        // A contact profile without keys is refused with an argument error.
        awaitTask(discovery->bind(alias, PeerProfile("device-c", "C"), randomSecret(), std::nullopt, 1, true, true));
        FAIL() << "bind accepted a contact without keys";
    } catch (const ArgumentError &error) {
        EXPECT_STREQ(error.what(), "Missing contact identity");
    }
}

TEST_F(DiscoveryIdentityTest, ForgetRemovesTheContactAndItsBindings) {
    auto discovery = make();
    const auto peer = contactProfile("device-b");
    const auto other = contactProfile("device-c");
    const PeerProfile aliasB1 = aliasProfile();
    const PeerProfile aliasB2 = aliasProfile();
    const PeerProfile aliasC = aliasProfile();
    // device-b is bound under two aliases and device-c under one.
    bind(*discovery, aliasB1, peer, randomSecret(), 1, false, aliasB2);
    bind(*discovery, aliasC, other, randomSecret());
    awaitTask(discovery->forget("device-b"));
    EXPECT_EQ(discovery->authenticated(aliasB1.id()), std::nullopt);
    EXPECT_EQ(discovery->authenticated(aliasB2.id()), std::nullopt);
    EXPECT_EQ(discovery->authenticated(aliasC.id()), other);
    EXPECT_EQ(discovery->contacts(), std::vector<PeerProfile>{other});
    // The saved record drops the contact and its bindings as well.
    const Map record = saved();
    EXPECT_FALSE(record.at("contacts").asMap().contains("device-b"));
    EXPECT_FALSE(record.at("bindings").asMap().contains(aliasB1.id()));
    const int before = saves;
    // Forgetting an unknown id still saves once, unlike recordOutbound for an unknown id.
    awaitTask(discovery->forget("nobody"));
    EXPECT_EQ(saves, before + 1);
}

} // namespace
