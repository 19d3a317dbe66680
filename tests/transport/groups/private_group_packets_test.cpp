/*
 * Tests how a group engine handles the packets it receives, and how its state changes as
 * membership epochs move. The tests cover invitations, accept and decline decisions, leaving,
 * owner-signed membership manifests, posts and receipts, relayed parcels, and refusals. Packets
 * are built with signedPacket or postPacket, serialised with packetBytes and handed to refusal().
 * refusal() returns the receiving engine's error text, and an empty string means the packet was
 * taken. Many refusal cases also check that the engine's seen set did not grow, so a refused
 * packet cannot mark its id as already handled.
 */
#include <gtest/gtest.h>

#include "group_network.h"
#include "session/sealed_payload.h"

using namespace zorim;
using namespace zorim::test;

namespace {

// Adds mallory, a connected device that is never invited, as the source or target of packets from
// outside the group.
class PrivateGroupPacketsTest : public GroupNetworkTest {
protected:
    GroupDevice &mallory = net.add("mallory", "Mallory");

    // Connects all four devices before each test.
    void SetUp() override { net.connect({"alice", "bob", "carol", "mallory"}); }

    /// Alice's group with bob and carol joined (epoch 3).
    std::string formGroup() { return net.formGroup(alice, {&bob, &carol}, true); }

    // Builds the JSON text of a group manifest with a fixed name and the given owner, epoch and
    // member profiles. Callers sign this text with whichever identity a case needs, which lets a
    // test make both authorised manifests and forged ones.
    static std::string manifestOf(const std::string &id, const std::string &owner, std::int64_t epoch,
                                  const std::vector<PeerProfile> &members) {
        List list;
        for (const auto &m : members)
            list.emplace_back(m.toJson());
        return encodeJson(Map{{"id", id}, {"name", "Hikers"}, {"owner", owner}, {"epoch", epoch}, {"members", list}});
    }
};

// Returns the ids of a group's members in the order members() gives them.
std::vector<std::string> memberIds(const PrivateGroup &group) {
    std::vector<std::string> ids;
    for (const auto &m : group.members())
        ids.push_back(m.id());
    return ids;
}

TEST_F(PrivateGroupPacketsTest, InvitationAcceptedAddsTheMemberWithANewEpoch) {
    // Creating a group trims its name and starts it at epoch 1 with the owner as the only member.
    const PrivateGroup created = test::awaitTask(alice.engine->create("  Hikers ", {bob.profile, carol.profile}));
    EXPECT_EQ(created.name(), "Hikers");
    EXPECT_EQ(created.epoch(), 1);
    EXPECT_EQ(memberIds(created), std::vector<std::string>{"alice"});
    net.settle();

    // After settling, bob holds a pending copy that lists the invited names and only alice as
    // joined.
    const PrivateGroup *invited = bob.engine->group(created.id());
    ASSERT_NE(invited, nullptr);
    EXPECT_FALSE(invited->accepted);
    EXPECT_FALSE(invited->declined);
    EXPECT_EQ(invited->invitationNames, (std::vector<std::string>{"Bob", "Carol"}));
    EXPECT_EQ(invited->joined, std::vector<std::string>{"alice"});

    // Bob's acceptance makes alice issue epoch 2, which adds bob and leaves carol invited.
    test::awaitTask(bob.engine->decide(created.id(), true));
    net.settle();
    const PrivateGroup *owned = alice.engine->group(created.id());
    EXPECT_EQ(owned->epoch(), 2);
    EXPECT_EQ(memberIds(*owned), (std::vector<std::string>{"alice", "bob"}));
    ASSERT_EQ(owned->invited.size(), 1u);
    EXPECT_EQ(owned->invited[0].id(), "carol");
    const PrivateGroup *joined = bob.engine->group(created.id());
    EXPECT_TRUE(joined->accepted);
    EXPECT_EQ(joined->epoch(), 2);
    EXPECT_EQ(joined->joined, (std::vector<std::string>{"alice", "bob"}));

    // Carol's acceptance raises the epoch to 3 on all three devices, and no packet along the way
    // is refused.
    test::awaitTask(carol.engine->decide(created.id(), true));
    net.settle();
    for (GroupDevice *device : {&alice, &bob, &carol}) {
        const PrivateGroup *group = device->engine->group(created.id());
        EXPECT_EQ(group->epoch(), 3) << device->id;
        EXPECT_EQ(memberIds(*group), (std::vector<std::string>{"alice", "bob", "carol"})) << device->id;
    }
    EXPECT_TRUE(alice.refused.empty() && bob.refused.empty() && carol.refused.empty());
}

TEST_F(PrivateGroupPacketsTest, DeclineAndDepartureIssueNewEpochsThatDropTheMember) {
    const PrivateGroup created = test::awaitTask(alice.engine->create("Hikers", {bob.profile, carol.profile}));
    net.settle();
    test::awaitTask(bob.engine->decide(created.id(), true));
    // Bob accepts and carol declines. Carol's copy is marked declined right away and removed once
    // the exchange settles.
    test::awaitTask(carol.engine->decide(created.id(), false));
    EXPECT_TRUE(carol.engine->group(created.id())->declined);
    net.settle();
    EXPECT_EQ(carol.engine->group(created.id()), nullptr); // gone once alice took its "leave"
    // Epoch 1 is creation, epoch 2 is bob's join and epoch 3 is carol's decline.
    EXPECT_EQ(alice.engine->group(created.id())->epoch(), 3); // the decline also issued an epoch
    EXPECT_TRUE(alice.engine->group(created.id())->invited.empty());

    // Bob leaving makes alice issue epoch 4, after which she is the only member and the only
    // joined device. Bob keeps a copy marked declined and not accepted.
    test::awaitTask(bob.engine->leave(created.id()));
    net.settle();
    const PrivateGroup *owned = alice.engine->group(created.id());
    EXPECT_EQ(owned->epoch(), 4);
    EXPECT_EQ(memberIds(*owned), std::vector<std::string>{"alice"});
    EXPECT_EQ(owned->joined, std::vector<std::string>{"alice"});
    const PrivateGroup *left = bob.engine->group(created.id());
    EXPECT_TRUE(left->declined);
    EXPECT_FALSE(left->accepted);
}

TEST_F(PrivateGroupPacketsTest, EpochThatDropsTheOwnMemberDeclinesTheGroupWithoutSeenKey) {
    const std::string groupId = formGroup();
    // Carol leaves; bob hears the new epoch and stays, carol's own copy was declined by her leaving.
    test::awaitTask(carol.engine->leave(groupId));
    net.settle();
    EXPECT_EQ(memberIds(*bob.engine->group(groupId)), (std::vector<std::string>{"alice", "bob"}));

    // A manifest that drops bob, signed by the owner, declines bob's group and empties its queue.
    const std::string manifest = manifestOf(groupId, "alice", 9, {alice.profile});
    const Map packet = signedPacket(*alice.identity, Map{{"id", "m9"},
                                                         {"kind", "membership"},
                                                         {"group", groupId},
                                                         {"epoch", 9},
                                                         {"author", "alice"},
                                                         {"target", "bob"},
                                                         {"manifest", manifest},
                                                         {"manifestSignature", alice.identity->sign(manifest)}});
    // Queues parcels first, so the test can check that the decline empties bob's queue.
    test::awaitTask(bob.engine->post(groupId, "queued")); // leaves parcels in bob's queue
    ASSERT_GT(bob.engine->queue().size(), 0u);
    EXPECT_EQ(refusal(bob, alice, packetBytes(packet)), "");
    EXPECT_TRUE(bob.engine->group(groupId)->declined);
    EXPECT_EQ(bob.engine->queue().size(), 0u);
    // The packet is taken but its id does not enter the seen set.
    EXPECT_FALSE(bob.engine->seen().contains("m9"));
}

TEST_F(PrivateGroupPacketsTest, PostReachesEveryMemberAndReceiptsComeBack) {
    const std::string groupId = formGroup();
    // The message id starts with the author's identity id followed by ":".
    const std::string messageId = test::awaitTask(bob.engine->post(groupId, "  Meet at the bridge  "));
    EXPECT_TRUE(messageId.starts_with(bob.identity->id() + ":"));
    net.settle();
    // Alice and carol each store the trimmed text as sequence 1, unread, with bob's name. Each
    // raises one notice carrying that text.
    for (GroupDevice *device : {&alice, &carol}) {
        const PrivateGroup *group = device->engine->group(groupId);
        ASSERT_EQ(group->messages.size(), 1u) << device->id;
        const Map &message = *group->messages[0];
        EXPECT_EQ(message.at("text").asText(), "Meet at the bridge");
        EXPECT_EQ(message.at("author").asText(), "bob");
        EXPECT_EQ(message.at("authorName").asText(), "Bob");
        EXPECT_EQ(message.at("sequence").asInt(), 1);
        EXPECT_FALSE(message.at("read").asBool());
        ASSERT_EQ(device->notices.size(), 1u);
        EXPECT_EQ(device->notices[0].second, "Meet at the bridge");
    }
    // Bob's own copy records a delivered status per recipient. After settling the network has no
    // pending traffic, and bob's sequence counter stands at 1.
    const Map &own = *bob.engine->group(groupId)->messages[0];
    EXPECT_EQ(own.at("status").asMap(), (Map{{"alice", "delivered"}, {"carol", "delivered"}}));
    EXPECT_EQ(bob.engine->group(groupId)->nextSequence, 1);
    EXPECT_EQ(net.pending(), 0u);
    // The author keeps the receipt of each parcel it sealed.
    EXPECT_TRUE(bob.engine->receipts().contains(groupId + ":" + messageId + ":alice"));
    EXPECT_TRUE(bob.engine->receipts().contains(groupId + ":" + messageId + ":carol"));
}

TEST_F(PrivateGroupPacketsTest, FailedPacketLeavesNoTraceButItsRateCount) {
    const std::string groupId = formGroup();
    // Moves past the one-minute window, so frames from forming the group do not count toward the
    // receive rate.
    clock.advance(std::chrono::seconds(61)); // the frames of forming the group no longer count
    // Bob carries carol's parcel for alice, so alice's receipts below name a parcel bob holds.
    ASSERT_EQ(refusal(bob, carol, packetBytes(postPacket(carol, groupId, 3, alice, 1, "held"))), "");
    // Takes a snapshot of bob's state so the test can show that failed commits change nothing.
    const GroupRecords storedBefore = bob.store->records();
    const auto queueBefore = bob.engine->queue().size();
    const auto seenBefore = bob.engine->seen().size();
    const auto receiptsBefore = bob.engine->receipts().size();
    const int changedBefore = bob.changedCalls;

    // From here on every store commit fails, so each packet is refused with "Store unavailable".
    bob.store->failCommits = true;
    ASSERT_EQ(refusal(bob, alice, packetBytes(postPacket(alice, groupId, 3, bob, 1, "m"))), "Store unavailable");
    // One post plus 119 receipts (i from 2 to 120) makes 120 frames from alice within the minute.
    for (int i = 2; i <= 120; ++i) {
        const std::string message = carol.identity->id() + ":held";
        const Map receipt = signedPacket(*alice.identity, Map{{"id", "r" + std::to_string(i)},
                                                              {"kind", "receipt"},
                                                              {"group", groupId},
                                                              {"epoch", 3},
                                                              {"author", "alice"},
                                                              {"target", "carol"},
                                                              {"parcel", groupId + ":" + message + ":alice"},
                                                              {"message", message},
                                                              {"status", "delivered"}});
        ASSERT_EQ(refusal(bob, alice, packetBytes(receipt)), "Store unavailable") << i;
    }
    // The failed frames leave no receipt, message, replay window, queue entry, seen id, stored
    // record or change notification.
    EXPECT_EQ(bob.engine->receipts().size(), receiptsBefore);
    EXPECT_TRUE(bob.engine->group(groupId)->messages.empty());
    EXPECT_TRUE(bob.engine->group(groupId)->replayWindows.empty());
    EXPECT_EQ(bob.engine->queue().size(), queueBefore);
    EXPECT_EQ(bob.engine->seen().size(), seenBefore);
    EXPECT_EQ(bob.store->records(), storedBefore);
    EXPECT_EQ(bob.changedCalls, changedBefore);

    // The 120 failed frames still count: the next one within the minute is refused by the rate.
    bob.store->failCommits = false;
    // The rate still counts the 120 failed frames, so this post is refused until 60 more seconds
    // pass. After that the same bytes are taken, and bob stores the message.
    const Map post = postPacket(alice, groupId, 3, bob, 200, "late");
    EXPECT_EQ(refusal(bob, alice, packetBytes(post)), "Member receive rate exceeded");
    clock.advance(std::chrono::seconds(60));
    EXPECT_EQ(refusal(bob, alice, packetBytes(post)), "");
    EXPECT_EQ(bob.engine->group(groupId)->messages.size(), 1u);
}

TEST_F(PrivateGroupPacketsTest, ReceptionRefusals) {
    const std::string groupId = formGroup();
    // Copies bob's view of the group so its members can be put into a manifest at epoch 4.
    const PrivateGroup held = *bob.engine->group(groupId);
    bob.blocked.insert("dave");
    const std::string manifest1 = manifestOf(groupId, "alice", 1, {alice.profile});
    // Builds an invite from alice carrying the given manifest, signature, target and invitee
    // names. It carries no epoch field.
    auto invite = [&](const std::string &manifest, const std::string &signature, const std::string &target,
                      List invitees) {
        return signedPacket(*alice.identity, Map{{"id", "inv"},
                                                 {"kind", "invite"},
                                                 {"group", groupId},
                                                 {"author", "alice"},
                                                 {"invitees", invitees},
                                                 {"manifest", manifest},
                                                 {"manifestSignature", signature},
                                                 {"target", target}});
    };
    // Builds a frame with the id "f1", this group, epoch 3 and the given author. Fields in body
    // override these defaults, and the frame is signed with the author device's identity.
    auto frame = [&](const GroupDevice &author, Map body) {
        Map full{{"id", "f1"}, {"group", groupId}, {"epoch", 3}, {"author", author.id}};
        for (const auto &[k, v] : body)
            full.set(k, v);
        return signedPacket(*author.identity, full);
    };
    const std::string manifest4 = manifestOf(groupId, "alice", 4, held.members());

    struct Case {
        std::string name;
        GroupDevice *to;
        GroupDevice *from;
        Bytes bytes;
        std::string error;
    };
    // A post from alice to bob at epoch 3 with sequence 5. "relayed by a stranger" reuses it
    // unchanged.
    const Map post = postPacket(alice, groupId, 3, bob, 5, "p");
    Map unboundPost = post; // the parcel names carol while the body targets bob
    {
        Map body = parseJsonObject(post.at("body").asText());
        body.set("target", "carol");
        unboundPost = signedPacket(*alice.identity, body);
    }
    // Each case names the receiver, the sender, the raw bytes and the expected refusal. Size and
    // JSON shape are checked first, then the block list, the packet id, the group, signatures,
    // authority, the epoch and the content. "forged membership" carries a manifest that alice
    // signed but comes from mallory. "content for another" re-signs a post sealed for carol so
    // that it names bob; its signature passes, but opening the content for bob fails.
    std::vector<Case> cases = {
        {"too large", &bob, &alice, Bytes(16385, ' '), "Group packet too large"},
        {"not an object", &bob, &alice, toBytes("[1]"), "Invalid group packet"},
        {"malformed", &bob, &alice, toBytes("{\"body\":"), "Invalid JSON"},
        {"body not text", &bob, &alice, toBytes("{\"body\":{},\"signature\":\"x\"}"), "Unexpected value type"},
        {"blocked target", &bob, &alice, packetBytes(frame(alice, {{"kind", "post"}, {"target", "dave"}})),
         "Blocked group member"},
        {"long id", &bob, &alice, packetBytes(frame(alice, {{"id", std::string(257, 'x')}, {"kind", "close"}})),
         "Invalid packet ID"},
        {"unknown group", &bob, &alice,
         packetBytes(
             signedPacket(*alice.identity, Map{{"id", "x"}, {"kind", "post"}, {"group", "nope"}, {"author", "alice"}})),
         "Unknown group"},
        {"forged manifest", &mallory, &alice,
         packetBytes(invite(manifest1, mallory.identity->sign(manifest1), "mallory", {})), "Invalid group signature"},
        {"invite for another", &mallory, &alice,
         packetBytes(invite(manifest1, alice.identity->sign(manifest1), "bob", {})), "Unbound group invitation"},
        {"long roster", &mallory, &alice,
         packetBytes(invite(manifest1, alice.identity->sign(manifest1), "mallory", List(16, Value("x")))),
         "Invalid invitation roster"},
        {"decision to a member", &bob, &carol,
         packetBytes(frame(carol, {{"kind", "join"}, {"member", carol.profile.toJson()}})),
         "Group decision must reach its owner"},
        {"decision by a stranger", &alice, &mallory,
         packetBytes(frame(mallory, {{"kind", "join"}, {"member", mallory.profile.toJson()}})),
         "Invalid group decision"},
        {"forged membership", &bob, &mallory,
         packetBytes(frame(mallory, {{"kind", "membership"},
                                     {"epoch", 4},
                                     {"author", "alice"},
                                     {"target", "bob"},
                                     {"manifest", manifest4},
                                     {"manifestSignature", alice.identity->sign(manifest4)}})),
         "Unauthorized membership update"},
        {"stale epoch", &bob, &alice, packetBytes(frame(alice, {{"epoch", 2}, {"kind", "close"}})),
         "Unauthorized group frame"},
        {"relayed by a stranger", &bob, &mallory, packetBytes(post), "Unauthorized group frame"},
        {"close by a member", &bob, &carol, packetBytes(frame(carol, {{"kind", "close"}})),
         "Only owner can close a group"},
        {"unbound post", &bob, &alice, packetBytes(unboundPost), "Unbound group message"},
        {"sequence zero", &bob, &alice, packetBytes(postPacket(alice, groupId, 3, bob, 0, "z")),
         "Invalid group sequence"},
        {"content for another", &bob, &alice, packetBytes([&] {
             // Re-addresses carol's parcel to bob by rewriting its id and target, then signs it
             // again with alice's key.
             Map body = parseJsonObject(postPacket(alice, groupId, 3, carol, 6, "q").at("body").asText());
             body.set("id", groupId + ":" + body.at("message").asText() + ":bob");
             body.set("target", "bob");
             return signedPacket(*alice.identity, body);
         }()),
         "Authentication failed"},
        {"bad receipt", &bob, &carol,
         packetBytes(frame(carol, {{"kind", "receipt"}, {"parcel", "x"}, {"message", "m"}, {"status", "delivered"}})),
         "Invalid group receipt"},
        {"unknown kind", &bob, &alice, packetBytes(frame(alice, {{"kind", "poll"}})), "Unknown group frame"},
    };
    // Every case must be refused with its text and must not grow the receiver's seen set.
    for (const auto &c : cases) {
        const auto seenBefore = c.to->engine->seen().size();
        EXPECT_EQ(refusal(*c.to, *c.from, c.bytes), c.error) << c.name;
        EXPECT_EQ(c.to->engine->seen().size(), seenBefore) << c.name;
    }
    // No refused case may create a group on mallory's engine or withdraw bob's acceptance.
    EXPECT_TRUE(mallory.engine->groups().empty());
    EXPECT_TRUE(bob.engine->group(groupId)->accepted);
}

TEST_F(PrivateGroupPacketsTest, PendingGroupTakesNoPostsAndStaleMembershipChangesNothing) {
    const PrivateGroup created = test::awaitTask(alice.engine->create("Hikers", {bob.profile}));
    net.settle();
    const std::string groupId = created.id();
    // A post to a group that bob has not accepted is refused.
    EXPECT_EQ(refusal(bob, alice, packetBytes(postPacket(alice, groupId, 1, bob, 1, "a"))),
              "Group has not been accepted");

    test::awaitTask(bob.engine->decide(groupId, true));
    net.settle();
    ASSERT_EQ(bob.engine->group(groupId)->epoch(), 2);
    // Epoch 2 equals bob's current epoch, so this manifest is stale.
    const std::string stale = manifestOf(groupId, "alice", 2, {alice.profile});
    const Map packet = signedPacket(*alice.identity, Map{{"id", "old"},
                                                         {"kind", "membership"},
                                                         {"group", groupId},
                                                         {"epoch", 2},
                                                         {"author", "alice"},
                                                         {"target", "bob"},
                                                         {"manifest", stale},
                                                         {"manifestSignature", alice.identity->sign(stale)}});
    // The stale membership packet is taken without error. It changes no members and does not enter
    // the seen set.
    EXPECT_EQ(refusal(bob, alice, packetBytes(packet)), "");
    EXPECT_EQ(memberIds(*bob.engine->group(groupId)), (std::vector<std::string>{"alice", "bob"}));
    EXPECT_FALSE(bob.engine->seen().contains("old"));
}

TEST_F(PrivateGroupPacketsTest, RelayedParcelIsQueuedUnopenedAndCountedOnce) {
    const std::string groupId = formGroup();
    // A post from alice meant for carol, which bob receives.
    const Map forCarol = postPacket(alice, groupId, 3, carol, 7, "r");
    EXPECT_EQ(refusal(bob, alice, packetBytes(forCarol)), "");
    // The parcel key is group:message:recipient, and the message id is alice's identity id
    // followed by ":r".
    const std::string parcel = groupId + ":" + alice.identity->id() + ":r:carol";
    EXPECT_TRUE(bob.engine->queue().contains(parcel));
    // Bob neither opens the parcel nor records a replay window for it.
    EXPECT_TRUE(bob.engine->group(groupId)->messages.empty());
    EXPECT_TRUE(bob.engine->group(groupId)->replayWindows.empty());
    // The same parcel again is ignored through its seen key.
    const auto seen = bob.engine->seen().size();
    // Receiving the same parcel again is taken without error and does not grow the seen set.
    EXPECT_EQ(refusal(bob, alice, packetBytes(forCarol)), "");
    EXPECT_EQ(bob.engine->seen().size(), seen);
}

TEST_F(PrivateGroupPacketsTest, InviteForHeldGroupRefreshesNamesAndKeepsStanding) {
    const std::string groupId = formGroup();
    // An epoch-1 manifest for a group that bob already holds at epoch 3.
    const std::string manifest1 = manifestOf(groupId, "alice", 1, {alice.profile});
    const Map invite = signedPacket(*alice.identity, Map{{"id", "again"},
                                                         {"kind", "invite"},
                                                         {"group", groupId},
                                                         {"author", "alice"},
                                                         {"invitees", List{"Robert"}},
                                                         {"manifest", manifest1},
                                                         {"manifestSignature", alice.identity->sign(manifest1)},
                                                         {"target", "bob"}});
    // The invite replaces the stored invitation names, while bob stays accepted at epoch 3.
    EXPECT_EQ(refusal(bob, alice, packetBytes(invite)), "");
    const PrivateGroup *group = bob.engine->group(groupId);
    EXPECT_TRUE(group->accepted);
    EXPECT_EQ(group->epoch(), 3);
    EXPECT_EQ(group->invitationNames, std::vector<std::string>{"Robert"});
}

TEST_F(PrivateGroupPacketsTest, GroupIdWithBarIsRefused) {
    // The group id contains "|".
    const std::string manifest = manifestOf("a|b", "alice", 1, {alice.profile});
    const Map invite = signedPacket(*alice.identity, Map{{"id", "i"},
                                                         {"kind", "invite"},
                                                         {"group", "a|b"},
                                                         {"author", "alice"},
                                                         {"invitees", List{}},
                                                         {"manifest", manifest},
                                                         {"manifestSignature", alice.identity->sign(manifest)},
                                                         {"target", "bob"}});
    // The invite is refused as an invalid manifest, and bob stores no group.
    EXPECT_EQ(refusal(bob, alice, packetBytes(invite)), "Invalid group manifest");
    EXPECT_TRUE(bob.engine->groups().empty());
}

} // namespace
