/*
 * Times how long the transport layer takes to restore one seeded device: once through the
 * service's initialize, and once by assembling identity, discovery identity, router and group
 * engine by hand. Both benchmarks share a harness seeded once per process with contacts and
 * groups. Each iteration makes a fresh run and opens its database with timing paused, times only
 * the start-up, then pauses again to count groups and close the run. A final check rejects any
 * result whose last iteration did not restore every group.
 */
#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <memory>
#include <string>

#include "await_task.h"
#include "groups/private_group_engine.h"
#include "identity/discovery_identity.h"
#include "mesh/mesh_router.h"
#include "service/storage/database_mesh_store.h"
#include "service/storage/feature_mesh_store.h"
#include "service/storage/feature_store.h"
#include "service/storage/group_database_store.h"
#include "transport_harness.h"

using namespace zorim;
using namespace zorim::app;

namespace {

constexpr int kContacts = 100;
constexpr int kGroups = 32;

/// One device's stored state: an identity with 100 contacts and 32 groups with a few of them each.
/// Made once per process: seeding costs far more than what is measured.
test::TransportHarness &seededDevice() {
    // The harness is allocated once and never freed, so it outlives every benchmark. start is
    // called a second time, after contacts are seeded and before groups are created.
    static test::TransportHarness *device = []() {
        auto *h = new test::TransportHarness();
        auto service = h->start();
        auto contacts = h->seedContacts(*service, kContacts);
        service = h->start();
        for (int g = 0; g < kGroups; ++g) {
            // Group g invites contacts 3g, 3g + 1 and 3g + 2, wrapping at 100. For example, group
            // 31 invites contacts 93, 94 and 95.
            std::vector<PeerProfile> invitees{contacts[(3 * g) % kContacts], contacts[(3 * g + 1) % kContacts],
                                              contacts[(3 * g + 2) % kContacts]};
            test::awaitTask(service->groupEngine->create("Group " + std::to_string(g), std::move(invitees)));
        }
        h->closeRun();
        return h;
    }();
    return *device;
}

void BM_TransportInitialize(benchmark::State &state) {
    auto &h = seededDevice();
    std::size_t groups = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new service and an opened database are made untimed, so only initialize is measured.
        auto service = h.make();
        test::awaitTask(h.database->database());
        state.ResumeTiming();
        test::awaitTask(service->initialize());
        state.PauseTiming();
        groups = static_cast<std::size_t>(service->groups.value().size());
        // Registering the service before closeRun leaves its teardown to the harness, outside the
        // timed part.
        h.services->registerService(service);
        h.closeRun();
        state.ResumeTiming();
    }
    // Only the last iteration's count is checked.
    if (groups != kGroups) state.SkipWithError("groups not restored");
}
BENCHMARK(BM_TransportInitialize)->Unit(benchmark::kMillisecond);

// No-op coroutines stand in for the save, delivery, area and send hooks, so no outside work is
// timed.
QCoro::Task<> noSave() {
    co_return;
}
QCoro::Task<> noData(MeshPeer, Bytes) {
    co_return;
}
QCoro::Task<> noArea(const AreaPost &) {
    co_return;
}
QCoro::Task<> noSend(std::string, Bytes) {
    co_return;
}

/// The same stored data brought up by the library's parts alone: identity, discovery identity, router
/// and group engine, without the service around them.
void BM_RawTransportParts(benchmark::State &state) {
    auto &h = seededDevice();
    std::size_t groups = 0;
    for (auto _ : state) {
        state.PauseTiming();
        h.make();
        auto &database = *h.database;
        test::awaitTask(database.database());
        const std::string deviceId = h.login->deviceId.value().toStdString();
        state.ResumeTiming();

        // Rebuilt from the stored identity, as the service would be, but inside the timed part.
        auto identity = MeshIdentity::restore(*h.storedIdentity());
        auto discovery = test::awaitTask(DiscoveryIdentity::create(identity, noSave, h.clock));
        auto now = [clock = &h.clock]() { return clock->now(); };
        // The store for pending packets and the two feature stores all share the one opened
        // database and the harness clock.
        auto pending = std::make_unique<DatabaseMeshStore>(database);
        auto posts = std::make_unique<PublicMeshStore>("area_mesh", std::make_shared<FeatureStore>(database, now));
        auto flags = std::make_unique<FeatureMeshStore>("area_flags", std::make_shared<FeatureStore>(database, now));
        MeshRouter::Collaborators c;
        c.identity = discovery->current();
        c.recipientOf = [d = discovery.get()](const std::string &id) { return d->recipient(id); };
        // No peer resolves to a contact and no addresses are offered, so the router starts with
        // nothing to reach.
        c.contactOf = [](const PeerProfile &) { return std::optional<std::string>(); };
        c.profileSource = [d = discovery.get(), identity]() {
            return d->publicProfile(PeerProfile("device-a", "Ada", 0, "unspecified", identity->publicKeys()),
                                    [](const std::string &) { return true; });
        };
        c.addressSource = []() { return std::vector<std::string>(); };
        c.onData = noData;
        c.onArea = noArea;
        c.onLinkLost = [](const std::string &) {};
        c.pendingStore = pending.get();
        c.publicStore = posts.get();
        c.flagStore = flags.get();
        c.clock = &h.clock;
        auto router = std::make_unique<MeshRouter>(std::move(c));

        PrivateGroupEngine::Collaborators g;
        g.identity = identity;
        g.profile = [identity]() { return PeerProfile("device-a", "Ada", 0, "unspecified", identity->publicKeys()); };
        g.store = std::make_shared<GroupDatabaseStore>(
            database, [deviceId]() { return deviceId; }, now);
        g.contacts = [d = discovery.get()]() { return d->knownContacts(); };
        g.reachable = []() { return std::vector<PeerProfile>(); };
        g.isBlocked = [](const std::string &) { return false; };
        g.send = noSend;
        g.changed = []() {};
        g.clock = now;
        g.onError = [](const std::exception &) {};
        auto engine = std::make_shared<PrivateGroupEngine>(std::move(g));
        // The engine starts before the router. Teardown below closes the engine, disposes the
        // router, then drops each object before closeRun.
        test::awaitTask(engine->start());
        test::awaitTask(router->start());

        state.PauseTiming();
        groups = engine->groups().size();
        test::awaitTask(engine->close());
        test::awaitTask(router->dispose());
        router.reset();
        engine.reset();
        discovery.reset();
        h.closeRun();
        state.ResumeTiming();
    }
    if (groups != kGroups) state.SkipWithError("groups not restored");
}
BENCHMARK(BM_RawTransportParts)->Unit(benchmark::kMillisecond);

} // namespace
