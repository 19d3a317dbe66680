/*
 * Drives whole-group scenarios through the shared test network. A fixture adds a fourth device,
 * connects all four and forms groups owned by alice. Each test takes devices offline and lets
 * queued packets flow with settle, startFlush and deliver. It then reads per-member status maps,
 * queue entries and store commit counts to check how the engines queue, relay, receipt, reseal and
 * close. Statuses move from pending to delivered, read or failed, and commit counts compared
 * before and after an action show whether that action wrote anything.
 */
#include <gtest/gtest.h>

#include "group_network.h"

using namespace zorim;
using namespace zorim::test;

namespace {

class PrivateGroupQueueTest : public GroupNetworkTest {
protected:
    // Added as a member initializer so dave exists before SetUp connects him with alice, bob and
    // carol.
    GroupDevice &dave = net.add("dave", "Dave");

    void SetUp() override { net.connect({"alice", "bob", "carol", "dave"}); }

    std::string formGroup(const std::vector<GroupDevice *> &members) { return net.formGroup(alice, members); }

    // Returns the status map of the message at index in the device's copy of the group; at()
    // throws when the group holds fewer messages, which fails the test instead of reading past the
    // end.
    Map statusOf(GroupDevice &device, const std::string &groupId, std::size_t index = 0) {
        return device.engine->group(groupId)->messages.at(index)->at("status").asMap();
    }
};

TEST_F(PrivateGroupQueueTest, ReceiptsTurnIntoDeliveredAndReadPerMember) {
    const std::string groupId = formGroup({&bob, &carol});
    // Carol is offline, so her entry stays pending while alice's delivery receipt turns alice's
    // entry to delivered.
    carol.online = false;
    test::awaitTask(bob.engine->post(groupId, "hello"));
    net.settle();
    EXPECT_EQ(statusOf(bob, groupId), (Map{{"alice", "delivered"}, {"carol", "pending"}}));

    // Reading on alice sends a read receipt to the author, so bob's entry for alice rises from
    // delivered to read while carol's stays pending.
    test::awaitTask(alice.engine->markRead(groupId));
    net.settle();
    EXPECT_EQ(statusOf(bob, groupId), (Map{{"alice", "read"}, {"carol", "pending"}}));
    EXPECT_TRUE(alice.engine->group(groupId)->messages[0]->at("read").asBool());
    // The commit count taken here proves the second markRead writes nothing.
    const auto commits = alice.store->commits();
    test::awaitTask(alice.engine->markRead(groupId)); // nothing newly read: no receipt, no write
    EXPECT_EQ(alice.store->commits(), commits);

    carol.online = true;
    net.settle();
    EXPECT_EQ(statusOf(bob, groupId), (Map{{"alice", "read"}, {"carol", "delivered"}}));

    // A late "delivered" from alice, relayed again, never lowers her "read".
    const PrivateGroup *held = bob.engine->group(groupId);
    const std::string messageId = held->messages[0]->at("id").asText();
    // The hand-built receipt carries the same parcel key and message id a real one would, so only
    // the ordering of statuses can keep bob from lowering alice to delivered.
    const Map late = signedPacket(*alice.identity, Map{{"id", "late"},
                                                       {"kind", "receipt"},
                                                       {"group", groupId},
                                                       {"epoch", held->epoch()},
                                                       {"author", "alice"},
                                                       {"target", "bob"},
                                                       {"parcel", groupId + ":" + messageId + ":alice"},
                                                       {"message", messageId},
                                                       {"status", "delivered"}});
    test::awaitTask(bob.engine->receive(alice.profile, packetBytes(late)));
    EXPECT_EQ(statusOf(bob, groupId).at("alice").asText(), "read");
}

TEST_F(PrivateGroupQueueTest, LeaveAndCloseReachEveryone) {
    const std::string groupId = formGroup({&bob, &carol, &dave});
    test::awaitTask(dave.engine->leave(groupId));
    net.settle();
    for (GroupDevice *device : {&alice, &bob, &carol}) {
        // After dave leaves, the other three hold a manifest of three members with dave no longer
        // joined, while dave's own copy is kept and marked declined.
        EXPECT_EQ(device->engine->group(groupId)->members().size(), 3u) << device->id;
        EXPECT_FALSE(device->engine->group(groupId)->hasJoined("dave")) << device->id;
    }
    EXPECT_TRUE(dave.engine->group(groupId)->declined);

    // The owner leaving closes the group: every remaining copy, the owner's included, ends
    // declined and no longer accepted.
    test::awaitTask(alice.engine->leave(groupId));
    net.settle();
    for (GroupDevice *device : {&alice, &bob, &carol}) {
        const PrivateGroup *group = device->engine->group(groupId);
        EXPECT_TRUE(group->declined) << device->id;
        EXPECT_FALSE(group->accepted) << device->id;
    }
    // Leaving again, or leaving a group never accepted, does nothing.
    const auto commits = alice.store->commits();
    test::awaitTask(alice.engine->leave(groupId));
    test::awaitTask(alice.engine->leave("unknown"));
    EXPECT_EQ(alice.store->commits(), commits);
}

TEST_F(PrivateGroupQueueTest, OwnersCloseSurvivesALateJoinHandledAfterIt) {
    const PrivateGroup created = test::awaitTask(alice.engine->create("Hikers", {bob.profile, carol.profile}));
    net.settle();
    test::awaitTask(bob.engine->decide(created.id(), true));
    net.settle();
    bob.online = false;
    test::awaitTask(alice.engine->leave(created.id())); // the close waits for bob
    test::awaitTask(carol.engine->decide(created.id(), true));
    net.settle(); // carol's join reaches alice, which issues one more epoch after its close
    EXPECT_EQ(alice.engine->group(created.id())->epoch(), 3);
    // The close addressed to the offline bob is still queued on alice even though a later epoch
    // was issued after it.
    bool closeQueued = false;
    for (const auto &[key, entry] : alice.engine->queue())
        closeQueued = closeQueued || entry->text("kind") == "close";
    EXPECT_TRUE(closeQueued);

    // Once bob is back, the close reaches him despite that later epoch, so his copy ends declined.
    bob.online = true;
    net.settle();
    EXPECT_TRUE(bob.engine->group(created.id())->declined);
    EXPECT_FALSE(bob.engine->group(created.id())->accepted);
}

TEST_F(PrivateGroupQueueTest, PumpSendsEverythingButPostsFirstOnePacketAtATime) {
    const std::string groupId = formGroup({&bob});
    bob.online = false;
    test::awaitTask(alice.engine->post(groupId, "one"));
    test::awaitTask(bob.engine->post(groupId, "from bob"));
    // Bob's parcel reaches alice by hand: alice owes bob a receipt.
    for (const auto &[key, entry] : bob.engine->queue()) {
        // Only post entries are handed over; alice then owes bob a receipt, which she queues after
        // her own post.
        if (entry->text("kind") == "post")
            test::awaitTask(alice.engine->receive(bob.profile, packetBytes(entry->packet())));
    }
    // The second group's invite to bob is also queued after the post.
    test::awaitTask(alice.engine->create("Second", {bob.profile}));
    bob.online = true;
    net.startFlush(alice);
    std::vector<std::string> kinds; // what alice hands bob, in order
    // Each round hands on one pending packet; at most one alice-to-bob packet may be pending at
    // once, and the kinds at the front are recorded in the order they leave.
    while (net.pending() > 0) {
        const auto bodies = net.pendingBodies();
        EXPECT_LE(std::ranges::count_if(bodies, [](const auto &b) { return b.first == "alice>bob"; }), 1)
            << "one packet in flight per contact";
        if (bodies.front().first == "alice>bob") kinds.push_back(bodies.front().second.at("kind").asText());
        net.deliver(1);
    }
    // The invite and the receipt queued after the post still go before it.
    ASSERT_GE(kinds.size(), 3u);
    // The post is third although it was queued first: the invite and the receipt both went ahead
    // of it, in either order.
    EXPECT_EQ(kinds[2], "post");
    EXPECT_EQ(std::ranges::count(kinds.begin(), kinds.begin() + 2, "invite"), 1);
    EXPECT_EQ(std::ranges::count(kinds.begin(), kinds.begin() + 2, "receipt"), 1);
}

TEST_F(PrivateGroupQueueTest, FailedSendIsNotRetriedInTheSameRunButByTheNextFlush) {
    const std::string groupId = formGroup({&bob});
    bob.online = false;
    test::awaitTask(alice.engine->post(groupId, "one"));
    test::awaitTask(alice.engine->post(groupId, "two"));
    bob.online = true;
    bob.store->failCommits = true; // bob refuses what arrives: alice's sends fail
    net.startFlush(alice);
    net.deliver();
    EXPECT_EQ(bob.refused.size(), 2u); // each parcel offered once in the run, the second after the first failed
    net.startFlush(alice);
    net.deliver();
    EXPECT_EQ(bob.refused.size(), 4u); // and offered again by the next flush
    // No post entry records bob in its sent map, so both failed parcels stay due for him.
    for (const auto &[key, entry] : alice.engine->queue()) {
        if (entry->text("kind") == "post") {
            EXPECT_FALSE(entry->json.at("sent").asMap().contains("bob"));
        }
    }

    // With commits working again, settle delivers both posts and alice's second message shows bob
    // as delivered.
    bob.store->failCommits = false;
    net.settle();
    EXPECT_EQ(bob.engine->group(groupId)->messages.size(), 2u);
    EXPECT_EQ(statusOf(alice, groupId, 1).at("bob").asText(), "delivered");
}

TEST_F(PrivateGroupQueueTest, EpochChangeReSealsPendingPostsAndFailsDroppedMembers) {
    const PrivateGroup created =
        test::awaitTask(alice.engine->create("Hikers", {bob.profile, carol.profile, dave.profile}));
    const std::string groupId = created.id();
    net.settle();
    test::awaitTask(bob.engine->decide(groupId, true));
    test::awaitTask(carol.engine->decide(groupId, true));
    net.settle();
    bob.online = false;
    test::awaitTask(bob.engine->post(groupId, "while away")); // sealed under epoch 3
    test::awaitTask(dave.engine->decide(groupId, true));
    net.settle(); // epoch 4 everywhere but at bob
    bob.online = true;
    net.settle();
    // Back online, bob moved to epoch 4 and his pending post was sealed again and reached alice
    // and carol; dave is absent from the map because he joined after the post.
    EXPECT_EQ(bob.engine->group(groupId)->epoch(), 4);
    EXPECT_EQ(statusOf(bob, groupId), (Map{{"alice", "delivered"}, {"carol", "delivered"}}));
    EXPECT_EQ(carol.engine->group(groupId)->messages.size(), 1u);

    bob.online = false;
    test::awaitTask(bob.engine->post(groupId, "second"));
    test::awaitTask(carol.engine->leave(groupId));
    net.settle(); // epoch 5 drops carol
    bob.online = true;
    net.settle();
    // The second post, still pending when the epoch dropped carol, marks her failed while every
    // member of the new epoch, dave included, gets it; carol still holds only the first message.
    EXPECT_EQ(statusOf(bob, groupId, 1), (Map{{"alice", "delivered"}, {"carol", "failed"}, {"dave", "delivered"}}));
    EXPECT_EQ(carol.engine->group(groupId)->messages.size(), 1u);
}

} // namespace
