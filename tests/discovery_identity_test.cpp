#include "discovery_identity.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "crypto.h"
#include "encoding.h"
#include "iso_time.h"
#include "value_json.h"

using namespace zorim;
using namespace std::chrono_literals;

namespace {

QCoro::Task<> countSave(int *count, bool *fail) {
    ++*count;
    if (*fail) throw StateError("Storage offline");
    co_return;
}

// A save that stays running until the clock passes a second, to overlap operations.
QCoro::Task<> slowSave(Clock *clock, int *count) {
    ++*count;
    co_await sleepFor(*clock, 1s);
}

SymmetricKey randomSecret() { return SymmetricKey::fromView(crypto::systemRandom().bytes(32)); }

std::string secretText(const SymmetricKey &secret) { return base64Encode(secret.view()); }

/// A person's long-term profile with keys, as the identity exchange delivers it.
PeerProfile contactProfile(const std::string &id, const std::shared_ptr<MeshIdentity> &keys = MeshIdentity::create()) {
    return PeerProfile(id, "Person " + id, 30, "other", keys->publicKeys());
}

/// A profile shown under an alias (the hello of a session), without tags.
PeerProfile aliasProfile(const std::shared_ptr<MeshIdentity> &alias = MeshIdentity::create()) {
    return PeerProfile(alias->id(), "Alias", 0, "unspecified", alias->publicKeys());
}

PeerProfile withTags(const PeerProfile &p, std::vector<std::string> tags) {
    return PeerProfile(p.id(), p.name(), p.age(), p.gender(), p.identity(), std::move(tags), p.visible());
}

class DiscoveryIdentityTest : public ::testing::Test {
protected:
    std::shared_ptr<DiscoveryIdentity> make(const std::shared_ptr<MeshIdentity> &identity) {
        return QCoro::waitFor(DiscoveryIdentity::create(
            identity, [this]() { return countSave(&saves, &failSaves); }, clock));
    }
    std::shared_ptr<DiscoveryIdentity> make() { return make(longTerm); }

    /// Lets a task whose save waits on the clock finish.
    template <typename T>
    T settle(QCoro::Task<T> task) {
        clock.advance(1s);
        return QCoro::waitFor(std::move(task));
    }

    /// Puts a discovery record into the long-term identity, as an earlier run saved it.
    void store(const Map &record) { longTerm->metadata()["discovery"] = toOrderedJson(record); }
    Map saved() const { return fromOrderedJson(longTerm->metadata().at("discovery")).asMap(); }

    static Map aliasEntry(const std::shared_ptr<MeshIdentity> &alias, TimePoint created, std::optional<TimePoint> retired) {
        return Map{{"key", alias->exportSecret()},
                   {"created", formatIsoUtc(created)},
                   {"retired", retired ? Value(formatIsoUtc(*retired)) : Value()}};
    }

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
        QCoro::waitFor(discovery.bind(alias, contact, secret, discoveryProfile, generation, true, verified));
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
    store(Map{{"generation", 41},
              {"keys", List{aliasEntry(retiredA, now - 2h, now - 1h), aliasEntry(retiredB, now - 90min, now - 1h),
                            aliasEntry(wasCurrent, now - 1h, std::nullopt)}}});
    auto discovery = make();
    EXPECT_EQ(discovery->generation(), 42);
    EXPECT_EQ(discovery->aliasIds(), (std::vector<std::string>{retiredA->id(), retiredB->id(), wasCurrent->id(),
                                                               discovery->current()->id()}));
    for (const auto &alias : {retiredA, retiredB, wasCurrent}) {
        ASSERT_NE(discovery->recipient(alias->id()), nullptr);
        EXPECT_EQ(discovery->recipient(alias->id())->publicKeys(), alias->publicKeys());
    }
    EXPECT_EQ(discovery->retiredAt(wasCurrent->id()), now);
    EXPECT_EQ(discovery->retiredAt(retiredA->id()), now - 1h);
}

TEST_F(DiscoveryIdentityTest, RotationWaits900Seconds) {
    struct Case {
        std::chrono::seconds after;
        bool rotates;
    };
    for (const Case c : {Case{0s, false}, Case{899s, false}, Case{900s, true}, Case{901s, true}}) {
        ManualClock local;
        auto discovery = QCoro::waitFor(DiscoveryIdentity::create(
            MeshIdentity::create(), []() -> QCoro::Task<> { co_return; }, local));
        const auto before = discovery->current();
        local.advance(c.after);
        EXPECT_EQ(QCoro::waitFor(discovery->rotate()), c.rotates) << c.after.count();
        EXPECT_EQ(discovery->current() != before, c.rotates) << c.after.count();
        EXPECT_EQ(discovery->generation(), c.rotates ? 2 : 1) << c.after.count();
        EXPECT_EQ(discovery->retiredAt(before->id()), c.rotates ? std::optional(local.now()) : std::nullopt);
        EXPECT_TRUE(discovery->owns(before->id()));
    }
}

TEST_F(DiscoveryIdentityTest, ForcedRotationDoesNotWait) {
    auto discovery = make();
    const auto first = discovery->current();
    EXPECT_TRUE(QCoro::waitFor(discovery->rotate(true)));
    EXPECT_NE(discovery->current(), first);
    EXPECT_EQ(discovery->generation(), 2);
    EXPECT_EQ(saved().at("keys").asList().back().asMap().at("retired"), Value());
    EXPECT_EQ(saved().at("keys").asList().front().asMap().at("retired").asText(), formatIsoUtc(clock.now()));
}

TEST_F(DiscoveryIdentityTest, SavedAliasesOlderThanTheRetentionAreNotRestored) {
    struct Case {
        std::chrono::seconds retiredAgo;
        bool restored;
    };
    for (const Case c : {Case{86'489s, true}, Case{86'491s, false}}) {
        longTerm = MeshIdentity::create();
        const auto alias = MeshIdentity::create();
        store(Map{{"keys", List{aliasEntry(alias, clock.now() - 100'000s, clock.now() - c.retiredAgo)}}});
        auto discovery = make();
        EXPECT_EQ(discovery->owns(alias->id()), c.restored) << c.retiredAgo.count();
        // The next rotation, 900 s on, lets even the restored one go.
        clock.advance(900s);
        ASSERT_TRUE(QCoro::waitFor(discovery->rotate()));
        EXPECT_FALSE(discovery->owns(alias->id())) << c.retiredAgo.count();
    }
}

TEST_F(DiscoveryIdentityTest, RotationPrunesAliasesRetiredLongerThanTheRetention) {
    struct Case {
        std::chrono::seconds retiredAgo;
        bool kept;
    };
    for (const Case c : {Case{86'490s, true}, Case{86'491s, false}}) {
        auto discovery = make();
        const auto first = discovery->current();
        ASSERT_TRUE(QCoro::waitFor(discovery->rotate(true)));
        clock.advance(c.retiredAgo);
        ASSERT_TRUE(QCoro::waitFor(discovery->rotate()));
        EXPECT_EQ(discovery->owns(first->id()), c.kept) << c.retiredAgo.count();
        EXPECT_EQ(discovery->recipient(first->id()) != nullptr, c.kept);
    }
}

TEST_F(DiscoveryIdentityTest, AtMostOneHundredAliasesAreKept) {
    List keys;
    std::vector<std::string> ids;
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
    Map badKey = aliasEntry(MeshIdentity::create(), now - 1h, now - 30min);
    badKey.set("key", R"({"signing":"AAAA","recipient":"AAAA"})");
    Map notJson = aliasEntry(MeshIdentity::create(), now - 1h, now - 30min);
    notJson.set("key", "not json");
    Map noCreated = aliasEntry(MeshIdentity::create(), now - 1h, now - 30min);
    noCreated.set("created", "yesterday");
    store(Map{{"generation", 7},
              {"keys", List{badKey, notJson, noCreated, aliasEntry(good, now - 1h, now - 30min)}},
              {"contacts", Map{{"device-b", contactRecord(peer, secret, true, std::nullopt)}}},
              {"bindings", Map{{"alias-1", Map{{"profile", peer.toJson()}, {"verified", "not a time"}}},
                               {"alias-2", Map{{"profile", peer.toJson()}, {"verified", formatIsoUtc(now)}}}}}});
    auto discovery = make();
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
    for (const auto &c : cases) EXPECT_EQ(discovery->allowsRecognition(c.name), c.allowed) << c.name;
    EXPECT_FALSE(discovery->allowsRecognition("unknown"));
    EXPECT_EQ(discovery->recognitionDeadline("stamped now"), clock.now() + 86'400s);
    EXPECT_EQ(discovery->recognitionDeadline("verified"), std::nullopt);
    EXPECT_EQ(discovery->recognitionDeadline("unknown"), std::nullopt);
}

TEST_F(DiscoveryIdentityTest, RecognitionFollowsRevocationAndVerification) {
    auto discovery = make();
    const auto peer = contactProfile("device-b");
    bind(*discovery, aliasProfile(), peer, randomSecret(), 1, true);
    EXPECT_TRUE(discovery->allowsRecognition("device-b"));
    EXPECT_EQ(discovery->pins().count("device-b"), 1u);
    QCoro::waitFor(discovery->setRecognition("device-b", false));
    EXPECT_FALSE(discovery->allowsRecognition("device-b"));
    EXPECT_TRUE(discovery->publicProfile(peer, {}).recognition().empty());
    QCoro::waitFor(discovery->setRecognition("device-b", true));
    EXPECT_EQ(discovery->publicProfile(peer, {}).recognition().size(), 1u);
    QCoro::waitFor(discovery->clearVerification("device-b"));
    EXPECT_FALSE(discovery->allowsRecognition("device-b"));
    EXPECT_TRUE(discovery->pins().empty());
    EXPECT_EQ(discovery->contactKeys().at("device-b"), MeshIdentity::publicId(*peer.identity()));
    QCoro::waitFor(discovery->recordOutbound("device-b"));
    EXPECT_TRUE(discovery->allowsRecognition("device-b"));
}

TEST_F(DiscoveryIdentityTest, OutboundStampsSaveAtMostEvery300Seconds) {
    struct Case {
        const char *name;
        std::optional<std::chrono::seconds> savedAgo; // nothing: no stamp saved yet
        bool saves;
    };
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
        QCoro::waitFor(discovery->recordOutbound("device-b"));
        EXPECT_EQ(saves - before, c.saves ? 1 : 0) << c.name;
        // The stamp itself moves at once, saved or not.
        EXPECT_EQ(discovery->recognitionDeadline("device-b"), clock.now() + 86'400s) << c.name;
    }
}

TEST_F(DiscoveryIdentityTest, OutboundStampSequenceSavesOnTheFirstAndAfter300Seconds) {
    auto discovery = make();
    bind(*discovery, aliasProfile(), contactProfile("device-b"), randomSecret());
    QCoro::waitFor(discovery->recordOutbound("device-b"));
    const int afterFirst = saves;
    clock.advance(299s);
    QCoro::waitFor(discovery->recordOutbound("device-b"));
    EXPECT_EQ(saves, afterFirst);
    clock.advance(1s);
    QCoro::waitFor(discovery->recordOutbound("device-b"));
    EXPECT_EQ(saves, afterFirst + 1);
    QCoro::waitFor(discovery->recordOutbound("nobody"));
    EXPECT_EQ(saves, afterFirst + 1);
}

TEST_F(DiscoveryIdentityTest, OneOutboundSaveRunsAtATime) {
    int slowSaves = 0;
    auto save = [&]() { return slowSave(&clock, &slowSaves); };
    auto discovery = settle(DiscoveryIdentity::create(longTerm, save, clock));
    settle(discovery->bind(aliasProfile(), contactProfile("device-b"), randomSecret(), std::nullopt, 1, true, false));
    settle(discovery->bind(aliasProfile(), contactProfile("device-c"), randomSecret(), std::nullopt, 1, true, false));
    ASSERT_EQ(slowSaves, 3);

    auto first = discovery->recordOutbound("device-b");
    EXPECT_EQ(slowSaves, 4);
    auto second = discovery->recordOutbound("device-c"); // a save is running: no second one
    EXPECT_EQ(slowSaves, 4);
    settle(std::move(first));
    QCoro::waitFor(std::move(second));
    EXPECT_EQ(slowSaves, 4);
    EXPECT_TRUE(saved().at("contacts").asMap().at("device-c").asMap().at("lastOutbound").isNull());
    // The stamp of device-c rides with the next save of any kind.
    settle(discovery->forget("nobody"));
    EXPECT_EQ(slowSaves, 5);
    EXPECT_TRUE(saved().at("contacts").asMap().at("device-c").asMap().at("lastOutbound").isText());
}

} // namespace
