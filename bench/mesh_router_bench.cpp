#include <benchmark/benchmark.h>

#include <algorithm>
#include <deque>
#include <numeric>
#include <random>
#include <set>

#include "core/encoding.h"
#include "mesh/mesh_router.h"
#include "mesh/mesh_wire.h"
#include "relay_frames.h"
#include "simulated_mesh.h"
#include "core/value_json.h"

using namespace zorim;
using namespace std::chrono_literals;

namespace {

// A store that keeps nothing: the relay benchmark measures the router, not a map of records.
class NullMeshStore : public MeshStore {
public:
    QCoro::Task<std::vector<std::string>> load() override { co_return std::vector<std::string>{}; }
    QCoro::Task<> put(std::string, std::string) override { co_return; }
    QCoro::Task<> remove(std::string) override { co_return; }
};

// A relay with three links, and frames of about 1 KiB for a device it does not know.
struct Relay {
    ManualClock clock;
    std::shared_ptr<MeshIdentity> me = MeshIdentity::create();
    std::shared_ptr<MeshIdentity> author = MeshIdentity::create();
    NullMeshStore store;
    std::unique_ptr<MeshRouter> router;
    std::size_t sends = 0;
    std::vector<Bytes> frames;

    explicit Relay(std::size_t frameCount) {
        frames = bench::relayFrames(*author, frameCount);
    }

    void reset() {
        MeshRouter::Collaborators c;
        c.identity = me;
        c.recipientOf = [](const std::string &) { return MeshRouter::IdentityPtr(); };
        c.contactOf = [](const PeerProfile &) { return std::optional<std::string>(); };
        c.profileSource = [this]() { return PeerProfile(me->id(), "Relay"); };
        c.pendingStore = &store;
        c.clock = &clock;
        router.reset();
        router = std::make_unique<MeshRouter>(std::move(c));
        // A new link is greeted with this device's presence; those frames are not relayed ones.
        const std::size_t relayed = sends;
        for (const char *id : {"a", "b", "c"}) {
            auto adding = router->addLink(id, [this](Bytes) -> QCoro::Task<> {
                ++sends;
                co_return;
            });
        }
        sends = relayed;
    }
};

} // namespace

// A relay with three links receives a valid, new 1 KiB data envelope for another device and floods
// it on its two other links. The signature check inside is the floor (BM_RawEd25519Verify).
static void BM_RouterRelayFrame(benchmark::State &state) {
    // A relay holds 256 packets of strangers: a fresh router takes over before they fill it.
    constexpr std::size_t kPerRouter = 250;
    Relay relay(kPerRouter);
    relay.reset();
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == kPerRouter) {
            state.PauseTiming();
            relay.reset();
            next = 0;
            state.ResumeTiming();
        }
        auto receiving = relay.router->receive("a", relay.frames[next++]);
        if (!receiving.isReady()) state.SkipWithError("relay did not finish at once");
    }
    if (relay.sends != 2 * static_cast<std::size_t>(state.iterations())) state.SkipWithError("frame was not relayed");
    state.counters["frameBytes"] = static_cast<double>(relay.frames[0].size());
}
BENCHMARK(BM_RouterRelayFrame);

namespace {

// A random connected graph: a random spanning tree plus random extra edges up to the wanted degree.
std::vector<std::pair<std::size_t, std::size_t>> randomMesh(std::size_t devices, std::size_t degree,
                                                            std::mt19937_64 &random) {
    std::vector<std::size_t> order(devices);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin() + 1, order.end(), random);
    std::set<std::pair<std::size_t, std::size_t>> edges;
    for (std::size_t i = 1; i < devices; ++i) {
        const std::size_t parent = order[std::uniform_int_distribution<std::size_t>(0, i - 1)(random)];
        edges.insert(std::minmax(order[i], parent));
    }
    while (edges.size() < devices * degree / 2) {
        std::uniform_int_distribution<std::size_t> pick(0, devices - 1);
        const std::size_t a = pick(random), b = pick(random);
        if (a != b) edges.insert(std::minmax(a, b));
    }
    return {edges.begin(), edges.end()};
}

// The device farthest from `from` that is still within seven hops.
std::size_t farthestWithinReach(const std::vector<std::pair<std::size_t, std::size_t>> &edges, std::size_t devices,
                                std::size_t from) {
    std::vector<std::vector<std::size_t>> next(devices);
    for (auto [a, b] : edges) {
        next[a].push_back(b);
        next[b].push_back(a);
    }
    std::vector<int> distance(devices, -1);
    std::deque<std::size_t> queue{from};
    distance[from] = 0;
    std::size_t farthest = from;
    while (!queue.empty()) {
        const std::size_t at = queue.front();
        queue.pop_front();
        if (distance[at] <= 7 && distance[at] > distance[farthest]) farthest = at;
        for (std::size_t n : next[at]) {
            if (distance[n] < 0) {
                distance[n] = distance[at] + 1;
                queue.push_back(n);
            }
        }
    }
    return farthest;
}

} // namespace

// A random connected mesh of 100 simulated devices (average degree 4) carries one packet end to end
// and its receipt back; counts the frames every device sent for it.
static void BM_MeshFlood100(benchmark::State &state) {
    constexpr std::size_t kDevices = 100;
    std::mt19937_64 random(42);
    std::size_t frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto mesh = std::make_unique<test::SimulatedMesh>(kDevices);
        const auto edges = randomMesh(kDevices, 4, random);
        for (auto [a, b] : edges)
            mesh->connect(a, b, {.latency = 1ms});
        const std::size_t to = farthestWithinReach(edges, kDevices, 0);
        // Links greet each other with presence, which floods the mesh: let it settle before counting.
        mesh->run(10s);
        const std::size_t greetings = mesh->totalFramesSent();
        state.ResumeTiming();

        const std::string outcome = mesh->sendAndRun(0, to, Bytes(1024, 1), {.waitForReceipt = true});
        if (!outcome.empty() || mesh->device(to).delivered.size() != 1) state.SkipWithError("packet not delivered");
        frames += mesh->totalFramesSent() - greetings;

        state.PauseTiming();
        mesh.reset();
        state.ResumeTiming();
    }
    state.counters["framesPerDevice"] =
        static_cast<double>(frames) / static_cast<double>(state.iterations()) / static_cast<double>(kDevices);
}
BENCHMARK(BM_MeshFlood100)->Unit(benchmark::kMillisecond);
