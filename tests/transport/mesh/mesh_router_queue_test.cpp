#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include "await_task.h"
#include "core/iso_time.h"
#include "mesh_relay_fixture.h"

using namespace zorim;
using namespace std::chrono_literals;
using test::MeshRelayFixture;

namespace {

std::string packetId(int n) {
    return "packet-" + std::to_string(n);
}

} // namespace

// Relayed deposits per sender: strangers 2 each and 256 in all, a contact 5 over all its aliases;
// short-lived packets are never counted, and a settled packet stops counting.
TEST(MeshRouterTest, RelayQuotas) {
    struct Case {
        const char *name;
        int aliases;             // authors of the packets, in turn
        bool contact;            // all of them one known contact
        std::int64_t lifetimeMs; // of every packet
        int packets;
        int kept;
    };
    const std::vector<Case> cases = {
        {"stranger", 1, false, 3'600'000, 4, 2},
        {"contact over two aliases", 2, true, 3'600'000, 7, 5},
        {"long enough to count", 1, false, 60'001, 3, 2},
        {"short-lived stranger packets", 1, false, 60'000, 6, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MeshRelayFixture f;
        f.link("in");
        f.link("out");
        f.routeToElsewhere(); // quotas count packets whose recipient is in reach
        std::vector<std::shared_ptr<MeshIdentity>> aliases;
        for (int i = 0; i < c.aliases; ++i) {
            aliases.push_back(MeshIdentity::create());
            if (c.contact) f.contacts[aliases.back()->id()] = "friend";
        }
        int kept = 0;
        for (int i = 0; i < c.packets; ++i) {
            const auto &author = *aliases[i % c.aliases];
            const std::string error =
                f.receive(MeshRelayFixture::frame(MeshRelayFixture::dataBody(author, packetId(i), c.lifetimeMs), author));
            if (error.empty()) {
                ++kept;
            } else {
                EXPECT_EQ(error, "Relay sender quota full");
            }
        }
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(f.router->pendingCount(), std::size_t(c.kept));
        EXPECT_EQ(f.sentOf("data", "out"), std::size_t(c.kept)); // a refused packet is not forwarded
        EXPECT_EQ(f.pending.texts.size(), std::size_t(c.kept));
    }
}

TEST(MeshRouterTest, StrangersShareTheirTotalWhileContactsKeepTheirs) {
    MeshRelayFixture f;
    f.link("in");
    for (int i = 0; i < 128; ++i) {
        auto stranger = MeshIdentity::create();
        for (int j = 0; j < 2; ++j) {
            ASSERT_EQ(f.receive(MeshRelayFixture::frame(
                          MeshRelayFixture::dataBody(*stranger, packetId(i * 2 + j)), *stranger)),
                      "");
        }
    }
    auto late = MeshIdentity::create();
    EXPECT_EQ(f.receive(MeshRelayFixture::frame(MeshRelayFixture::dataBody(*late, "late"), *late)),
              "Relay sender quota full");
    auto friendAlias = MeshIdentity::create();
    f.contacts[friendAlias->id()] = "friend";
    EXPECT_EQ(f.receive(MeshRelayFixture::frame(MeshRelayFixture::dataBody(*friendAlias, "friendly"), *friendAlias)),
              "");
    // A refused copy is considered again when it comes back once there is room.
    EXPECT_EQ(f.receive(MeshRelayFixture::frame(MeshRelayFixture::dataBody(*late, "late"), *late)),
              "Relay sender quota full");
    EXPECT_EQ(f.router->pendingCount(), 257u);
}

TEST(MeshRouterTest, SettledDepositStopsCounting) {
    test::SimulatedMesh mesh(3);
    mesh.startAll();
    mesh.connect(0, 1);
    // Device 2 is in reach of the relay's routes but nothing gets through to it: the relay keeps both
    // of device 0's packets, and a third is refused.
    mesh.connect(1, 2);
    mesh.conditions(1, 2).loss = 1; // from here on; device 2's greeting still reaches the relay
    mesh.run(1s);
    ASSERT_TRUE(mesh.router(1).hasRoute(mesh.device(2).alias->id()));
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(mesh.sendAndRun(0, 2, toBytes("held")), "");
    EXPECT_EQ(mesh.router(1).pendingCount(), 2u);
    EXPECT_EQ(mesh.sendAndRun(0, 2, toBytes("third")), "");
    mesh.run(100ms);
    EXPECT_EQ(mesh.router(1).pendingCount(), 2u);
    ASSERT_FALSE(mesh.device(1).receiveErrors.empty());
    EXPECT_EQ(mesh.device(1).receiveErrors.back(), "Relay sender quota full");

    // Device 2 appears: everything is delivered, the receipts settle the relay's copies, and the
    // relay takes device 0's next packets again.
    mesh.conditions(1, 2).loss = 0;
    mesh.run(20s); // the refused packet comes again with the sender's next repeats
    EXPECT_EQ(mesh.device(2).delivered.size(), 3u);
    EXPECT_EQ(mesh.router(1).pendingCount(), 0u);
    mesh.device(1).receiveErrors.clear();
    mesh.router(1).removeLink(mesh.linkId(1, 2));
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(mesh.sendAndRun(0, 2, toBytes("again")), "");
    EXPECT_EQ(mesh.router(1).pendingCount(), 2u);
    EXPECT_TRUE(mesh.device(1).receiveErrors.empty());
}

// 512 packets in all; a bulk packet only while fewer than 448 are pending. Short-lived packets are used
// so that no quota interferes.
TEST(MeshRouterTest, QueueBounds) {
    struct Case {
        const char *name;
        std::size_t before; // non-bulk packets pending first
        bool bulk;
        const char *error;
    };
    const std::vector<Case> cases = {
        {"bulk with 447 pending", 447, true, ""},
        {"bulk with 448 pending", 448, true, "Transit queue full"},
        {"non-bulk with 511 pending", 511, false, ""},
        {"non-bulk with 512 pending", 512, false, "Transit queue full"},
    };
    MeshRelayFixture f;
    f.link("in");
    auto author = MeshIdentity::create();
    f.contacts[author->id()] = "friend"; // a stranger's short packets would stop at 256
    std::size_t filled = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        while (filled < c.before) {
            ASSERT_EQ(f.receive(MeshRelayFixture::frame(
                          MeshRelayFixture::dataBody(*author, packetId(int(filled)), 60'000), *author)),
                      "");
            ++filled;
        }
        ASSERT_EQ(f.router->pendingCount(), c.before);
        const std::string id = std::string(c.name);
        EXPECT_EQ(f.receive(MeshRelayFixture::frame(MeshRelayFixture::dataBody(*author, id, 60'000, c.bulk), *author)),
                  c.error);
        if (std::string_view(c.error).empty()) {
            EXPECT_TRUE(f.router->isPending(id));
            ++filled; // it holds a place from now on
            EXPECT_EQ(f.router->pendingCount(), c.before + 1);
        } else {
            EXPECT_FALSE(f.router->isPending(id));
            EXPECT_FALSE(f.pending.texts.contains(id));
        }
    }
    EXPECT_EQ(f.router->tableSizes().pending, 512u);
}

// After the first flood the repeats come 1, 2, 4, 8, 16 and 32 s apart, then every 60 s, each up to a
// quarter of a second late, until the deadline ends the packet.
TEST(MeshRouterTest, RetriesFollowTheBackOffSchedule) {
    MeshRelayFixture f;
    f.link("out");
    auto away = MeshIdentity::create();
    const PeerProfile recipient(away->id(), "Away", 0, "unspecified", away->publicKeys());
    MeshSendOptions options;
    options.recipientProfile = recipient;
    const TimePoint begin = f.clock.now();
    test::awaitTask(f.router->send(away->id(), toBytes("hello"), nullptr, Micros(200s), options));
    ASSERT_EQ(f.sentOf("data"), 1u);
    // Passes every 10 ms, without the one-second tick, so that the schedule itself shows.
    while (f.clock.now() < begin + 210s) {
        f.clock.advance(10ms);
        test::awaitTask(f.router->retryPending());
    }
    std::vector<TimePoint> floods;
    for (const auto &s : f.sent)
        if (s.kind == "data") floods.push_back(s.at);
    const std::vector<int> gaps = {1, 2, 4, 8, 16, 32, 60, 60};
    ASSERT_EQ(floods.size(), gaps.size() + 1); // 0, 1, 3, 7, 15, 31, 63, 123, 183 s; 243 is past the end
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        const auto gap = floods[i + 1] - floods[i];
        EXPECT_GE(gap, Micros(std::chrono::seconds(gaps[i]))) << i;
        EXPECT_LE(gap, Micros(std::chrono::seconds(gaps[i]) + 260ms)) << i;
    }
    EXPECT_FALSE(f.router->isPending(f.sent.front().id)); // expired at its deadline
    EXPECT_TRUE(f.pending.texts.empty());
}

TEST(MeshRouterTest, PassFloodsAtMostThirtyTwoPackets) {
    MeshRelayFixture f;
    f.link("out");
    auto away = MeshIdentity::create();
    MeshSendOptions options;
    options.recipientProfile = PeerProfile(away->id(), "Away", 0, "unspecified", away->publicKeys());
    for (int i = 0; i < 40; ++i)
        test::awaitTask(f.router->send(away->id(), toBytes("x"), nullptr, std::nullopt, options));
    f.clock.advance(2s);
    f.sent.clear();
    test::awaitTask(f.router->retryPending());
    EXPECT_EQ(f.sentOf("data"), 32u);
    test::awaitTask(f.router->retryPending());
    EXPECT_EQ(f.sentOf("data"), 40u);
}

// A packet queued while its recipient is away is delivered when a route appears, by the relay that
// kept it, and the receipt settles every copy.
TEST(MeshRouterTest, QueuedPacketIsDeliveredWhenARouteAppears) {
    test::SimulatedMesh mesh(3);
    mesh.startAll();
    mesh.connect(0, 1);
    EXPECT_EQ(mesh.sendAndRun(0, 2, toBytes("later")), "");
    mesh.run(30s);
    EXPECT_TRUE(mesh.device(2).delivered.empty());
    EXPECT_EQ(mesh.router(1).pendingCount(), 1u);

    mesh.router(0).removeLink(mesh.linkId(0, 1)); // the sender leaves; the relay still holds a copy
    mesh.router(1).removeLink(mesh.linkId(1, 0));
    mesh.connect(1, 2);
    mesh.run(2s);
    ASSERT_EQ(mesh.device(2).delivered.size(), 1u);
    EXPECT_EQ(toText(mesh.device(2).delivered[0].second), "later");
    EXPECT_EQ(mesh.router(1).pendingCount(), 0u);
    EXPECT_TRUE(mesh.device(1).pendingStore.texts.empty());
    EXPECT_EQ(mesh.router(0).pendingCount(), 1u); // out of reach of the receipt
}

// A restart restores the queue from the store with the time each packet had left; the first tick
// floods it and it still arrives.
TEST(MeshRouterTest, RestartRestoresTheQueue) {
    test::SimulatedMesh mesh(2);
    EXPECT_EQ(mesh.sendAndRun(0, 1, toBytes("kept"), {}, Micros(600s)), "");
    ASSERT_EQ(mesh.device(0).pendingStore.texts.size(), 1u);
    const std::string id = mesh.device(0).pendingStore.texts.begin()->first;
    const Map stored = parseJsonObject(mesh.device(0).pendingStore.texts.begin()->second);
    EXPECT_EQ(parseIso(stored.at("_localDeadline").asText()), (IsoDateTime{mesh.clock.now() + 600s, true}));

    mesh.run(100s);
    mesh.restart(0);
    EXPECT_EQ(mesh.router(0).pendingCount(), 0u);
    test::awaitTask(mesh.router(0).start());
    EXPECT_TRUE(mesh.router(0).isPending(id));
    mesh.connect(0, 1);
    mesh.run(2s);
    ASSERT_EQ(mesh.device(1).delivered.size(), 1u);
    EXPECT_EQ(toText(mesh.device(1).delivered[0].second), "kept");
    // The packet kept its deadline: it left with the 500 s it had left, not a fresh lifetime.
    EXPECT_LE(mesh.device(1).delivered[0].first.lastSeen, mesh.clock.now() - 100s);
    EXPECT_EQ(mesh.router(0).pendingCount(), 0u);
    EXPECT_TRUE(mesh.device(0).pendingStore.texts.empty());
}

// At start every stored record is checked again; what fails a check is removed from the store.
TEST(MeshRouterTest, StartRemovesRecordsThatFailTheirChecks) {
    test::SimulatedMesh mesh(2);
    EXPECT_EQ(mesh.sendAndRun(0, 1, toBytes("kept"), {}, Micros(600s)), "");
    auto &texts = mesh.device(0).pendingStore.texts;
    const Map good = parseJsonObject(texts.begin()->second);
    const std::string goodId = texts.begin()->first;

    struct Case {
        const char *id;
        std::function<void(Map &)> change;
        bool kept;
    };
    const TimePoint now = mesh.clock.now();
    const std::vector<Case> cases = {
        {"deadline passed", [&](Map &r) { r.set("_localDeadline", formatIsoUtc(now - 1ms)); }, false},
        {"deadline beyond the lifetime", [&](Map &r) { r.set("_localDeadline", formatIsoUtc(now + 3600s)); }, true},
        {"deadline not in UTC", [&](Map &r) { r.set("_localDeadline", formatIsoLocal(now + 60s)); }, false},
        {"no deadline", [](Map &r) { r.erase("_localDeadline"); }, false},
        {"signature of another body", [&](Map &r) { r.set("signature", base64Encode(Bytes(64, 1))); }, false},
        {"text over 70656 bytes", [](Map &r) { r.set("_padding", std::string(70'656, 'x')); }, false},
    };
    // Every case shares the packet id, so each is tried on a fresh router over that one record.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        texts.clear();
        Map record = good;
        c.change(record);
        texts[goodId] = encodeJson(record);
        mesh.restart(0);
        test::awaitTask(mesh.router(0).start());
        EXPECT_EQ(mesh.router(0).isPending(goodId), c.kept);
        EXPECT_EQ(texts.contains(goodId), c.kept);
    }
    // A record whose deadline lay beyond its lifetime lives no longer than its lifetime from now.
    mesh.restart(0);
    texts.clear();
    Map record = good;
    record.set("_localDeadline", formatIsoUtc(now + 3600s));
    texts[goodId] = encodeJson(record);
    test::awaitTask(mesh.router(0).start());
    mesh.run(601s);
    test::awaitTask(mesh.router(0).retryPending());
    EXPECT_FALSE(mesh.router(0).isPending(goodId));

    // Unreadable text has no id to be removed by: it is skipped, and start still succeeds.
    mesh.restart(0);
    texts.clear();
    texts["broken"] = "{not json";
    EXPECT_EQ(test::failureOf(mesh.router(0).start()), "");
    EXPECT_EQ(mesh.router(0).pendingCount(), 0u);
}

// Quotas hold at start as on receipt: a stranger's third stored deposit is dropped.
TEST(MeshRouterTest, StartAppliesTheQuotas) {
    MeshRelayFixture f;
    auto stranger = MeshIdentity::create();
    for (int i = 0; i < 3; ++i) {
        Map envelope = MeshWire::sign(encodeJson(MeshRelayFixture::dataBody(*stranger, packetId(i))), *stranger);
        envelope.set("hops", 1);
        envelope.set("_localDeadline", formatIsoUtc(f.clock.now() + 60s));
        f.pending.texts[packetId(i)] = encodeJson(envelope);
    }
    f.link("out");
    f.routeToElsewhere("out");
    test::awaitTask(f.router->start());
    EXPECT_EQ(f.router->pendingCount(), 2u);
    EXPECT_EQ(f.pending.texts.size(), 2u);
    // Restored packets have no retry time: the first tick floods them.
    f.clock.advance(1s);
    EXPECT_EQ(f.sentOf("data", "out"), 2u);
    test::awaitTask(f.router->dispose());
}

// A stranger's packets for a recipient with no route here do not hold its quota, so its packets for
// recipients in reach still pass; the strangers' total still counts them all.
TEST(MeshRouterTest, StrangerQuotaCountsOnlyPacketsForRoutedRecipients) {
    MeshRelayFixture f;
    f.link("in");
    f.link("out");
    auto stranger = MeshIdentity::create();
    auto absent = MeshIdentity::create();
    for (int i = 0; i < 2; ++i) {
        Map body = MeshRelayFixture::dataBody(*stranger, "absent-" + std::to_string(i));
        body.set("to", absent->id());
        ASSERT_EQ(f.receive(MeshRelayFixture::frame(body, *stranger)), "");
    }
    f.routeToElsewhere();
    EXPECT_EQ(f.receive(MeshRelayFixture::frame(MeshRelayFixture::dataBody(*stranger, "routed-0"), *stranger)), "");
    EXPECT_EQ(f.receive(MeshRelayFixture::frame(MeshRelayFixture::dataBody(*stranger, "routed-1"), *stranger)), "");
    EXPECT_EQ(f.receive(MeshRelayFixture::frame(MeshRelayFixture::dataBody(*stranger, "routed-2"), *stranger)),
              "Relay sender quota full");
    EXPECT_EQ(f.router->pendingCount(), 4u);
    EXPECT_EQ(f.router->tableSizes().deposits, 4u);
}

// In each retry pass a stranger's packet whose recipient has had no route here for 5 minutes since it
// came leaves the queue and the seen memory, so the sender's next repeat is considered afresh. A packet
// whose recipient had a route meanwhile, and a contact's packet, stay.
TEST(MeshRouterTest, UnroutedStrangerPacketsLeaveAfterFiveMinutes) {
    MeshRelayFixture f;
    f.link("in");
    f.link("out");
    test::awaitTask(f.router->start());
    auto stranger = MeshIdentity::create();
    auto other = MeshIdentity::create();
    auto friendAlias = MeshIdentity::create();
    f.contacts[friendAlias->id()] = "friend";
    auto absent = MeshIdentity::create();
    const auto forAbsent = [&](const MeshIdentity &author, const std::string &id) {
        Map body = MeshRelayFixture::dataBody(author, id);
        body.set("to", absent->id());
        return MeshRelayFixture::frame(body, author);
    };
    const Bytes unrouted = forAbsent(*stranger, "unrouted");
    ASSERT_EQ(f.receive(unrouted), "");
    ASSERT_EQ(f.receive(forAbsent(*friendAlias, "contact")), "");
    ASSERT_EQ(f.receive(MeshRelayFixture::frame(MeshRelayFixture::dataBody(*other, "routed"), *other)), "");
    f.routeToElsewhere(); // the route fades after 90 s; it was there, which is what counts

    f.clock.advance(299s);
    EXPECT_TRUE(f.router->isPending("unrouted"));
    f.clock.advance(2s);
    EXPECT_FALSE(f.router->isPending("unrouted"));
    EXPECT_FALSE(f.pending.texts.contains("unrouted"));
    EXPECT_TRUE(f.router->isPending("routed"));
    EXPECT_TRUE(f.router->isPending("contact"));
    EXPECT_EQ(f.router->tableSizes().deposits, 2u);

    // The sender's repeat is taken again, not dropped as a duplicate.
    EXPECT_EQ(f.receive(unrouted), "");
    EXPECT_TRUE(f.router->isPending("unrouted"));
    test::awaitTask(f.router->dispose());
}

// Packets of at most 60 s are free of the per-sender quota but take strangers' places: one stranger
// cannot fill the queue with them, and this device's own and its contacts' packets still find room.
TEST(MeshRouterTest, ShortStrangerPacketsCountInTheStrangersTotal) {
    MeshRelayFixture f;
    f.link("in");
    f.link("out");
    auto stranger = MeshIdentity::create();
    int kept = 0;
    for (int i = 0; i < 512; ++i) {
        const std::string error =
            f.receive(MeshRelayFixture::frame(MeshRelayFixture::dataBody(*stranger, packetId(i), 60'000), *stranger));
        if (error.empty()) {
            ++kept;
        } else {
            EXPECT_EQ(error, "Relay sender quota full");
        }
    }
    EXPECT_EQ(kept, 256);
    auto friendAlias = MeshIdentity::create();
    f.contacts[friendAlias->id()] = "friend";
    EXPECT_EQ(
        f.receive(MeshRelayFixture::frame(MeshRelayFixture::dataBody(*friendAlias, "friendly", 60'000), *friendAlias)),
        "");
    MeshSendOptions options;
    options.recipientProfile = PeerProfile(MeshRelayFixture::elsewhere().id(), "Away", 0, "unspecified",
                                           MeshRelayFixture::elsewhere().publicKeys());
    EXPECT_EQ(test::failureOf(
                  f.router->send(MeshRelayFixture::elsewhere().id(), toBytes("mine"), nullptr, std::nullopt, options)),
              "");
    EXPECT_EQ(f.router->pendingCount(), 258u);
}
