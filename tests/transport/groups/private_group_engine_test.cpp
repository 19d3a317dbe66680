/*
 * Tests how the private group engine applies changes and how it starts from stored records. A
 * change is all or nothing: a failing body or a failing store commit leaves the in-memory groups,
 * the outgoing queue, the store and the change notifications as they were. A change that edits
 * nothing commits nothing. Close is ordered after changes already queued and refuses later ones.
 * Restart rebuilds groups, messages, queue, receipts and seen entries identically, start sorts
 * messages by time and deletes records that belong to nothing, and a refused start leaves the
 * store untouched.
 */
#include <gtest/gtest.h>

#include "group_network.h"
#include "session/sealed_payload.h"

using namespace zorim;
using namespace zorim::test;

namespace {

/// A store whose commits wait until the test opens the gate.
class GatedStore : public MemoryGroupStore {
public:
    // While set and not yet finished, every commit waits on it, which lets a test hold a change in
    // the middle of its commit.
    std::shared_ptr<zorim::detail::SharedOutcome<void>> gate;
    QCoro::Task<> commit(GroupRecords upserts, std::vector<std::string> deletes) override {
        if (gate && !gate->done) {
            // The shared pointer is copied so the outcome stays alive for the whole wait, even if
            // the test resets gate.
            auto held = gate;
            zorim::detail::SharedOutcome<void>::Awaiter open{held.get()};
            co_await open;
        }
        // Once the gate is open, the write goes to the memory store unchanged.
        co_await MemoryGroupStore::commit(std::move(upserts), std::move(deletes));
    }
};

class PrivateGroupEngineTest : public GroupNetworkTest {
protected:
    std::string formGroup() { return net.formGroup(alice, {&bob, &carol}); }

    /// Starts a fresh engine for `device` over `records`; gives the start's error text, or "".
    std::string startWith(GroupDevice &device, const GroupRecords &records) {
        // The records must be in place before the engine is made, because start reads whatever the
        // store holds.
        device.store->setRecords(records);
        device.engine = net.makeEngine(device);
        return failure(device.engine->start());
    }

    static std::string groupRecord(const std::string &manifest, const std::string &signature) {
        // Gives the stored text of a group record built from a manifest and its signature, so
        // tests can plant forged or tampered groups.
        return encodeJson(PrivateGroup(manifest, signature).toJson(false));
    }
};

// Gives the store's keys in sorted order.
std::vector<std::string> keysOf(const GroupRecords &records) {
    std::vector<std::string> keys;
    for (const auto &[key, text] : records)
        keys.push_back(key);
    std::ranges::sort(keys);
    return keys;
}

TEST_F(PrivateGroupEngineTest, FailedBodyUndoesEveryEditAndWritesNothing) {
    const PrivateGroup created = test::awaitTask(alice.engine->create("Solo", {bob.profile}));
    const GroupRecords before = alice.store->records();
    const int changed = alice.changedCalls;
    // The post edits the group (sequence, purge) and then finds nobody to send to.
    EXPECT_EQ(failure(alice.engine->post(created.id(), "hello")), "No joined members");
    // A sequence of 0 shows that the increment made by the failed body was rolled back.
    EXPECT_EQ(alice.engine->group(created.id())->nextSequence, 0);
    EXPECT_TRUE(alice.engine->group(created.id())->messages.empty());
    // The same records and the same notification count show that nothing was written and no change
    // was announced.
    EXPECT_EQ(alice.store->records(), before);
    EXPECT_EQ(alice.changedCalls, changed);
    // The next change runs normally.
    test::awaitTask(alice.engine->leave(created.id()));
    EXPECT_TRUE(alice.engine->group(created.id())->declined);
    // Exactly one more notification shows that the failed post left nothing pending to announce.
    EXPECT_EQ(alice.changedCalls, changed + 1);
}

TEST_F(PrivateGroupEngineTest, FailedCommitLeavesNeitherMemoryNorStoreChanged) {
    const std::string groupId = formGroup();
    const GroupRecords stored = bob.store->records();
    const auto queued = bob.engine->queue().size();
    // Every commit now fails, so the post and the creation both fail at the store step after their
    // edits were made.
    bob.store->failCommits = true;
    EXPECT_EQ(failure(bob.engine->post(groupId, "hello")), "Store unavailable");
    EXPECT_EQ(failure(bob.engine->create("Other", {alice.profile})), "Store unavailable");
    EXPECT_EQ(bob.engine->groups().size(), 1u); // the failed creation left no group behind
    EXPECT_EQ(bob.engine->group(groupId)->nextSequence, 0);
    EXPECT_TRUE(bob.engine->group(groupId)->messages.empty());
    // No packet built by the failed post stays queued.
    EXPECT_EQ(bob.engine->queue().size(), queued);
    EXPECT_EQ(bob.store->records(), stored);

    // Once commits work again, the same post gets sequence 1, which shows the failed attempt did
    // not use up a sequence number.
    bob.store->failCommits = false;
    test::awaitTask(bob.engine->post(groupId, "hello"));
    EXPECT_EQ(bob.engine->group(groupId)->nextSequence, 1);
    EXPECT_EQ(bob.engine->group(groupId)->messages.size(), 1u);
}

TEST_F(PrivateGroupEngineTest, ChangeThatEditsNothingWritesNothing) {
    const std::string groupId = formGroup();
    const auto commits = alice.store->commits();
    const int changed = alice.changedCalls;
    test::awaitTask(alice.engine->markRead(groupId)); // nothing unread
    // An unknown group id is also a no-op, not an error.
    test::awaitTask(alice.engine->markRead("unknown"));
    EXPECT_EQ(alice.store->commits(), commits);
    EXPECT_EQ(alice.changedCalls, changed);
}

// Dave gets an engine built here over a GatedStore, so the test can hold the first creation at its
// commit.
TEST_F(PrivateGroupEngineTest, CloseWaitsForEarlierChangesAndRefusesLaterOnes) {
    GroupDevice &dave = net.add("dave", "Dave");
    auto gated = std::make_shared<GatedStore>();
    dave.store = nullptr;
    PrivateGroupEngine::Collaborators c;
    c.identity = dave.identity;
    c.profile = [&dave] { return dave.profile; };
    c.store = gated;
    c.contacts = [this] { return std::vector<PeerProfile>{alice.profile}; };
    c.reachable = [] { return std::vector<PeerProfile>{}; };
    c.isBlocked = [](const std::string &) { return false; };
    // Sending does nothing, so no packet ever reaches another device.
    c.send = [](std::string, Bytes) -> QCoro::Task<> { co_return; };
    c.clock = [this] { return clock.now(); };
    auto engine = std::make_shared<PrivateGroupEngine>(std::move(c));
    test::awaitTask(engine->start());

    // The gate is set only after start, so start's own commits are not held.
    gated->gate = std::make_shared<zorim::detail::SharedOutcome<void>>();
    auto first = engine->create("First", {alice.profile});
    auto closing = engine->close();
    // This creation is asked for after the close, so it must be refused even though the close has
    // not finished yet.
    auto later = engine->create("Later", {alice.profile});
    EXPECT_FALSE(engine->closed()); // the close waits for the change queued before it
    // Opening the gate lets "First" commit; only then can the close complete.
    gated->gate->finish();
    EXPECT_EQ(test::awaitTask(std::move(first)).name(), "First");
    test::awaitTask(std::move(closing));
    EXPECT_TRUE(engine->closed());
    EXPECT_EQ(failure(std::move(later)), "Group engine closed");
    EXPECT_EQ(failure(engine->leave("x")), "Group engine closed");
    // Only "First" was created; "Later" left no group.
    EXPECT_EQ(engine->groups().size(), 1u);
    test::awaitTask(engine->flush()); // does nothing once closed
}

TEST_F(PrivateGroupEngineTest, RestartRestoresTheSameGroupsMessagesAndQueue) {
    const std::string groupId = formGroup();
    test::awaitTask(alice.engine->post(groupId, "first"));
    test::awaitTask(carol.engine->post(groupId, "second", true));
    net.settle();
    test::awaitTask(bob.engine->markRead(groupId));
    test::awaitTask(bob.engine->post(groupId, "third")); // stays queued: nothing is delivered
    // Serialises groups, queue entries, receipts and seen expiries in iteration order, so
    // comparing two snapshots also checks the order the restart restores.
    auto snapshot = [](const PrivateGroupEngine &engine) {
        std::vector<std::string> texts;
        for (const auto &group : engine.groups())
            texts.push_back(encodeJson(group.toJson()));
        for (const auto &[key, entry] : engine.queue())
            texts.push_back(key + "=" + encodeJson(entry->json));
        for (const auto &[key, receipt] : engine.receipts())
            texts.push_back(key + "=" + encodeJson(*receipt));
        for (const auto &[key, expiry] : engine.seen())
            texts.push_back(key + "=" + std::to_string(expiry));
        return texts;
    };
    const auto before = snapshot(*bob.engine);
    const auto records = bob.store->records();
    net.restart(bob);
    EXPECT_EQ(snapshot(*bob.engine), before);
    EXPECT_EQ(bob.engine->group(groupId)->messages.size(), 3u);
    // The start's purge had nothing to change: the store is as it was.
    EXPECT_EQ(bob.store->records(), records);

    // The restored engine goes on where the old one stopped.
    net.settle();
    EXPECT_EQ(alice.engine->group(groupId)->messages.size(), 3u);
    // Once settled, the queued third post has reached both other members, and each of them shows
    // as delivered in its status map.
    EXPECT_EQ(bob.engine->group(groupId)->messages.back()->at("status").asMap(),
              (Map{{"alice", "delivered"}, {"carol", "delivered"}}));
}

TEST_F(PrivateGroupEngineTest, RestoreKeepsMessageIdsThatHoldBars) {
    const std::string groupId = formGroup();
    // The id holds '|' bars and ':' colons, the separators used in record keys and parcel ids; the
    // restore must keep it whole.
    const std::string messageId = alice.identity->id() + ":a|b";
    const std::string parcel = groupId + ":" + messageId + ":bob";
    const Map content{{"message", messageId}, {"text", "bars"}, {"contentType", "text"}};
    // Sealed to bob, bound to the text groupId:3:parcel, the same epoch 3 that the packet carries.
    const Map sealed = SealedPayload::seal(*bob.profile.identity(), encodeJson(content), groupId + ":3:" + parcel);
    const Map packet = signedPacket(*alice.identity, Map{{"id", parcel},
                                                         {"kind", "post"},
                                                         {"group", groupId},
                                                         {"epoch", 3},
                                                         {"author", "alice"},
                                                         {"target", "bob"},
                                                         {"sequence", 9},
                                                         {"message", messageId},
                                                         {"sealed", sealed}});
    test::awaitTask(bob.engine->receive(alice.profile, packetBytes(packet)));
    net.restart(bob);
    ASSERT_EQ(bob.engine->group(groupId)->messages.size(), 1u);
    EXPECT_EQ(bob.engine->group(groupId)->messages[0]->at("id").asText(), messageId);
    test::awaitTask(bob.engine->markRead(groupId)); // a later commit keeps the record
    net.restart(bob);
    EXPECT_EQ(bob.engine->group(groupId)->messages.size(), 1u);
    EXPECT_TRUE(bob.engine->group(groupId)->messages[0]->at("read").asBool());
}

// m2 is stored before m1, so the start must reorder them by time (1000 before 2000).
// "message|gone|m3" names a group that does not exist and "other|thing" has an unknown prefix; the
// start deletes both.
TEST_F(PrivateGroupEngineTest, StartSortsMessagesAndDeletesStrayRecords) {
    const std::string groupId = formGroup();
    GroupRecords records = bob.store->records();
    const Map late{{"id", "m2"}, {"author", "alice"}, {"text", "late"}, {"time", 2000}};
    const Map early{{"id", "m1"}, {"author", "alice"}, {"text", "early"}, {"time", 1000}};
    records.emplace_back("message|" + groupId + "|m2", encodeJson(late));
    records.emplace_back("message|" + groupId + "|m1", encodeJson(early));
    records.emplace_back("message|gone|m3", encodeJson(early));
    records.emplace_back("other|thing", "x");
    ASSERT_EQ(startWith(bob, records), "");
    const auto &messages = bob.engine->group(groupId)->messages;
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]->at("text").asText(), "early");
    EXPECT_EQ(messages[1]->at("text").asText(), "late");
    const auto keys = keysOf(bob.store->records());
    EXPECT_EQ(std::ranges::count(keys, "message|gone|m3"), 0);
    EXPECT_EQ(std::ranges::count(keys, "other|thing"), 0);
    // The record that belongs to the group survives the purge.
    EXPECT_EQ(std::ranges::count(keys, "message|" + groupId + "|m1"), 1);
}

// Each case starts bob over a changed copy of his stored records and expects the given error, or
// "" for none.
TEST_F(PrivateGroupEngineTest, StartRefusals) {
    const std::string groupId = formGroup();
    const GroupRecords good = bob.store->records();
    const std::string groupKey = "group|" + groupId;
    auto groupText = [&]() {
        for (const auto &[key, text] : good) {
            if (key == groupKey) return text;
        }
        return std::string();
    };
    auto replaced = [&](const std::string &text) {
        GroupRecords records = good;
        for (auto &[key, value] : records) {
            if (key == groupKey) value = text;
        }
        return records;
    };
    Map tampered = parseJsonObject(groupText());
    // A trailing space changes the signed manifest text, so the stored signature no longer matches
    // it.
    tampered.set("manifest", tampered.at("manifest").asText() + " ");

    // A manifest the owner signed that lists bob with carol's keys.
    const PeerProfile impostor("bob", "Bob", 0, "unspecified", carol.identity->publicKeys());
    const std::string foreign = encodeJson(Map{{"id", "g2"},
                                               {"name", "Other"},
                                               {"owner", "alice"},
                                               {"epoch", 1},
                                               {"members", List{alice.profile.toJson(), impostor.toJson()}}});
    GroupRecords withImpostor = good;
    // Alice really signs this manifest, so the signature check passes, and the refusal must come
    // from bob's listed keys not being his own.
    withImpostor.emplace_back("group|g2", groupRecord(foreign, alice.identity->sign(foreign)));

    // The group formed above plus these 32 gives the 33 groups of the case name.
    GroupRecords tooManyGroups = good;
    for (int i = 0; i < 32; ++i) {
        const std::string id = "x" + std::to_string(i);
        tooManyGroups.emplace_back("group|" + id, groupRecord(encodeJson(Map{{"id", id}}), ""));
    }
    GroupRecords tooManyQueued = good;
    const Map entry{{"packet", Map{{"body", "{\"id\":\"q\"}"}, {"signature", ""}}}, {"group", groupId}};
    // 513 queue records are added on top of whatever the good records already queue.
    for (int i = 0; i < 513; ++i)
        tooManyQueued.emplace_back("queue|q" + std::to_string(i), encodeJson(entry));
    GroupRecords badSeen = good;
    // A seen value must be a whole-number expiry, and "12x" is not.
    badSeen.emplace_back("seen|k", "12x");

    struct Case {
        std::string name;
        GroupRecords records;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"as stored", good, ""},
        {"33 groups", tooManyGroups, "Group storage limits exceeded"},
        {"513 queued", tooManyQueued, "Group storage limits exceeded"},
        {"tampered manifest", replaced(encodeJson(tampered)), "Invalid group signature"},
        {"own keys differ", withImpostor, "Group identity unavailable"},
        {"not JSON", replaced("{"), "Invalid JSON"},
        {"no joined list", replaced("{\"manifest\":\"{}\",\"signature\":\"\",\"messages\":[]}"),
         "Invalid group record"},
        {"bad seen expiry", badSeen, "Invalid group record"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(startWith(bob, c.records), c.error) << c.name;
        // Only refused starts are checked for having written nothing.
        if (!c.error.empty()) {
            EXPECT_EQ(bob.store->records(), c.records) << c.name; // a failed start writes nothing
        }
    }
}

} // namespace
