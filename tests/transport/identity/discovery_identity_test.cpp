/*
 * Tests how discovery aliases are created, rotated, pruned, saved and restored, and how a profile
 * becomes LAN TXT attributes. The fixture provides a manual clock, a long-term identity, a save
 * counter and the last saved record. `make()` creates the discovery identity over that state.
 * `store()` seeds the saved record before `make()`, so restore paths can be driven from hand-built
 * maps. Rotation timing, the retention window and the alias cap are shown at their exact
 * boundaries, and each loop case starts again from fresh state.
 */
#include "identity/discovery_identity.h"

#include <gtest/gtest.h>

#include "discovery_fixture.h"

using namespace zorim;
using namespace zorim::test::discovery;
using zorim::test::awaitTask;

namespace {

// Aliases and rotation -----------------------------------------------------------------------------

TEST_F(DiscoveryIdentityTest, FirstStartMakesOneSavedAlias) {
    // A first start with nothing saved makes generation 1, whose only alias is the current one.
    // That start saves once, and the saved key entry has a null "retired" field.
    auto discovery = make();
    ASSERT_NE(discovery->current(), nullptr);
    EXPECT_EQ(discovery->generation(), 1);
    EXPECT_EQ(discovery->aliasIds(), std::vector<std::string>{discovery->current()->id()});
    EXPECT_TRUE(discovery->owns(discovery->current()->id()));
    EXPECT_EQ(discovery->recipient(discovery->current()->id()), discovery->current());
    // A freshly created identity's id is not an alias, so the lookup yields null rather than
    // another key.
    EXPECT_EQ(discovery->recipient(MeshIdentity::create()->id()), nullptr);
    EXPECT_EQ(saves, 1);

    const Map record = saved();
    EXPECT_EQ(record.at("generation").asInt(), 1);
    const List &keys = record.at("keys").asList();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(MeshIdentity::restore(keys[0].asMap().at("key").asText())->id(), discovery->current()->id());
    // "created" is written in ISO UTC form from the fixture clock, so it compares equal only
    // because the clock has not advanced.
    EXPECT_EQ(keys[0].asMap().at("created").asText(), formatIsoUtc(clock.now()));
    EXPECT_TRUE(keys[0].asMap().at("retired").isNull());
}

// Restore adds one to the saved generation (41 becomes 42). It keeps the saved alias order and
// appends a new current alias. The saved current alias (retired = null) is retired at the moment
// of restore.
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
    EXPECT_EQ(discovery->aliasIds(),
              (std::vector<std::string>{retiredA->id(), retiredB->id(), wasCurrent->id(), discovery->current()->id()}));
    for (const auto &alias : {retiredA, retiredB, wasCurrent}) {
        ASSERT_NE(discovery->recipient(alias->id()), nullptr);
        EXPECT_EQ(discovery->recipient(alias->id())->publicKeys(), alias->publicKeys());
    }
    // The entry that was current is stamped with the restore time, while already retired entries
    // keep their saved stamp.
    EXPECT_EQ(discovery->retiredAt(wasCurrent->id()), now);
    EXPECT_EQ(discovery->retiredAt(retiredA->id()), now - 1h);
}

// Rotation without force happens only once the current alias is at least 900 s old. 899 s is
// refused and 900 s rotates, so the bound is inclusive.
TEST_F(DiscoveryIdentityTest, RotationWaits900Seconds) {
    struct Case {
        std::chrono::seconds after;
        bool rotates;
    };
    for (const Case c : {Case{0s, false}, Case{899s, false}, Case{900s, true}, Case{901s, true}}) {
        // Each case gets its own clock and identity, so one case's advance cannot carry into the
        // next.
        ManualClock local;
        auto discovery = awaitTask(DiscoveryIdentity::create(
            MeshIdentity::create(), []() -> QCoro::Task<> { co_return; }, local));
        const auto before = discovery->current();
        local.advance(c.after);
        EXPECT_EQ(awaitTask(discovery->rotate()), c.rotates) << c.after.count();
        EXPECT_EQ(discovery->current() != before, c.rotates) << c.after.count();
        EXPECT_EQ(discovery->generation(), c.rotates ? 2 : 1) << c.after.count();
        EXPECT_EQ(discovery->retiredAt(before->id()), c.rotates ? std::optional(local.now()) : std::nullopt);
        // The replaced alias is still owned after rotation, because it is only marked retired.
        EXPECT_TRUE(discovery->owns(before->id()));
    }
}

// Passing true rotates even at 0 s of age. The saved list then ends with the new current alias
// (retired is null) and starts with the old one, stamped now.
TEST_F(DiscoveryIdentityTest, ForcedRotationDoesNotWait) {
    auto discovery = make();
    const auto first = discovery->current();
    EXPECT_TRUE(awaitTask(discovery->rotate(true)));
    EXPECT_NE(discovery->current(), first);
    EXPECT_EQ(discovery->generation(), 2);
    EXPECT_EQ(saved().at("keys").asList().back().asMap().at("retired"), Value());
    EXPECT_EQ(saved().at("keys").asList().front().asMap().at("retired").asText(), formatIsoUtc(clock.now()));
}

// The boundary for dropping a retired alias is checked across a restore. At 86,489 s after
// retirement the alias is restored, and at 86,491 s it is skipped.
TEST_F(DiscoveryIdentityTest, SavedAliasesOlderThanTheRetentionAreNotRestored) {
    struct Case {
        std::chrono::seconds retiredAgo;
        bool restored;
    };
    for (const Case c : {Case{86'489s, true}, Case{86'491s, false}}) {
        // A fresh long-term identity per case keeps the earlier case's saved discovery state out
        // of this one.
        longTerm = MeshIdentity::create();
        const auto alias = MeshIdentity::create();
        store(Map{{"keys", List{aliasEntry(alias, clock.now() - 100'000s, clock.now() - c.retiredAgo)}}});
        auto discovery = make();
        EXPECT_EQ(discovery->owns(alias->id()), c.restored) << c.retiredAgo.count();
        // The next rotation, 900 s on, lets even the restored one go.
        clock.advance(900s);
        ASSERT_TRUE(awaitTask(discovery->rotate()));
        EXPECT_FALSE(discovery->owns(alias->id())) << c.retiredAgo.count();
    }
}

// Pruning during rotation keeps an alias retired exactly 86,490 s ago and drops one retired 86,491
// s ago. Both ownership and the recipient lookup follow the same rule.
TEST_F(DiscoveryIdentityTest, RotationPrunesAliasesRetiredLongerThanTheRetention) {
    struct Case {
        std::chrono::seconds retiredAgo;
        bool kept;
    };
    for (const Case c : {Case{86'490s, true}, Case{86'491s, false}}) {
        longTerm = MeshIdentity::create();
        auto discovery = make();
        const auto first = discovery->current();
        // The forced rotation retires `first` at the current clock time, so the later advance is
        // exactly its retirement age.
        ASSERT_TRUE(awaitTask(discovery->rotate(true)));
        clock.advance(c.retiredAgo);
        ASSERT_TRUE(awaitTask(discovery->rotate()));
        EXPECT_EQ(discovery->owns(first->id()), c.kept) << c.retiredAgo.count();
        EXPECT_EQ(discovery->recipient(first->id()) != nullptr, c.kept);
    }
}

// The cap is 100 aliases. Restoring 100 saved ones plus the new current makes 101, so the oldest
// saved alias (`ids[0]`) is dropped. The list then runs from `ids[1]` to the current alias, and
// only 100 are saved back.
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

// Saved entries that fail to parse are skipped one by one instead of failing the restore. The
// entries here are a key that does not restore, text that is not JSON, and a "created" that is not
// a time. The good alias, the contact and the well-formed binding still come back, and generation
// 7 becomes 8.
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
    // A binding whose "verified" is not a time is discarded, and it is also left out of the record
    // saved afterwards.
    EXPECT_FALSE(discovery->authenticated("alias-1"));
    EXPECT_EQ(discovery->authenticated("alias-2"), peer);
    EXPECT_FALSE(saved().at("bindings").asMap().contains("alias-1"));
}

// Saved state --------------------------------------------------------------------------------------

TEST_F(DiscoveryIdentityTest, SavedAndRestoredStateGivesTheSameContactsAndAliases) {
    // A full round trip through the long-term export: aliases, contacts, keys, pins, contact
    // records, bindings and recognition must all match after a restart. Only device-b, bound with
    // the final flag true, appears under "trusted".
    auto discovery = make();
    const auto peerB = contactProfile("device-b");
    const auto peerC = contactProfile("device-c");
    const PeerProfile aliasB = aliasProfile();
    const auto secretB = randomSecret();
    bind(*discovery, aliasB, peerB, secretB, 3, true);
    bind(*discovery, aliasProfile(), peerC, randomSecret());
    clock.advance(900s);
    ASSERT_TRUE(awaitTask(discovery->rotate()));
    // This stamps an outbound time for device-c. The restart below checks that the stamp was saved
    // with the rest.
    awaitTask(discovery->recordOutbound("device-c"));
    const auto aliases = discovery->aliasIds();
    const Map record = saved();
    const List &keys = record.at("keys").asList();
    EXPECT_TRUE(keys.back().asMap().at("retired").isNull());
    EXPECT_EQ(keys.front().asMap().at("retired").asText(), formatIsoUtc(clock.now()));
    EXPECT_EQ(record.at("trusted").asMap().size(), 1u);
    EXPECT_TRUE(record.at("trusted").asMap().contains("device-b"));

    // What secure storage keeps is the long-term export; restart from it.
    const auto restarted = MeshIdentity::restore(longTerm->exportSecret());
    clock.advance(10s);
    // The discovery state travels inside the long-term identity's metadata, so restoring that
    // export alone is enough to restore everything.
    auto again = make(restarted);
    // A restart counts as one more generation, just as a rotation does.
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
    // A fresh alias profile carrying the tag derived from device-b's secret is recognized as
    // device-b, even though this alias was never bound.
    EXPECT_EQ(again->recognize(withTags(alias, {DiscoveryIdentity::tag(secretText(secretB), alias.id())})), peerB);
    // The restored stamp counts as saved: a stamp within 300 s of it is not saved again.
    const int before = saves;
    awaitTask(again->recordOutbound("device-c"));
    EXPECT_EQ(saves, before);
}

// A record holding only the legacy "trusted" map, with no "contacts", is read as verified contacts
// with pins. The next save writes both maps, two entries each.
TEST_F(DiscoveryIdentityTest, LegacyTrustedContactsReadAsVerified) {
    const auto peerB = contactProfile("device-b");
    const auto peerC = contactProfile("device-c");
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

// Saves are queued one after another, and the record is built when each save starts, not when it
// is requested. A save that fails throws only from the operation that caused it. The state change
// is kept, and later saves still run.
TEST_F(DiscoveryIdentityTest, SavesRunInOrderAndAFailureStopsOnlyItsOwnCaller) {
    int slowSaves = 0;
    bool failNext = false;
    std::vector<std::int64_t> generationsSaved;
    // This reads the generation out of the long-term metadata at call time, so each entry shows
    // what that save carried.
    auto save = [&]() -> QCoro::Task<> {
        generationsSaved.push_back(longTerm->metadata()["discovery"]["generation"].get<std::int64_t>());
        bool fail = std::exchange(failNext, false);
        // The save flagged to fail takes the counting path. Every other save waits on the clock
        // through `slowSave`.
        return fail ? countSave(&slowSaves, &fail) : slowSave(&clock, &slowSaves);
    };
    auto discovery = settle(DiscoveryIdentity::create(longTerm, save, clock));
    // The first save waits on the clock; the rotation after it is asked for meanwhile.
    auto first = discovery->persist();
    auto rotation = discovery->rotate(true);
    // Two saves have started, and the rotation's save is still waiting behind the one blocked on
    // the clock.
    EXPECT_EQ(generationsSaved.size(), 2u);
    clock.advance(1s);
    awaitTask(std::move(first));
    // The record was built when the second save started: it carries the rotation.
    EXPECT_EQ(generationsSaved.back(), 2);
    settle(std::move(rotation));

    // A failing save fails its own operation after the change; the next save still runs.
    failNext = true;
    // The rotation to generation 3 is applied, but its save fails. The persist queued behind it
    // still saves generation 3.
    auto failing = discovery->rotate(true);
    auto next = discovery->persist();
    EXPECT_THROW(awaitTask(std::move(failing)), StateError);
    EXPECT_EQ(discovery->generation(), 3);
    EXPECT_NO_THROW(settle(std::move(next)));
    EXPECT_EQ(generationsSaved.back(), 3);
}

// LAN TXT attributes --------------------------------------------------------------------------------

TEST_F(DiscoveryIdentityTest, LanAttributesCutTheNameAndGroupTheTags) {
    const std::string alias = MeshIdentity::create()->id();
    std::vector<std::string> tags;
    for (int i = 0; i < 20; ++i)
        tags.push_back(DiscoveryIdentity::tag(secretText(randomSecret()), alias));
    auto join = [&](std::size_t from, std::size_t to) {
        std::string out;
        for (std::size_t i = from; i < to; ++i)
            out += (i > from ? "," : "") + tags[i];
        return out;
    };
    // 68 three-byte characters make 204 bytes. Cutting at a whole character gives 66 characters
    // (198 bytes), because 200 would split one.
    std::string threeByteName;
    for (int i = 0; i < 68; ++i)
        threeByteName += "\xe2\x82\xac"; // the euro sign

    const PeerProfile full(alias, std::string(201, 'a'), 30, "female", std::nullopt, tags, true);
    EXPECT_EQ(DiscoveryIdentity::lanAttributes(full), (TxtAttributes{{"id", alias},
                                                                     {"consent", "1"},
                                                                     {"name", std::string(200, 'a')},
                                                                     {"age", "30"},
                                                                     {"gender", "female"},
                                                                     {"visible", "true"},
                                                                     {"r0", join(0, 8)},
                                                                     {"r1", join(8, 16)}}));
    EXPECT_EQ(join(0, 8).size(), 199u);

    const auto attributes = DiscoveryIdentity::lanAttributes(
        PeerProfile(alias, threeByteName, 0, "unspecified", std::nullopt, {tags.begin(), tags.begin() + 9}, false));
    EXPECT_EQ(attributes[2].second, threeByteName.substr(0, 198));
    EXPECT_EQ(attributes[5].second, "false");
    ASSERT_EQ(attributes.size(), 8u);
    EXPECT_EQ(attributes[7], (std::pair<std::string, std::string>{"r1", tags[8]}));

    // A profile built from an id and name alone yields six attributes.
    EXPECT_EQ(DiscoveryIdentity::lanAttributes(PeerProfile(alias, "Ana")).size(), 6u);
}

// Each TXT entry is limited to 254 bytes and the whole set to 1024. Going over either throws
// `StateError` with a fixed message, and nothing is cut.
TEST_F(DiscoveryIdentityTest, LanAttributesRefuseWhatExceedsTheBudget) {
    const std::string alias = MeshIdentity::create()->id();
    std::vector<std::string> tags;
    for (int i = 0; i < 16; ++i)
        tags.push_back(DiscoveryIdentity::tag(secretText(randomSecret()), alias));
    // A 128-byte id, together with a 200-byte name and 16 tags, brings the total to the 1024-byte
    // limit.
    const std::string longId(128, 'f');
    struct Case {
        const char *name;
        PeerProfile profile;
        bool fits;
    };
    const Case cases[] = {
        // "gender" and a value of 248 bytes make exactly 254.
        {"entry of 254 bytes", PeerProfile(alias, "Ana", 0, std::string(248, 'g')), true},
        {"entry of 255 bytes", PeerProfile(alias, "Ana", 0, std::string(249, 'g')), false},
        {"gender of 250 bytes", PeerProfile(alias, "Ana", 0, std::string(250, 'g')), false},
        // Every entry fits, the whole does not: 1030 bytes.
        {"total over 1024", PeerProfile(longId, std::string(200, 'n'), 30, std::string(248, 'g'), std::nullopt, tags),
         false},
        // The same with a gender 6 bytes shorter: exactly 1024.
        {"total of 1024", PeerProfile(longId, std::string(200, 'n'), 30, std::string(242, 'g'), std::nullopt, tags),
         true},
    };
    // Cases that must fit only need to return without throwing. The others must throw exactly this
    // `StateError` text.
    for (const auto &c : cases) {
        if (c.fits) {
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
