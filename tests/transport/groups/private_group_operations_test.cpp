/*
 * Tests that a group engine's own operations enforce their rules: create, leave, decide, post,
 * markRead and clearHistory. Each test drives alice's engine, and sometimes the other devices'
 * engines, through the shared GroupNetworkTest network. It then inspects groups, queued parcels
 * and stored records. failure() reads a task's refusal text, and an empty string means the call
 * was taken. net.settle() lets queued traffic reach the online devices, and setting a device's
 * online flag to false holds its traffic in the queue.
 */
#include <gtest/gtest.h>

#include "group_network.h"

using namespace zorim;
using namespace zorim::test;

namespace {

// Adds a fourth device, dave, to the fixture's network so the tests can use a group of three
// invitees and an invitee that is blocked.
class PrivateGroupOperationsTest : public GroupNetworkTest {
protected:
    // Initialised as a member before SetUp runs, so dave already exists when SetUp connects the
    // four devices.
    GroupDevice &dave = net.add("dave", "Dave");

    // Connects the four named devices so they can reach one another.
    void SetUp() override { net.connect({"alice", "bob", "carol", "dave"}); }

    // Forms a group owned by alice with the given invitees.
    std::string formGroup(const std::vector<GroupDevice *> &members) { return net.formGroup(alice, members); }

    // Returns the "kind" field of each of a device's queued entries, in the queue's iteration
    // order.
    std::vector<std::string> queuedKinds(GroupDevice &device) {
        std::vector<std::string> kinds;
        for (const auto &[key, entry] : device.engine->queue())
            kinds.emplace_back(entry->text("kind"));
        return kinds;
    }
};

TEST_F(PrivateGroupOperationsTest, CreateRefusals) {
    std::vector<PeerProfile> fifteen;
    // Adds sixteen contacts; only the first fifteen go into fifteen, and p15 is kept back to build
    // the sixteen-invitee list.
    for (int i = 0; i < 16; ++i) {
        GroupDevice &d = net.add("p" + std::to_string(i));
        alice.contacts.insert(d.id);
        if (i < 15) fifteen.push_back(d.profile);
    }
    std::vector<PeerProfile> sixteen = fifteen;
    sixteen.push_back(net["p15"].profile);
    // Uses bob's id with carol's keys, so the invitee's keys do not match the bob that alice
    // knows.
    const PeerProfile otherKeys("bob", "Bob", 0, "unspecified", carol.identity->publicKeys());
    // Carries a valid key set, but zed is not among alice's contacts.
    const PeerProfile stranger("zed", "Zed", 0, "unspecified", carol.identity->publicKeys());
    // Blocking dave makes him a refused invitee even though he is a contact.
    alice.blocked.insert("dave");
    struct Case {
        std::string name;
        std::vector<PeerProfile> invitees;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"none", {}, "Invalid group members"},
        {"sixteen", sixteen, "Invalid group members"},
        {"twice", {bob.profile, bob.profile}, "Invalid group members"},
        {"the own member", {bob.profile, alice.profile}, "Invalid group members"},
        {"other keys", {otherKeys}, "Unsupported or unconsented member"},
        {"not a contact", {stranger}, "Unsupported or unconsented member"},
        {"blocked", {dave.profile}, "Unsupported or unconsented member"},
    };
    // Each case must be refused with its own error text, which is reported under the case's name.
    for (const auto &c : cases)
        EXPECT_EQ(failure(alice.engine->create("G", c.invitees)), c.error) << c.name;
    // No refused create may leave a group behind.
    EXPECT_TRUE(alice.engine->groups().empty());
    // A name of spaces only is refused as a bad manifest rather than as a member error.
    EXPECT_EQ(failure(alice.engine->create("   ", {bob.profile})), "Invalid group manifest");

    // Fifteen invitees are taken, where sixteen are refused. The group starts with the owner as
    // its only member and all fifteen as invited.
    const PrivateGroup group = test::awaitTask(alice.engine->create("Fifteen", fifteen));
    EXPECT_EQ(group.members().size(), 1u);
    EXPECT_EQ(group.invited.size(), 15u);
    std::vector<std::string> recipients;
    // Each queued entry must be an invite. The test expects the first recipient to be p0 and the
    // last to be p14.
    for (const auto &[key, entry] : alice.engine->queue()) {
        EXPECT_EQ(entry->text("kind"), "invite");
        recipients.push_back(entry->json.at("recipient").asText());
    }
    EXPECT_EQ(recipients.size(), 15u);
    EXPECT_EQ(recipients.front(), "p0");
    EXPECT_EQ(recipients.back(), "p14");
}

TEST_F(PrivateGroupOperationsTest, GroupLimitCountsInactiveGroups) {
    // Creates 32 groups and leaves the sixteen with even indexes, so half of them are inactive.
    for (int i = 0; i < 32; ++i) {
        const PrivateGroup group = test::awaitTask(alice.engine->create("G" + std::to_string(i), {bob.profile}));
        if (i % 2 == 0) test::awaitTask(alice.engine->leave(group.id()));
    }
    // The 33rd create is refused even though only 16 groups are active, and the 32 groups held are
    // all still listed.
    EXPECT_EQ(failure(alice.engine->create("G32", {bob.profile})), "Group limit reached");
    EXPECT_EQ(alice.engine->groups().size(), 32u);
}

TEST_F(PrivateGroupOperationsTest, DecideOnlyOncePerInvitation) {
    const PrivateGroup created = test::awaitTask(alice.engine->create("Hikers", {bob.profile}));
    net.settle();
    // Bob declines, which queues one "leave" and nothing else.
    test::awaitTask(bob.engine->decide(created.id(), false));
    EXPECT_EQ(queuedKinds(bob), std::vector<std::string>{"leave"});
    // A second decision, a decision on an unknown id and a decision by the owner all get the same
    // refusal.
    EXPECT_EQ(failure(bob.engine->decide(created.id(), true)), "No pending invitation");
    EXPECT_EQ(failure(bob.engine->decide("unknown", true)), "No pending invitation");
    EXPECT_EQ(failure(alice.engine->decide(created.id(), true)), "No pending invitation");
}

TEST_F(PrivateGroupOperationsTest, PostTextBoundsAndStanding) {
    const std::string groupId = formGroup({&bob});
    auto repeated = [](const std::string &unit, int times) {
        std::string out;
        for (int i = 0; i < times; ++i)
            out += unit;
        return out;
    };
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    // The limit is measured in bytes of the raw text before trimming. "2048 bytes" is
    // 1024+512+256+256 = 2048 and is taken, while 2049 bytes is refused. "long with spaces" is
    // 2050 bytes, so it is refused even though it trims to 2040. 1024 two-byte letters make 2048
    // bytes and are taken, and one more byte is refused.
    const std::vector<Case> cases = {
        {"2048 bytes", std::string(1024, 'a') + std::string(512, 'b') + std::string(256, 'c') + std::string(256, 'd'),
         ""},
        {"2049 bytes", std::string(2049, 'a'), "Invalid group text"},
        {"long with spaces", std::string(2040, 'a') + std::string(10, ' '), "Invalid group text"},
        {"spaces only", " \n\t ", "Invalid group text"},
        {"1024 two-byte letters", repeated("\u00e9", 1024), ""},
        {"1024 two-byte letters and one more byte", repeated("\u00e9", 1024) + "a", "Invalid group text"},
    };
    // Only the two cases with an empty error are taken, and each of them uses up a sequence
    // number.
    for (const auto &c : cases)
        EXPECT_EQ(failure(alice.engine->post(groupId, c.text)), c.error) << c.name;
    EXPECT_EQ(alice.engine->group(groupId)->nextSequence, 2); // only the two posts that were taken

    // Carol is invited to a second group but has not decided yet.
    const PrivateGroup pending = test::awaitTask(alice.engine->create("Pending", {carol.profile}));
    net.settle();
    EXPECT_EQ(failure(carol.engine->post(pending.id(), "hi")), "Group not accepted");
    // An id that carol does not hold gets the same refusal as a group she has not accepted.
    EXPECT_EQ(failure(carol.engine->post("unknown", "hi")), "Group not accepted");
    // Accepted, but the owner's epoch that lists carol has not come yet.
    carol.online = false;
    test::awaitTask(carol.engine->decide(pending.id(), true));
    EXPECT_EQ(failure(carol.engine->post(pending.id(), "hi")), "Group not accepted");
    // The owner alone in its group has nobody to post to; the refusal leaves the sequence as it was.
    EXPECT_EQ(failure(alice.engine->post(pending.id(), "hi")), "No joined members");
    EXPECT_EQ(alice.engine->group(pending.id())->nextSequence, 0);
    // A meeting point is stored as such.
    test::awaitTask(alice.engine->post(groupId, " here ", true));
    // The meeting post is the last message, and its text is stored with the surrounding spaces
    // trimmed.
    const Map &last = *alice.engine->group(groupId)->messages.back();
    EXPECT_EQ(last.at("contentType").asText(), "meeting");
    EXPECT_EQ(last.at("text").asText(), "here");
}

TEST_F(PrivateGroupOperationsTest, PostRefusesWhatTheQueueCannotTake) {
    // The big group has three joined members besides alice, so each post there queues three
    // parcels. The small group has only bob, so each post there queues one.
    const std::string big = formGroup({&bob, &carol, &dave});
    const PrivateGroup small = test::awaitTask(alice.engine->create("Small", {bob.profile}));
    net.settle();
    test::awaitTask(bob.engine->decide(small.id(), true));
    net.settle();
    // Taking every member offline keeps new parcels in alice's queue.
    for (GroupDevice *d : {&bob, &carol, &dave})
        d->online = false;
    clock.advance(std::chrono::hours(24)); // the packets of forming the groups expire
    net.startFlush(alice);
    // The flush after 24 hours must have purged every parcel left from forming the groups, so the
    // count below starts from zero.
    ASSERT_EQ(alice.engine->queue().size(), 0u);
    // One parcel per post in the small group; the first expires a second before the others.
    test::awaitTask(alice.engine->post(small.id(), "first"));
    clock.advance(std::chrono::seconds(1));
    // Fills the queue with one-parcel posts up to 510 entries.
    while (alice.engine->queue().size() < 510)
        test::awaitTask(alice.engine->post(small.id(), "fill"));
    const auto sequence = alice.engine->group(big)->nextSequence;
    // 510 + 3 parcels would not fit, so the whole post is refused. No parcel is queued and the big
    // group's sequence is not used up.
    EXPECT_EQ(failure(alice.engine->post(big, "three parcels")), "Group queue full");
    EXPECT_EQ(alice.engine->queue().size(), 510u);
    EXPECT_EQ(alice.engine->group(big)->nextSequence, sequence);
    // Now exactly 24 hours after the "first" post, so that parcel is purged while the "fill"
    // parcels stay.
    clock.advance(std::chrono::hours(24) - std::chrono::seconds(1));
    test::awaitTask(alice.engine->post(big, "three parcels")); // the purge made room: 509 + 3
    EXPECT_EQ(alice.engine->queue().size(), 512u);
    // Alice has no unread messages in the small group, so markRead succeeds without queueing a
    // receipt.
    EXPECT_EQ(failure(alice.engine->markRead(small.id())), ""); // nothing unread: no receipt needed
}

TEST_F(PrivateGroupOperationsTest, LeaveQueuesOneDepartureAndDropsTheGroupsPackets) {
    const std::string groupId = formGroup({&bob, &carol});
    bob.online = false;
    carol.online = false;
    // With bob and carol offline, the posts of alice and carol stay in their senders' queues.
    test::awaitTask(alice.engine->post(groupId, "waiting"));
    test::awaitTask(carol.engine->post(groupId, "mine"));
    // Carol's leave must drop her own queued post for this group, which leaves only the "leave"
    // entry.
    test::awaitTask(carol.engine->leave(groupId));
    std::vector<std::string> carols;
    for (const auto &[key, entry] : carol.engine->queue()) {
        if (entry->json.at("group").asText() == groupId) carols.emplace_back(entry->text("kind"));
    }
    EXPECT_EQ(carols, std::vector<std::string>{"leave"});
    // Carol's own copy of the group no longer lists her as joined.
    EXPECT_FALSE(carol.engine->group(groupId)->hasJoined("carol"));

    test::awaitTask(alice.engine->leave(groupId));
    std::vector<std::string> alices;
    // When the owner leaves, its queued post is dropped and one "close" entry with a null
    // recipient is queued instead.
    for (const auto &[key, entry] : alice.engine->queue()) {
        if (entry->json.at("group").asText() == groupId) {
            alices.emplace_back(entry->text("kind"));
            EXPECT_TRUE(entry->json.at("recipient").isNull());
        }
    }
    EXPECT_EQ(alices, std::vector<std::string>{"close"});
    EXPECT_EQ(alice.engine->group(groupId)->messages.size(), 1u); // messages stay
}

TEST_F(PrivateGroupOperationsTest, MarkReadAndClearHistory) {
    const std::string groupId = formGroup({&bob, &carol});
    test::awaitTask(bob.engine->post(groupId, "one"));
    test::awaitTask(carol.engine->post(groupId, "two"));
    net.settle();
    dave.online = false;
    bob.online = false;
    carol.online = false;
    // Bob and carol posted one message each, so alice's markRead queues one read receipt per
    // message.
    test::awaitTask(alice.engine->markRead(groupId));
    std::size_t readReceipts = 0;
    for (const auto &[key, entry] : alice.engine->queue()) {
        readReceipts += entry->text("kind") == "receipt" && entry->text("status") == "read" ? 1 : 0;
    }
    EXPECT_EQ(readReceipts, 2u);
    for (const auto &message : alice.engine->group(groupId)->messages)
        EXPECT_TRUE(message->at("read").asBool());

    // A pending invitation elsewhere, a post and a receipt wait in the queue; clearing keeps the invite.
    test::awaitTask(alice.engine->create("Other", {dave.profile}));
    // Alice's own post queues post parcels and uses up sequence 1.
    test::awaitTask(alice.engine->post(groupId, "three"));
    const auto changed = alice.changedCalls;
    // clearHistory must raise the changed callback exactly once.
    test::awaitTask(alice.engine->clearHistory());
    EXPECT_EQ(alice.changedCalls, changed + 1);
    // Both groups are kept and the history is emptied. nextSequence stays at 1, so clearing does
    // not reset the sequence.
    EXPECT_EQ(alice.engine->groups().size(), 2u);
    EXPECT_TRUE(alice.engine->group(groupId)->messages.empty());
    EXPECT_EQ(alice.engine->group(groupId)->nextSequence, 1);
    EXPECT_TRUE(alice.engine->receipts().empty());
    // Post and receipt entries are dropped from the queue, while the single invite stays.
    for (const auto &kind : queuedKinds(alice))
        EXPECT_TRUE(kind != "post" && kind != "receipt") << kind;
    EXPECT_EQ(std::ranges::count(queuedKinds(alice), "invite"), 1);
    // No stored record key may keep a message or receipt prefix.
    for (const auto &[key, text] : alice.store->records()) {
        EXPECT_FALSE(key.starts_with("message|") || key.starts_with("receipt|")) << key;
    }
}

} // namespace
