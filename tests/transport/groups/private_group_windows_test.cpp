/*
 * Covers the limits a group engine keeps over time: per-author replay windows of 1024 sequences, a
 * rate of 30 posts a minute per author, the 24-hour expiry of queue entries, seen keys and pending
 * member statuses, and caps on stored seen keys and receipts. Tests call recordSequence directly
 * or feed hand-built packets through refusal, which returns the error text, with an empty string
 * for acceptance. The manual clock is moved to hit each boundary exactly, one millisecond before
 * expiry and at it.
 */
#include <gtest/gtest.h>

#include "group_network.h"
#include "session/sealed_payload.h"

using namespace zorim;
using namespace zorim::test;

namespace {

class PrivateGroupWindowsTest : public GroupNetworkTest {
protected:
    std::string formGroup() {
        const std::string groupId = net.formGroup(alice, {&bob, &carol});
        // Moving 61 s on puts every packet sent while forming outside the one-minute rate window.
        clock.advance(std::chrono::seconds(61)); // forming the group counts toward no rate below
        return groupId;
    }

    /// A post at the author's current epoch.
    Map postPacket(const GroupDevice &author, const std::string &groupId, const GroupDevice &target,
                   std::int64_t sequence, const std::string &suffix) {
        // Builds a post sealed under the author's current epoch for the given target; the suffix
        // makes each parcel distinct.
        return test::postPacket(author, groupId, author.engine->group(groupId)->epoch(), target, sequence, suffix,
                                   "post " + suffix);
    }
};

TEST_F(PrivateGroupWindowsTest, ReplayWindowSteps) {
    PrivateGroup group("{}", "");
    struct Step {
        std::int64_t sequence;
        bool accepted;
        std::int64_t maximum;
        std::string bits;
    };
    // bits is hex of a mask whose lowest bit is the maximum and whose bit k marks maximum minus k.
    // With maximum 7 and 7, 5 and 3 seen, bits 0, 2 and 4 give hex 15. With maximum 1031, sequence
    // 8 sets bit 1023, the leading 8 of 256 hex digits.
    const std::vector<Step> steps = {
        {5, true, 5, "1"},
        {3, true, 5, "5"},
        {3, false, 5, "5"},
        {7, true, 7, "15"},
        {7 + 1024, true, 1031, "1"}, // a jump of 1024 forgets everything older
        {7, false, 1031, "1"},       // now older than the window
        {1031 - 1023, true, 1031, "8" + std::string(254, '0') + "1"},
        {1032, true, 1032, "3"}, // the bit of 8 shifted out of the 1024 kept
        {8, false, 1032, "3"},
        {9007199254740991, true, 9007199254740991, "1"},
    };
    for (const auto &step : steps) {
        EXPECT_EQ(PrivateGroupEngine::recordSequence(group, "a", step.sequence), step.accepted) << step.sequence;
        const Map &window = group.replayWindows.at("a").asMap();
        EXPECT_EQ(window.at("maximum").asInt(), step.maximum) << step.sequence;
        EXPECT_EQ(window.at("bits").asText(), step.bits) << step.sequence;
    }
    // A window set by hand checks the edge: 1029 minus 5 is 1024, outside the window, while 1029
    // minus 6 is 1023, inside it.
    group.replayWindows.set("b", Map{{"maximum", 1029}, {"bits", "1"}});
    EXPECT_FALSE(PrivateGroupEngine::recordSequence(group, "b", 5)); // 1024 below the maximum
    EXPECT_TRUE(PrivateGroupEngine::recordSequence(group, "b", 6));  // 1023 below
    // Zero, negatives and values past 2^53 - 1 throw, and these failed calls create no window for
    // c.
    for (std::int64_t invalid : {std::int64_t(0), std::int64_t(-1), std::int64_t(9007199254740992)}) {
        try {
            PrivateGroupEngine::recordSequence(group, "c", invalid);
            ADD_FAILURE() << invalid;
        } catch (const FormatError &error) {
            EXPECT_STREQ(error.what(), "Invalid group sequence");
        }
    }
    EXPECT_FALSE(group.replayWindows.contains("c"));
}

TEST_F(PrivateGroupWindowsTest, ReplayedAndTooFastPacketsAreRefused) {
    const std::string groupId = formGroup();
    const Map first = postPacket(alice, groupId, bob, 1, "one");
    // The parcel key joins group id, author id, suffix and target with colons; it is the key the
    // kept receipt is looked up by below.
    const std::string firstParcel = groupId + ":" + alice.identity->id() + ":one:bob";
    struct Case {
        std::string name;
        Map packet;
        std::string error;
        std::size_t messages; // what bob holds afterwards
    };
    // A repeated packet and a taken sequence both pass without error but add no message; the jump
    // to 2000 is accepted, after which 900, more than 1024 below, is dropped silently; only a
    // sequence past 2^53 - 1 is an error.
    const std::vector<Case> cases = {
        {"first post", first, "", 1},
        {"the same packet again", first, "", 1},
        {"a new parcel with a taken sequence", postPacket(alice, groupId, bob, 1, "again"), "", 1},
        {"a jump ahead", postPacket(alice, groupId, bob, 2000, "far"), "", 2},
        {"older than the window", postPacket(alice, groupId, bob, 900, "old"), "", 2},
        {"sequence beyond 2^53 - 1", postPacket(alice, groupId, bob, 9007199254740992, "big"), "Invalid group sequence",
         2},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(refusal(bob, alice, c.packet), c.error) << c.name;
        EXPECT_EQ(bob.engine->group(groupId)->messages.size(), c.messages) << c.name;
    }
    // The repeated post was answered with the receipt kept for its parcel; the refused sequences left no seen key.
    const auto &kept = bob.engine->receipts().find(firstParcel);
    ASSERT_NE(kept, nullptr);
    // The kept receipt's packet body is JSON text whose id must still be queued for sending.
    const std::string receiptId = parseJsonObject((*kept)->at("packet").asMap().at("body").asText()).at("id").asText();
    EXPECT_TRUE(bob.engine->queue().contains(receiptId));
    // The refused "again" parcel left no seen key under the group's epoch 3.
    EXPECT_FALSE(bob.engine->seen().contains(groupId + ":3:" + groupId + ":" + alice.identity->id() + ":again:bob"));

    // An author may post 30 times a minute, over all groups; the parcels of one post count once. The five
    // distinct posts above were claimed (a refused sequence still counts, a repeated packet does not).
    for (int i = 0; i < 25; ++i) {
        const std::string suffix = "r" + std::to_string(i);
        // Each round sends one post both to carol, relayed through bob, and to bob, and it counts
        // once; 25 rounds bring the author to 30.
        ASSERT_EQ(refusal(bob, alice, postPacket(alice, groupId, carol, 3000 + i, suffix)), "") << i; // relayed
        ASSERT_EQ(refusal(bob, alice, postPacket(alice, groupId, bob, 3000 + i, suffix)), "") << i;   // opened
    }
    EXPECT_EQ(refusal(bob, alice, postPacket(alice, groupId, bob, 4000, "31st")), "Group author rate exceeded");
    // A minute later the same 31st post passes, so old claims leave the count as time moves on.
    clock.advance(std::chrono::seconds(60));
    EXPECT_EQ(refusal(bob, alice, postPacket(alice, groupId, bob, 4000, "31st")), "");
}

TEST_F(PrivateGroupWindowsTest, PurgeDropsQueueEntriesAndSeenKeysAtTheirExpiry) {
    // With carol offline, her invite stays in alice's queue.
    carol.online = false;
    const PrivateGroup created = test::awaitTask(alice.engine->create("Hikers", {bob.profile, carol.profile}));
    net.settle(); // bob's invite goes, carol's waits
    // Bob's only seen key at this point comes from alice's invite reaching him.
    const std::string bobsSeenKey = bob.engine->seen().begin()->first;
    ASSERT_EQ(alice.engine->queue().size(), 2u);
    // One millisecond short of 24 hours the flushes purge nothing; failPending drops what they put
    // in flight, so no packet is delivered.
    clock.advance(std::chrono::hours(24) - std::chrono::milliseconds(1));
    net.startFlush(bob);
    net.startFlush(alice);
    net.failPending();
    EXPECT_EQ(alice.engine->queue().size(), 2u);
    EXPECT_TRUE(bob.engine->seen().contains(bobsSeenKey));
    // At exactly 24 hours both queue entries and bob's seen key expire on the next flush.
    clock.advance(std::chrono::milliseconds(1));
    net.startFlush(bob);
    net.startFlush(alice);
    net.failPending();
    EXPECT_EQ(alice.engine->queue().size(), 0u);
    EXPECT_FALSE(bob.engine->seen().contains(bobsSeenKey));
    EXPECT_EQ(alice.engine->groups().size(), 1u); // the purge removes no group
}

TEST_F(PrivateGroupWindowsTest, PendingMembersFailAfterADayOrWhenBlocked) {
    const std::string groupId = formGroup();
    carol.online = false;
    test::awaitTask(bob.engine->post(groupId, "one"));
    net.settle();
    auto status = [&] { return bob.engine->group(groupId)->messages.back()->at("status").asMap(); };
    EXPECT_EQ(status(), (Map{{"alice", "delivered"}, {"carol", "pending"}}));
    // One millisecond before 24 hours carol's entry is still pending; at 24 hours the next flush
    // turns it to failed, while alice stays delivered.
    clock.advance(std::chrono::hours(24) - std::chrono::milliseconds(1));
    net.startFlush(bob);
    EXPECT_EQ(status(), (Map{{"alice", "delivered"}, {"carol", "pending"}}));
    clock.advance(std::chrono::milliseconds(1));
    net.startFlush(bob);
    EXPECT_EQ(status(), (Map{{"alice", "delivered"}, {"carol", "failed"}}));
    // Hands on what the flushes sent before the next post is made.
    net.deliver();

    // Blocking a member fails its pending entries and drops the parcels for it.
    test::awaitTask(bob.engine->post(groupId, "two")); // alice's parcel waits undelivered
    // The block is read by the next flush: the second post shows alice pending and carol failed,
    // and no queue entry targets carol.
    bob.blocked.insert("carol");
    net.startFlush(bob);
    EXPECT_EQ(status(), (Map{{"alice", "pending"}, {"carol", "failed"}}));
    for (const auto &[key, entry] : bob.engine->queue())
        EXPECT_NE(entry->text("target"), "carol");
}

TEST_F(PrivateGroupWindowsTest, PurgeKeepsTheNewest4096SeenKeysAnd2048Receipts) {
    const std::string groupId = formGroup();
    GroupRecords records = bob.store->records();
    // Seen and receipt records are replaced by 4100 and 2050 made-up ones, all expiring a second
    // ahead, so the caps rather than expiry decide what survives.
    std::erase_if(records,
                  [](const auto &r) { return r.first.starts_with("seen|") || r.first.starts_with("receipt|"); });
    const std::int64_t expiry = epochMillis(clock.now()) + 1000;
    for (int i = 0; i < 4100; ++i)
        records.emplace_back("seen|k" + std::to_string(i), std::to_string(expiry));
    // A minimal receipt record: an empty body and signature with the same expiry.
    const std::string receipt =
        "{\"packet\":{\"body\":\"{}\",\"signature\":\"\"},\"expires\":" + std::to_string(expiry) + "}";
    for (int i = 0; i < 2050; ++i)
        records.emplace_back("receipt|p" + std::to_string(i), receipt);
    bob.store->setRecords(records);
    // Restarting bob reloads from the store, and the caps apply on that load.
    net.restart(bob);
    // Of k0 to k4099 the first four are dropped and k4 onwards kept; of p0 to p2049 the first two
    // go.
    EXPECT_EQ(bob.engine->seen().size(), 4096u);
    EXPECT_FALSE(bob.engine->seen().contains("k3"));
    EXPECT_TRUE(bob.engine->seen().contains("k4"));
    EXPECT_EQ(bob.engine->receipts().size(), 2048u);
    EXPECT_FALSE(bob.engine->receipts().contains("p1"));
    EXPECT_TRUE(bob.engine->receipts().contains("p2"));
    // The store itself is rewritten down to 4096 seen records, not just the engine's memory.
    std::size_t storedSeen = 0;
    for (const auto &[key, text] : bob.store->records())
        storedSeen += key.starts_with("seen|") ? 1 : 0;
    EXPECT_EQ(storedSeen, 4096u);
}

} // namespace
