#include <benchmark/benchmark.h>

#include <cstring>

#include "core/encoding.h"
#include "core/value_json.h"
#include "mesh/mesh_router.h"
#include "mesh/mesh_wire.h"
#include "relay_frames.h"
#include "transport/ble/ble_framing.h"
#include "transport/ble/ble_mesh_transport.h"
#include "transport/ble/ble_reassembler.h"
#include "virtual_radio.h"

using namespace zorim;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kLargestFrame = 23552;
constexpr int kPacketLength = 244;

Bytes largestFrame() {
    Bytes frame(kLargestFrame);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>(i * 31);
    return frame;
}

} // namespace

// A 23,552-byte mesh frame cut into fragments at packet length 244 and rebuilt by a link's reassembler.
static void BM_BleFrameRoundTrip(benchmark::State &state) {
    const Bytes frame = largestFrame();
    ManualClock clock;
    BleReassembler reassembler(clock);
    Bytes packet;
    std::uint32_t sequence = 0;
    for (auto _ : state) {
        auto fragments = BleFraming::fragment(frame, 7, ++sequence, 2, kPacketLength);
        std::optional<BleFrame> rebuilt;
        while (fragments.next(packet))
            rebuilt = reassembler.receive(packet, 7);
        if (!rebuilt || rebuilt->bytes.size() != frame.size()) state.SkipWithError("frame not rebuilt");
        benchmark::DoNotOptimize(rebuilt);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_BleFrameRoundTrip);

// The floor of the round trip: the same bytes copied in the same slices into a packet buffer and from
// there into a new frame, with nothing else.
static void BM_RawSliceCopy(benchmark::State &state) {
    const Bytes frame = largestFrame();
    const std::size_t slice = BleFraming::payloadSize(kPacketLength);
    Bytes packet(static_cast<std::size_t>(kPacketLength));
    for (auto _ : state) {
        Bytes out;
        out.reserve(frame.size());
        for (std::size_t offset = 0; offset < frame.size(); offset += slice) {
            const std::size_t length = std::min(slice, frame.size() - offset);
            std::memcpy(packet.data(), frame.data() + offset, length);
            benchmark::ClobberMemory();
            out.insert(out.end(), packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(length));
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_RawSliceCopy);

namespace {

class NullStore : public MeshStore {
public:
    QCoro::Task<std::vector<std::string>> load() override { co_return std::vector<std::string>{}; }
    QCoro::Task<> put(std::string, std::string) override { co_return; }
    QCoro::Task<> remove(std::string) override { co_return; }
};

// Two devices A and B attached over the virtual radio at packet length 244. B's router has two more
// links, as the relay of BM_RouterRelayFrame has, and relays what A sends it. Frames are built like
// that benchmark's (about 1 KiB of data for a device neither knows, 60 s to live, which keeps them out of
// the relay's per-sender quota).
struct BleLinkPair {
    ManualClock clock;
    test::VirtualRadio radio{clock};
    std::shared_ptr<MeshIdentity> author = MeshIdentity::create();
    NullStore store;
    std::unique_ptr<MeshRouter> routerA, routerB;
    std::unique_ptr<BleMeshTransport> transportA, transportB;
    std::string linkKey;
    std::size_t relayed = 0;
    std::vector<Bytes> frames;
    std::vector<std::string> errors;
    BleMeshTransport::ErrorSink sink = [this](const std::exception &error) { errors.push_back(error.what()); };

    std::unique_ptr<MeshRouter> router(std::shared_ptr<MeshIdentity> me) {
        MeshRouter::Collaborators c;
        c.identity = me;
        c.recipientOf = [](const std::string &) { return MeshRouter::IdentityPtr(); };
        c.contactOf = [](const PeerProfile &) { return std::optional<std::string>(); };
        c.profileSource = [me]() { return PeerProfile(me->id(), "Relay"); };
        c.pendingStore = &store;
        c.clock = &clock;
        return std::make_unique<MeshRouter>(std::move(c));
    }

    BleLinkPair(std::size_t frameCount, int packetLength) {
        radio.recordFragments = false;
        radio.defaultPacketLength = packetLength;
        radio.add("A");
        radio.add("B");
        radio.setInRange("A", "B");
        routerA = router(MeshIdentity::create());
        routerB = router(MeshIdentity::create());
        transportA = std::make_unique<BleMeshTransport>(radio.device("A"), sink, nullptr, *routerA);
        transportB = std::make_unique<BleMeshTransport>(radio.device("B"), sink, nullptr, *routerB);
        auto a = transportA->start(false);
        auto b = transportB->start(false);
        for (int i = 0; i < 100 && (transportA->linkCount() != 1 || transportB->linkCount() != 1); ++i)
            clock.advance(100ms);
        for (const auto &link : transportA->links())
            if (link.attached) linkKey = link.key;
        for (const char *id : {"b", "c"}) {
            auto adding = routerB->addLink(id, [this](Bytes) -> QCoro::Task<> {
                ++relayed;
                co_return;
            });
        }
        clock.advance(5s); // greetings settle
        relayed = 0;

        frames = bench::relayFrames(*author, frameCount);
    }
    ~BleLinkPair() {
        transportA.reset();
        transportB.reset();
    }
};

} // namespace

// CPU per 1 KiB mesh frame handed to A's link, carried over the virtual radio and relayed by B's router
// (the router's own share is BM_RouterRelayFrame). The simulated clock moves in 10 ms steps until B's
// router has relayed the frame.
static void BM_BleLinkRelay(benchmark::State &state) {
    // A relay holds 256 packets of strangers: a fresh pair takes over before they fill it.
    constexpr std::size_t kPerPair = 250;
    auto pair = std::make_unique<BleLinkPair>(kPerPair, kPacketLength);
    std::size_t next = 0;
    std::size_t expected = 0;
    for (auto _ : state) {
        if (next == kPerPair) {
            state.PauseTiming();
            pair = std::make_unique<BleLinkPair>(kPerPair, kPacketLength);
            next = 0;
            expected = 0;
            state.ResumeTiming();
        }
        auto sending = pair->transportA->sendMeshFrame(pair->linkKey, pair->frames[next++]);
        expected += 2;
        for (int step = 0; step < 100 && pair->relayed < expected; ++step)
            pair->clock.advance(10ms);
        if (pair->relayed < expected) {
            const std::string why =
                "frame was not relayed: " + (pair->errors.empty() ? pair->linkKey : pair->errors.back());
            state.SkipWithError(why.c_str());
            break;
        }
    }
    state.counters["frameBytes"] = static_cast<double>(pair->frames[0].size());
}
BENCHMARK(BM_BleLinkRelay);

// Payload bytes one link moves per simulated second against the pacing bound 8192 x (p - 11) / p, for
// a queue kept full of 1 KiB mesh frames.
static void BM_BleLinkGoodput(benchmark::State &state) {
    const int packetLength = static_cast<int>(state.range(0));
    double ratio = 0;
    for (auto _ : state) {
        state.PauseTiming();
        constexpr std::size_t kFrames = 60;
        BleLinkPair pair(kFrames, packetLength);
        pair.radio.recordFragments = true;
        pair.radio.fragments.clear();
        state.ResumeTiming();
        std::vector<QCoro::Task<>> sends;
        std::size_t payload = 0;
        for (const auto &frame : pair.frames) {
            payload += frame.size();
            sends.push_back(pair.transportA->sendMeshFrame(pair.linkKey, frame));
        }
        for (int step = 0; step < 100000 && pair.relayed < 2 * kFrames; ++step)
            pair.clock.advance(1ms);
        state.PauseTiming();
        TimePoint first = TimePoint::max(), last = TimePoint::min();
        std::size_t lastLength = 0;
        for (const auto &f : pair.radio.fragments) {
            if (f.from != "A" || (f.bytes[0] & 0x7F) != 2) continue;
            first = std::min(first, f.at);
            if (f.at >= last) {
                last = f.at;
                lastLength = f.bytes.size();
            }
        }
        // The last fragment's own share of the line counts as part of the time taken.
        const double seconds = std::chrono::duration<double>(last - first).count() + double(lastLength) / 8192.0;
        const double bound = 8192.0 * (packetLength - 11) / packetLength;
        ratio = (double(payload) / seconds) / bound;
        const bool relayed = pair.relayed >= 2 * kFrames;
        state.ResumeTiming();
        if (!relayed) {
            state.SkipWithError("frames were not relayed");
            break;
        }
    }
    state.counters["goodputRatio"] = ratio;
}
BENCHMARK(BM_BleLinkGoodput)->Arg(20)->Arg(244)->Arg(512)->Unit(benchmark::kMillisecond)->Iterations(1);
