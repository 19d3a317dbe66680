/*
 * Tests DiscoveryIdentity, which keeps a rotating set of alias identities for a long-term
 * MeshIdentity, along with contacts, their shared secrets and alias bindings. It writes all of
 * this as an ordered JSON record under the long-term identity's discovery metadata through a save
 * callback. The fixture seeds that record with store, builds an instance with make, drives time
 * with a ManualClock and reads the written record back with saved. Tests cover rotation and
 * pruning, the recognition window, outbound stamps and when they save, recognition tags, binding
 * rules, restore, save ordering and LAN TXT attributes.
 */
#include "discovery_identity.h"

#include <gtest/gtest.h>
#include <set>
#include <qcoro/qcorotask.h>

#include "crypto.h"
#include "encoding.h"
#include "iso_time.h"
#include "value_json.h"

using namespace zorim;
using namespace std::chrono_literals;

namespace {

/// Waits for a task on the event loop and passes its failure on (a plain wait would hang on one).
template <typename T>
T run(QCoro::Task<T> task) {
    // fillOutcome stores either the task's value or its exception in outcome, and waitFor blocks
    // until that wrapper ends.
    auto outcome = std::make_shared<detail::SharedOutcome<T>>();
    QCoro::waitFor(detail::fillOutcome<T>(std::move(task), outcome));
    if (outcome->error) std::rethrow_exception(outcome->error);
    // A void task has no value to return.
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

// Counts every save attempt, failed ones included, and throws while *fail is set.
QCoro::Task<> countSave(int *count, bool *fail) {
    ++*count;
    if (*fail) throw StateError("Storage offline");
    co_return;
}

// A save that stays running until the clock passes a second, to overlap operations.
QCoro::Task<> slowSave(Clock *clock, int *count) {
    // The count rises when the save starts, before the sleep, so a test can see a save has begun
    // while it is still pending.
    ++*count;
    co_await sleepFor(*clock, 1s);
}

SymmetricKey randomSecret() { return SymmetricKey::fromView(crypto::systemRandom().bytes(32)); }

std::string secretText(const SymmetricKey &secret) { return base64Encode(secret.view()); }

/// A person's long-term profile with keys, as the identity exchange delivers it.
PeerProfile contactProfile(const std::string &id, const std::shared_ptr<MeshIdentity> &keys = MeshIdentity::create()) {
    // Contacts need public keys, because bind refuses a contact profile without an identity.
    return PeerProfile(id, "Person " + id, 30, "other", keys->publicKeys());
}

/// A profile shown under an alias (the hello of a session), without tags.
PeerProfile aliasProfile(const std::shared_ptr<MeshIdentity> &alias = MeshIdentity::create()) {
    return PeerProfile(alias->id(), "Alias", 0, "unspecified", alias->publicKeys());
}

// Copies every field but replaces the recognition tags.
PeerProfile withTags(const PeerProfile &p, std::vector<std::string> tags) {
    return PeerProfile(p.id(), p.name(), p.age(), p.gender(), p.identity(), std::move(tags), p.visible());
}

class DiscoveryIdentityTest : public ::testing::Test {
protected:
    std::shared_ptr<DiscoveryIdentity> make(const std::shared_ptr<MeshIdentity> &identity) {
        // Creation saves once through countSave, so saves is 1 right after make.
        return run(DiscoveryIdentity::create(
            identity, [this]() { return countSave(&saves, &failSaves); }, clock));
    }
    std::shared_ptr<DiscoveryIdentity> make() { return make(longTerm); }

    /// Lets a task whose save waits on the clock finish.
    template <typename T>
    T settle(QCoro::Task<T> task) {
        // The clock moves first, so a slowSave already sleeping finishes when the task is run.
        clock.advance(1s);
        return run(std::move(task));
    }

    /// Puts a discovery record into the long-term identity, as an earlier run saved it.
    void store(const Map &record) { longTerm->metadata()["discovery"] = toOrderedJson(record); }
    Map saved() const { return fromOrderedJson(longTerm->metadata().at("discovery")).asMap(); }

    // Matches the saved alias layout: the exported key, an ISO creation time, and a retired time
    // or null for the current alias.
    static Map aliasEntry(const std::shared_ptr<MeshIdentity> &alias, TimePoint created, std::optional<TimePoint> retired) {
        return Map{{"key", alias->exportSecret()},
                   {"created", formatIsoUtc(created)},
                   {"retired", retired ? Value(formatIsoUtc(*retired)) : Value()}};
    }

    // Field order matches what bind writes, as checked in
    // BindWritesTheContactAndBindsBothAliasIds. A null lastOutbound means no stamp.
    static Map contactRecord(const PeerProfile &profile, const SymmetricKey &secret, bool verified,
                             std::optional<TimePoint> lastOutbound, bool disabled = false) {
        return Map{{"verified", verified},
                   {"lastOutbound", lastOutbound ? Value(formatIsoUtc(*lastOutbound)) : Value()},
                   {"recognitionDisabled", disabled},
                   {"profile", profile.toJson()},
                   {"currentAlias", "a"},
                   {"wireProfile", Value()},
                   {"generation", 1},
                   {"secret", secretText(secret)}};
    }

    void bind(DiscoveryIdentity &discovery, const PeerProfile &alias, const PeerProfile &contact,
              const SymmetricKey &secret, std::int64_t generation = 1, bool verified = false,
              std::optional<PeerProfile> discoveryProfile = std::nullopt) {
        // The sixth argument is always true here. With false, a known contact keeps its old
        // secret, as BindKeepsVerificationStampAndSecretAsTold shows.
        run(discovery.bind(alias, contact, secret, discoveryProfile, generation, true, verified));
    }

    ManualClock clock;
    std::shared_ptr<MeshIdentity> longTerm = MeshIdentity::create();
    int saves = 0;
    bool failSaves = false;
};

// Aliases and rotation -----------------------------------------------------------------------------

TEST_F(DiscoveryIdentityTest, FirstStartMakesOneSavedAlias) {
    auto discovery = make();
    ASSERT_NE(discovery->current(), nullptr);
    EXPECT_EQ(discovery->generation(), 1);
    EXPECT_EQ(discovery->aliasIds(), std::vector<std::string>{discovery->current()->id()});
    EXPECT_TRUE(discovery->owns(discovery->current()->id()));
    EXPECT_EQ(discovery->recipient(discovery->current()->id()), discovery->current());
    EXPECT_EQ(discovery->recipient(MeshIdentity::create()->id()), nullptr);
    EXPECT_EQ(saves, 1);

    const Map record = saved();
    EXPECT_EQ(record.at("generation").asInt(), 1);
    const List &keys = record.at("keys").asList();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(MeshIdentity::restore(keys[0].asMap().at("key").asText())->id(), discovery->current()->id());
    EXPECT_EQ(keys[0].asMap().at("created").asText(), formatIsoUtc(clock.now()));
    EXPECT_TRUE(keys[0].asMap().at("retired").isNull());
}

TEST_F(DiscoveryIdentityTest, RestoreRetiresTheSavedCurrentAliasAndRaisesTheGeneration) {
    const auto retiredA = MeshIdentity::create();
    const auto retiredB = MeshIdentity::create();
    const auto wasCurrent = MeshIdentity::create();
    const TimePoint now = clock.now();
    // Generation 41 with one alias not yet retired, as if the last run stopped without rotating.
    store(Map{{"generation", 41},
              {"keys", List{aliasEntry(retiredA, now - 2h, now - 1h), aliasEntry(retiredB, now - 90min, now - 1h),
                            aliasEntry(wasCurrent, now - 1h, std::nullopt)}}});
    auto discovery = make();
    // Each start raises the stored generation by one, so 41 becomes 42.
    EXPECT_EQ(discovery->generation(), 42);
    // The saved order is kept, and the new current alias is appended last.
    EXPECT_EQ(discovery->aliasIds(), (std::vector<std::string>{retiredA->id(), retiredB->id(), wasCurrent->id(),
                                                               discovery->current()->id()}));
    for (const auto &alias : {retiredA, retiredB, wasCurrent}) {
        ASSERT_NE(discovery->recipient(alias->id()), nullptr);
        EXPECT_EQ(discovery->recipient(alias->id())->publicKeys(), alias->publicKeys());
    }
    // The alias that was current is retired at the moment of restore. Already retired ones keep
    // their saved time.
    EXPECT_EQ(discovery->retiredAt(wasCurrent->id()), now);
    EXPECT_EQ(discovery->retiredAt(retiredA->id()), now - 1h);
}

TEST_F(DiscoveryIdentityTest, RotationWaits900Seconds) {
    struct Case {
        std::chrono::seconds after;
        bool rotates;
    };
    // The boundary is inclusive. At exactly 900 s after the alias was made rotation happens; at
    // 899 s rotate returns false and changes nothing.
    for (const Case c : {Case{0s, false}, Case{899s, false}, Case{900s, true}, Case{901s, true}}) {
        ManualClock local;
        // A fresh clock per case, so earlier advances do not count toward the 900 s.
        auto discovery = run(DiscoveryIdentity::create(
            MeshIdentity::create(), []() -> QCoro::Task<> { co_return; }, local));
        const auto before = discovery->current();
        local.advance(c.after);
        EXPECT_EQ(run(discovery->rotate()), c.rotates) << c.after.count();
        EXPECT_EQ(discovery->current() != before, c.rotates) << c.after.count();
        EXPECT_EQ(discovery->generation(), c.rotates ? 2 : 1) << c.after.count();
        EXPECT_EQ(discovery->retiredAt(before->id()), c.rotates ? std::optional(local.now()) : std::nullopt);
        // An alias that was rotated out is still owned.
        EXPECT_TRUE(discovery->owns(before->id()));
    }
}

TEST_F(DiscoveryIdentityTest, ForcedRotationDoesNotWait) {
    auto discovery = make();
    const auto first = discovery->current();
    EXPECT_TRUE(run(discovery->rotate(true)));
    EXPECT_NE(discovery->current(), first);
    EXPECT_EQ(discovery->generation(), 2);
    // After a forced rotation the saved keys list the old alias first, retired now, and the new
    // one last with retired null.
    EXPECT_EQ(saved().at("keys").asList().back().asMap().at("retired"), Value());
    EXPECT_EQ(saved().at("keys").asList().front().asMap().at("retired").asText(), formatIsoUtc(clock.now()));
}

TEST_F(DiscoveryIdentityTest, SavedAliasesOlderThanTheRetentionAreNotRestored) {
    struct Case {
        std::chrono::seconds retiredAgo;
        bool restored;
    };
    // Restore keeps an alias retired 86,489 s ago and drops one retired 86,491 s ago. The pruning
    // test below puts the limit at 86,490 s, inclusive.
    for (const Case c : {Case{86'489s, true}, Case{86'491s, false}}) {
        longTerm = MeshIdentity::create();
        const auto alias = MeshIdentity::create();
        // Created 100,000 s ago, so only the retired time decides.
        store(Map{{"keys", List{aliasEntry(alias, clock.now() - 100'000s, clock.now() - c.retiredAgo)}}});
        auto discovery = make();
        EXPECT_EQ(discovery->owns(alias->id()), c.restored) << c.retiredAgo.count();
        // The next rotation, 900 s on, lets even the restored one go.
        clock.advance(900s);
        ASSERT_TRUE(run(discovery->rotate()));
        EXPECT_FALSE(discovery->owns(alias->id())) << c.retiredAgo.count();
    }
}

TEST_F(DiscoveryIdentityTest, RotationPrunesAliasesRetiredLongerThanTheRetention) {
    struct Case {
        std::chrono::seconds retiredAgo;
        bool kept;
    };
    // The forced rotation retires the first alias. The clock then moves by retiredAgo, which
    // exceeds 900 s, so the second rotate runs and prunes by age.
    for (const Case c : {Case{86'490s, true}, Case{86'491s, false}}) {
        longTerm = MeshIdentity::create();
        auto discovery = make();
        const auto first = discovery->current();
        ASSERT_TRUE(run(discovery->rotate(true)));
        clock.advance(c.retiredAgo);
        ASSERT_TRUE(run(discovery->rotate()));
        EXPECT_EQ(discovery->owns(first->id()), c.kept) << c.retiredAgo.count();
        EXPECT_EQ(discovery->recipient(first->id()) != nullptr, c.kept);
    }
}

TEST_F(DiscoveryIdentityTest, AtMostOneHundredAliasesAreKept) {
    List keys;
    std::vector<std::string> ids;
    // 100 saved aliases plus the new current one make 101. The oldest is dropped, leaving 100 both
    // in memory and in the saved list.
    for (int i = 0; i < 100; ++i) {
        const auto alias = MeshIdentity::create();
        ids.push_back(alias->id());
        keys.emplace_back(aliasEntry(alias, clock.now() - 1h, clock.now() - 30min));
    }
    store(Map{{"keys", keys}});
    auto discovery = make();
    const auto aliases = discovery->aliasIds();
    ASSERT_EQ(aliases.size(), 100u);
    EXPECT_FALSE(discovery->owns(ids.front()));
    EXPECT_EQ(aliases.front(), ids[1]);
    EXPECT_EQ(aliases.back(), discovery->current()->id());
    EXPECT_EQ(saved().at("keys").asList().size(), 100u);
}

TEST_F(DiscoveryIdentityTest, UnreadableSavedEntriesAreSkippedAndTheRestRestored) {
    const auto good = MeshIdentity::create();
    const auto peer = contactProfile("device-b");
    const auto secret = randomSecret();
    const TimePoint now = clock.now();
    // Three unreadable entries: keys that do not restore, a key that is not JSON, and a creation
    // time that does not parse. Each is dropped on its own.
    Map badKey = aliasEntry(MeshIdentity::create(), now - 1h, now - 30min);
    badKey.set("key", R"({"signing":"AAAA","recipient":"AAAA"})");
    Map notJson = aliasEntry(MeshIdentity::create(), now - 1h, now - 30min);
    notJson.set("key", "not json");
    Map noCreated = aliasEntry(MeshIdentity::create(), now - 1h, now - 30min);
    noCreated.set("created", "yesterday");
    // alias-1's verified time does not parse, so that binding is dropped and not written back;
    // alias-2 is kept.
    store(Map{{"generation", 7},
              {"keys", List{badKey, notJson, noCreated, aliasEntry(good, now - 1h, now - 30min)}},
              {"contacts", Map{{"device-b", contactRecord(peer, secret, true, std::nullopt)}}},
              {"bindings", Map{{"alias-1", Map{{"profile", peer.toJson()}, {"verified", "not a time"}}},
                               {"alias-2", Map{{"profile", peer.toJson()}, {"verified", formatIsoUtc(now)}}}}}});
    auto discovery = make();
    // Skipped entries do not stop the generation rising from 7 to 8.
    EXPECT_EQ(discovery->generation(), 8);
    EXPECT_EQ(discovery->aliasIds(), (std::vector<std::string>{good->id(), discovery->current()->id()}));
    EXPECT_EQ(discovery->contacts(), std::vector<PeerProfile>{peer});
    EXPECT_FALSE(discovery->authenticated("alias-1"));
    EXPECT_EQ(discovery->authenticated("alias-2"), peer);
    EXPECT_FALSE(saved().at("bindings").asMap().contains("alias-1"));
}

// Recognition window and outbound stamps -------------------------------------------------------------

TEST_F(DiscoveryIdentityTest, RecognitionWindow) {
    struct Case {
        const char *name;
        bool verified;
        bool disabled;
        std::optional<std::chrono::seconds> stampedAgo;
        bool allowed;
    };
    // An unverified contact is recognised only while its stamp is at most 86,399 s old and not in
    // the future. A verified one needs no stamp. Disabling recognition overrides both.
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
        // Stamps are set relative to now; a negative offset puts the stamp in the future.
        if (c.stampedAgo) stamp = clock.now() - *c.stampedAgo;
        contacts.set(c.name, contactRecord(contactProfile(c.name), randomSecret(), c.verified, stamp, c.disabled));
    }
    store(Map{{"contacts", contacts}});
    auto discovery = make();
    for (const auto &c : cases) EXPECT_EQ(discovery->allowsRecognition(c.name), c.allowed) << c.name;
    EXPECT_FALSE(discovery->allowsRecognition("unknown"));
    // The deadline is the stamp plus 86,400 s. Verified and unknown contacts have none.
    EXPECT_EQ(discovery->recognitionDeadline("stamped now"), clock.now() + 86'400s);
    EXPECT_EQ(discovery->recognitionDeadline("verified"), std::nullopt);
    EXPECT_EQ(discovery->recognitionDeadline("unknown"), std::nullopt);
}

TEST_F(DiscoveryIdentityTest, RecognitionFollowsRevocationAndVerification) {
    auto discovery = make();
    const auto peer = contactProfile("device-b");
    // Bound as verified, so recognition is allowed without a stamp and the contact is pinned.
    bind(*discovery, aliasProfile(), peer, randomSecret(), 1, true);
    EXPECT_TRUE(discovery->allowsRecognition("device-b"));
    EXPECT_EQ(discovery->pins().count("device-b"), 1u);
    run(discovery->setRecognition("device-b", false));
    EXPECT_FALSE(discovery->allowsRecognition("device-b"));
    // With recognition disabled, the contact contributes no tag to the public profile.
    EXPECT_TRUE(discovery->publicProfile(peer, {}).recognition().empty());
    run(discovery->setRecognition("device-b", true));
    EXPECT_EQ(discovery->publicProfile(peer, {}).recognition().size(), 1u);
    run(discovery->clearVerification("device-b"));
    EXPECT_FALSE(discovery->allowsRecognition("device-b"));
    EXPECT_TRUE(discovery->pins().empty());
    // Clearing verification removes the pin but keeps the contact's key.
    EXPECT_EQ(discovery->contactKeys().at("device-b"), MeshIdentity::publicId(*peer.identity()));
    run(discovery->recordOutbound("device-b"));
    // A fresh outbound stamp allows recognition again without verification.
    EXPECT_TRUE(discovery->allowsRecognition("device-b"));
}

TEST_F(DiscoveryIdentityTest, OutboundStampsSaveAtMostEvery300Seconds) {
    struct Case {
        const char *name;
        std::optional<std::chrono::seconds> savedAgo; // nothing: no stamp saved yet
        bool saves;
    };
    // A stamp is saved unless one was saved less than 300 s ago. 299 s skips, 300 s saves, and a
    // saved stamp in the future is saved over.
    const Case cases[] = {
        {"never saved", std::nullopt, true},
        {"saved 299 s ago", 299s, false},
        {"saved 300 s ago", 300s, true},
        {"saved stamp in the future", -10s, true},
    };
    for (const auto &c : cases) {
        longTerm = MeshIdentity::create();
        std::optional<TimePoint> stamp;
        if (c.savedAgo) stamp = clock.now() - *c.savedAgo;
        store(Map{{"contacts", Map{{"device-b", contactRecord(contactProfile("device-b"), randomSecret(), false, stamp)}}}});
        auto discovery = make();
        const int before = saves;
        run(discovery->recordOutbound("device-b"));
        EXPECT_EQ(saves - before, c.saves ? 1 : 0) << c.name;
        // The stamp itself moves at once, saved or not.
        EXPECT_EQ(discovery->recognitionDeadline("device-b"), clock.now() + 86'400s) << c.name;
    }
}

TEST_F(DiscoveryIdentityTest, OutboundStampSequenceSavesOnTheFirstAndAfter300Seconds) {
    auto discovery = make();
    bind(*discovery, aliasProfile(), contactProfile("device-b"), randomSecret());
    // The first stamp after binding saves. 299 s later it does not; at 300 s it does. An unknown
    // contact never saves.
    run(discovery->recordOutbound("device-b"));
    const int afterFirst = saves;
    clock.advance(299s);
    run(discovery->recordOutbound("device-b"));
    EXPECT_EQ(saves, afterFirst);
    clock.advance(1s);
    run(discovery->recordOutbound("device-b"));
    EXPECT_EQ(saves, afterFirst + 1);
    run(discovery->recordOutbound("nobody"));
    EXPECT_EQ(saves, afterFirst + 1);
}

TEST_F(DiscoveryIdentityTest, OneOutboundSaveRunsAtATime) {
    int slowSaves = 0;
    auto save = [&]() { return slowSave(&clock, &slowSaves); };
    // Create and two binds each run one slow save, settled by advancing the clock: three saves.
    auto discovery = settle(DiscoveryIdentity::create(longTerm, save, clock));
    settle(discovery->bind(aliasProfile(), contactProfile("device-b"), randomSecret(), std::nullopt, 1, true, false));
    settle(discovery->bind(aliasProfile(), contactProfile("device-c"), randomSecret(), std::nullopt, 1, true, false));
    ASSERT_EQ(slowSaves, 3);

    // The stamp save starts at once, bringing the count to 4, and stays pending on the clock.
    auto first = discovery->recordOutbound("device-b");
    EXPECT_EQ(slowSaves, 4);
    auto second = discovery->recordOutbound("device-c"); // a save is running: no second one
    EXPECT_EQ(slowSaves, 4);
    settle(std::move(first));
    // The second call finishes without a save of its own.
    run(std::move(second));
    EXPECT_EQ(slowSaves, 4);
    // device-c's stamp is in memory only, so the saved record still shows null.
    EXPECT_TRUE(saved().at("contacts").asMap().at("device-c").asMap().at("lastOutbound").isNull());
    // The stamp of device-c rides with the next save of any kind.
    settle(discovery->forget("nobody"));
    // Forgetting an unknown contact still saves, making 5, and that save carries the pending
    // stamp.
    EXPECT_EQ(slowSaves, 5);
    EXPECT_TRUE(saved().at("contacts").asMap().at("device-c").asMap().at("lastOutbound").isText());
}

// Public profile, tags and recognition --------------------------------------------------------------

TEST_F(DiscoveryIdentityTest, TagIsBoundToTheSecretAndTheAliasId) {
    const auto secret = secretText(randomSecret());
    const auto alias = MeshIdentity::create()->id();
    const std::string tag = DiscoveryIdentity::tag(secret, alias);
    // 16 bytes encode to 22 base64url characters plus two padding characters, 24 in all.
    ASSERT_EQ(tag.size(), 24u);
    EXPECT_EQ(tag.substr(22), "==");
    EXPECT_EQ(tag, DiscoveryIdentity::tag(secret, alias));
    // Changing either the alias id or the secret changes the tag.
    EXPECT_NE(tag, DiscoveryIdentity::tag(secret, MeshIdentity::create()->id()));
    EXPECT_NE(tag, DiscoveryIdentity::tag(secretText(randomSecret()), alias));
    // HMAC-SHA256 under the label, cut to 16 bytes, base64url.
    const auto mac = crypto::hmacSha256(base64Decode(secret), toBytes("zorim/discovery/v3:" + alias));
    EXPECT_EQ(tag, base64UrlEncode(ByteView(mac.data(), 16)));
}

TEST_F(DiscoveryIdentityTest, PublicProfileTagsAMovingWindowOfSixteen) {
    std::vector<SymmetricKey> secrets;
    Map contacts;
    // 21 verified contacts. The filter below rejects c20, leaving 20 to choose from.
    for (int i = 0; i < 21; ++i) {
        secrets.push_back(randomSecret());
        // The last one is blocked by the caller and never tagged.
        contacts.set("c" + std::to_string(i), contactRecord(contactProfile("c" + std::to_string(i)), secrets.back(), true,
                                                            std::nullopt));
    }
    store(Map{{"contacts", contacts}});
    auto discovery = make();
    const auto include = [](const std::string &id) { return id != "c20"; };
    const PeerProfile own("device-a", "Ana", 33, "female", longTerm->publicKeys());
    const std::string alias = discovery->current()->id();

    auto expectedTags = [&](TimePoint at) {
        // Each 30 s window moves the start by 16 places modulo 20. Window 5 starts at 80 % 20 = 0
        // and tags contacts 0 to 15. Window 6 starts at 96 % 20 = 16 and tags 16 to 19, then 0 to
        // 11.
        const std::int64_t start = (epochMillis(at) / 30'000 * 16) % 20;
        std::vector<std::string> tags;
        // Contacts are taken in the order they were added, and each tag is bound to the current
        // alias id.
        for (int i = 0; i < 16; ++i) tags.push_back(DiscoveryIdentity::tag(secretText(secrets[(start + i) % 20]), alias));
        return tags;
    };
    const PeerProfile first = discovery->publicProfile(own, include);
    // The public profile appears under the current alias and its keys, but carries the owner's
    // name and age.
    EXPECT_EQ(first.id(), alias);
    EXPECT_EQ(first.name(), "Ana");
    EXPECT_EQ(first.age(), 33);
    EXPECT_EQ(first.identity(), discovery->current()->publicKeys());
    EXPECT_EQ(first.recognition(), expectedTags(clock.now()));
    clock.advance(30s);
    const PeerProfile later = discovery->publicProfile(own, include);
    EXPECT_EQ(later.recognition(), expectedTags(clock.now()));
    EXPECT_NE(later.recognition(), first.recognition());

    // A profile marked not visible is shown with a placeholder name, age 0 and unspecified gender.
    // The filter rejecting everyone leaves no tags.
    const PeerProfile hidden = discovery->publicProfile(PeerProfile("device-a", "Ana", 33, "female", std::nullopt, {}, false),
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
    auto deviceB = run(
        DiscoveryIdentity::create(longTermB, []() -> QCoro::Task<> { co_return; }, clockB));
    auto stranger = run(
        DiscoveryIdentity::create(MeshIdentity::create(), []() -> QCoro::Task<> { co_return; }, clockB));
    const PeerProfile profileA("device-a", "Ana", 0, "unspecified", longTerm->publicKeys());
    const PeerProfile profileB("device-b", "Ben", 0, "unspecified", longTermB->publicKeys());
    const auto secret = randomSecret();
    // A binds B under B's public profile. B binds A with the same secret, while the stranger binds
    // A under a different one.
    bind(*deviceA, deviceB->publicProfile(profileB, {}), profileB, secret);
    run(deviceB->bind(deviceA->publicProfile(profileA, {}), profileA, secret, std::nullopt, 1, true, false));
    run(stranger->bind(deviceA->publicProfile(profileA, {}), profileA, randomSecret(), std::nullopt, 1,
                                  true, false));
    // The stamps make the unverified contact device-a eligible, so B and the stranger each put one
    // tag in their public profiles.
    run(deviceB->recordOutbound("device-a"));
    run(stranger->recordOutbound("device-a"));

    std::set<std::string> aliasesSeen;
    for (int round = 0; round < 4; ++round) {
        const PeerProfile shownB = deviceB->publicProfile(profileB, {});
        aliasesSeen.insert(shownB.id());
        ASSERT_EQ(shownB.recognition().size(), 1u);
        // A recognises B's tag under each new alias. The stranger's tag comes from a secret A does
        // not hold.
        EXPECT_EQ(deviceA->recognize(shownB), profileB) << round;
        const PeerProfile shownStranger = stranger->publicProfile(profileB, {});
        ASSERT_EQ(shownStranger.recognition().size(), 1u);
        EXPECT_EQ(deviceA->recognize(shownStranger), std::nullopt) << round;
        // B's tag replayed under another alias id matches nothing: tags are bound to their alias.
        EXPECT_EQ(deviceA->recognize(withTags(aliasProfile(), shownB.recognition())), std::nullopt) << round;
        // 900 s on B's clock lets each rotation happen, so every round shows a new alias, four in
        // all.
        clockB.advance(900s);
        ASSERT_TRUE(run(deviceB->rotate()));
        ASSERT_TRUE(run(stranger->rotate()));
    }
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

    // Recognition needs a matching tag, so a profile without tags gives nothing.
    EXPECT_EQ(discovery->recognize(alias), std::nullopt); // no tags at all
    EXPECT_EQ(discovery->recognize(withTags(alias, {otherTag})), std::nullopt);
    // Repeating the same alias and tags must give the same answer.
    EXPECT_EQ(discovery->recognize(withTags(alias, {otherTag})), std::nullopt);
    // Other tags for the same alias are computed again, not answered from the cache.
    EXPECT_EQ(discovery->recognize(withTags(alias, {otherTag, realTag})), peer);
    EXPECT_EQ(discovery->recognize(withTags(alias, {otherTag, realTag})), peer);
    // Forgetting the contact empties the cache.
    run(discovery->forget("device-b"));
    EXPECT_EQ(discovery->recognize(withTags(alias, {otherTag, realTag})), std::nullopt);
}

TEST_F(DiscoveryIdentityTest, RememberRecognizedBindsAnAliasWithoutALiveBinding) {
    auto discovery = make();
    const auto peer = contactProfile("device-b");
    const auto secret = randomSecret();
    bind(*discovery, aliasProfile(), peer, secret);
    const PeerProfile unknownAlias = aliasProfile();
    const PeerProfile alias = withTags(unknownAlias, {DiscoveryIdentity::tag(secretText(secret), unknownAlias.id())});
    EXPECT_EQ(discovery->authenticated(alias.id()), std::nullopt);

    // The tag matches the bound contact's secret under this alias. The alias is therefore bound to
    // device-b and becomes its current alias.
    run(discovery->rememberRecognized(alias));
    EXPECT_EQ(discovery->authenticated(alias.id()), peer);
    EXPECT_TRUE(discovery->isCurrentAlias(alias.id(), "device-b"));
    EXPECT_EQ(discovery->currentPublicProfile("device-b"), alias);

    // A live binding is not refreshed: it still expires 87,390 s after it was made.
    clock.advance(1000s);
    // A second call 1000 s later leaves the binding's time alone: 1000 + 86,391 = 87,391 s since
    // it was made, one past the 87,390 s of trust.
    run(discovery->rememberRecognized(alias));
    clock.advance(86'391s);
    EXPECT_EQ(discovery->authenticated(alias.id()), std::nullopt);

    const int before = saves;
    // An alias whose tag matches no contact is ignored, and nothing is saved.
    run(discovery->rememberRecognized(withTags(aliasProfile(), {"AAAAAAAAAAAAAAAAAAAAAA=="})));
    EXPECT_EQ(saves, before);
}

// Binding ------------------------------------------------------------------------------------------

TEST_F(DiscoveryIdentityTest, BindingsAreTrustedFor87390Seconds) {
    struct Case {
        std::chrono::seconds age;
        bool trusted;
    };
    // Trust lasts 87,390 s inclusive; one second more and authenticated returns nothing.
    for (const Case c : {Case{87'390s, true}, Case{87'391s, false}}) {
        longTerm = MeshIdentity::create();
        auto discovery = make();
        const auto peer = contactProfile("device-b");
        const PeerProfile alias = aliasProfile();
        bind(*discovery, alias, peer, randomSecret());
        clock.advance(c.age);
        EXPECT_EQ(discovery->authenticated(alias.id()).has_value(), c.trusted) << c.age.count();
        // The next rotation prunes what is no longer trusted.
        ASSERT_TRUE(run(discovery->rotate()));
        EXPECT_EQ(saved().at("bindings").asMap().contains(alias.id()), c.trusted) << c.age.count();
    }
}

TEST_F(DiscoveryIdentityTest, BindWritesTheContactAndBindsBothAliasIds) {
    auto discovery = make();
    const auto peer = contactProfile("device-b");
    const auto secret = randomSecret();
    const PeerProfile hello = aliasProfile();
    const PeerProfile shown = aliasProfile();
    // Generation 5 and unverified, with shown as the profile seen on the wire. Both hello's and
    // shown's alias ids become bound.
    bind(*discovery, hello, peer, secret, 5, false, shown);

    const Map record = *discovery->contactRecord("device-b");
    std::vector<std::string> keys;
    for (const auto &[key, value] : record) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"verified", "lastOutbound", "recognitionDisabled", "profile",
                                              "currentAlias", "wireProfile", "generation", "secret"}));
    EXPECT_EQ(record.at("verified"), Value(false));
    EXPECT_TRUE(record.at("lastOutbound").isNull());
    // currentAlias and wireProfile come from the shown profile, not the hello.
    EXPECT_EQ(record.at("currentAlias").asText(), shown.id());
    EXPECT_EQ(record.at("wireProfile").asMap(), shown.toJson());
    EXPECT_EQ(record.at("generation").asInt(), 5);
    EXPECT_EQ(record.at("secret").asText(), secretText(secret));
    EXPECT_EQ(discovery->authenticated(hello.id()), peer);
    EXPECT_EQ(discovery->authenticated(shown.id()), peer);
    // The binding stores when it was made in its verified field.
    EXPECT_EQ(saved().at("bindings").asMap().at(hello.id()).asMap().at("verified").asText(), formatIsoUtc(clock.now()));
}

TEST_F(DiscoveryIdentityTest, StaleGenerationKeepsTheContactButStillBindsItsAliases) {
    struct Case {
        std::int64_t generation;
        bool takesNewValues;
    };
    // A bind with a lower generation than stored (4 < 5) keeps the stored profile, alias and
    // generation; an equal or higher one takes the new values. Either way the new alias is bound.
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
    run(discovery->recordOutbound("device-b"));
    run(discovery->setRecognition("device-b", false));
    const Value stamp = discovery->contactRecord("device-b")->at("lastOutbound");

    // A session that only confirmed the code keeps the old secret.
    run(discovery->bind(aliasProfile(), peer, randomSecret(), std::nullopt, 2, false, false));
    // The unverified bind keeps verified true, the outbound stamp and the disabled flag as they
    // were.
    Map record = *discovery->contactRecord("device-b");
    EXPECT_EQ(record.at("verified"), Value(true));
    EXPECT_EQ(record.at("lastOutbound"), stamp);
    EXPECT_EQ(record.at("recognitionDisabled"), Value(true));
    EXPECT_EQ(record.at("secret").asText(), secretText(firstSecret));

    const auto newSecret = randomSecret();
    // With the sixth argument true, the new secret replaces the old one.
    run(discovery->bind(aliasProfile(), peer, newSecret, std::nullopt, 3, true, false));
    record = *discovery->contactRecord("device-b");
    EXPECT_EQ(record.at("secret").asText(), secretText(newSecret));
    // The cached key follows the new secret.
    run(discovery->setRecognition("device-b", true));
    const PeerProfile alias = aliasProfile();
    // Recognition now matches tags made from the new secret.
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
        // Same contact id with other keys: the bind throws and leaves the record, the bindings and
        // the save count as they were.
        run(discovery->bind(alias, impostor, randomSecret(), std::nullopt, 9, true, true));
        FAIL() << "bind accepted other keys";
    } catch (const StateError &error) {
        EXPECT_STREQ(error.what(), "Peer identity changed");
    }
    EXPECT_EQ(*discovery->contactRecord("device-b"), record);
    EXPECT_EQ(discovery->authenticated(alias.id()), std::nullopt);
    EXPECT_EQ(saves, before);

    try {
        // A contact profile without keys is refused.
        run(discovery->bind(alias, PeerProfile("device-c", "C"), randomSecret(), std::nullopt, 1, true, true));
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
    // device-b is bound under two aliases, hello and shown. Forgetting it must drop both and leave
    // device-c.
    bind(*discovery, aliasB1, peer, randomSecret(), 1, false, aliasB2);
    bind(*discovery, aliasC, other, randomSecret());
    run(discovery->forget("device-b"));
    EXPECT_EQ(discovery->authenticated(aliasB1.id()), std::nullopt);
    EXPECT_EQ(discovery->authenticated(aliasB2.id()), std::nullopt);
    EXPECT_EQ(discovery->authenticated(aliasC.id()), other);
    EXPECT_EQ(discovery->contacts(), std::vector<PeerProfile>{other});
    const Map record = saved();
    EXPECT_FALSE(record.at("contacts").asMap().contains("device-b"));
    EXPECT_FALSE(record.at("bindings").asMap().contains(aliasB1.id()));
    const int before = saves;
    run(discovery->forget("nobody"));
    // Forgetting an unknown id still saves once.
    EXPECT_EQ(saves, before + 1);
}

// Saved state --------------------------------------------------------------------------------------

TEST_F(DiscoveryIdentityTest, SavedAndRestoredStateGivesTheSameContactsAndAliases) {
    auto discovery = make();
    const auto peerB = contactProfile("device-b");
    const auto peerC = contactProfile("device-c");
    const PeerProfile aliasB = aliasProfile();
    const auto secretB = randomSecret();
    bind(*discovery, aliasB, peerB, secretB, 3, true);
    bind(*discovery, aliasProfile(), peerC, randomSecret());
    // 900 s lets the rotation run; device-c then gets a stamp.
    clock.advance(900s);
    ASSERT_TRUE(run(discovery->rotate()));
    run(discovery->recordOutbound("device-c"));
    const auto aliases = discovery->aliasIds();
    const Map record = saved();
    const List &keys = record.at("keys").asList();
    EXPECT_TRUE(keys.back().asMap().at("retired").isNull());
    EXPECT_EQ(keys.front().asMap().at("retired").asText(), formatIsoUtc(clock.now()));
    // The saved record also carries a trusted map holding only the verified contact, device-b.
    EXPECT_EQ(record.at("trusted").asMap().size(), 1u);
    EXPECT_TRUE(record.at("trusted").asMap().contains("device-b"));

    // What secure storage keeps is the long-term export; restart from it.
    const auto restarted = MeshIdentity::restore(longTerm->exportSecret());
    // The restored identity carries the discovery record in its metadata. Starting from it 10 s
    // later raises the generation by one.
    clock.advance(10s);
    auto again = make(restarted);
    EXPECT_EQ(again->generation(), discovery->generation() + 1);
    for (const auto &id : aliases) {
        ASSERT_NE(again->recipient(id), nullptr);
        EXPECT_EQ(again->recipient(id)->publicKeys(), discovery->recipient(id)->publicKeys());
    }
    EXPECT_EQ(again->contacts(), discovery->contacts());
    EXPECT_EQ(again->contactKeys(), discovery->contactKeys());
    EXPECT_EQ(again->pins(), discovery->pins());
    EXPECT_EQ(*again->contactRecord("device-b"), *discovery->contactRecord("device-b"));
    EXPECT_EQ(*again->contactRecord("device-c"), *discovery->contactRecord("device-c"));
    EXPECT_EQ(again->authenticated(aliasB.id()), peerB);
    EXPECT_TRUE(again->allowsRecognition("device-c"));
    const PeerProfile alias = aliasProfile();
    EXPECT_EQ(again->recognize(withTags(alias, {DiscoveryIdentity::tag(secretText(secretB), alias.id())})), peerB);
    // The restored stamp counts as saved: a stamp within 300 s of it is not saved again.
    const int before = saves;
    // The restored stamp of device-c is only 10 s old, well inside 300 s, so nothing is saved.
    run(again->recordOutbound("device-c"));
    EXPECT_EQ(saves, before);
}

TEST_F(DiscoveryIdentityTest, LegacyTrustedContactsReadAsVerified) {
    const auto peerB = contactProfile("device-b");
    const auto peerC = contactProfile("device-c");
    // Contacts present only under trusted are read as verified, so both are pinned. The save at
    // start writes them under both contacts and trusted.
    store(Map{{"generation", 3},
              {"trusted", Map{{"device-b", contactRecord(peerB, randomSecret(), false, std::nullopt)},
                              {"device-c", contactRecord(peerC, randomSecret(), false, std::nullopt)}}}});
    auto discovery = make();
    EXPECT_EQ(discovery->contacts(), (std::vector<PeerProfile>{peerB, peerC}));
    EXPECT_EQ(discovery->pins().size(), 2u);
    const Map record = saved();
    EXPECT_EQ(record.at("contacts").asMap().size(), 2u);
    EXPECT_EQ(record.at("trusted").asMap().size(), 2u);
}

TEST_F(DiscoveryIdentityTest, SavesRunInOrderAndAFailureStopsOnlyItsOwnCaller) {
    int slowSaves = 0;
    bool failNext = false;
    std::vector<std::int64_t> generationsSaved;
    auto save = [&]() -> QCoro::Task<> {
        // Records the generation in the metadata at the moment each save starts.
        generationsSaved.push_back(longTerm->metadata()["discovery"]["generation"].get<std::int64_t>());
        // exchange clears failNext, so only one save fails. That save goes through countSave,
        // which throws at once.
        bool fail = std::exchange(failNext, false);
        return fail ? countSave(&slowSaves, &fail) : slowSave(&clock, &slowSaves);
    };
    auto discovery = settle(DiscoveryIdentity::create(longTerm, save, clock));
    // The first save waits on the clock; the rotation after it is asked for meanwhile.
    auto first = discovery->persist();
    // Asked for while the first save sleeps. Its save has not started yet, so only create's and
    // persist's saves are recorded.
    auto rotation = discovery->rotate(true);
    EXPECT_EQ(generationsSaved.size(), 2u);
    clock.advance(1s);
    run(std::move(first));
    // The record was built when the second save started: it carries the rotation.
    EXPECT_EQ(generationsSaved.back(), 2);
    // The rotation's own save is still sleeping, and settle lets it end.
    settle(std::move(rotation));

    // A failing save fails its own operation after the change; the next save still runs.
    failNext = true;
    auto failing = discovery->rotate(true);
    auto next = discovery->persist();
    EXPECT_THROW(run(std::move(failing)), StateError);
    // The rotation stays applied although its save failed: generation 3.
    EXPECT_EQ(discovery->generation(), 3);
    EXPECT_NO_THROW(settle(std::move(next)));
    // The next save runs and writes generation 3.
    EXPECT_EQ(generationsSaved.back(), 3);
}

// LAN TXT attributes --------------------------------------------------------------------------------

TEST_F(DiscoveryIdentityTest, LanAttributesCutTheNameAndGroupTheTags) {
    const std::string alias = MeshIdentity::create()->id();
    std::vector<std::string> tags;
    for (int i = 0; i < 20; ++i) tags.push_back(DiscoveryIdentity::tag(secretText(randomSecret()), alias));
    auto join = [&](std::size_t from, std::size_t to) {
        std::string out;
        for (std::size_t i = from; i < to; ++i) out += (i > from ? "," : "") + tags[i];
        return out;
    };
    std::string threeByteName;
    for (int i = 0; i < 68; ++i) threeByteName += "\xe2\x82\xac"; // the euro sign

    // A 201-byte name is cut to 200 bytes. Of the 20 tags only 16 go out, eight per r entry,
    // joined by commas.
    const PeerProfile full(alias, std::string(201, 'a'), 30, "female", std::nullopt, tags, true);
    EXPECT_EQ(DiscoveryIdentity::lanAttributes(full),
              (TxtAttributes{{"id", alias},
                             {"consent", "1"},
                             {"name", std::string(200, 'a')},
                             {"age", "30"},
                             {"gender", "female"},
                             {"visible", "true"},
                             {"r0", join(0, 8)},
                             {"r1", join(8, 16)}}));
    // Eight 24-character tags and seven commas make 8 × 24 + 7 = 199 bytes.
    EXPECT_EQ(join(0, 8).size(), 199u);

    const auto attributes = DiscoveryIdentity::lanAttributes(
        PeerProfile(alias, threeByteName, 0, "unspecified", std::nullopt, {tags.begin(), tags.begin() + 9}, false));
    // 68 three-byte characters are 204 bytes. The cut keeps 66 whole ones, 198 bytes, since 200
    // would split a character.
    EXPECT_EQ(attributes[2].second, threeByteName.substr(0, 198));
    EXPECT_EQ(attributes[5].second, "false");
    ASSERT_EQ(attributes.size(), 8u);
    // With nine tags, r1 holds only the ninth.
    EXPECT_EQ(attributes[7], (std::pair<std::string, std::string>{"r1", tags[8]}));

    // A profile without tags has no r entries, leaving six attributes.
    EXPECT_EQ(DiscoveryIdentity::lanAttributes(PeerProfile(alias, "Ana")).size(), 6u);
}

TEST_F(DiscoveryIdentityTest, LanAttributesRefuseWhatExceedsTheBudget) {
    const std::string alias = MeshIdentity::create()->id();
    std::vector<std::string> tags;
    for (int i = 0; i < 16; ++i) tags.push_back(DiscoveryIdentity::tag(secretText(randomSecret()), alias));
    const std::string longId(128, 'f');
    struct Case {
        const char *name;
        PeerProfile profile;
        bool fits;
    };
    // Gender is not shortened the way the name is, so an oversized entry throws StateError. A set
    // over 1024 bytes is refused even when each entry fits.
    const Case cases[] = {
        // "gender" and a value of 248 bytes make exactly 254.
        {"entry of 254 bytes", PeerProfile(alias, "Ana", 0, std::string(248, 'g')), true},
        {"entry of 255 bytes", PeerProfile(alias, "Ana", 0, std::string(249, 'g')), false},
        {"gender of 250 bytes", PeerProfile(alias, "Ana", 0, std::string(250, 'g')), false},
        // Every entry fits, the whole does not: 1030 bytes.
        {"total over 1024", PeerProfile(longId, std::string(200, 'n'), 30, std::string(248, 'g'), std::nullopt, tags), false},
        // The same with a gender 6 bytes shorter: exactly 1024.
        {"total of 1024", PeerProfile(longId, std::string(200, 'n'), 30, std::string(242, 'g'), std::nullopt, tags), true},
    };
    for (const auto &c : cases) {
        if (c.fits) {
            // Fitting profiles just return their attributes without throwing.
            EXPECT_NO_THROW(DiscoveryIdentity::lanAttributes(c.profile)) << c.name;
            continue;
        }
        try {
            DiscoveryIdentity::lanAttributes(c.profile);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const StateError &error) {
            EXPECT_STREQ(error.what(), "Discovery TXT exceeds its budget") << c.name;
        }
    }
}

} // namespace
