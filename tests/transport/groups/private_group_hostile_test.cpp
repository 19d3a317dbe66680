/*
 * Drives alice's engine with validly signed but useless receipts, a full queue, a flood of
 * invitations from one contact, and a replay of every packet already delivered. It checks that the
 * bounded tables stay bounded and that repeated packets change neither the store nor the notices.
 * The fixture helpers build signed receipts and read back queued receipt statuses, pending
 * invitations and stored group keys.
 */
#include <gtest/gtest.h>

#include "group_network.h"

// A joined member or a contact that tries to use up the engine's bounded tables, and packets that the
// transport hands over a second time.

using namespace zorim;
using namespace zorim::test;

namespace {

class PrivateGroupHostileTest : public GroupNetworkTest {
protected:
    /// Alice's group with bob and carol joined (epoch 3).
    std::string formGroup() { return net.formGroup(alice, {&bob, &carol}, true); }

    /// A receipt that `author` signs for the parcel of `messageId` addressed to it.
    static Map receiptPacket(const GroupDevice &author, const std::string &groupId, const std::string &id,
                             const std::string &messageId, const std::string &target,
                             const std::string &status = "delivered") {
        // Epoch 3 matches the group from formGroup, and the parcel is group:message:author, the
        // parcel addressed to the receipt's own author.
        return signedPacket(*author.identity, Map{{"id", id},
                                                  {"kind", "receipt"},
                                                  {"group", groupId},
                                                  {"epoch", 3},
                                                  {"author", author.id},
                                                  {"target", target},
                                                  {"parcel", groupId + ":" + messageId + ":" + author.id},
                                                  {"message", messageId},
                                                  {"status", status}});
    }

    // Collects the status of every queued receipt for one parcel, so a test can see how many are
    // waiting and which status they carry.
    static std::vector<std::string> queuedReceiptStatuses(const GroupDevice &device, const std::string &parcel) {
        std::vector<std::string> statuses;
        for (const auto &[key, entry] : device.engine->queue()) {
            if (entry->text("kind") == "receipt" && entry->text("parcel") == parcel)
                statuses.emplace_back(entry->text("status"));
        }
        return statuses;
    }

    static std::size_t pendingInvitations(const GroupDevice &device) {
        std::size_t count = 0;
        for (const auto &group : device.engine->groups())
            count += !group.accepted && !group.declined ? 1 : 0;
        return count;
    }

    static bool stored(const GroupDevice &device, const std::string &groupId) {
        for (const auto &[key, text] : device.store->records()) {
            if (key == "group|" + groupId) return true;
        }
        return false;
    }
};

TEST_F(PrivateGroupHostileTest, ReceiptsForParcelsNeverHeldAreDroppedAndCannotFillTheQueue) {
    const std::string groupId = formGroup();
    // 510 well-formed receipts for messages that never existed, within bob's frame rate.
    for (int i = 0; i < 510; ++i) {
        // The clock moves 61 seconds before every hundredth receipt (i = 0, 100, ..., 500), which
        // keeps bob within his frame rate.
        if (i % 100 == 0) clock.advance(std::chrono::seconds(61));
        const std::string messageId = bob.identity->id() + ":none" + std::to_string(i);
        // An empty refusal means the packet was taken without complaint, even though alice never
        // held any of these parcels.
        ASSERT_EQ(refusal(alice, bob, receiptPacket(bob, groupId, "f" + std::to_string(i), messageId, "bob")), "") << i;
    }
    // Nothing was kept from them: no receipt is queued and no receipt is recorded.
    for (const auto &[key, entry] : alice.engine->queue())
        EXPECT_NE(entry->text("kind"), "receipt") << key;
    EXPECT_TRUE(alice.engine->receipts().empty());

    // A genuine post still reaches alice, and her own posts still go out.
    test::awaitTask(carol.engine->post(groupId, "genuine"));
    net.settle();
    ASSERT_EQ(alice.notices.size(), 1u);
    EXPECT_EQ(alice.notices[0].second, "genuine");
    EXPECT_TRUE(alice.refused.empty());
    // An empty failure means alice's own post still runs.
    EXPECT_EQ(failure(alice.engine->post(groupId, "mine")), "");
    net.settle();

    // Many receipts (new ids) for one parcel alice holds leave one waiting, the newest; "read" stays.
    const std::string messageId = alice.engine->group(groupId)->messages.back()->at("id").asText();
    // The parcel is the one alice sent to bob, matching the parcel that receiptPacket builds from
    // bob's id.
    const std::string parcel = groupId + ":" + messageId + ":bob";
    // This move starts a fresh rate window for the next 50 receipts.
    clock.advance(std::chrono::seconds(61));
    for (int i = 0; i < 50; ++i) {
        // The eleventh receipt says "read"; the later "delivered" ones must not lower it.
        const std::string status = i == 10 ? "read" : "delivered";
        ASSERT_EQ(
            refusal(alice, bob, receiptPacket(bob, groupId, "again" + std::to_string(i), messageId, "alice", status)),
            "")
            << i;
    }
    EXPECT_EQ(queuedReceiptStatuses(alice, parcel), std::vector<std::string>{"read"});
    EXPECT_EQ(alice.engine->group(groupId)->messages.back()->at("status").asMap().at("bob").asText(), "read");
}

TEST_F(PrivateGroupHostileTest, PostIsKeptWhenItsReceiptCannotBeQueued) {
    const std::string groupId = formGroup();
    // Alice's queue is full of packets for nobody.
    GroupRecords records = alice.store->records();
    // The existing queue records are dropped, so exactly 512 fillers make up the queue.
    std::erase_if(records, [](const auto &r) { return r.first.starts_with("queue|"); });
    // The fillers expire one hour (3,600,000 ms) after the test clock's current time.
    const std::int64_t expires = epochMillis(clock.now()) + 3'600'000;
    for (int i = 0; i < 512; ++i) {
        const std::string id = "fill" + std::to_string(i);
        const Map body{{"id", id}, {"kind", "membership"}, {"group", groupId}, {"author", "alice"}};
        const Map entry{{"packet", Map{{"body", encodeJson(body)}, {"signature", ""}}},
                        {"group", groupId},
                        {"recipient", "nobody"},
                        {"expires", expires},
                        {"sent", Map()}};
        records.emplace_back("queue|" + id, encodeJson(entry));
    }
    alice.store->setRecords(records);
    net.restart(alice);
    ASSERT_EQ(alice.engine->queue().size(), 512u);

    const Map post = postPacket(carol, groupId, 3, alice, 1, "p", "still here");
    EXPECT_EQ(refusal(alice, carol, post), "");
    ASSERT_EQ(alice.engine->group(groupId)->messages.size(), 1u);
    EXPECT_EQ(alice.engine->group(groupId)->messages[0]->at("text").asText(), "still here");
    // Parcel ids read group:message:recipient, where the message id is carol's id followed by
    // ":p".
    const std::string parcel = groupId + ":" + carol.identity->id() + ":p:alice";
    EXPECT_TRUE(alice.engine->receipts().contains(parcel)); // kept to answer the parcel's next repeat
    // The queue is still at 512: the receipt could not be queued, yet the post was stored.
    EXPECT_EQ(alice.engine->queue().size(), 512u);
    // The same parcel again changes nothing and is not refused either.
    EXPECT_EQ(refusal(alice, carol, post), "");
    EXPECT_EQ(alice.engine->group(groupId)->messages.size(), 1u);
}

TEST_F(PrivateGroupHostileTest, OneContactHoldsAtMostFourPendingInvitationsAndDeclinedOnesGo) {
    std::vector<std::string> invitations;
    // Bob invites alice to six groups of his own.
    for (int i = 0; i < 6; ++i)
        invitations.push_back(test::awaitTask(bob.engine->create("G" + std::to_string(i), {alice.profile})).id());
    net.settle();
    // Alice holds only four of them and refuses the rest.
    EXPECT_EQ(pendingInvitations(alice), 4u);
    EXPECT_EQ(alice.engine->groups().size(), 4u);
    ASSERT_FALSE(alice.refused.empty());
    EXPECT_EQ(alice.refused.back(), "Conflicting group invitation");

    // Declined invitations are removed once bob has taken their "leave"; bob's other two then get through.
    std::vector<std::string> declined;
    for (const auto &group : alice.engine->groups())
        declined.push_back(group.id());
    for (const auto &id : declined)
        test::awaitTask(alice.engine->decide(id, false));
    net.settle();
    for (const auto &id : declined) {
        EXPECT_EQ(alice.engine->group(id), nullptr) << id;
        EXPECT_FALSE(stored(alice, id)) << id;
        // An empty invited list on bob's side shows that he took the "leave".
        EXPECT_TRUE(bob.engine->group(id)->invited.empty()) << id;
    }
    EXPECT_EQ(pendingInvitations(alice), 2u);
    EXPECT_EQ(alice.engine->groups().size(), 2u);

    // A group alice was a member of stays with its messages after she leaves it.
    const std::string kept = net.formGroup(carol, {&alice});
    test::awaitTask(carol.engine->post(kept, "remember"));
    net.settle();
    test::awaitTask(alice.engine->leave(kept));
    net.settle();
    ASSERT_NE(alice.engine->group(kept), nullptr);
    EXPECT_TRUE(alice.engine->group(kept)->declined);
    EXPECT_EQ(alice.engine->group(kept)->messages.size(), 1u);
}

TEST_F(PrivateGroupHostileTest, DeclinedInvitationsLeaveThePlacesAndGoWhenTheirLeaveExpires) {
    std::vector<std::string> invitations;
    for (int i = 0; i < 4; ++i)
        invitations.push_back(test::awaitTask(bob.engine->create("G" + std::to_string(i), {alice.profile})).id());
    net.settle();
    // With bob offline, alice's "leave" answers stay queued, so the declined invitations stay
    // held.
    bob.online = false; // the "leave" answers wait for bob
    for (const auto &id : invitations)
        test::awaitTask(alice.engine->decide(id, false));
    // With carol offline, alice's own creations cannot reach their invitee.
    carol.online = false;
    // 32 own groups fit beside the four declined invitations, so those invitations do not count
    // toward the limit, and the 33rd creation is refused: 32 + 4 = 36 held.
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(failure(alice.engine->create("Own" + std::to_string(i), {carol.profile})), "") << i;
    EXPECT_EQ(failure(alice.engine->create("Own32", {carol.profile})), "Group limit reached");
    EXPECT_EQ(alice.engine->groups().size(), 36u);

    net.restart(alice); // 36 held, 32 of them taking places
    EXPECT_EQ(alice.engine->groups().size(), 36u);
    // After a day the queued "leave" answers have expired, and the flush removes the four declined
    // invitations, leaving alice's 32.
    clock.advance(std::chrono::hours(24));
    net.startFlush(alice);
    EXPECT_EQ(alice.engine->groups().size(), 32u);
    for (const auto &id : invitations)
        EXPECT_EQ(alice.engine->group(id), nullptr) << id;
}

TEST_F(PrivateGroupHostileTest, PacketsHandedOverAgainAreRepeats) {
    const PrivateGroup created = test::awaitTask(alice.engine->create("Hikers", {bob.profile, carol.profile}));
    const std::string groupId = created.id();
    net.settle();
    test::awaitTask(bob.engine->decide(groupId, true));
    net.settle();
    test::awaitTask(carol.engine->decide(groupId, false));
    net.settle();
    test::awaitTask(bob.engine->post(groupId, "one"));
    test::awaitTask(alice.engine->post(groupId, "two"));
    net.settle();
    test::awaitTask(alice.engine->markRead(groupId));
    net.settle();
    EXPECT_EQ(carol.engine->group(groupId), nullptr); // declined, its "leave" taken

    // Delivers again every logged packet from index `from` onward, and expects no refusal, no
    // store change and no new notice on any device; it gives the number of packets replayed.
    auto replay = [&](std::size_t from) {
        // Later, when the transport no longer remembers them, every packet arrives again.
        clock.advance(std::chrono::minutes(2));
        std::map<std::string, GroupRecords> before;
        std::map<std::string, std::size_t> notices;
        for (GroupDevice *device : {&alice, &bob, &carol}) {
            before[device->id] = device->store->records();
            notices[device->id] = device->notices.size();
        }
        // The log is copied first, so the loop never walks entries added while it runs.
        const std::vector<GroupNetwork::Delivery> log(net.delivered.begin() + static_cast<std::ptrdiff_t>(from),
                                                      net.delivered.end());
        for (const auto &d : log) {
            // The packet's body is itself JSON text; it is parsed here only to name its kind in
            // failure messages.
            const Map body = parseJsonObject(parseJsonObject(toText(d.bytes)).at("body").asText());
            EXPECT_EQ(refusal(net[d.to], net[d.from], d.bytes), "")
                << d.from << ">" << d.to << " " << body.at("kind").asText();
        }
        for (GroupDevice *device : {&alice, &bob, &carol}) {
            EXPECT_EQ(device->store->records(), before[device->id]) << device->id;
            EXPECT_EQ(device->notices.size(), notices[device->id]) << device->id;
        }
        EXPECT_EQ(carol.engine->group(groupId), nullptr);
        return log.size();
    };
    ASSERT_TRUE(alice.refused.empty() && bob.refused.empty() && carol.refused.empty());
    // The whole exchange above logged more than eight packets.
    EXPECT_GT(replay(0), 8u);

    // The mark makes the second replay cover only the packets sent after alice leaves.
    const std::size_t mark = net.delivered.size();
    test::awaitTask(alice.engine->leave(groupId));
    net.settle();
    ASSERT_TRUE(bob.engine->group(groupId)->declined);
    EXPECT_EQ(replay(mark), 1u); // the close
}

} // namespace
