// Bounded tables and memories under a hostile peer: what one link or one failing store must not be
// able to take from the rest.
#include <gtest/gtest.h>

#include "await_task.h"
#include "mesh_relay_fixture.h"

using namespace zorim;
using namespace std::chrono_literals;
using test::MeshRelayFixture;

namespace {

Map postBody(const MeshIdentity &author, const std::string &id) {
    return Map{
        {"version", 4},   {"kind", "public"},
        {"id", id},       {"profile", Map{{"id", author.id()}, {"name", "Other"}, {"identity", author.publicKeys()}}},
        {"text", "news"}, {"alert", false},
        {"reach", 3},     {"lifetimeMs", 3'600'000}};
}

/// Presence of `count` new aliases over `link` at `hops`; answers them.
std::vector<std::shared_ptr<MeshIdentity>> announceAliases(MeshRelayFixture &f, const std::string &link, int count,
                                                           std::int64_t hops, const std::string &prefix) {
    std::vector<std::shared_ptr<MeshIdentity>> aliases;
    for (int i = 0; i < count; ++i) {
        aliases.push_back(MeshIdentity::create());
        const auto &alias = *aliases.back();
        EXPECT_EQ(f.receive(MeshRelayFixture::frame(MeshRelayFixture::presenceBody(alias, prefix + std::to_string(i)),
                                                    alias, hops),
                            link),
                  "");
    }
    return aliases;
}

std::size_t placed(MeshRelayFixture &f, const std::vector<std::shared_ptr<MeshIdentity>> &aliases) {
    std::size_t n = 0;
    for (const auto &alias : aliases)
        n += f.router->peers().contains(alias->id()) && f.router->hasRoute(alias->id());
    return n;
}

} // namespace

// One neighbour mints 256 aliases in a burst. The table stays bounded, but a real neighbour on another
// link still gets its place, and so do the aliases it relays; the minted aliases then only take each
// other's places.
TEST(MeshRouterTest, MintedAliasesDoNotHoldThePeerTable) {
    MeshRelayFixture f;
    f.link("evil");
    f.link("real");
    const auto minted = announceAliases(f, "evil", 256, 0, "minted-");
    EXPECT_EQ(f.router->peers().size(), 256u);

    auto neighbour = MeshIdentity::create();
    f.receive(MeshRelayFixture::frame(MeshRelayFixture::presenceBody(*neighbour, "neighbour"), *neighbour), "real");
    EXPECT_TRUE(f.router->peers().contains(neighbour->id()));
    EXPECT_TRUE(f.router->hasRoute(neighbour->id()));
    const auto relayed = announceAliases(f, "real", 20, 1, "relayed-");
    EXPECT_EQ(placed(f, relayed), 20u);

    // More minted aliases find no place: their link already holds the most.
    const auto more = announceAliases(f, "evil", 50, 0, "more-");
    EXPECT_EQ(placed(f, more), 0u);
    EXPECT_TRUE(f.router->peers().contains(neighbour->id()));
    EXPECT_EQ(placed(f, relayed), 20u);
    EXPECT_EQ(f.router->peers().size(), 256u);
    EXPECT_EQ(f.router->tableSizes().routes, 256u);
}

// A new link into a large mesh replays the presence of everybody its neighbour knows. The table is full
// with the aliases of the mesh this device already knew; the new neighbour and what it replays get
// places from the link that holds the most, until the two links hold about as many.
TEST(MeshRouterTest, GreetingOfANewLinkInALargeMesh) {
    MeshRelayFixture f;
    f.link("old");
    const auto known = announceAliases(f, "old", 256, 2, "known-");
    ASSERT_EQ(placed(f, known), 256u);

    f.link("new");
    auto neighbour = MeshIdentity::create();
    f.receive(MeshRelayFixture::frame(MeshRelayFixture::presenceBody(*neighbour, "neighbour"), *neighbour), "new");
    const auto replayed = announceAliases(f, "new", 100, 1, "replayed-");
    EXPECT_TRUE(f.router->peers().contains(neighbour->id()));
    EXPECT_EQ(placed(f, replayed), 100u);
    EXPECT_EQ(placed(f, known), 155u);
    // The oldest known aliases made way; the newest stayed.
    EXPECT_FALSE(f.router->peers().contains(known.front()->id()));
    EXPECT_TRUE(f.router->peers().contains(known.back()->id()));

    // Past an even split the new link's further aliases wait, as while one link held everything.
    const auto beyond = announceAliases(f, "new", 60, 1, "beyond-");
    EXPECT_EQ(placed(f, beyond), 27u); // 101 + 27 = 128 on each link
    EXPECT_EQ(placed(f, known), 128u);
}

// Each step of the tick runs on its own: with stores that refuse every removal, expired posts and
// packets still leave memory, presence still goes out every 30 s, and the stores are cleared once they
// work again.
TEST(MeshRouterTest, FailingStoreRemovalDoesNotStopTheTick) {
    MeshRelayFixture f;
    f.link("out");
    test::awaitTask(f.router->start());
    test::awaitTask(f.router->publish("Bridge closed", false, AreaReach::surroundings));
    MeshSendOptions options;
    options.recipientProfile = PeerProfile(MeshRelayFixture::elsewhere().id(), "Away", 0, "unspecified",
                                           MeshRelayFixture::elsewhere().publicKeys());
    ASSERT_EQ(
        test::failureOf(f.router->send(MeshRelayFixture::elsewhere().id(), toBytes("x"), nullptr, Micros(3h), options)),
        "");
    ASSERT_EQ(f.posts.texts.size(), 1u);
    ASSERT_EQ(f.pending.texts.size(), 1u);
    f.posts.failRemoves = true;
    f.pending.failRemoves = true;

    f.clock.advance(3h + 1s);
    f.sent.clear();
    f.clock.advance(61s);
    EXPECT_GE(f.sentOf("presence", "out"), 2u);
    EXPECT_TRUE(f.router->publicHistory().empty());
    EXPECT_EQ(f.router->pendingCount(), 0u);
    EXPECT_EQ(f.posts.texts.size(), 1u);
    EXPECT_EQ(f.pending.texts.size(), 1u);

    f.posts.failRemoves = false;
    f.pending.failRemoves = false;
    f.clock.advance(1s);
    EXPECT_TRUE(f.posts.texts.empty());
    EXPECT_TRUE(f.pending.texts.empty());
    test::awaitTask(f.router->dispose());
}

// A captured post replayed once 8192 newer ids have pushed it out of the seen memory is still a repeat:
// not shown again, not kept again, not forwarded again; also after the history was cleared.
TEST(MeshRouterTest, PostReplayedAfterTheSeenMemoryRolledOverIsARepeat) {
    for (const bool cleared : {false, true}) {
        SCOPED_TRACE(cleared ? "history cleared" : "post still kept");
        MeshRelayFixture f;
        f.link("in");
        f.link("out");
        auto author = MeshIdentity::create();
        const Bytes post = MeshRelayFixture::frame(postBody(*author, "post-1"), *author);
        ASSERT_EQ(f.receive(post), "");
        ASSERT_EQ(f.areaPosts.size(), 1u);
        ASSERT_EQ(f.sentWithId("post-1", "out"), 1u);
        if (cleared) test::awaitTask(f.router->clearPublicHistory());

        f.fillSeen(mesh::kSeenCapacity);
        test::awaitTask(f.router->tick());
        ASSERT_EQ(f.router->tableSizes().seen, mesh::kSeenCapacity);

        f.clock.advance(2min); // the author's and the link's rates allow it again
        EXPECT_EQ(f.receive(post), "");
        EXPECT_EQ(f.areaPosts.size(), 1u);
        EXPECT_EQ(f.sentWithId("post-1", "out"), 1u);
        EXPECT_EQ(f.router->publicHistory().size(), cleared ? 0u : 1u);
        EXPECT_EQ(f.posts.texts.size(), cleared ? 0u : 1u);
    }
}

// Greeting a neighbour whose link fails while its leave notices go out drops the link, and leaves no
// inventory offers behind for it.
TEST(MeshRouterTest, GreetingOfAFailingLinkLeavesNoOffers) {
    MeshRelayFixture f;
    f.link("in");
    f.link("other");
    auto departed = MeshIdentity::create();
    ASSERT_EQ(f.receive(MeshRelayFixture::frame(MeshRelayFixture::leaveBody(*departed, "leave-1"), *departed), "other"),
              "");
    ASSERT_TRUE(f.router->hasLink("in")); // a failing flood keeps the link
    f.failKinds.insert("leave");

    auto neighbour = MeshIdentity::create();
    f.receive(MeshRelayFixture::frame(MeshRelayFixture::presenceBody(*neighbour, "hello"), *neighbour), "in");
    EXPECT_FALSE(f.router->hasLink("in"));
    EXPECT_EQ(f.lost, std::vector<std::string>{"in"});
    EXPECT_EQ(f.router->tableSizes().inventoryOffers, 0u);
}

// Marking an id seen again makes it the newest: the ids marked before it leave first.
TEST(MeshRouterTest, SeenIdMarkedAgainMovesToTheNewestPlace) {
    MeshRelayFixture f;
    f.link("slow", LinkBandwidth::low);
    f.link("fast");
    f.link("out");
    auto author = MeshIdentity::create();
    const Map body = MeshRelayFixture::presenceBody(*author, "presence-1");
    ASSERT_EQ(f.receive(MeshRelayFixture::frame(body, *author, 1), "slow"), "");
    f.fillSeen(mesh::kSeenCapacity - 1, "slow");
    // The same presence over a fast path is handled again, and marked seen again.
    ASSERT_EQ(f.receive(MeshRelayFixture::frame(body, *author, 1, std::nullopt, true), "fast"), "");
    ASSERT_EQ(f.sentWithId("presence-1", "out"), 2u);
    f.fillSeen(1, "slow");
    test::awaitTask(f.router->tick());

    f.receive(MeshRelayFixture::frame(body, *author, 1), "slow");
    EXPECT_EQ(f.sentWithId("presence-1", "out"), 2u); // still known: a mere duplicate
}
