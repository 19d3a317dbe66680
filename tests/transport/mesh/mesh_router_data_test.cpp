/*
 * Drives MeshRouter through test::SimulatedMesh, whose devices each hold an alias identity, a
 * router, a pending store and records of delivered packets, frames sent and receive errors. Some
 * tests send with sendAndRun and advance the simulated clock with run. Others build signed frames
 * with frameFrom and push them into one router's receive to exercise refusals. The tests cover
 * send limits, lifetime shortening when the sender waits for a receipt, duplicate delivery, forged
 * receipts, retired aliases, failing sinks and stores, and what a waiting sender sees.
 */
#include <gtest/gtest.h>

#include "await_task.h"

#include <QCoro/QCoroTask>

#include "core/encoding.h"
#include "mesh/mesh_router.h"
#include "mesh/mesh_wire.h"
#include "simulated_mesh.h"
#include "core/value_json.h"

using namespace zorim;
using namespace std::chrono_literals;

namespace {

// A frame signed by `signer` as it would arrive straight from the author.
Bytes frameFrom(const MeshIdentity &signer, const Map &body) {
    // Signs the JSON body as signer, then sets hops to 0 and remainingMs to the whole lifetime, as
    // a frame looks before any relay.
    Map env = MeshWire::sign(encodeJson(body), signer);
    env.set("hops", 0);
    env.set("remainingMs", body.at("lifetimeMs").asInt());
    return MeshWire::encode(env);
}

Map profileOf(const MeshIdentity &identity) {
    // Carries the identity's real public keys, so the frame's signature checks against this
    // profile.
    return PeerProfile(identity.id(), "Author", 0, "unspecified", identity.publicKeys()).toJson();
}

// failureOf gives the task's error message, or an empty string on success.
std::string receiveError(MeshRouter &router, const std::string &link, Bytes bytes) {
    return test::failureOf(router.receive(link, std::move(bytes)));
}

// The body of the one packet a device holds in its pending store.
Map storedBody(test::SimulatedMesh &mesh, std::size_t device) {
    const auto &texts = mesh.device(device).pendingStore.texts;
    // Returns an empty map unless the store holds exactly one packet, so no arbitrary entry is
    // picked.
    if (texts.size() != 1) return {};
    // The stored envelope keeps the body as JSON text, so it is parsed twice.
    return parseJsonObject(parseJsonObject(texts.begin()->second).at("body").asText());
}

} // namespace

TEST(MeshRouterTest, SendRefusalsAndLimits) {
    struct Case {
        const char *name;
        std::size_t payload;
        std::optional<Micros> lifetime;
        MeshSendOptions options;
        bool strangerProfile;
        const char *error;
    };
    // Boundaries: 16384 bytes is the largest payload accepted, and lifetimes are accepted from 1
    // ms up to 24 h inclusive.
    const std::vector<Case> cases = {
        {"payload of 16384 bytes", 16384, std::nullopt, {}, false, ""},
        {"payload of 16385 bytes", 16385, std::nullopt, {}, false, "Mesh packet too large"},
        {"lifetime of exactly 24 h", 10, 24h, {}, false, ""},
        {"lifetime of 24 h and 1 us", 10, Micros(24h) + 1us, {}, false, "Invalid packet lifetime"},
        {"lifetime of 1 ms", 10, 1ms, {}, false, ""},
        // Under a millisecond the envelope would carry a lifetime of 0, which no receiver accepts.
        {"lifetime of 999 us", 10, 999us, {}, false, "Invalid packet lifetime"},
        {"lifetime of 1 us", 10, 1us, {}, false, "Invalid packet lifetime"},
        {"lifetime of 0", 10, Micros(0), {}, false, "Invalid packet lifetime"},
        {"profile with another alias's keys", 10, std::nullopt, {}, true, "Unknown recipient"},
        {"large without a fast route", 10, std::nullopt, {.large = true}, false, "No high bandwidth route"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh mesh for each row, with only devices 0 and 1 linked. Device 2 is there only to
        // lend its keys.
        test::SimulatedMesh mesh(3);
        mesh.connect(0, 1);
        MeshSendOptions options = c.options;
        // Pairs device 1's id with device 2's keys, which the router refuses as an unknown
        // recipient.
        if (c.strangerProfile) {
            options.recipientProfile =
                PeerProfile(mesh.device(1).alias->id(), "x", 0, "unspecified", mesh.device(2).alias->publicKeys());
        }
        EXPECT_EQ(mesh.sendAndRun(0, 1, Bytes(c.payload, 1), options, c.lifetime), c.error);
        mesh.run(1s);
        // A refused send delivers nothing and, as checked next, leaves nothing pending.
        EXPECT_EQ(mesh.device(1).delivered.size(), *c.error ? 0u : 1u);
        if (*c.error) {
            EXPECT_EQ(mesh.router(0).pendingCount(), 0u);
        }
    }

    // Without a profile given, the recipient must be a known peer.
    test::SimulatedMesh mesh(2);
    // The two devices were never linked, so device 0 knows no peer with that id.
    EXPECT_EQ(test::failureOf(mesh.router(0).send(mesh.device(1).alias->id(), Bytes(1, 1))), "Unknown recipient");
}

TEST(MeshRouterTest, WaitingForTheReceiptShortensTheLifetime) {
    struct Case {
        std::optional<Micros> lifetime;
        bool bulk;
        std::int64_t lifetimeMs;
    };
    // With waitForReceipt set, the default lifetime becomes 90 s, or 60 s for bulk packets. An
    // explicit 30 s is below both and stays 30 s.
    for (const auto &c : std::vector<Case>{
             {std::nullopt, false, 90'000}, {std::nullopt, true, 60'000}, {30s, false, 30'000}, {30s, true, 30'000}}) {
        SCOPED_TRACE(c.lifetimeMs);
        test::SimulatedMesh mesh(2); // not linked: the packet waits in the queue
        // Running for 0 s leaves the packet in device 0's pending store, where storedBody reads
        // it.
        mesh.sendAndRun(0, 1, toBytes("x"), {.bulk = c.bulk, .waitForReceipt = true}, c.lifetime, 0s);
        EXPECT_EQ(storedBody(mesh, 0).at("lifetimeMs").asInt(), c.lifetimeMs);
        EXPECT_EQ(storedBody(mesh, 0).at("bulk").asBool(), c.bulk);
    }
}

TEST(MeshRouterTest, RepeatIsDeliveredOnceAndAcknowledgedEachTime) {
    test::SimulatedMesh mesh(2);
    // The duplicate option makes the link carry each frame twice, which is where the two receipts
    // come from.
    mesh.connect(0, 1, {.duplicate = true});
    mesh.device(1).framesSent = 0; // the greeting's presence
    EXPECT_EQ(mesh.sendAndRun(0, 1, toBytes("twice")), "");
    mesh.run(1s);
    EXPECT_EQ(mesh.device(1).delivered.size(), 1u);
    // Each copy is acknowledged, yet the sink sees the packet only once.
    EXPECT_EQ(mesh.device(1).framesSent, 2u); // two receipts
    EXPECT_EQ(mesh.router(0).pendingCount(), 0u);
    const auto &[peer, bytes] = mesh.device(1).delivered[0];
    EXPECT_EQ(peer.profile.name(), "d0");
    // The delivered peer carries the name from the profile, but no recognition and no addresses.
    EXPECT_TRUE(peer.profile.recognition().empty());
    EXPECT_TRUE(peer.addresses.empty());
    EXPECT_EQ(peer.lastSeen, mesh.clock.now() - 1s); // origin: sent at the start, no latency
}

TEST(MeshRouterTest, ReceiptFromAnotherDeviceSettlesNothing) {
    test::SimulatedMesh mesh(3);
    mesh.connect(0, 2);
    mesh.sendAndRun(0, 1, toBytes("for one"));
    ASSERT_EQ(mesh.router(0).pendingCount(), 1u);
    // The pending store is keyed by packet id.
    const std::string packetId = mesh.device(0).pendingStore.texts.begin()->first;
    const MeshIdentity &forger = *mesh.device(2).alias;
    // A well-formed receipt for that packet, signed by device 2 with its own profile. Device 2 is
    // not the addressee.
    const Map receipt{{"version", 4},
                      {"kind", "receipt"},
                      {"id", "forged-receipt-00000001"},
                      {"ack", packetId},
                      {"profile", profileOf(forger)},
                      {"to", mesh.device(0).alias->id()},
                      {"lifetimeMs", 60000}};
    // The receipt is taken without error, yet the packet stays pending because only the
    // addressee's receipt settles it.
    EXPECT_EQ(receiveError(mesh.router(0), mesh.linkId(0, 2), frameFrom(forger, receipt)), "");
    EXPECT_TRUE(mesh.router(0).isPending(packetId));

    mesh.connect(0, 1); // the real addressee appears, gets the repeat and settles it
    mesh.run(1s);
    EXPECT_FALSE(mesh.router(0).isPending(packetId));
}

TEST(MeshRouterTest, PacketForARetiredAliasIsDeliveredAndAcknowledgedByIt) {
    test::SimulatedMesh mesh(2);
    mesh.connect(0, 1);
    const PeerProfile old = mesh.profile(1);
    auto &d = mesh.device(1);
    // Device 1 keeps its old alias among the retired ones and switches its router to a fresh
    // alias.
    d.retired.push_back(d.alias);
    d.alias = MeshIdentity::create();
    mesh.router(1).setIdentity(d.alias);
    // Addressed to the old id, with the old profile supplied as the recipient.
    EXPECT_EQ(test::failureOf(mesh.router(0).send(old.id(), toBytes("old alias"), nullptr, std::nullopt,
                                                 {.recipientProfile = old})),
              "");
    mesh.run(1s);
    EXPECT_EQ(d.delivered.size(), 1u);
    EXPECT_EQ(mesh.router(0).pendingCount(), 0u); // only a receipt signed by the old alias settles it
}

TEST(MeshRouterTest, FailingDataSinkLeavesThePacketUnacknowledgedUntilARepeatIsTaken) {
    test::SimulatedMesh mesh(2);
    mesh.connect(0, 1);
    // Routers are started here, so the sender repeats the pending packet, which the later run
    // depends on.
    mesh.startAll();
    mesh.device(1).framesSent = 0; // the greeting's presence
    mesh.device(1).failData = true;
    EXPECT_EQ(mesh.sendAndRun(0, 1, toBytes("retry me")), "");
    mesh.run(500ms);
    // The sink's refusal surfaces as a receive error, and no receipt goes back.
    EXPECT_EQ(mesh.device(1).receiveErrors, std::vector<std::string>{"Sink refused"});
    EXPECT_EQ(mesh.device(1).framesSent, 0u);
    EXPECT_EQ(mesh.router(0).pendingCount(), 1u);
    mesh.device(1).failData = false;
    // Within these 2 s a repeat arrives, and this time the sink accepts it.
    mesh.run(2s);
    EXPECT_EQ(mesh.device(1).delivered.size(), 1u);
    EXPECT_EQ(mesh.router(0).pendingCount(), 0u);
}

TEST(MeshRouterTest, WaitingSenderOutcomes) {
    {
        // Running 91 s passes the 90 s default lifetime of a waiting send. The send ends in a
        // timeout, and the packet leaves both the router and the store.
        test::SimulatedMesh mesh(2); // nobody answers
        EXPECT_EQ(mesh.sendAndRun(0, 1, toBytes("x"), {.waitForReceipt = true}, std::nullopt, 91s),
                  "Mesh receipt timed out");
        EXPECT_EQ(mesh.router(0).pendingCount(), 0u);
        EXPECT_TRUE(mesh.device(0).pendingStore.texts.empty());
    }
    {
        test::SimulatedMesh mesh(2);
        mesh.startAll();
        // An explicit 30 s lifetime run for 40 s ends in expiry rather than a receipt timeout.
        EXPECT_EQ(mesh.sendAndRun(0, 1, toBytes("x"), {.waitForReceipt = true}, 30s, 40s), "Mesh packet expired");
        EXPECT_EQ(mesh.router(0).pendingCount(), 0u);
    }
    {
        test::SimulatedMesh mesh(2);
        auto outcome = std::make_shared<std::string>("running");
        // Writes the send's outcome into a shared string, so it can still be read after the
        // coroutine ends.
        auto wait = [](MeshRouter *router, std::string to, PeerProfile profile,
                       std::shared_ptr<std::string> outcome) -> QCoro::Task<> {
            try {
                MeshSendOptions options{.recipientProfile = profile, .waitForReceipt = true};
                auto sending = router->send(to, toBytes("x"), nullptr, std::nullopt, std::move(options));
                co_await std::move(sending);
                *outcome = "";
            } catch (const std::exception &error) {
                *outcome = error.what();
            }
        };
        // Started but not awaited. It suspends on a receipt that never comes.
        wait(&mesh.router(0), mesh.device(1).alias->id(), mesh.profile(1), outcome);
        mesh.run(1s);
        EXPECT_EQ(*outcome, "running");
        // dispose ends the waiting send with this error.
        test::awaitTask(mesh.router(0).dispose());
        EXPECT_EQ(*outcome, "Router disposed");
        // Destroying a router with a sender still waiting ends that send the same way.
        auto late = std::make_shared<std::string>("running");
        wait(&mesh.router(1), mesh.device(0).alias->id(), mesh.profile(0), late);
        // Resetting the pointer destroys device 1's router while its sender still waits.
        mesh.device(1).router.reset();
        EXPECT_EQ(*late, "Router disposed");
    }
}

TEST(MeshRouterTest, DeliveryRefusals) {
    struct Case {
        const char *name;
        Bytes key;
        std::size_t dataLength;
        const char *error; // empty: dropped without a receipt
    };
    // Each row alters the encrypted part of an otherwise correctly signed data packet addressed to
    // device 1.
    const std::vector<Case> cases = {
        {"data shorter than nonce and tag", Bytes(32, 5), 27, ""},
        {"ephemeral key of 31 bytes", Bytes(31, 5), 40, "Invalid recipient key"},
        {"all-zero shared secret", Bytes(32, 0), 40, "Invalid key"},
        {"data that does not authenticate", Bytes(32, 5), 40, "Mesh packet authentication failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::SimulatedMesh mesh(2);
        mesh.connect(0, 1);
        mesh.device(1).framesSent = 0; // the greeting's presence
        const MeshIdentity &author = *mesh.device(0).alias;
        const Map body{{"version", 4},
                       {"kind", "data"},
                       {"id", "addressed-packet-0000001"},
                       {"profile", profileOf(author)},
                       {"to", mesh.device(1).alias->id()},
                       {"lifetimeMs", 60000},
                       {"bulk", false},
                       {"large", false},
                       {"key", base64Encode(c.key)},
                       {"data", base64Encode(Bytes(c.dataLength, 3))}};
        // The frame arrives over device 1's link to device 0, as if straight from its author.
        EXPECT_EQ(receiveError(mesh.router(1), mesh.linkId(1, 0), frameFrom(author, body)), c.error);
        EXPECT_TRUE(mesh.device(1).delivered.empty());
        EXPECT_EQ(mesh.device(1).framesSent, 0u); // no receipt, and a packet for this device goes no further
    }
}

TEST(MeshRouterTest, StorageFailureUndoesTheRetention) {
    test::SimulatedMesh mesh(3);
    mesh.connect(0, 1);
    mesh.connect(1, 2);
    // failPuts makes the store refuse every write.
    mesh.device(0).pendingStore.failPuts = true;
    EXPECT_EQ(mesh.sendAndRun(0, 2, toBytes("x")), "Storage unavailable");
    EXPECT_EQ(mesh.router(0).pendingCount(), 0u);
    mesh.run(1s);
    EXPECT_TRUE(mesh.device(2).delivered.empty()); // nothing was flooded

    // A relay that cannot store the packet neither keeps nor forwards it, and takes a later copy.
    mesh.device(0).pendingStore.failPuts = false;
    mesh.device(1).pendingStore.failPuts = true;
    // Started routers repeat pending packets, which is what eventually reaches device 2.
    mesh.startAll();
    EXPECT_EQ(mesh.sendAndRun(0, 2, toBytes("y")), "");
    mesh.run(500ms);
    EXPECT_EQ(mesh.device(1).receiveErrors, std::vector<std::string>{"Storage unavailable"});
    EXPECT_TRUE(mesh.device(2).delivered.empty());
    mesh.device(1).pendingStore.failPuts = false;
    mesh.run(2s); // the sender's repeat
    EXPECT_EQ(mesh.device(2).delivered.size(), 1u);
    EXPECT_EQ(mesh.router(0).pendingCount(), 0u);
}
