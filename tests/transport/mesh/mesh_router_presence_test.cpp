#include <gtest/gtest.h>

#include "await_task.h"

#include <QCoro/QCoroTask>

#include "mesh_relay_fixture.h"

using namespace zorim;
using namespace std::chrono_literals;
using test::MeshRelayFixture;

namespace {

std::string aliasOf(test::SimulatedMesh &mesh, std::size_t index) {
    return mesh.device(index).alias->id();
}

} // namespace

// Presence builds routes over several hops, keeps them while it goes on every 30 s, and a route fades
// 90 s after the last presence was made.
TEST(MeshRouterTest, PresenceBuildsRoutesThatFade) {
    test::SimulatedMesh mesh(3);
    mesh.startAll();
    mesh.connect(0, 1);
    mesh.connect(1, 2, {}, LinkBandwidth::low, 120s);
    mesh.run(1s);
    MeshRouter &r = mesh.router(0);
    EXPECT_TRUE(r.hasRoute(aliasOf(mesh, 1)));
    EXPECT_TRUE(r.hasRoute(aliasOf(mesh, 2)));
    EXPECT_TRUE(r.hasHighBandwidthRoute(aliasOf(mesh, 1)));
    EXPECT_FALSE(r.hasHighBandwidthRoute(aliasOf(mesh, 2))); // its presence crossed a slow link
    ASSERT_TRUE(r.peers().contains(aliasOf(mesh, 2)));
    EXPECT_EQ(r.peers().at(aliasOf(mesh, 2)).profile.name(), "d2");
    EXPECT_EQ(mesh.router(2).diagnostics().slowLinks, 1u);

    const MeshDiagnostics d = r.diagnostics();
    EXPECT_EQ(d.fastLinks, 1u);
    EXPECT_EQ(d.slowLinks, 0u);
    EXPECT_EQ(d.neighbours, 1u);
    EXPECT_EQ(d.relayedPeers, 1u);
    EXPECT_EQ(d.maximumRouteHops, 2);
    EXPECT_EQ(d.pending, 0u);

    mesh.run(300s);
    EXPECT_TRUE(r.hasRoute(aliasOf(mesh, 2)));
    // Device 2 falls silent: its last presence was made at most 30 s ago, so its route lasts 60 to 90 s.
    test::awaitTask(mesh.router(2).dispose());
    mesh.run(59s);
    EXPECT_TRUE(r.hasRoute(aliasOf(mesh, 2)));
    mesh.run(32s);
    EXPECT_FALSE(r.hasRoute(aliasOf(mesh, 2)));
    EXPECT_FALSE(r.peers().contains(aliasOf(mesh, 2)));
    EXPECT_EQ(r.diagnostics().relayedPeers, 0u);
    EXPECT_EQ(r.tableSizes().routes, 1u);
    EXPECT_TRUE(r.hasRoute(aliasOf(mesh, 1)));
}

// A route and a peer entry last as long as the presence had left when it arrived; the peer keeps the
// first 8 text addresses.
TEST(MeshRouterTest, PresenceLastsItsRemainingTime) {
    MeshRelayFixture f;
    f.link("in");
    auto author = MeshIdentity::create();
    List addresses = {Value(std::int64_t(1))};
    for (int i = 0; i < 10; ++i)
        addresses.emplace_back("192.168.1." + std::to_string(i));
    EXPECT_EQ(f.receive(MeshRelayFixture::frame(MeshRelayFixture::presenceBody(*author, "p-1", addresses), *author, 0,
                                                1000)),
              "");
    ASSERT_TRUE(f.router->peers().contains(author->id()));
    const MeshPeer &peer = f.router->peers().at(author->id());
    EXPECT_EQ(peer.addresses.size(), 8u);
    EXPECT_EQ(peer.addresses.front(), "192.168.1.0");
    EXPECT_EQ(peer.lastSeen, f.clock.now() + 1s - 90s); // its origin
    EXPECT_TRUE(f.router->hasRoute(author->id()));
    f.clock.advance(999ms);
    EXPECT_TRUE(f.router->hasRoute(author->id()));
    f.clock.advance(2ms);
    EXPECT_FALSE(f.router->hasRoute(author->id()));
    test::awaitTask(f.router->tick());
    EXPECT_FALSE(f.router->peers().contains(author->id()));
    EXPECT_EQ(f.router->tableSizes().presenceFrames, 0u);

    // An older presence than the one known does not replace it.
    auto other = MeshIdentity::create();
    f.receive(MeshRelayFixture::frame(MeshRelayFixture::presenceBody(*other, "p-new"), *other, 0, 90'000));
    f.receive(MeshRelayFixture::frame(MeshRelayFixture::presenceBody(*other, "p-old", List{"10.9.9.9"}), *other, 0,
                                      80'000));
    EXPECT_EQ(f.router->peers().at(other->id()).addresses, (std::vector<std::string>{"10.1.1.1"}));
}

// Presence addresses that are no list fail the call after the route was learnt; nothing is forwarded.
TEST(MeshRouterTest, PresenceWithoutAddressListFails) {
    MeshRelayFixture f;
    f.link("in");
    f.link("out");
    auto author = MeshIdentity::create();
    EXPECT_EQ(f.receive(MeshRelayFixture::frame(MeshRelayFixture::presenceBody(*author, "p-1", Value("10.0.0.1")),
                                                *author)),
              "Unexpected value type");
    EXPECT_TRUE(f.router->hasRoute(author->id()));
    EXPECT_FALSE(f.router->peers().contains(author->id()));
    EXPECT_EQ(f.sentOf("presence", "out"), 0u);
}

// The router announces 30 s after its last presence, also when it had no link to send it on; a
// presence carries the current profile, 8 addresses and the high-path mark on fast links only.
TEST(MeshRouterTest, AnnouncesEveryThirtySeconds) {
    MeshRelayFixture f;
    test::awaitTask(f.router->start());
    f.clock.advance(1s); // the first tick announces to nobody
    f.link("fast");
    f.link("slow", LinkBandwidth::low);
    f.clock.advance(29s);
    EXPECT_EQ(f.sentOf("presence"), 0u);
    f.clock.advance(1s);
    ASSERT_EQ(f.sentOf("presence"), 2u);
    for (const auto &s : f.sent) {
        if (s.kind != "presence") continue;
        EXPECT_EQ(s.envelope.at("highPath").asBool(), s.link == "fast");
        EXPECT_EQ(s.envelope.at("remainingMs").asInt(), 90'000);
        const Map body = parseJsonObject(s.envelope.at("body").asText());
        EXPECT_EQ(body.at("wireVersion").asInt(), 4);
        EXPECT_EQ(body.at("addresses").asList().size(), 8u);
        const PeerProfile profile = PeerProfile::fromJson(body.at("profile").asMap());
        EXPECT_EQ(profile.id(), f.me->id());
        EXPECT_EQ(profile.age(), 30);
        EXPECT_EQ(profile.identity(), f.me->publicKeys());
    }
    test::awaitTask(f.router->dispose());
}

// A retired alias floods its leave notice: every router forgets its routes at once, ignores its
// presence for 24 h, and links met while the notice lives are told too.
TEST(MeshRouterTest, DepartingAliasIsMarked) {
    test::SimulatedMesh mesh(4);
    mesh.startAll();
    mesh.connect(0, 1);
    mesh.connect(1, 2);
    mesh.run(1s);
    const std::string old = aliasOf(mesh, 2);
    ASSERT_TRUE(mesh.router(0).hasRoute(old));

    auto &d = mesh.device(2);
    d.retired.push_back(d.alias);
    test::awaitTask(mesh.router(2).retireAlias(d.alias));
    d.alias = MeshIdentity::create();
    mesh.router(2).setIdentity(d.alias);
    test::awaitTask(mesh.router(2).announce());
    mesh.run(1s);
    for (std::size_t i : {0u, 1u}) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(mesh.router(i).isDeparted(old));
        EXPECT_FALSE(mesh.router(i).hasRoute(old));
        EXPECT_FALSE(mesh.router(i).peers().contains(old));
        EXPECT_TRUE(mesh.router(i).hasRoute(aliasOf(mesh, 2)));
    }
    EXPECT_TRUE(mesh.router(2).isDeparted(old));

    mesh.run(40s);
    mesh.connect(3, 0); // within the notice's 90 s: the new neighbour hears of the departure
    mesh.run(1s);
    EXPECT_TRUE(mesh.router(3).isDeparted(old));
    EXPECT_FALSE(mesh.router(3).peers().contains(old));
}

TEST(MeshRouterTest, DepartureMarkLastsADayFromTheFirstNotice) {
    MeshRelayFixture f;
    f.link("in");
    f.link("out");
    auto author = MeshIdentity::create();
    EXPECT_EQ(f.receive(MeshRelayFixture::frame(MeshRelayFixture::presenceBody(*author, "p-1"), *author)), "");
    ASSERT_TRUE(f.router->hasRoute(author->id()));
    EXPECT_EQ(f.receive(MeshRelayFixture::frame(MeshRelayFixture::leaveBody(*author, "leave-1"), *author)), "");
    EXPECT_TRUE(f.router->isDeparted(author->id()));
    EXPECT_FALSE(f.router->hasRoute(author->id()));
    EXPECT_EQ(f.sentOf("leave", "out"), 1u);

    f.clock.advance(12h);
    f.receive(MeshRelayFixture::frame(MeshRelayFixture::leaveBody(*author, "leave-2"), *author));
    f.receive(MeshRelayFixture::frame(MeshRelayFixture::presenceBody(*author, "p-2"), *author));
    EXPECT_FALSE(f.router->peers().contains(author->id())); // ignored while departed
    f.clock.advance(12h);
    test::awaitTask(f.router->tick());
    EXPECT_FALSE(f.router->isDeparted(author->id())); // not extended by the second notice
    EXPECT_EQ(f.router->tableSizes().departures, 0u);
    EXPECT_EQ(f.router->tableSizes().leaveNotices, 0u);
    f.receive(MeshRelayFixture::frame(MeshRelayFixture::presenceBody(*author, "p-3"), *author));
    EXPECT_TRUE(f.router->peers().contains(author->id()));
}

// While 256 aliases are held a further alias is neither routed, nor stored, nor forwarded; known
// aliases are still refreshed, and the table takes new aliases once old ones have faded.
TEST(MeshRouterTest, PeerTableIgnoresNewAliasesWhileFull) {
    MeshRelayFixture f;
    f.link("in");
    f.link("out");
    std::vector<std::shared_ptr<MeshIdentity>> authors;
    for (int i = 0; i < 257; ++i)
        authors.push_back(MeshIdentity::create());
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(f.receive(MeshRelayFixture::frame(
                      MeshRelayFixture::presenceBody(*authors[i], "p-" + std::to_string(i)), *authors[i])),
                  "");
    }
    EXPECT_EQ(f.router->peers().size(), 256u);
    EXPECT_EQ(f.sentOf("presence", "out"), 256u);

    const auto &late = *authors[256];
    f.receive(MeshRelayFixture::frame(MeshRelayFixture::presenceBody(late, "p-late"), late));
    EXPECT_FALSE(f.router->peers().contains(late.id()));
    EXPECT_FALSE(f.router->hasRoute(late.id()));
    EXPECT_EQ(f.sentOf("presence", "out"), 256u);
    EXPECT_EQ(f.router->tableSizes().routes, 256u);

    f.clock.advance(10s);
    f.receive(MeshRelayFixture::frame(MeshRelayFixture::presenceBody(*authors[0], "p-again"), *authors[0]));
    EXPECT_EQ(f.router->peers().at(authors[0]->id()).lastSeen, f.clock.now());
    EXPECT_EQ(f.sentOf("presence", "out"), 257u);

    f.clock.advance(81s);
    test::awaitTask(f.router->tick());
    EXPECT_EQ(f.router->peers().size(), 1u);
    f.receive(MeshRelayFixture::frame(MeshRelayFixture::presenceBody(late, "p-late-2"), late));
    EXPECT_TRUE(f.router->peers().contains(late.id()));
}

// A presence first handled over a slow link and then arriving with the high-path mark over a fast link
// is handled and forwarded again, and gives a fast route; a third copy is a mere duplicate.
TEST(MeshRouterTest, FasterPathSpreadsAfterASlowerCopy) {
    MeshRelayFixture f;
    f.link("slow", LinkBandwidth::low);
    f.link("fast");
    f.link("out");
    auto author = MeshIdentity::create();
    const Map body = MeshRelayFixture::presenceBody(*author, "p-1");
    EXPECT_EQ(f.receive(MeshRelayFixture::frame(body, *author, 1, std::nullopt, false), "slow"), "");
    EXPECT_EQ(f.sentOf("presence", "out"), 1u);
    EXPECT_FALSE(f.router->hasHighBandwidthRoute(author->id()));
    EXPECT_EQ(f.receive(MeshRelayFixture::frame(body, *author, 1, std::nullopt, true), "fast"), "");
    EXPECT_EQ(f.sentOf("presence", "out"), 2u);
    EXPECT_TRUE(f.router->hasHighBandwidthRoute(author->id()));
    std::vector<bool> marks; // what the next device learns of the path
    for (const auto &s : f.sent) {
        if (s.link == "out") marks.push_back(s.envelope.at("highPath").asBool());
    }
    EXPECT_EQ(marks, (std::vector<bool>{false, true}));
    f.receive(MeshRelayFixture::frame(body, *author, 1, std::nullopt, true), "fast");
    EXPECT_EQ(f.sentOf("presence", "out"), 2u);
    // The hop count keeps the smallest seen, from 1 for a neighbour.
    EXPECT_EQ(f.router->diagnostics().maximumRouteHops, 2);
}

TEST(MeshRouterTest, DiagnosticsWithoutPeers) {
    MeshRelayFixture f;
    f.link("fast");
    f.link("slow", LinkBandwidth::low);
    const MeshDiagnostics d = f.router->diagnostics();
    EXPECT_EQ(d.fastLinks, 1u);
    EXPECT_EQ(d.slowLinks, 1u);
    EXPECT_EQ(d.maximumRouteHops, std::nullopt);
    EXPECT_EQ(d.neighbours, 0u);
    EXPECT_EQ(d.relayedPeers, 0u);
    EXPECT_EQ(d.pending, 0u);
}

// Notices come for link removals, peers, departures and every tick; dispose closes the stream and
// fails a waiting sender.
TEST(MeshRouterTest, ChangeNoticesAndDispose) {
    MeshRelayFixture f;
    f.link("in");
    int notices = 0;
    bool closed = false;
    auto subscription = f.router->changes().listen([&] { ++notices; }, [&] { closed = true; });
    auto author = MeshIdentity::create();
    f.receive(MeshRelayFixture::frame(MeshRelayFixture::presenceBody(*author, "p-1"), *author));
    EXPECT_GE(notices, 1);
    notices = 0;
    f.receive(MeshRelayFixture::frame(MeshRelayFixture::leaveBody(*author, "leave-1"), *author));
    EXPECT_EQ(notices, 1);
    test::awaitTask(f.router->tick());
    EXPECT_EQ(notices, 2);
    f.link("spare");
    f.router->removeLink("spare");
    EXPECT_EQ(notices, 3);

    MeshSendOptions options;
    options.waitForReceipt = true;
    options.recipientProfile = PeerProfile(author->id(), "Away", 0, "unspecified", author->publicKeys());
    auto waiting = f.router->send(author->id(), toBytes("x"), nullptr, std::nullopt, options);
    auto outcome = std::make_shared<std::string>("running");
    auto watch = [](QCoro::Task<> task, std::shared_ptr<std::string> out) -> QCoro::Task<> {
        try {
            co_await std::move(task);
            *out = "";
        } catch (const std::exception &error) {
            *out = error.what();
        }
    };
    watch(std::move(waiting), outcome);
    EXPECT_EQ(*outcome, "running");
    test::awaitTask(f.router->dispose());
    EXPECT_EQ(*outcome, "Router disposed");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(f.router->changes().closed());
    EXPECT_FALSE(f.router->hasLinks());
    test::awaitTask(f.router->tick()); // nothing once disposed
    EXPECT_EQ(notices, 3);
}
