#include <gtest/gtest.h>

#include "mesh/ble_link.h"
#include "fake_ble_mesh_link.h"
#include "mesh/mesh_wire.h"
#include "simulated_mesh.h"
#include "core/value_json.h"

using namespace zorim;
using namespace std::chrono_literals;

namespace {

// The envelope device `from` keeps for its one pending packet, as it would go on the wire.
Bytes pendingFrame(test::SimulatedMesh &mesh, std::size_t from, std::int64_t remainingMs) {
    Map envelope = parseJsonObject(mesh.device(from).pendingStore.texts.begin()->second);
    envelope.erase("_localDeadline");
    envelope.set("remainingMs", remainingMs);
    return MeshWire::encode(envelope);
}

std::int64_t remainingOf(const Bytes &frame) {
    return MeshWire::decode(frame).at("remainingMs").asInt();
}

} // namespace

TEST(BleRouterPortTest, TransitTimeIsTakenOffTheRemainingLifetime) {
    test::SimulatedMesh mesh(2);
    mesh.sendAndRun(0, 1, toBytes("x")); // no links: the packet waits in the queue
    const Bytes frame = pendingFrame(mesh, 0, 1000);
    struct Case {
        Micros transit;
        std::optional<std::int64_t> remaining;
    };
    for (const auto &c : std::vector<Case>{
             {0ms, 1000}, {400ms, 600}, {Micros(999'900), 1}, {1000ms, std::nullopt}, {1500ms, std::nullopt}}) {
        SCOPED_TRACE(c.transit.count());
        const auto onward = ble::afterTransit(frame, c.transit);
        ASSERT_EQ(onward.has_value(), c.remaining.has_value());
        if (onward) {
            EXPECT_EQ(remainingOf(*onward), *c.remaining);
            // Byte for byte what the sender itself puts on the wire with that much life left.
            EXPECT_EQ(*onward, pendingFrame(mesh, 0, *c.remaining));
        }
    }
    EXPECT_THROW(ble::afterTransit(toBytes("not a frame"), 0ms), FormatError);
}

TEST(BleRouterPortTest, AttachedDeviceIsASlowLinkThatDeliversFramesAfterTransit) {
    test::SimulatedMesh mesh(3);
    mesh.connect(0, 2);
    test::FakeBleMeshLink ble(mesh.router(0));
    std::vector<Bytes> sent;
    test::failureOf(ble.port.attach("k1", [&](Bytes bytes) -> QCoro::Task<> {
        sent.push_back(std::move(bytes));
        co_return;
    }));
    EXPECT_TRUE(mesh.router(0).hasLink("ble:k1"));

    mesh.sendAndRun(1, 2, toBytes("over the radio")); // device 1 has no links: it keeps the packet
    const Bytes frame = pendingFrame(mesh, 1, 60'000);
    EXPECT_EQ(test::failureOf(ble.port.deliver("k1", frame, 60s)), ""); // spent its whole life in transit
    mesh.run(1s);
    EXPECT_TRUE(mesh.device(2).delivered.empty());
    EXPECT_EQ(test::failureOf(ble.port.deliver("k1", frame, 10s)), "");
    mesh.run(1s);
    EXPECT_EQ(mesh.device(2).delivered.size(), 1u);
    ASSERT_FALSE(sent.empty()); // the receipt went back over the radio too
    EXPECT_LE(remainingOf(sent.back()), 60'000);

    ble.port.detach("k1");
    EXPECT_FALSE(mesh.router(0).hasLink("ble:k1"));
}

TEST(BleRouterPortTest, StalledDeviceIsDroppedAfter120SecondsAndClosed) {
    test::SimulatedMesh mesh(2);
    test::FakeBleMeshLink ble(mesh.router(0));
    auto gate = std::make_shared<zorim::detail::SharedOutcome<void>>();
    auto stall = [](std::shared_ptr<zorim::detail::SharedOutcome<void>> gate) -> QCoro::Task<> {
        zorim::detail::SharedOutcome<void>::Awaiter awaiter{gate.get()};
        co_await awaiter;
    };
    // Not awaited: the greeting itself waits on the stalled device.
    auto attaching = ble.port.attach("k2", [&](Bytes) { return stall(gate); });
    mesh.sendAndRun(0, 1, toBytes("x"), {}, std::nullopt, 1s);
    mesh.run(118s);
    EXPECT_TRUE(mesh.router(0).hasLink("ble:k2"));
    mesh.run(2s);
    EXPECT_FALSE(mesh.router(0).hasLink("ble:k2"));
    ASSERT_EQ(mesh.device(0).lostLinks, std::vector<std::string>{"ble:k2"});
    // The transport service hands the lost link to the Bluetooth link to close.
    test::failureOf(ble.disconnectLink(mesh.device(0).lostLinks[0]));
    EXPECT_EQ(ble.disconnected, std::vector<std::string>{"ble:k2"});
    gate->finish();
}
