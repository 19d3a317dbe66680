/*
 * Tests how the transport service starts up. Each test builds the service through a
 * TransportHarness, which owns a fake secure store, the router clock, the database and a list of
 * warnings; `h.start()` hands back a service that is already initialized, as the second-initialize
 * check shows. The parameterized suite covers identity handling against a store that is empty,
 * holds an identity or holds unrestorable text, can be locked, can refuse writes or can answer
 * slowly, and then runs recovery passes once storage behaves. The fixture tests cover the rest of
 * startup: collaborators share one clock, no radio or network link is opened, group capabilities
 * are filtered, a broken group store is tolerated, a dropped link closes only its own session, a
 * diagnostics sampler is attached, and state is restored across restarts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "await_task.h"
#include "groups/private_group_engine.h"
#include "identity/discovery_identity.h"
#include "lan/lan_transport.h"
#include "mesh/mesh_router.h"
#include "service/transport/transport_service.h"
#include "session/noise_session_policy.h"
#include "session_fixture.h"
#include "transport/ble/ble_mesh_transport.h"
#include "transport_harness.h"

namespace zorim::app {
namespace {

using namespace std::chrono_literals;

// One exported identity shared by every case in the binary; kStoredId, taken through restore, lets
// a case tell whether the service adopted the stored identity or made a new one.
const std::string kStoredIdentity = MeshIdentity::create()->exportSecret();
const std::string kStoredId = MeshIdentity::restore(kStoredIdentity)->id();

// What secure storage holds under the identity key before the first start: nothing, a valid
// exported identity, or text that does not restore as one.
enum class Stored { nothing, identity, garbage };
// Whether, after recovery, storage holds the identity the service uses, or exactly the text it
// held before the first start.
enum class AfterRecovery { ownIdentity, untouched };

/// What secure storage does at the first start, what the service makes of it, and what one recovery
/// pass finds once storage answers normally again.
struct StorageCase {
    // Becomes the test-name suffix through the instantiation lambda, so it must be a valid gtest
    // name.
    const char *name;
    Stored stored;
    bool locked = false;
    bool failWrites = false;
    // Makes the store answer 30 s late on the harness clock, while the test advances only 10 s
    // before the load gives up.
    bool slowLoad = false;
    // After `initialize`.
    bool persisted;
    bool restored; ///< the stored identity is the one in use
    // After storage recovers and one recovery pass ran.
    bool persistedAfter;
    // Recovery gave up for the whole run; expected only in the cases where storage held an
    // identity that the first start could not read.
    bool abandoned;
    AfterRecovery storedAfter;
};

// Each StorageCase runs on a fresh harness, so no store state carries over between cases.
class TransportIdentityStorageTest : public ::testing::TestWithParam<StorageCase> {};

TEST_P(TransportIdentityStorageTest, LoadsCreatesSavesAndRecoversWithoutOverwritingAStoredIdentity) {
    const auto &c = GetParam();
    test::TransportHarness h;
    auto &store = *h.secureStore;
    // The secure store key the service reads and writes the mesh identity under.
    if (c.stored == Stored::identity) store.values["zorim_mesh_identity"] = kStoredIdentity;
    // A JSON object that does not restore as an identity; the case using it expects the service
    // never to write over it.
    if (c.stored == Stored::garbage) store.values["zorim_mesh_identity"] = "{\"signing\":\"short\"}";
    // Snapshot taken before any fault flag is set, so later comparisons prove that nothing was
    // written.
    const auto before = h.storedIdentity();
    store.locked = c.locked;
    store.failWrites = c.failWrites;
    if (c.slowLoad) {
        // Ties the store's delay to the harness clock, so the 30 s wait passes only when the test
        // advances that clock.
        store.clock = &h.clock;
        store.delay = 30s;
    }

    auto service = h.make();
    auto initializing = service->initialize();
    if (c.slowLoad) {
        h.clock.advance(10s); // the load gives up; the stored answer comes 20 s later and is dropped
        // Later loads, including those made by recovery, answer at once.
        store.delay = 0s;
    }
    test::awaitTask(std::move(initializing));

    EXPECT_EQ(service->identityPersisted.value(), c.persisted);
    EXPECT_EQ(service->identity()->id() == kStoredId, c.restored);
    if (c.persisted) {
        // A successful start leaves in storage an identity that restores to the same id as the one
        // in use.
        EXPECT_EQ(MeshIdentity::restore(*h.storedIdentity())->id(), service->identity()->id());
    } else {
        EXPECT_EQ(h.storedIdentity(), before); // a failed start writes nothing over what is stored
        EXPECT_FALSE(h.warnings.empty());
    }
    if (c.locked) {
        EXPECT_EQ(store.writes, 0); // locked is never read as empty
    }

    // Advancing past the late answer's due time delivers it before recovery runs, so the recovery
    // result cannot depend on that stale answer.
    if (c.slowLoad) h.clock.advance(20s);
    store.locked = false;
    store.failWrites = false;
    // Storage now behaves normally: not locked, and writes succeed.
    test::awaitTask(service->recoverIdentityPersistence());

    EXPECT_EQ(service->identityPersisted.value(), c.persistedAfter);
    EXPECT_EQ(service->identityRecoveryAbandoned(), c.abandoned);
    if (c.storedAfter == AfterRecovery::untouched) {
        EXPECT_EQ(h.storedIdentity(), before);
    } else {
        // When recovery saved, the stored text must restore to the identity in use.
        const auto stored = MeshIdentity::restore(*h.storedIdentity());
        EXPECT_EQ(stored->id(), service->identity()->id());
        // Saved with the discovery state made while saves were skipped.
        EXPECT_TRUE(stored->metadata().contains("discovery"));
    }

    // An abandoned recovery stays abandoned for the run; a failed one tries again and still writes nothing.
    const int writes = store.writes;
    // A second pass; when recovery did not end persisted, the write count must not change.
    test::awaitTask(service->recoverIdentityPersistence());
    if (!c.persistedAfter) {
        EXPECT_EQ(store.writes, writes);
    }
}

// Positional fields are name, stored, locked, failWrites, slowLoad, persisted, restored,
// persistedAfter, abandoned, storedAfter. For example, LoadTimeOutWhileStoredAbandonsRecovery has
// a stored identity and a slow load, is neither persisted nor restored, is abandoned, and leaves
// storage untouched.
INSTANTIATE_TEST_SUITE_P(
    Storage, TransportIdentityStorageTest,
    ::testing::Values(StorageCase{"FirstStartSaves", Stored::nothing, false, false, false, true, false, true, false,
                                  AfterRecovery::ownIdentity},
                      StorageCase{"RestartRestores", Stored::identity, false, false, false, true, true, true, false,
                                  AfterRecovery::ownIdentity},
                      StorageCase{"UnwritableStoreRecoversOnFirstPass", Stored::nothing, false, true, false, false,
                                  false, true, false, AfterRecovery::ownIdentity},
                      StorageCase{"LoadTimeOutWhileStoredAbandonsRecovery", Stored::identity, false, false, true, false,
                                  false, false, true, AfterRecovery::untouched},
                      StorageCase{"UnrestorableTextIsNeverOverwritten", Stored::garbage, false, false, false, false,
                                  false, false, false, AfterRecovery::untouched},
                      StorageCase{"LockedStoreHoldingAnIdentityIsNotEmpty", Stored::identity, true, false, false, false,
                                  false, false, true, AfterRecovery::untouched},
                      StorageCase{"LockedEmptyStoreSavesOnceUnlocked", Stored::nothing, true, false, false, false,
                                  false, true, false, AfterRecovery::ownIdentity}),
    [](const auto &info) { return std::string(info.param.name); });

class TransportInitializeTest : public ::testing::Test {
protected:
    test::TransportHarness h;
};

// Checks the startup wiring after one `h.start()`.
TEST_F(TransportInitializeTest, BuildsEveryCollaboratorOnTheOneRouterClockAndStartsNoLink) {
    auto service = h.start();
    // Compared by address, so both must be the very same clock object, not a copy.
    EXPECT_EQ(&service->mesh()->clock(), &h.clock);
    EXPECT_EQ(&service->messageClock(), &h.clock);
    // The published discovery id matches the id of the discovery identity's current value.
    EXPECT_EQ(service->discoveryId.value().toStdString(), service->discoveryIdentity()->current()->id());
    EXPECT_TRUE(service->groupsReady.value());
    EXPECT_FALSE(service->mesh()->hasLinks());
    // BLE reports `starting` but is not started: initialize opens no radio, LAN port or hosting.
    EXPECT_FALSE(service->bleTransport->started());
    EXPECT_EQ(service->bleStatus.value(), BleStatus::starting);
    EXPECT_FALSE(h.bleDevice->scanning);
    EXPECT_FALSE(h.bleDevice->advertising);
    EXPECT_FALSE(service->lan()->port().has_value());
    EXPECT_FALSE(service->hosting.value());

    // Noise sessions age on the router clock, whose time here is days away from the system clock: on the
    // wall clock these would all count as expired, as started in the future or long ago.
    const auto now = h.clock.now();
    // Sessions expire at exactly 24 h of age: one second younger still counts as live.
    EXPECT_FALSE(service->noisePolicy()->expired(now - 24h + 1s));
    EXPECT_TRUE(service->noisePolicy()->expired(now - 24h));
    // A session that started after `now` also counts as expired.
    EXPECT_TRUE(service->noisePolicy()->expired(now + 1s));

    // A second initialize must throw StateError with this exact message.
    try {
        test::awaitTask(service->initialize());
        FAIL() << "a second initialize must fail";
    } catch (const StateError &e) {
        EXPECT_STREQ(e.what(), "Transport already initialized");
    }
}

TEST_F(TransportInitializeTest, GroupCapabilitiesTakeOnlyBooleanEntries) {
    auto identity = MeshIdentity::create();
    // Only boolean values are kept: "a" and "c" pass, while "b" (a string) and "d" (an integer)
    // are dropped.
    identity->metadata()["groupCapabilities"] = {{"a", true}, {"b", "yes"}, {"c", false}, {"d", 1}};
    h.secureStore->values["zorim_mesh_identity"] = identity->exportSecret();
    auto service = h.start();
    const QMap<QString, bool> expected{{QStringLiteral("a"), true}, {QStringLiteral("c"), false}};
    EXPECT_EQ(service->groupCapabilities().value(), expected);
}

// The first run only opens the database and is closed, so the bad row is written to disk between
// runs and read at the second start.
TEST_F(TransportInitializeTest, AGroupStoreThatFailsToLoadLeavesGroupsUnavailableButStartsTheRest) {
    h.make();
    test::awaitTask(h.database->database());
    h.closeRun();
    // A group record that does not parse makes the engine's start fail.
    test::rawQuery(h.folder.databasePath(), "INSERT INTO feature_records (namespace, id, data, updated) VALUES "
                                            "('private_groups', 'group|broken', 'not json', 0)");
    auto service = h.start();
    // Groups stay unavailable and empty, while the router is still built and answers diagnostics.
    EXPECT_FALSE(service->groupsReady.value());
    EXPECT_TRUE(service->groups.value().isEmpty());
    EXPECT_TRUE(service->mesh()->diagnostics().slowLinks == 0);
    // The failure surfaces as a warning with this prefix, not as a failed start.
    EXPECT_NE(std::find_if(h.warnings.begin(), h.warnings.end(),
                           [](const std::string &w) { return w.find("Private groups unavailable: ") != w.npos; }),
              h.warnings.end());
}

// Only the session stored under the dropped link id may close with the link reason.
TEST_F(TransportInitializeTest, ADroppedLinkClosesOnlyTheDirectSessionHeldUnderIt) {
    auto service = h.start();
    test::SessionDevice peer("peer");
    test::MemoryCarrierPair carrier;
    // Two sessions on the two ends of an in-memory carrier, both on the harness clock, so closing
    // one can reach the other.
    auto held = std::make_shared<SecureSession>(carrier.link(test::MemoryCarrierPair::kA), peer.config(true, h.clock));
    auto other =
        std::make_shared<SecureSession>(carrier.link(test::MemoryCarrierPair::kB), peer.config(false, h.clock));
    carrier.attach(held.get(), other.get());
    // Registered as the direct sessions for LAN links 1 and 2.
    service->directSessions.put("lan:1", held);
    service->directSessions.put("lan:2", other);

    // Links nothing holds: no Nearby endpoint on the desktop, no such radio link, no session.
    service->onLinkDropped("radio:endpoint");
    service->onLinkDropped("ble:c:unknown");
    service->onLinkDropped("lan:7");
    service->onLinkDropped("lan:1");
    // Delivers queued carrier frames and runs due timers, so the close started by the drop
    // completes.
    carrier.flush();
    h.clock.runDue();

    EXPECT_EQ(held->state(), SessionState::closed);
    EXPECT_EQ(held->closeReason(), std::optional<std::string>("Link stopped responding"));
    // The other end may close because its peer closed, but never with the dropped-link reason.
    EXPECT_FALSE(other->closeReason().has_value() && *other->closeReason() == "Link stopped responding");
    EXPECT_TRUE(h.warnings.empty());
}

TEST_F(TransportInitializeTest, WithADiagnosticsServiceItsSamplerTakesSamplesOfTheRouter) {
    // Handed to the harness before start, which gives the diagnostics service its sampler.
    h.fieldDiagnostics = std::make_shared<FieldDiagnosticsService>(h.clock);
    h.start();
    ASSERT_TRUE(h.fieldDiagnostics->hasSampler());
    h.fieldDiagnostics->start();
    const int rows = h.fieldDiagnostics->rowCount();
    // One sample of the router adds exactly one row.
    test::awaitTask(h.fieldDiagnostics->sampleNow());
    EXPECT_EQ(h.fieldDiagnostics->rowCount(), rows + 1);
    h.fieldDiagnostics->stop();
}

// Three runs on one folder: the first seeds contacts and a window, the second makes a group, the
// third checks everything.
TEST_F(TransportInitializeTest, ARestartRestoresIdentityContactsPinsWindowsCapabilitiesAndGroups) {
    std::string longTermId;
    std::vector<PeerProfile> contacts;
    std::vector<std::string> groupIds;
    TimePoint window;
    {
        auto service = h.start();
        longTermId = service->identity()->id();
        // Four contacts; the checks below expect indexes 0 and 3 to be verified (i % 3 == 0).
        contacts = h.seedContacts(*service, 4);
        // A message sent to contact 1 opens its 24-hour recognition window.
        test::awaitTask(service->discoveryIdentity()->recordOutbound(contacts[1].id()));
        window = *service->discoveryIdentity()->recognitionDeadline(contacts[1].id());
    }
    // Closes the run and moves the clock an hour, so the restart restores state at a later time.
    h.closeRun();
    h.clock.advance(1h);
    {
        // The second run knows the contacts, so groups can be made with them.
        auto service = h.start();
        EXPECT_EQ(service->groupContacts().size(), 4u);
        // A group with contacts 0 and 2, made possible by the contacts restored from the first
        // run.
        auto group = test::awaitTask(service->groupEngine->create("Walk", {contacts[0], contacts[2]}));
        groupIds.push_back(group.id());
    }
    h.closeRun();
    h.clock.advance(1h);
    auto service = h.start();
    EXPECT_EQ(service->identity()->id(), longTermId);
    EXPECT_TRUE(service->identityPersisted.value());
    ASSERT_EQ(service->knownContacts().size(), 4u);
    for (std::size_t i = 0; i < contacts.size(); ++i) {
        const auto &id = contacts[i].id();
        EXPECT_TRUE(service->hasKnownIdentity(id)) << id;
        EXPECT_EQ(service->hasVerifiedIdentity(id), i % 3 == 0) << id;
        // Every seeded contact must have a true group capability after restart.
        EXPECT_TRUE(service->groupCapabilities().value().value(QString::fromStdString(id))) << id;
    }
    // The restored window keeps its original deadline rather than being restarted at restart time;
    // contact 2 never had one.
    EXPECT_EQ(service->consentDeadline(contacts[1].id()), window);
    EXPECT_FALSE(service->consentDeadline(contacts[2].id()).has_value());
    ASSERT_EQ(service->groups.value().size(), 1);
    EXPECT_EQ(service->groups.value().front().id(), groupIds.front());
    EXPECT_TRUE(service->groupsReady.value());
}

} // namespace
} // namespace zorim::app
