/*
 * Tests BleMeshTransport on a virtual radio. BleWorld gives every named device a virtual backend,
 * a transport bound to that device's router in a simulated mesh, and counters fed by the
 * transport's callbacks. Everything runs on the mesh clock, which `run` advances. Most checks look
 * at the radio's fragment log, where kind 1 counts hellos, kind 3 close frames and kind 2 the mesh
 * frames in the lifetime test. The tests cover relaying through a middle device, one link per
 * pair, the idle timeout, the six-link cap, connect backoff and timeout, the ordering of start and
 * pause, hello validation and sessions, expiry of queued frames, adapter states and refused
 * permissions.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/binary_codec.h"
#include "core/errors.h"
#include "core/value_json.h"
#include "mesh/mesh_wire.h"
#include "simulated_mesh.h"
#include "task_probe.h"
#include "transport/ble/ble_framing.h"
#include "transport/ble/ble_mesh_transport.h"
#include "virtual_radio.h"

using namespace zorim;
using namespace std::chrono_literals;
using test::probe;

namespace {

/// Devices with a mesh router each (on the simulated mesh's clock, without its own links) and a
/// Bluetooth transport on a shared virtual radio. Device i has the radio address names[i].
class BleWorld {
public:
    // Held by unique_ptr so the raw pointer that each transport callback captures stays valid
    // while `nodes` grows.
    struct Node {
        test::VirtualBleBackend *backend = nullptr;
        std::unique_ptr<BleMeshTransport> transport;
        std::vector<std::string> errors;
        // Counts callbacks: `sent == true` increments `sent`, otherwise `received`; the size
        // argument is ignored.
        std::size_t sent = 0;
        std::size_t received = 0;
    };

    // An empty `peripheral` lets every device act as peripheral; otherwise device i uses
    // peripheral[i], so the vector must be as long as `names`.
    explicit BleWorld(std::vector<std::string> names, std::vector<bool> peripheral = {})
        : mesh(names.size()), radio(mesh.clock), _names(std::move(names)) {
        for (std::size_t i = 0; i < _names.size(); ++i) {
            auto node = std::make_unique<Node>();
            Node *n = node.get();
            n->backend = &radio.add(_names[i], peripheral.empty() ? true : bool(peripheral[i]));
            n->transport = std::make_unique<BleMeshTransport>(
                *n->backend, [n](const std::exception &error) { n->errors.push_back(error.what()); },
                [n](bool sent, std::size_t) { ++(sent ? n->sent : n->received); }, mesh.router(i));
            nodes.push_back(std::move(node));
        }
    }
    ~BleWorld() {
        // Transports go first: they hold the routers and the backends.
        for (auto &node : nodes)
            node->transport.reset();
    }

    // An unknown name yields names.size(), which makes `nodes.at` throw rather than pick some
    // device.
    std::size_t index(const std::string &name) const {
        return static_cast<std::size_t>(std::find(_names.begin(), _names.end(), name) - _names.begin());
    }
    Node &node(const std::string &name) { return *nodes.at(index(name)); }
    BleMeshTransport &transport(const std::string &name) { return *node(name).transport; }
    MeshRouter &router(const std::string &name) { return mesh.router(index(name)); }
    std::string meshId(const std::string &name) { return mesh.device(index(name)).alias->id(); }

    void startAll() {
        for (auto &node : nodes)
            probe(node->transport->start(false));
        // Runs whatever the starts made due right now, without advancing time.
        mesh.clock.runDue();
    }
    void run(Micros duration) { mesh.clock.advance(duration); }
    std::vector<BleMeshTransport::LinkInfo> attached(const std::string &name) {
        std::vector<BleMeshTransport::LinkInfo> out;
        for (auto &link : transport(name).links())
            if (link.attached) out.push_back(link);
        return out;
    }

    test::SimulatedMesh mesh;
    test::VirtualRadio radio;
    std::vector<std::unique_ptr<Node>> nodes;

private:
    std::vector<std::string> _names;
};

// Encodes the map as a binary frame of the given kind and splits it with the given session and
// sequence, collecting every fragment.
std::vector<Bytes> helloFragments(const Map &hello, std::uint32_t session, std::uint32_t sequence = 1,
                                  int binaryKind = 1) {
    const Bytes frame = BinaryCodec::frame(binaryKind, BinaryCodec::encodeMap(hello));
    std::vector<Bytes> out;
    auto fragments = BleFraming::fragment(frame, session, sequence, 1, 185);
    while (auto next = fragments.next())
        out.push_back(std::move(*next));
    return out;
}

} // namespace

TEST(BleMeshTransport, ThreeDevicesCarryASealedPacketThroughTheMiddle) {
    BleWorld world({"A", "B", "C"});
    // A line topology: A and C are out of range of each other, so B must carry every packet
    // between them.
    world.radio.setInRange("A", "B");
    world.radio.setInRange("B", "C");
    world.startAll();
    world.run(20s);
    ASSERT_EQ(world.attached("A").size(), 1u);
    ASSERT_EQ(world.attached("B").size(), 2u);
    ASSERT_EQ(world.attached("C").size(), 1u);
    EXPECT_EQ(world.attached("A")[0].peerId, world.meshId("B"));
    EXPECT_EQ(world.transport("B").status(), BleStatus::active);
    EXPECT_EQ(world.router("B").activeLinkIds().size(), 2u);

    // A 600-byte packet from device 0 (A) to device 2 (C) that waits for a receipt; an empty
    // outcome string means success.
    const std::string outcome = world.mesh.sendAndRun(0, 2, Bytes(600, 0x42), {.waitForReceipt = true});
    EXPECT_EQ(outcome, "");
    ASSERT_EQ(world.mesh.device(2).delivered.size(), 1u);
    EXPECT_EQ(world.mesh.device(2).delivered[0].second, Bytes(600, 0x42));
    EXPECT_GT(world.node("A").sent, 0u);
    EXPECT_GT(world.node("C").received, 0u);
    for (auto &node : world.nodes)
        EXPECT_EQ(node->errors, std::vector<std::string>{});
}

TEST(BleMeshTransport, APairInBothRolesKeepsTheLinkOfTheLowerCentral) {
    BleWorld world({"A", "B"});
    world.radio.setInRange("A", "B");
    world.startAll();
    world.run(10s);
    // Both connected to each other as central; one link per peer is left on each side.
    ASSERT_EQ(world.attached("A").size(), 1u);
    ASSERT_EQ(world.attached("B").size(), 1u);
    // Ids compare as strings: the device with the lower mesh id keeps the central role of the
    // surviving link.
    const bool aLower = world.meshId("A") < world.meshId("B");
    const std::string low = aLower ? "A" : "B", high = aLower ? "B" : "A";
    EXPECT_EQ(world.attached(low)[0].role, BleRole::central);
    EXPECT_EQ(world.attached(high)[0].role, BleRole::peripheral);
    EXPECT_EQ(world.radio.connectionCount(), 1u);
    EXPECT_TRUE(world.radio.connected(low, high));
    // The other link ended with a close frame.
    EXPECT_GE(world.radio.countFragments("A", "B", 3) + world.radio.countFragments("B", "A", 3), 1u);
    // The router knows the link as "ble:" followed by the transport's link key.
    EXPECT_EQ(world.router("A").activeLinkIds(), (std::set<std::string>{"ble:" + world.attached("A")[0].key}));
}

TEST(BleMeshTransport, ASilentLinkClosesAfter180Seconds) {
    BleWorld world({"A", "B"});
    world.radio.setInRange("A", "B");
    world.startAll();
    world.run(10s);
    ASSERT_EQ(world.transport("A").linkCount(), 1u);
    const std::string linkId = "ble:" + world.attached("A")[0].key;
    ASSERT_TRUE(world.router("A").hasLink(linkId));
    // From now on nothing B writes arrives anywhere.
    world.node("B").backend->stallWrites = true;
    // The last fragment of the attached link (its session) that reached A.
    const std::uint32_t session = world.attached("A")[0].session;
    // The session in big-endian order, as it sits in fragment bytes 1 to 4; session 77, for
    // example, gives {0, 0, 0, 77}.
    const Bytes sessionBytes{std::uint8_t(session >> 24), std::uint8_t(session >> 16), std::uint8_t(session >> 8),
                             std::uint8_t(session)};
    // The latest time a fragment of this session reached A is where the idle timer starts.
    TimePoint lastArrival{};
    for (const auto &f : world.radio.fragments) {
        if (f.to == "A" && Bytes(f.bytes.begin() + 1, f.bytes.begin() + 5) == sessionBytes)
            lastArrival = std::max(lastArrival, f.at);
    }
    // Up to 179 s after the last arrival the link must still be up; 2 s later (181 s) it must be
    // closed.
    world.run(lastArrival + 179s - world.mesh.clock.now());
    EXPECT_EQ(world.transport("A").linkCount(), 1u);
    EXPECT_TRUE(world.router("A").hasLink(linkId));
    world.run(2s);
    EXPECT_EQ(world.transport("A").linkCount(), 0u);
    EXPECT_FALSE(world.router("A").hasLink(linkId));
}

TEST(BleMeshTransport, SixAttachedLinksStopScanningAndTurnAwayTheSeventh) {
    std::vector<std::string> names{"H", "S1", "S2", "S3", "S4", "S5", "S6", "S7"};
    // The spokes cannot be peripheral: they all connect to the hub, and only to it.
    BleWorld world(names, {true, false, false, false, false, false, false, false});
    for (std::size_t i = 1; i < names.size(); ++i)
        world.radio.setInRange("H", names[i]);
    world.startAll();
    world.run(20s);
    EXPECT_EQ(world.transport("H").linkCount(), 6u);
    // With six links attached the hub stops scanning, and it starts no new scan in the 120 s
    // checked below.
    EXPECT_FALSE(world.transport("H").scanning());
    std::size_t turnedAway = 0;
    for (std::size_t i = 1; i < names.size(); ++i) {
        if (world.transport(names[i]).linkCount() == 0) {
            ++turnedAway;
            // The hub answered its hello, then closed the link with a close frame.
            EXPECT_GE(world.radio.countFragments("H", names[i], 1), 1u);
            EXPECT_GE(world.radio.countFragments("H", names[i], 3), 1u);
        }
    }
    EXPECT_EQ(turnedAway, 1u);
    const std::size_t scans = world.node("H").backend->scanStarts;
    world.run(120s);
    EXPECT_EQ(world.node("H").backend->scanStarts, scans);
    EXPECT_EQ(world.transport("H").linkCount(), 6u);
}

TEST(BleMeshTransport, BackoffDoublesToTwoMinutesAndAttachingResetsIt) {
    // A may not be peripheral, so A is the central that keeps trying to connect to B.
    BleWorld world({"A", "B"}, {false, true});
    world.radio.setInRange("A", "B");
    world.radio.setConnectFault("A", "B", test::VirtualRadio::ConnectFault::fail);
    world.startAll();
    auto &a = *world.node("A").backend;
    // B is reported every second (as a scanner repeats advertisements).
    auto discoverEverySecond = [&](int seconds) {
        for (int i = 0; i < seconds; ++i) {
            // Reports B as discovered on each simulated second, as repeated advertisements would.
            a.inject(BleEvent{BleEventType::discovered, "B", BleRole::central, {}, {}});
            world.run(1s);
        }
    };
    // 500 s is room enough for eight gaps: 2 + 4 + ... + 64 = 126, plus 120 + 120, gives 366 s.
    discoverEverySecond(500);
    std::vector<std::int64_t> gaps;
    for (std::size_t i = 1; i < a.connectAttempts.size(); ++i)
        gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(a.connectAttempts[i].first -
                                                                        a.connectAttempts[i - 1].first)
                           .count());
    ASSERT_GE(gaps.size(), 8u);
    // The wait doubles from 2 s and is capped at 120 s.
    EXPECT_EQ(std::vector<std::int64_t>(gaps.begin(), gaps.begin() + 8),
              (std::vector<std::int64_t>{2, 4, 8, 16, 32, 64, 120, 120}));
    EXPECT_EQ(world.node("A").errors.front(), "Connection failed");

    // Once a link attaches, a lost connection starts again at 2 s.
    world.radio.setConnectFault("A", "B", test::VirtualRadio::ConnectFault::none);
    // Longer than the 120 s cap, so at least one attempt falls after the fault is lifted and
    // attaches.
    discoverEverySecond(121);
    ASSERT_EQ(world.transport("A").linkCount(), 1u);
    world.radio.setConnectFault("A", "B", test::VirtualRadio::ConnectFault::fail);
    world.radio.setInRange("A", "B", false); // drops the connection
    const std::size_t before = a.connectAttempts.size();
    world.radio.setInRange("A", "B");
    discoverEverySecond(10);
    ASSERT_GE(a.connectAttempts.size(), before + 2);
    // After the drop, the first attempt comes within 2 s of rediscovery and the next one 4 s
    // later: the doubling restarted rather than continuing at 120 s.
    EXPECT_EQ(a.connectAttempts[before + 1].first - a.connectAttempts[before].first, 4s);
    EXPECT_LE(a.connectAttempts[before].first - (world.mesh.clock.now() - 10s), 2s);
}

TEST(BleMeshTransport, AConnectionThatNeverCompletesTimesOutAfterTwentySeconds) {
    BleWorld world({"A", "B"}, {false, true});
    world.radio.setInRange("A", "B");
    world.radio.setConnectFault("A", "B", test::VirtualRadio::ConnectFault::stall);
    world.startAll();
    // A stalled connect reports no error at 19 s and exactly one timeout error at 20 s.
    world.run(19s);
    EXPECT_EQ(world.node("A").errors, std::vector<std::string>{});
    world.run(1s);
    EXPECT_EQ(world.node("A").errors, std::vector<std::string>{"BLE connection timed out"});
}

TEST(BleMeshTransport, StartAndPauseRunInOrderAndTheLaterCallWins) {
    {
        SCOPED_TRACE("pause during start");
        BleWorld world({"A", "B"});
        world.radio.setInRange("A", "B");
        // B has no transport here, so only A's start and pause are exercised.
        world.node("B").transport.reset();
        auto &backend = *world.node("A").backend;
        // Keeps the start waiting on its capability step until the release, so the pause is queued
        // behind it.
        backend.holdCapabilities();
        auto starting = probe(world.transport("A").start(true));
        auto pausing = probe(world.transport("A").pause());
        EXPECT_FALSE(pausing->done); // waits for the start
        backend.releaseCapabilities();
        world.run(30s);
        EXPECT_TRUE(starting->succeeded());
        EXPECT_TRUE(pausing->succeeded());
        EXPECT_FALSE(world.transport("A").started());
        // The later pause wins: the transport is left stopped, and the radio was never used.
        EXPECT_EQ(world.transport("A").status(), BleStatus::unavailable);
        // The radio was never turned on while communication was forbidden.
        EXPECT_EQ(backend.peripheralStarts, 0u);
        EXPECT_EQ(backend.scanStarts, 0u);
        EXPECT_EQ(backend.availabilityQueries, 0u);
    }
    {
        SCOPED_TRACE("start after pause");
        BleWorld world({"A"});
        auto &backend = *world.node("A").backend;
        backend.holdCapabilities();
        auto first = probe(world.transport("A").start(false));
        auto pausing = probe(world.transport("A").pause());
        // A start queued after a pause wins, leaving the transport active and both advertising and
        // scanning.
        auto second = probe(world.transport("A").start(false));
        backend.releaseCapabilities();
        world.run(3s);
        EXPECT_TRUE(second->succeeded());
        EXPECT_TRUE(world.transport("A").started());
        EXPECT_EQ(world.transport("A").status(), BleStatus::active);
        EXPECT_TRUE(backend.advertising);
        EXPECT_TRUE(backend.scanning);
    }
}

TEST(BleMeshTransport, PauseClosesLinksWithNoticeAndStartResumes) {
    BleWorld world({"A", "B"});
    world.radio.setInRange("A", "B");
    world.startAll();
    world.run(10s);
    ASSERT_EQ(world.transport("A").linkCount(), 1u);
    // The pause sends close frames on its links, so B drops its side as well.
    auto pausing = probe(world.transport("A").pause());
    world.run(3s);
    EXPECT_TRUE(pausing->succeeded());
    EXPECT_EQ(world.transport("A").links().size(), 0u);
    EXPECT_EQ(world.transport("B").linkCount(), 0u); // told by the close frame
    EXPECT_GE(world.radio.countFragments("A", "B", 3), 1u);
    EXPECT_FALSE(world.node("A").backend->advertising);
    EXPECT_FALSE(world.node("A").backend->scanning);
    EXPECT_EQ(world.transport("A").status(), BleStatus::unavailable);
    // B is still running in range, yet a paused A takes no link during these 30 s.
    world.run(30s);
    EXPECT_EQ(world.transport("A").links().size(), 0u);
    probe(world.transport("A").start(false));
    world.run(20s);
    EXPECT_EQ(world.transport("A").linkCount(), 1u);
    EXPECT_EQ(world.transport("B").linkCount(), 1u);
}

TEST(BleMeshTransport, InvalidHellosCloseTheLinkWithoutNotice) {
    struct Case {
        const char *what;
        std::function<Map(const std::string &ownId, const std::string &peerId)> hello;
    };
    // A peer id of 64 lowercase characters, the shape accepted in the valid-hello tests below; the
    // cases vary one field at a time.
    const std::string peer(64, 'a');
    const Case cases[] = {
        {"own id",
         [](auto &own, auto &) {
             return Map{{"version", 4}, {"id", own}, {"peripheral", false}};
         }},
        {"version 3",
         [](auto &, auto &p) {
             return Map{{"version", 3}, {"id", p}, {"peripheral", false}};
         }},
        {"upper case id",
         [](auto &, auto &) {
             return Map{{"version", 4}, {"id", std::string(64, 'A')}, {"peripheral", false}};
         }},
        {"63 digits",
         [](auto &, auto &) {
             return Map{{"version", 4}, {"id", std::string(63, 'a')}, {"peripheral", false}};
         }},
        {"peripheral not a boolean",
         [](auto &, auto &p) {
             return Map{{"version", 4}, {"id", p}, {"peripheral", "true"}};
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        BleWorld world({"T", "P"});
        world.radio.setInRange("T", "P");
        // P has no transport, so the test writes P's frames itself and P acts as central.
        world.node("P").transport.reset(); // P is driven by hand, as a central
        probe(world.transport("T").start(false));
        world.run(1ms);
        auto &p = *world.node("P").backend;
        auto connecting = probe(p.connect("T"));
        world.run(1ms);
        ASSERT_TRUE(connecting->succeeded());
        ASSERT_EQ(world.transport("T").links().size(), 1u);
        // Fragments sent in session 77 on P's central side.
        for (auto &f : helloFragments(c.hello(world.meshId("T"), peer), 77))
            probe(p.send("T", BleRole::central, f));
        world.run(1ms);
        // A bad hello closes the link with no close frame and no reported error.
        EXPECT_EQ(world.transport("T").links().size(), 0u);
        EXPECT_EQ(world.radio.countFragments("T", "P", 3), 0u);
        EXPECT_EQ(world.node("T").errors, std::vector<std::string>{});
    }
}

TEST(BleMeshTransport, HelloExchangeOnAPeripheralLink) {
    BleWorld world({"T", "P"});
    world.radio.setInRange("T", "P");
    world.node("P").transport.reset();
    probe(world.transport("T").start(false));
    world.run(1ms);
    auto &p = *world.node("P").backend;
    probe(p.connect("T"));
    world.run(1ms);
    const std::string peer(64, 'b');
    // A hello in a binary frame of another kind is reported and the link stays.
    for (auto &f : helloFragments(Map{{"version", 4}, {"id", peer}, {"peripheral", false}}, 77, 1, 2))
        probe(p.send("T", BleRole::central, f));
    world.run(1ms);
    EXPECT_EQ(world.node("T").errors, std::vector<std::string>{"Invalid BLE hello"});
    ASSERT_EQ(world.transport("T").links().size(), 1u);
    // A valid hello is answered in the central's session and the link attaches.
    for (auto &f : helloFragments(Map{{"version", 4}, {"id", peer}, {"peripheral", false}}, 77, 2))
        probe(p.send("T", BleRole::central, f));
    world.run(1s);
    ASSERT_EQ(world.transport("T").linkCount(), 1u);
    // The peripheral side adopts the session the central chose, 77.
    EXPECT_EQ(world.transport("T").links()[0].session, 77u);
    EXPECT_EQ(world.transport("T").links()[0].peerId, peer);
    // "ble:p:P" is the link held in peripheral role towards P; "ble:c:P" would be the central one.
    EXPECT_TRUE(world.router("T").hasLink("ble:p:P"));
    ASSERT_GE(world.radio.countFragments("T", "P", 1), 1u);
    // The peripheral's frames carry the central's session.
    for (const auto &f : world.radio.fragments)
        if (f.from == "T") {
            EXPECT_EQ(Bytes(f.bytes.begin() + 1, f.bytes.begin() + 5), (Bytes{0, 0, 0, 77}));
        }
    // disconnectLink with an unknown id does nothing; with the link's id it closes with a notice.
    probe(world.transport("T").disconnectLink("ble:c:P"));
    EXPECT_EQ(world.transport("T").linkCount(), 1u);
    // Closing the real link sends exactly one close frame and removes the link from the router.
    probe(world.transport("T").disconnectLink("ble:p:P"));
    world.run(1s);
    EXPECT_EQ(world.transport("T").links().size(), 0u);
    EXPECT_EQ(world.radio.countFragments("T", "P", 3), 1u);
    EXPECT_FALSE(world.router("T").hasLink("ble:p:P"));
}

TEST(BleMeshTransport, UnansweredCentralRepeatsItsHelloUntilThirtySeconds) {
    BleWorld world({"T", "P"});
    world.radio.setInRange("T", "P");
    world.node("P").transport.reset();
    auto &p = *world.node("P").backend;
    // P advertises so T connects, but nothing answers T's hellos.
    probe(p.startPeripheral()); // P advertises but never answers
    probe(world.transport("T").start(false));
    world.run(29500ms);
    EXPECT_EQ(world.radio.countFragments("T", "P", 1), 10u); // at 0, 3, ..., 27 s
    EXPECT_EQ(world.radio.countFragments("T", "P", 3), 0u);
    ASSERT_EQ(world.transport("T").links().size(), 1u);
    world.run(500ms);
    EXPECT_EQ(world.radio.countFragments("T", "P", 3), 1u); // a central link has a session: it says goodbye
}

TEST(BleMeshTransport, APeripheralLinkWithoutHelloClosesSilently) {
    BleWorld world({"T", "P"});
    world.radio.setInRange("T", "P");
    world.node("P").transport.reset();
    probe(world.transport("T").start(false));
    world.run(1ms);
    probe(world.node("P").backend->connect("T"));
    world.run(29s);
    EXPECT_EQ(world.transport("T").links().size(), 1u);
    world.run(2s); // opened just after a pass: the pass after 30 s closes it
    EXPECT_EQ(world.transport("T").links().size(), 0u);
    EXPECT_EQ(world.radio.countFragments("T", "P", 3), 0u); // session still 0: nothing to say it in
}

// A frame that waits in the send queue past its remaining lifetime is dropped without being sent.
TEST(BleMeshTransport, FramesThatOutliveTheirLifetimeInTheQueueAreDropped) {
    BleWorld world({"A", "B"});
    world.radio.setInRange("A", "B");
    world.radio.setPacketLength("A", "B", 20);
    world.radio.setPacketLength("B", "A", 20);
    world.startAll();
    world.run(10s);
    ASSERT_EQ(world.transport("A").linkCount(), 1u);
    const std::string key = world.attached("A")[0].key;
    auto author = MeshIdentity::create();
    // The envelope is signed first, then remainingMs and hops are set on it, so these two can
    // differ from frame to frame.
    auto frameWith = [&](const std::string &id, std::int64_t remainingMs, std::size_t dataBytes) {
        Map envelope = MeshWire::sign(encodeJson(Map{{"version", 4},
                                                     {"kind", "data"},
                                                     {"id", id},
                                                     {"lifetimeMs", 60000},
                                                     {"data", std::string(dataBytes, 'x')}}),
                                      *author);
        envelope.set("remainingMs", remainingMs);
        envelope.set("hops", 1);
        return MeshWire::encode(envelope);
    };
    world.run(60s); // let greetings settle
    const std::size_t before = world.radio.countFragments("A", "B", 2);
    // About 400 bytes at 9 per fragment keep the queue busy for over 100 ms.
    auto slow = probe(world.transport("A").sendMeshFrame(key, frameWith("slow", 60000, 300)));
    auto late = probe(world.transport("A").sendMeshFrame(key, frameWith("late", 50, 10)));
    world.run(5s);
    EXPECT_TRUE(slow->succeeded());
    EXPECT_TRUE(late->succeeded()); // dropped, which is no failure
    // Ceiling division by 9 payload bytes: a 400-byte frame would take (400 + 8) / 9 = 45
    // fragments. Exactly the slow frame's fragments go out, none of late's.
    const std::size_t slowFragments = (frameWith("slow", 60000, 300).size() + 8) / 9;
    EXPECT_EQ(world.radio.countFragments("A", "B", 2) - before, slowFragments);
}

TEST(BleMeshTransport, AdapterStates) {
    BleWorld world({"A", "B"});
    world.radio.setInRange("A", "B");
    world.startAll();
    world.run(10s);
    ASSERT_EQ(world.transport("A").linkCount(), 1u);
    const std::size_t notices = world.radio.countFragments("A", "B", 3);
    // Turning the adapter off drops the links at once and sends no close frame.
    world.node("A").backend->setAvailability(BleAvailability::off);
    world.run(1ms);
    EXPECT_EQ(world.transport("A").links().size(), 0u);
    EXPECT_EQ(world.transport("A").status(), BleStatus::off);
    EXPECT_EQ(world.radio.countFragments("A", "B", 3), notices); // no notice: the radio is gone
    world.run(2s);
    // B loses its side within 2 s without any notice from A.
    EXPECT_EQ(world.transport("B").links().size(), 0u);
    // When the adapter is ready again, the link comes back within 20 s.
    world.node("A").backend->setAvailability(BleAvailability::ready);
    world.run(20s);
    EXPECT_EQ(world.transport("A").linkCount(), 1u);

    // A query that fails is retried after 30 s.
    auto &a = *world.node("A").backend;
    // A failed availability query marks the transport unavailable and is not repeated for 30 s.
    a.failAvailability = true;
    world.run(1s);
    EXPECT_EQ(world.transport("A").status(), BleStatus::unavailable);
    const std::size_t queries = a.availabilityQueries;
    world.run(29s);
    EXPECT_EQ(a.availabilityQueries, queries);
    world.run(1s);
    EXPECT_EQ(a.availabilityQueries, queries + 1);
    EXPECT_EQ(world.node("A").errors.back(), "Adapter query failed");
}

TEST(BleMeshTransport, RefusedPermissionsLeaveTheTransportDenied) {
    BleWorld world({"A"});
    world.node("A").backend->failPermissions = true;
    // A refused permission still lets the start task succeed, but leaves the transport denied, not
    // started, with one reported error.
    auto starting = probe(world.transport("A").start(true));
    world.run(5s);
    EXPECT_TRUE(starting->succeeded());
    EXPECT_EQ(world.transport("A").status(), BleStatus::denied);
    EXPECT_FALSE(world.transport("A").started());
    EXPECT_EQ(world.node("A").errors, std::vector<std::string>{"Bluetooth permission denied"});
}
