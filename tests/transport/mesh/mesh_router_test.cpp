/*
 * Tests the mesh router on one device and then across simulated meshes of several devices. Subject
 * wraps the relay fixture with an inbound link "in" and an outbound link "out". It builds signed
 * envelopes around data bodies addressed to someone else, so a frame counts as relayed when it
 * shows up on "out" or stays pending in the router. The single-router tests feed frames through
 * receive and inspect what was sent, stored or kept pending. The cross-device tests wire chains
 * and rings with SimulatedMesh, run its clock, and count deliveries, pending copies and frames per
 * device.
 */
#include <gtest/gtest.h>

#include "await_task.h"

#include <QCoro/QCoroTask>

#include "core/encoding.h"
#include "mesh_relay_fixture.h"

using namespace zorim;
using namespace std::chrono_literals;

namespace {

// The relay fixture with an inbound link "in" (high or low bandwidth) and an outbound link "out", so that a
// test sees whether a frame was relayed.
struct Subject : test::MeshRelayFixture {
    // Signs the relayed packets by default; its id is the profile id that dataBody embeds.
    std::shared_ptr<MeshIdentity> author = MeshIdentity::create();
    // The addressee of every data body, so no packet is for this device. The pipeline cases also
    // use it as a signer whose key does not match the profile.
    std::shared_ptr<MeshIdentity> stranger = MeshIdentity::create();

    // High bandwidth unless a case asks otherwise; the "large over a slow link" case builds the
    // subject with a low-bandwidth inbound link.
    explicit Subject(LinkBandwidth inbound = LinkBandwidth::high) {
        link("in", inbound);
        link("out");
    }

    /// The envelopes sent on "out".
    std::vector<Map> out() const {
        // Filters the fixture's sent records to link "out", keeping send order, so tests can index
        // the first and later copies.
        std::vector<Map> envelopes;
        for (const auto &s : sent) {
            if (s.link == "out") envelopes.push_back(s.envelope);
        }
        return envelopes;
    }

    // A relayed data packet for a device that is not this one.
    Map dataBody(const std::string &id = "packet-0001") const {
        // A 60'000 ms lifetime is the bound the "remainingMs over the lifetime" case exceeds by
        // one. The default id "packet-0001" is the id the tests pass to isPending.
        Map body = MeshRelayFixture::dataBody(*author, id, 60'000);
        body.set("to", stranger->id());
        return body;
    }

    // Signs the body's JSON, then adds the unsigned relay fields. Mutators applied afterwards to
    // the returned map change only those fields unless they edit the signature itself.
    Map envelope(const Map &body, const MeshIdentity &signer) const {
        Map env = MeshWire::sign(encodeJson(body), signer);
        env.set("hops", 0);
        const Value *lifetime = body.find("lifetimeMs");
        // remainingMs copies an integer lifetimeMs. Otherwise it falls back to 1000: a text
        // lifetime of "60000" gives 1000, which the "lifetime as text" case then overrides to 1.
        env.set("remainingMs", lifetime && lifetime->ifInt() ? *lifetime->ifInt() : 1000);
        return env;
    }
};

// relayed: no error and the frame was forwarded or kept pending. ignored: no error and no trace.
// fails: exactly the expected error text and no trace.
enum class Expect { relayed, ignored, fails };

struct PipelineCase {
    const char *name;
    // Runs before signing, so its changes are covered by the signature; envelope runs after
    // signing.
    std::function<void(Subject &, Map &body)> body;
    std::function<void(Map &envelope)> envelope;
    Expect expect;
    // Compared only for Expect::fails; the other outcomes require an empty error.
    const char *error = "";
    LinkBandwidth inbound = LinkBandwidth::high;
    // Chooses which fixture identity signs the envelope; the loop maps each value to s.me,
    // s.retired, s.stranger or s.author.
    enum Signer { author, me, retired, stranger } signer = author;
};

} // namespace

// Every check of the receive pipeline: a relayed frame that passes is kept or forwarded; a frame that
// fails a check leaves no trace and no error; malformed fields and lifetimes fail the call.
TEST(MeshRouterTest, ReceivePipelineRefusals) {
    auto none = [](Subject &, Map &) {};
    auto same = [](Map &) {};
    // The hop cases bound what is relayed: 5 hops are still forwarded, while 6 or more, a missing
    // or non-integer count, and hopLimit 0 or 8 all leave nothing.
    const std::vector<PipelineCase> cases = {
        {"valid relayed data", none, same, Expect::relayed},
        {"version 3", [](Subject &, Map &b) { b.set("version", 3); }, same, Expect::ignored},
        {"hops missing", none, [](Map &e) { e.erase("hops"); }, Expect::ignored},
        {"hops negative", none, [](Map &e) { e.set("hops", -1); }, Expect::ignored},
        {"hops as text", none, [](Map &e) { e.set("hops", "1"); }, Expect::ignored},
        {"hops 5 still relayed", none, [](Map &e) { e.set("hops", 5); }, Expect::relayed},
        {"hops 6 handled but kept by nobody", none, [](Map &e) { e.set("hops", 6); }, Expect::ignored},
        {"hops 7", none, [](Map &e) { e.set("hops", 7); }, Expect::ignored},
        {"hopLimit 0", none, [](Map &e) { e.set("hopLimit", 0); }, Expect::ignored},
        {"hopLimit 8", none, [](Map &e) { e.set("hopLimit", 8); }, Expect::ignored},
        {"hops 3 at hopLimit 3", none,
         [](Map &e) {
             // A frame whose hop count has already reached its hop limit is not forwarded any
             // further.
             e.set("hops", 3);
             e.set("hopLimit", 3);
         },
         Expect::ignored},
        {"lifetime 0", [](Subject &, Map &b) { b.set("lifetimeMs", 0); }, [](Map &e) { e.set("remainingMs", 1); },
         Expect::fails, "Invalid mesh lifetime/version"},
        {"lifetime over 24 h", [](Subject &, Map &b) { b.set("lifetimeMs", 86'400'001); }, same, Expect::fails,
         "Invalid mesh lifetime/version"},
        {"lifetime as text", [](Subject &, Map &b) { b.set("lifetimeMs", "60000"); },
         [](Map &e) { e.set("remainingMs", 1); }, Expect::fails, "Invalid mesh lifetime/version"},
        {"presence over 90 s",
         [](Subject &, Map &b) {
             // Control kinds have tighter lifetime caps than data. Presence fails above 90'000 ms,
             // while data is allowed up to 86'400'000 ms.
             b.set("kind", "presence");
             b.set("lifetimeMs", 90'001);
         },
         same, Expect::fails, "Invalid control lifetime"},
        {"receipt over 60 s",
         [](Subject &, Map &b) {
             // Receipts fail above 60'000 ms; the following case shows that the default 60'000 is
             // accepted.
             b.set("kind", "receipt");
             b.set("lifetimeMs", 60'001);
         },
         same, Expect::fails, "Invalid control lifetime"},
        {"receipt of 60 s relayed", [](Subject &, Map &b) { b.set("kind", "receipt"); }, same, Expect::relayed},
        {"large over a slow link", [](Subject &, Map &b) { b.set("large", true); }, same, Expect::ignored, "",
         LinkBandwidth::low},
        {"large over a fast link", [](Subject &, Map &b) { b.set("large", true); }, same, Expect::relayed},
        {"remainingMs 0", none, [](Map &e) { e.set("remainingMs", 0); }, Expect::ignored},
        {"remainingMs negative", none, [](Map &e) { e.set("remainingMs", -5); }, Expect::ignored},
        {"remainingMs missing", none, [](Map &e) { e.erase("remainingMs"); }, Expect::ignored},
        {"remainingMs over the lifetime", none, [](Map &e) { e.set("remainingMs", 60'001); }, Expect::ignored},
        {"public outside its reach",
         [](Subject &, Map &b) {
             // A public body with reach 2 is expected to produce neither a forward nor a pending
             // copy at this relay.
             b.set("kind", "public");
             b.set("reach", 2);
         },
         same, Expect::ignored},
        {"id of 128 characters", [](Subject &, Map &b) { b.set("id", std::string(128, 'a')); }, same, Expect::relayed},
        {"id of 129 characters", [](Subject &, Map &b) { b.set("id", std::string(129, 'a')); }, same, Expect::ignored},
        {"id that is no text", [](Subject &, Map &b) { b.set("id", 17); }, same, Expect::fails,
         "Unexpected value type"},
        {"profile that is no map", [](Subject &, Map &b) { b.set("profile", "me"); }, same, Expect::fails,
         "Unexpected value type"},
        {"profile without keys",
         [](Subject &s, Map &b) { b.set("profile", PeerProfile(s.author->id(), "A").toJson()); }, same,
         Expect::ignored},
        {"profile id not of its keys",
         [](Subject &s, Map &b) {
             // The profile claims the stranger's id but carries the author's public keys. That
             // mismatch between id and keys makes the router drop the frame.
             b.set("profile", PeerProfile(s.stranger->id(), "A", 0, "unspecified", s.author->publicKeys()).toJson());
         },
         same, Expect::ignored},
        {"signature that is not the author's", none, [](Map &e) { e.set("signature", base64Encode(Bytes(64, 1))); },
         Expect::ignored},
        {"signed by another key than the profile's", none, same, Expect::ignored, "", LinkBandwidth::high,
         PipelineCase::stranger},
        {"signed by this device", [](Subject &s, Map &b) { b.set("profile", Subject::profileOf(*s.me)); }, same,
         Expect::ignored, "", LinkBandwidth::high, PipelineCase::me},
        {"signed by a retired alias", [](Subject &s, Map &b) { b.set("profile", Subject::profileOf(*s.retired)); },
         same, Expect::ignored, "", LinkBandwidth::high, PipelineCase::retired},
        {"unknown kind forwarded", [](Subject &, Map &b) { b.set("kind", "future"); }, same, Expect::relayed},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh subject for each case: every case reuses the id "packet-0001", and a shared
        // router would treat later cases as duplicates.
        Subject s(c.inbound);
        Map body = s.dataBody();
        c.body(s, body);
        // The author signs unless the case names another identity.
        const MeshIdentity &signer = c.signer == PipelineCase::me         ? *s.me
                                     : c.signer == PipelineCase::retired  ? *s.retired
                                     : c.signer == PipelineCase::stranger ? *s.stranger
                                                                          : *s.author;
        Map env = s.envelope(body, signer);
        c.envelope(env);
        // receive reports malformed input as error text. Frames it silently drops return an empty
        // string.
        const std::string error = s.receive(MeshWire::encode(env));
        // Lets work scheduled on the fixture clock for the current time run before the outcome is
        // read.
        s.clock.runDue();
        const Value *id = body.find("id");
        // The text check on id keeps isPending from being asked when a case replaced the id with a
        // number.
        const bool relayed = !s.out().empty() || (id && id->ifText() && s.router->isPending(*id->ifText()));
        switch (c.expect) {
        case Expect::relayed:
            EXPECT_EQ(error, "");
            EXPECT_TRUE(relayed);
            break;
        case Expect::ignored:
            EXPECT_EQ(error, "");
            EXPECT_FALSE(relayed);
            break;
        case Expect::fails:
            EXPECT_EQ(error, c.error);
            EXPECT_FALSE(relayed);
            break;
        }
    }
}

// 23552 encoded bytes is the accepted maximum: a frame of exactly that length is kept pending, and
// one byte more is dropped without an error.
TEST(MeshRouterTest, FrameLengthLimitIsCheckedBeforeDecoding) {
    for (const std::size_t length : {std::size_t(23552), std::size_t(23553)}) {
        SCOPED_TRACE(length);
        Subject s;
        Map body = s.dataBody();
        // Pad the body until the encoded frame has exactly the length wanted.
        std::size_t pad = 20000;
        Bytes bytes;
        for (int round = 0; round < 8; ++round) {
            body.set("pad", std::string(pad, 'p'));
            bytes = MeshWire::encode(s.envelope(body, *s.author));
            if (bytes.size() == length) break;
            // Unsigned wraparound makes this addition also shrink pad when the frame came out too
            // long.
            pad += length - bytes.size();
        }
        ASSERT_EQ(bytes.size(), length);
        EXPECT_EQ(s.receive(bytes), "");
        EXPECT_EQ(s.router->isPending("packet-0001"), length == 23552);
    }
    Subject s;
    // A JSON text frame is refused with the protocol message, not dropped silently like an
    // oversized frame.
    EXPECT_EQ(s.receive(toBytes("{\"body\":1}")), "Update required: incompatible mesh protocol");
}

TEST(MeshRouterTest, FramesFromUnknownLinksOrAfterDisposeAreIgnored) {
    Subject s;
    const Bytes frame = MeshWire::encode(s.envelope(s.dataBody(), *s.author));
    // A frame on a link id the router never registered is dropped without an error.
    EXPECT_EQ(s.receive(frame, "nowhere"), "");
    EXPECT_FALSE(s.router->isPending("packet-0001"));
    test::awaitTask(s.router->dispose());
    // After dispose, receive still returns no error but keeps nothing.
    EXPECT_EQ(s.receive(frame), "");
    EXPECT_FALSE(s.router->isPending("packet-0001"));
}

TEST(MeshRouterTest, CopiesAreHandledOnceAndLateCopiesAreDuplicates) {
    Subject s;
    const Bytes frame = MeshWire::encode(s.envelope(s.dataBody(), *s.author));
    EXPECT_EQ(s.receive(frame), "");
    // The same bytes arriving on "out" are a duplicate of the copy already handled from "in", so
    // "out" sees only the first forward.
    EXPECT_EQ(s.receive(frame, "out"), "");
    EXPECT_EQ(s.out().size(), 1u); // forwarded once, and never back to the link it came from
}

TEST(MeshRouterTest, SecondCopyWhileTheFirstIsStillStoringIsIgnored) {
    Subject s;
    // A store that holds the first copy's write open.
    struct SlowStore : test::MemoryMeshStore {
        // Each put suspends on this shared outcome until finish is called, holding the first copy
        // inside its store write.
        std::shared_ptr<zorim::detail::SharedOutcome<void>> gate = std::make_shared<zorim::detail::SharedOutcome<void>>();
        int puts = 0;
        QCoro::Task<> put(std::string, std::string) override {
            ++puts;
            zorim::detail::SharedOutcome<void>::Awaiter awaiter{gate.get()};
            co_await awaiter;
        }
    };
    SlowStore store;
    // Minimal collaborators: no local recipient and no contact for any profile, with the slow
    // store and the fixture clock.
    MeshRouter::Collaborators c;
    c.identity = s.me;
    c.recipientOf = [](const std::string &) { return MeshRouter::IdentityPtr(); };
    c.contactOf = [](const PeerProfile &) { return std::optional<std::string>(); };
    c.profileSource = [&]() { return PeerProfile(s.me->id(), "Subject"); };
    c.pendingStore = &store;
    c.clock = &s.clock;
    MeshRouter router(std::move(c));
    int sent = 0;
    // Link "a" discards sends; only link "b" counts them.
    test::awaitTask(router.addLink("a", [](Bytes) -> QCoro::Task<> { co_return; }));
    test::awaitTask(router.addLink("b", [&](Bytes) -> QCoro::Task<> {
        ++sent;
        co_return;
    }));
    sent = 0; // the greeting's presence
    const Bytes frame = MeshWire::encode(s.envelope(s.dataBody(), *s.author));
    // The task runs until it suspends in put and is kept so it can be awaited after the gate
    // opens.
    auto first = router.receive("a", frame);
    // The second copy arrives through "b" while the first is still storing; it completes without a
    // second put.
    test::awaitTask(router.receive("b", frame));
    EXPECT_EQ(store.puts, 1);
    // Releases the first copy's write. Its forward goes to "b" only, giving exactly one send
    // there.
    store.gate->finish();
    test::awaitTask(std::move(first));
    EXPECT_EQ(sent, 1);
}

// Every deadline is measured on the one clock the device composes; a router never makes its own.
TEST(MeshRouterTest, ConstructionWithoutAClockFails) {
    Subject s;
    MeshRouter::Collaborators c;
    c.identity = s.me;
    EXPECT_THROW(
        {
            try {
                MeshRouter router(std::move(c));
            } catch (const ArgumentError &error) {
                EXPECT_STREQ(error.what(), "Router needs a clock");
                throw;
            }
        },
        ArgumentError);
}

TEST(MeshRouterTest, FutureKindsAreForwardedEightTimesPerMinuteAndLink) {
    Subject s;
    // Nine distinct ids, so none is a duplicate. Only the rate limit for unknown kinds stops the
    // ninth.
    for (int i = 0; i < 9; ++i) {
        Map body = s.dataBody("future-" + std::to_string(i));
        body.set("kind", "future");
        s.receive(MeshWire::encode(s.envelope(body, *s.author)));
    }
    EXPECT_EQ(s.out().size(), 8u);
    // A full minute later the window allows another forward, taking the count from 8 to 9.
    s.clock.advance(60s);
    Map body = s.dataBody("future-late");
    body.set("kind", "future");
    s.receive(MeshWire::encode(s.envelope(body, *s.author)));
    EXPECT_EQ(s.out().size(), 9u);
}

TEST(MeshRouterTest, LinksAreRegisteredReplacedAndRemoved) {
    Subject s;
    EXPECT_TRUE(s.router->hasLinks());
    EXPECT_EQ(s.router->activeLinkIds(), (std::set<std::string>{"in", "out"}));
    int replaced = 0;
    // Registering "out" again replaces its sender: later forwards reach the new callback and no
    // longer appear in the fixture's records.
    test::awaitTask(s.router->addLink("out", [&](Bytes) -> QCoro::Task<> {
        ++replaced;
        co_return;
    }));
    // The replacement link is greeted with a presence frame; resetting here counts only the
    // relayed packet.
    replaced = 0; // the greeting's presence
    s.receive(MeshWire::encode(s.envelope(s.dataBody(), *s.author)));
    EXPECT_EQ(replaced, 1);
    EXPECT_TRUE(s.out().empty());
    s.router->removeLink("out");
    // Removing an id that is not registered has no effect.
    s.router->removeLink("unknown");
    EXPECT_FALSE(s.router->hasLink("out"));
    EXPECT_TRUE(s.lost.empty()); // removing is not losing
}

// Across devices ------------------------------------------------------------------------------------

TEST(MeshRouterTest, DataPacketReachesSevenHopsAndNoFurther) {
    // A chain 0–1–…–8. Device 7 is seven hops from device 0 and device 8 is eight.
    test::SimulatedMesh mesh(9);
    for (std::size_t i = 0; i + 1 < 9; ++i)
        mesh.connect(i, i + 1);

    EXPECT_EQ(mesh.sendAndRun(0, 7, toBytes("seven")), "");
    mesh.run(1s);
    ASSERT_EQ(mesh.device(7).delivered.size(), 1u);
    EXPECT_EQ(toText(mesh.device(7).delivered[0].second), "seven");
    EXPECT_EQ(mesh.device(7).delivered[0].first.profile.id(), mesh.device(0).alias->id());
    // Device 0 clears its pending copy only when the receipt has travelled back over all seven
    // hops.
    EXPECT_EQ(mesh.router(0).pendingCount(), 0u); // the receipt came back over seven hops

    const std::size_t before = mesh.device(8).framesReceived;
    EXPECT_EQ(mesh.sendAndRun(0, 8, toBytes("eight")), "");
    mesh.run(1s);
    EXPECT_TRUE(mesh.device(8).delivered.empty());
    // Device 8's frame count does not change, so device 7 sent nothing on to it.
    EXPECT_EQ(mesh.device(8).framesReceived, before); // the seventh device kept it to itself
    // With no receipt, the packet for device 8 stays pending at the sender.
    EXPECT_EQ(mesh.router(0).pendingCount(), 1u);
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_TRUE(mesh.device(i).receiveErrors.empty()) << i;
}

TEST(MeshRouterTest, RingHandlesEachFrameOncePerDevice) {
    for (const bool duplicate : {false, true}) {
        SCOPED_TRACE(duplicate);
        test::SimulatedMesh mesh(7);
        // Devices 0–5 form a ring. With duplicate on, each frame is delivered twice, and the
        // counts must come out the same.
        for (std::size_t i = 0; i < 6; ++i)
            mesh.connect(i, (i + 1) % 6, {.duplicate = duplicate});
        mesh.run(1s); // the greetings' presence settles first
        for (std::size_t i = 0; i < 7; ++i)
            mesh.device(i).framesSent = 0;
        // Device 6 is not in the ring: every ring device relays the packet.
        EXPECT_EQ(mesh.sendAndRun(0, 6, toBytes("around")), "");
        mesh.run(1s);
        // Device 0 sends once to each of its two ring neighbours. Every other ring device forwards
        // once, never back to its source and never a second time for a copy from its other side.
        EXPECT_EQ(mesh.device(0).framesSent, 2u);
        for (std::size_t i = 1; i < 6; ++i) {
            EXPECT_EQ(mesh.device(i).framesSent, 1u) << i;
            // The addressee is not in the ring, so every relay keeps a pending copy.
            EXPECT_EQ(mesh.router(i).pendingCount(), 1u) << i;
            EXPECT_TRUE(mesh.device(i).receiveErrors.empty()) << i;
        }
    }
}

TEST(MeshRouterTest, PacketAndReceiptCrossRelaysAndSettleTheirCopies) {
    test::SimulatedMesh mesh(4);
    for (std::size_t i = 0; i < 3; ++i)
        mesh.connect(i, i + 1, {.latency = 20ms});
    mesh.startAll();
    EXPECT_EQ(mesh.sendAndRun(0, 3, toBytes("hello"), {.waitForReceipt = true}), "");
    EXPECT_EQ(mesh.device(3).delivered.size(), 1u);
    mesh.run(100ms);
    // Once the receipt has passed, the sender and both relays drop their pending copies and their
    // stored texts.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(mesh.router(i).pendingCount(), 0u) << i;
        EXPECT_TRUE(mesh.device(i).pendingStore.texts.empty()) << i;
    }
}

TEST(MeshRouterTest, LossyLinkIsBridgedByRepeats) {
    test::SimulatedMesh mesh(3);
    mesh.connect(0, 1, {.latency = 5ms});
    // Link 1–2 loses every frame until its loss is cleared in both directions.
    mesh.connect(1, 2, {.latency = 5ms, .loss = 1.0});
    mesh.startAll();
    EXPECT_EQ(mesh.sendAndRun(0, 2, toBytes("later")), "");
    mesh.run(3s);
    EXPECT_TRUE(mesh.device(2).delivered.empty());
    mesh.conditions(1, 2).loss = 0;
    mesh.conditions(2, 1).loss = 0;
    mesh.run(10s);
    // Repeats of the still-pending packet cross the healed link, and device 2 delivers it once.
    EXPECT_EQ(mesh.device(2).delivered.size(), 1u); // repeated, and delivered once
    EXPECT_EQ(mesh.router(0).pendingCount(), 0u);
}

TEST(MeshRouterTest, SlowLinkIsDroppedAtItsTimeoutAndReportedOnce) {
    test::SimulatedMesh mesh(3);
    // A stalled low-bandwidth link with a 120 s timeout and a link whose sends fail at once.
    mesh.connect(0, 1, {.stall = true}, LinkBandwidth::low, 120s);
    mesh.connect(0, 2, {.failSends = true});
    mesh.sendAndRun(0, 2, toBytes("x"), {}, std::nullopt, 1s);
    EXPECT_TRUE(mesh.router(0).hasLink(mesh.linkId(0, 1)));
    // After 1 s plus 118 s, 119 s have passed and the stalled link is still registered; one more
    // second reaches the 120 s timeout.
    mesh.run(118s);
    EXPECT_TRUE(mesh.router(0).hasLink(mesh.linkId(0, 1)));
    mesh.run(1s);
    EXPECT_FALSE(mesh.router(0).hasLink(mesh.linkId(0, 1)));
    // The timeout removes the link and reports it in lostLinks exactly once.
    EXPECT_EQ(mesh.device(0).lostLinks, std::vector<std::string>{mesh.linkId(0, 1)});
    // A link that fails at once stays: the failure may be passing.
    EXPECT_TRUE(mesh.router(0).hasLink(mesh.linkId(0, 2)));
}

// What a relay writes into each copy it sends: the time left from its own deadline, the high-path
// mark only over fast links, and nothing once the deadline has passed; large frames stay off slow links.
TEST(MeshRouterTest, ForwardedFramesCarryRemainingTimeAndBandwidthMarks) {
    for (const bool large : {false, true}) {
        SCOPED_TRACE(large);
        Subject s;
        // A second, low-bandwidth link, so one forward shows both the fast and the slow copy.
        std::vector<Bytes> slow;
        test::awaitTask(s.router->addLink(
            "slow",
            [&](Bytes bytes) -> QCoro::Task<> {
                slow.push_back(std::move(bytes));
                co_return;
            },
            LinkBandwidth::low));
        // Drops the greeting's presence sent when "slow" was added.
        s.sent.clear(); // the greeting's presence
        slow.clear();
        Map body = s.dataBody();
        body.set("large", large);
        Map env = s.envelope(body, *s.author);
        // 5000 ms is below the 60'000 ms lifetime, so the copies show the relay passing on its own
        // remaining time.
        env.set("remainingMs", 5000);
        env.set("highPath", true);
        EXPECT_EQ(s.receive(MeshWire::encode(env)), "");
        ASSERT_EQ(s.out().size(), 1u);
        const Map fast = s.out()[0];
        // No clock time has passed, so the forward still carries 5000 ms, and the hop count rises
        // from 0 to 1.
        EXPECT_EQ(fast.at("remainingMs").asInt(), 5000);
        EXPECT_EQ(fast.at("hops").asInt(), 1);
        EXPECT_TRUE(fast.at("highPath").asBool());
        if (large) {
            EXPECT_TRUE(slow.empty());
        } else {
            ASSERT_EQ(slow.size(), 1u);
            // The high-path mark travels only over fast links; the slow copy carries it as false.
            EXPECT_FALSE(MeshWire::decode(slow[0]).at("highPath").asBool());
        }

        s.clock.advance(2s);
        test::awaitTask(s.router->retryPending(true));
        ASSERT_EQ(s.out().size(), 2u);
        // Two seconds later the repeat carries 5000 − 2000 = 3000 ms.
        EXPECT_EQ(s.out()[1].at("remainingMs").asInt(), 3000);

        // Three more seconds reach the 5000 ms deadline: no third copy goes out and the packet
        // leaves the pending set.
        s.clock.advance(3s); // the deadline has come: the packet expires instead of going out
        test::awaitTask(s.router->retryPending(true));
        EXPECT_EQ(s.out().size(), 2u);
        EXPECT_FALSE(s.router->isPending("packet-0001"));
    }
}
