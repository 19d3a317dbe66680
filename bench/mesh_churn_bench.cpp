#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <set>

#include "core/encoding.h"
#include "mesh/mesh_router.h"
#include "simulated_mesh.h"

using namespace zorim;
using namespace std::chrono_literals;

namespace {

// Devices wander over a square; two devices are linked while they are within radio range, so links
// come and go as they move. Every router runs its tick (presence every 30 s).
struct Churn {
    static constexpr std::size_t kDevices = 200;
    static constexpr double kRange = 0.085; // about four neighbours each
    static constexpr double kStep = 0.01;   // movement per 10 s

    test::SimulatedMesh mesh{kDevices, 7};
    std::mt19937_64 random{11};
    std::vector<std::pair<double, double>> places;
    std::set<std::pair<std::size_t, std::size_t>> links;

    Churn() {
        std::uniform_real_distribution<double> unit(0, 1);
        for (std::size_t i = 0; i < kDevices; ++i)
            places.emplace_back(unit(random), unit(random));
        mesh.startAll();
        relink();
    }

    bool near(std::size_t a, std::size_t b) const {
        return std::hypot(places[a].first - places[b].first, places[a].second - places[b].second) < kRange;
    }

    void relink() {
        for (std::size_t a = 0; a < kDevices; ++a) {
            for (std::size_t b = a + 1; b < kDevices; ++b) {
                const bool linked = links.contains({a, b});
                if (near(a, b) && !linked) {
                    mesh.connect(a, b);
                    links.insert({a, b});
                } else if (!near(a, b) && linked) {
                    mesh.router(a).removeLink(mesh.linkId(a, b));
                    mesh.router(b).removeLink(mesh.linkId(b, a));
                    links.erase({a, b});
                }
            }
        }
    }

    void move() {
        std::normal_distribution<double> step(0, kStep);
        for (auto &[x, y] : places) {
            x = std::clamp(x + step(random), 0.0, 1.0);
            y = std::clamp(y + step(random), 0.0, 1.0);
        }
        relink();
    }

    // Whether `to` is at most seven hops from `from` over the links up now.
    bool reachable(std::size_t from, std::size_t to) const {
        std::vector<int> hops(kDevices, -1);
        std::deque<std::size_t> queue{from};
        hops[from] = 0;
        while (!queue.empty()) {
            const std::size_t at = queue.front();
            queue.pop_front();
            if (at == to) return true;
            if (hops[at] == 7) continue;
            for (std::size_t next = 0; next < kDevices; ++next) {
                const auto key = std::minmax(at, next);
                if (hops[next] < 0 && links.contains({key.first, key.second})) {
                    hops[next] = hops[at] + 1;
                    queue.push_back(next);
                }
            }
        }
        return false;
    }
};

QCoro::Task<> sendQuietly(MeshRouter *router, std::string to, Bytes payload, MeshSendOptions options) {
    try {
        auto sending = router->send(std::move(to), std::move(payload), nullptr, std::nullopt, std::move(options));
        co_await std::move(sending);
    } catch (const std::exception &) {
    }
}

} // namespace

// 200 wandering devices with presence running, a packet between a random pair every 0.6 s over ten (or
// twenty) simulated minutes, then one more minute for the last ones. Counters: the share delivered (of all, and of
// those whose recipient was within seven hops when sent and at the end), frames per delivered packet, the largest size
// any router's tables reached, and the copies relays refused for a quota or a full queue. Packets to recipients out of
// reach do not hold their sender's stranger quota on relays, and leave a relay after 5 minutes without a route to their
// recipient. The heard-recipients run draws recipients among the aliases the sender has heard, as the messenger does.
static void BM_MeshChurn200(benchmark::State &state) {
    const bool heardOnly = state.range(0) == 1;
    const int tenths = static_cast<int>(state.range(1)) * 600;
    for (auto _ : state) {
        Churn churn;
        std::uniform_int_distribution<std::size_t> pick(0, Churn::kDevices - 1);
        struct Sent {
            std::size_t from, to;
            bool reachable;
        };
        std::vector<Sent> sent;
        MeshRouter::TableSizes peak{};
        auto sample = [&] {
            for (std::size_t i = 0; i < Churn::kDevices; ++i) {
                const auto t = churn.mesh.router(i).tableSizes();
                peak.seen = std::max(peak.seen, t.seen);
                peak.peers = std::max(peak.peers, t.peers);
                peak.routes = std::max(peak.routes, t.routes);
                peak.pending = std::max(peak.pending, t.pending);
                peak.departures = std::max(peak.departures, t.departures);
                peak.delivered = std::max(peak.delivered, t.delivered);
            }
        };
        const std::size_t framesBefore = churn.mesh.totalFramesSent();
        for (int tenth = 0; tenth < tenths; ++tenth) { // in steps of 100 ms
            if (tenth % 100 == 0 && tenth > 0) {
                churn.move();
                sample();
            }
            if (tenth % 6 == 0) {
                std::size_t from = pick(churn.random), to = pick(churn.random);
                while (to == from)
                    to = pick(churn.random);
                if (heardOnly) {
                    // As the messenger does: a device writes to an alias it has heard, so it draws the
                    // recipient among those it has a route to (a random pair when it has heard nobody).
                    std::vector<std::size_t> heard;
                    for (std::size_t other = 0; other < Churn::kDevices; ++other) {
                        if (other != from && churn.mesh.router(from).hasRoute(churn.mesh.device(other).alias->id()))
                            heard.push_back(other);
                    }
                    if (!heard.empty())
                        to = heard[std::uniform_int_distribution<std::size_t>(0, heard.size() - 1)(churn.random)];
                }
                MeshSendOptions options;
                options.recipientProfile = churn.mesh.profile(to);
                sent.push_back({from, to, churn.reachable(from, to)});
                sendQuietly(&churn.mesh.router(from), churn.mesh.device(to).alias->id(),
                            toBytes(std::to_string(sent.size() - 1)), options);
            }
            churn.mesh.run(100ms);
        }
        churn.mesh.run(60s);
        sample();

        std::size_t delivered = 0, reachable = 0, reachableDelivered = 0;
        std::set<std::string> arrivedPayloads;
        for (std::size_t i = 0; i < Churn::kDevices; ++i) {
            for (const auto &[peer, bytes] : churn.mesh.device(i).delivered)
                arrivedPayloads.insert(toText(bytes));
        }
        for (std::size_t index = 0; index < sent.size(); ++index) {
            const Sent &s = sent[index];
            const bool arrived = arrivedPayloads.contains(std::to_string(index));
            delivered += arrived;
            const bool stays = s.reachable && churn.reachable(s.from, s.to);
            reachable += stays;
            reachableDelivered += stays && arrived;
        }
        const std::size_t frames = churn.mesh.totalFramesSent() - framesBefore;
        // Why relays turned copies away: quotas and a full queue stop a packet where links alone would not.
        std::size_t quotaRefusals = 0, queueRefusals = 0;
        for (std::size_t i = 0; i < Churn::kDevices; ++i) {
            for (const std::string &error : churn.mesh.device(i).receiveErrors) {
                quotaRefusals += error == "Relay sender quota full";
                queueRefusals += error == "Transit queue full";
            }
        }
        state.counters["refused_quota"] = double(quotaRefusals);
        state.counters["refused_queue_full"] = double(queueRefusals);
        state.counters["delivered_share"] = double(delivered) / double(sent.size());
        state.counters["reachable_delivered_share"] = reachable ? double(reachableDelivered) / double(reachable) : 1;
        state.counters["frames_per_delivered"] = delivered ? double(frames) / double(delivered) : 0;
        state.counters["peak_seen"] = double(peak.seen);
        state.counters["peak_peers"] = double(peak.peers);
        state.counters["peak_routes"] = double(peak.routes);
        state.counters["peak_pending"] = double(peak.pending);
        state.counters["peak_delivered"] = double(peak.delivered);
        state.counters["peak_departures"] = double(peak.departures);
    }
}
BENCHMARK(BM_MeshChurn200)
    ->ArgNames({"heardRecipientsOnly", "minutes"})
    ->Args({0, 10})
    ->Args({1, 10})
    ->Args({0, 20})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
