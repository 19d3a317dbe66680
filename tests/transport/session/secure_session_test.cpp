/*
 * Drives SecureSession pairs end to end. Alice's device is the initiator and bob's the responder,
 * joined by SessionPair's in-memory carrier and a shared ManualClock, so frames are delivered when
 * the carrier is flushed and timers fire as the clock is advanced. A session starts in pairing and
 * shows both sides the same six-digit code. It reaches connected once both sides consent or
 * approve, and any failure closes it with a reason the tests compare exactly. Later tests cover
 * keep-alive, close ordering, datagram mode and its replay window, a real WebSocket loopback and
 * the bounded inbox.
 */
#include "session/secure_session.h"

#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include "core/binary_codec.h"
#include "loop_waiter.h"
#include "session_fixture.h"
#include "task_probe.h"

using namespace zorim;
using namespace zorim::test;
using namespace std::chrono_literals;

namespace {

// Side indices on the memory carrier: kA is the end used by session a, the initiator, and kB the
// end used by session b.
constexpr int kA = MemoryCarrierPair::kA;
constexpr int kB = MemoryCarrierPair::kB;

// An already finished task for host hooks that must return QCoro::Task<bool>.
QCoro::Task<bool> answer(bool value) {
    co_return value;
}

// Appends each delivered datagram to sink, so tests can check what was handed on and how often.
QCoro::Task<> collect(std::vector<Bytes> *sink, Bytes bytes) {
    sink->push_back(std::move(bytes));
    co_return;
}

// Throws before co_return, so the failure surfaces as the task's error when awaited, and datagram
// delivery fails.
QCoro::Task<> failDelivery(Bytes) {
    throw StateError("Receiver busy");
    co_return;
}

class SecureSessionTest : public ::testing::Test {
protected:
    // Shared by both sessions of every pair, so one advance moves the timers on both sides.
    ManualClock clock;
    SessionDevice alice{"alice-device"};
    SessionDevice bob{"bob-device"};

    // Builds alice's initiator config and bob's responder config, and lets a test adjust either
    // one before the sessions are created.
    std::unique_ptr<SessionPair> pair(std::function<void(SecureSessionConfig &)> tweakA = {},
                                      std::function<void(SecureSessionConfig &)> tweakB = {}) {
        auto configA = alice.config(true, clock);
        auto configB = bob.config(false, clock);
        if (tweakA) tweakA(configA);
        if (tweakB) tweakB(configB);
        return std::make_unique<SessionPair>(std::move(configA), std::move(configB));
    }

    /// Both sides consent (by code when `byCode`) and the identities are exchanged.
    std::unique_ptr<SessionPair> connected(bool keepAlive = true) {
        // Keep-alive is set alike on both sides. The datagram tests pass false.
        auto p = pair([&](auto &c) { c.keepAlive = keepAlive; }, [&](auto &c) { c.keepAlive = keepAlive; });
        p->startBoth();
        EXPECT_TRUE(probe(p->a->consent())->succeeded());
        EXPECT_TRUE(probe(p->b->consent())->succeeded());
        // The flush delivers each side's consent to the other, which is what moves both to
        // connected.
        p->carrier.flush();
        EXPECT_EQ(p->a->state(), SessionState::connected);
        EXPECT_EQ(p->b->state(), SessionState::connected);
        return p;
    }
};

} // namespace

// Right after the handshake both sides show the same 6-character code, a 44-byte transcript and
// the same 32-byte recognition secret. Each also knows the peer's public profile, while the state
// is still pairing.
TEST_F(SecureSessionTest, BothSidesReachConnectedWithTheSameCode) {
    auto p = pair();
    p->startBoth();
    ASSERT_TRUE(p->a->verificationCode().has_value());
    EXPECT_EQ(p->a->verificationCode(), p->b->verificationCode());
    EXPECT_EQ(p->a->verificationCode()->size(), 6u);
    EXPECT_EQ(p->a->transcript(), p->b->transcript());
    EXPECT_EQ(p->a->transcript()->size(), 44u);
    EXPECT_EQ(p->a->recognitionSecret(), p->b->recognitionSecret());
    ASSERT_TRUE(p->a->recognitionSecret());
    EXPECT_EQ(p->a->recognitionSecret()->size(), 32u);
    EXPECT_EQ(p->eventsA.states, std::vector{SessionState::pairing});
    EXPECT_EQ(p->a->peerPublicProfile()->id(), bob.alias->id());
    EXPECT_TRUE(p->a->helloVerified());
    EXPECT_TRUE(p->b->peerSupportsGroups());

    // One side's consent is not enough. A stays in pairing until B consents and the flush carries
    // that across.
    EXPECT_TRUE(probe(p->a->consent())->succeeded());
    p->carrier.flush();
    EXPECT_EQ(p->a->state(), SessionState::pairing);
    EXPECT_TRUE(probe(p->b->consent())->succeeded());
    p->carrier.flush();
    ASSERT_EQ(p->a->state(), SessionState::connected);
    ASSERT_EQ(p->b->state(), SessionState::connected);
    EXPECT_EQ(p->eventsA.states, (std::vector{SessionState::pairing, SessionState::connected}));
    // Once connected, peer() gives the device id. Before that, the peer profile carries the alias
    // id.
    EXPECT_EQ(p->a->peer()->id(), "bob-device");
    EXPECT_EQ(p->b->peer()->id(), "alice-device");
    EXPECT_EQ(p->b->peerDiscoveryProfile()->id(), alice.alias->id());
    // Plain consent connects but does not mark the session verified.
    EXPECT_FALSE(p->a->isVerified());

    EXPECT_TRUE(probe(p->a->send(toBytes("hello bob")))->succeeded());
    EXPECT_TRUE(probe(p->b->send(toBytes("hello alice")))->succeeded());
    p->carrier.flush();
    EXPECT_EQ(p->eventsB.packets, std::vector<Bytes>{toBytes("hello bob")});
    EXPECT_EQ(p->eventsA.packets, std::vector<Bytes>{toBytes("hello alice")});
}

// Verification needs approve() on both sides. One approve with one plain consent still connects,
// but leaves both ends unverified.
TEST_F(SecureSessionTest, VerificationNeedsBothApprovalsByCode) {
    const struct {
        bool aByCode;
        bool bByCode;
        bool verified;
    } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
    for (const auto &c : cases) {
        auto p = pair();
        p->startBoth();
        probe(c.aByCode ? p->a->approve() : p->a->consent());
        probe(c.bByCode ? p->b->approve() : p->b->consent());
        p->carrier.flush();
        ASSERT_EQ(p->a->state(), SessionState::connected);
        EXPECT_EQ(p->a->isVerified(), c.verified);
        EXPECT_EQ(p->b->isVerified(), c.verified);
    }
}

TEST_F(SecureSessionTest, ConsentRulesBeforeAndAfterTheCode) {
    // With verificationOnly, approve is refused before start because no code exists yet, and
    // consent is refused at every stage.
    auto p = pair([](auto &c) { c.verificationOnly = true; }, [](auto &c) { c.verificationOnly = true; });
    EXPECT_TRUE(probe(p->a->approve())->failedWith("Session is not ready for verification"));
    EXPECT_TRUE(probe(p->a->consent())->failedWith("This session requires verification"));
    p->startBoth();
    EXPECT_TRUE(probe(p->a->consent())->failedWith("This session requires verification"));
    EXPECT_TRUE(probe(p->a->approve())->succeeded());
    // A second approve succeeds without sending another frame, so the count of frames from A stays
    // the same.
    const auto sent = p->carrier.sentBy(kA).size();
    EXPECT_TRUE(probe(p->a->approve())->succeeded());
    EXPECT_EQ(p->carrier.sentBy(kA).size(), sent);
    EXPECT_TRUE(probe(p->b->approve())->succeeded());
    p->carrier.flush();
    EXPECT_TRUE(p->a->isVerified());
    EXPECT_TRUE(p->b->isVerified());
}

// B's decline reaches A, so both close with the same reason, and A's stream closes exactly once.
TEST_F(SecureSessionTest, DeclineClosesBothSides) {
    auto p = pair();
    p->startBoth();
    probe(p->a->consent());
    EXPECT_TRUE(probe(p->b->decline())->succeeded());
    p->carrier.flush();
    EXPECT_EQ(p->b->closeReason(), "Pairing declined");
    EXPECT_EQ(p->a->closeReason(), "Pairing declined");
    EXPECT_TRUE(p->b->declined());
    EXPECT_EQ(p->eventsA.states, (std::vector{SessionState::pairing, SessionState::closed}));
    // A reports pairing and closed, with no connected in between.
    EXPECT_EQ(p->eventsA.streamsClosed, 1);
}

// In the first block only A starts, so its handshake never completes and it closes at exactly 8 s,
// closing its carrier end too. In the second the handshake completes, but pairing gets 120 s in
// all. A consents at 119 s, B never does, and at 120 s both sides close.
TEST_F(SecureSessionTest, PhaseTimers) {
    {
        auto p = pair();
        startDetached(p->a->start(), "start failed: ");
        clock.advance(8s - 1us);
        EXPECT_EQ(p->a->state(), SessionState::pairing);
        clock.advance(1us);
        EXPECT_EQ(p->a->closeReason(), "Handshake timed out");
        EXPECT_TRUE(p->carrier.closed(kA));
    }
    {
        auto p = pair();
        p->startBoth();
        clock.advance(119s);
        probe(p->a->consent());
        p->carrier.flush();
        EXPECT_EQ(p->a->state(), SessionState::pairing);
        clock.advance(1s);
        EXPECT_EQ(p->a->closeReason(), "Pairing timed out");
        EXPECT_EQ(p->b->closeReason(), "Pairing timed out");
    }
}

// B's admission hook refuses, so B closes before any code is shown.
TEST_F(SecureSessionTest, AdmissionAndAutomaticConsentChecks) {
    {
        auto p = pair({}, [](auto &c) { c.admitPairing = [](PeerProfile) { return answer(false); }; });
        p->startBoth();
        EXPECT_EQ(p->b->closeReason(), "Pairing capacity reached");
        EXPECT_FALSE(p->b->verificationCode().has_value());
    }
    {
        // A gives automatic consent even though its own automaticAllowed hook rejects the peer. B
        // sees the consent flagged as automatic, and A closes with the expired-consent reason.
        auto p = pair([](auto &c) { c.automaticAllowed = [](const PeerProfile &) { return false; }; });
        p->startBoth();
        probe(p->a->consent(true));
        probe(p->b->consent());
        p->carrier.flush();
        EXPECT_EQ(p->a->closeReason(), "Automatic conversation consent expired");
        EXPECT_TRUE(p->b->peerAutomatic());
    }
}

// Each tweak makes one of alice's signatures come from a stranger's key. B checks them after both
// consents and closes with the generic reason, keeping no discovery profile; A only sees the link
// close.
TEST_F(SecureSessionTest, IdentityRefusedWhenEitherSignatureIsWrong) {
    const auto stranger = MeshIdentity::create();
    const std::function<void(SecureSessionConfig &)> tweaks[] = {
        // "proof" made by a key other than the one in the contact profile
        [&](SecureSessionConfig &c) { c.identity = stranger; },
        // "wireProof" made by a key other than the one in the discovery profile
        [&](SecureSessionConfig &c) {
            c.discoveryProof = [&, profile = c.publicProfile] { return DiscoveryProof{3, stranger, profile}; };
        },
    };
    for (const auto &tweak : tweaks) {
        auto p = pair(tweak);
        p->startBoth();
        probe(p->a->consent());
        probe(p->b->consent());
        p->carrier.flush();
        EXPECT_EQ(p->b->closeReason(), "Invalid or unavailable connection");
        EXPECT_FALSE(p->b->peerDiscoveryProfile().has_value());
        EXPECT_EQ(p->a->closeReason(), "Connection closed");
    }
}

// B's verifyPeer hook is asked once, with the hello profile id (alice's alias) and the contact id
// (alice's device). Answering false closes B, leaves peerGeneration at 0 and keeps peer() at the
// alias.
TEST_F(SecureSessionTest, HostRefusalOfThePeerIdentity) {
    std::vector<std::string> asked;
    auto p = pair({}, [&](auto &c) {
        c.verifyPeer = [&](PeerProfile hello, PeerProfile contact, bool) {
            asked.push_back(hello.id() + " " + contact.id());
            return answer(false);
        };
    });
    p->startBoth();
    probe(p->a->consent());
    probe(p->b->consent());
    p->carrier.flush();
    EXPECT_EQ(asked, std::vector<std::string>{alice.alias->id() + " alice-device"});
    EXPECT_EQ(p->b->closeReason(), "Invalid or unavailable connection");
    EXPECT_EQ(p->b->peerGeneration(), 0);
    EXPECT_EQ(p->b->peer()->id(), alice.alias->id());
}

TEST_F(SecureSessionTest, MalformedInputClosesWithItsReason) {
    // Each input reaches A right after start, before any valid frame. Unframed text or bytes and a
    // version 5 commit count as an incompatible protocol. A reveal before a commit, an unknown
    // control type, content before connecting and a link error count as an invalid connection. End
    // of input is a plain close.
    const Bytes commitV5 =
        BinaryCodec::frame(BinaryCodec::kSessionControl,
                           BinaryCodec::encodeMap(Map{{"type", "commit"}, {"version", 5}, {"hash", Bytes(32)}}));
    const Bytes revealFirst = BinaryCodec::frame(BinaryCodec::kSessionControl,
                                                 BinaryCodec::encodeMap(Map{{"type", "reveal"}, {"hello", Bytes(4)}}));
    const Bytes unknownControl =
        BinaryCodec::frame(BinaryCodec::kSessionControl, BinaryCodec::encodeMap(Map{{"type", "hello"}}));
    Bytes oldVersion =
        BinaryCodec::frame(BinaryCodec::kSessionControl, BinaryCodec::encodeMap(Map{{"type", "commit"}}));
    // Overwrites byte 2 of a well-formed frame. The session reads that byte as the binary version
    // and reports it as unsupported.
    oldVersion[2] = 3;
    const struct {
        std::function<void(SecureSession &)> input;
        const char *reason;
    } cases[] = {
        {[](SecureSession &s) { s.receiveText("hello"); }, "Update required: incompatible protocol"},
        {[](SecureSession &s) { s.receiveFrame(toBytes("plain bytes")); }, "Update required: incompatible protocol"},
        {[&](SecureSession &s) { s.receiveFrame(commitV5); }, "Update required: incompatible protocol"},
        {[&](SecureSession &s) { s.receiveFrame(oldVersion); }, "Update required: unsupported binary version"},
        {[&](SecureSession &s) { s.receiveFrame(revealFirst); }, "Invalid or unavailable connection"},
        {[&](SecureSession &s) { s.receiveFrame(unknownControl); }, "Invalid or unavailable connection"},
        {[](SecureSession &s) { s.receiveFrame(BinaryCodec::frame(BinaryCodec::kSessionContent, Bytes(20))); },
         "Invalid or unavailable connection"},
        {[](SecureSession &s) { s.endOfInput(); }, "Connection closed"},
        {[](SecureSession &s) { s.linkFailed("socket error"); }, "Invalid or unavailable connection"},
    };
    for (const auto &c : cases) {
        auto p = pair();
        startDetached(p->a->start(), "start failed: ");
        c.input(*p->a);
        EXPECT_EQ(p->a->closeReason(), c.reason);
    }
}

// The carrier filter swaps each Noise handshake frame from A for a fresh valid public key. B
// compares it with the key A's hello committed to, closes, and never sends a Noise handshake frame
// of its own.
TEST_F(SecureSessionTest, NoiseEphemeralMustBeTheCommittedHelloKey) {
    auto p = pair();
    // The initiator's first Noise message carries a valid key, but not the one its hello committed to.
    p->carrier.filter = [](int side, Bytes &frame) {
        const auto parsed = BinaryCodec::parse(frame);
        if (side == kA && parsed.kind == BinaryCodec::kNoiseHandshake) {
            frame =
                BinaryCodec::frame(BinaryCodec::kNoiseHandshake, crypto::X25519KeyPair::generate().publicKey.toBytes());
        }
        // Returning true keeps the frame; only its contents were replaced.
        return true;
    };
    p->startBoth();
    EXPECT_EQ(p->b->closeReason(), "Invalid or unavailable connection");
    const auto &sentByB = p->carrier.sentBy(kB);
    EXPECT_TRUE(std::none_of(sentByB.begin(), sentByB.end(), [](const Bytes &f) {
        return BinaryCodec::parse(f).kind == BinaryCodec::kNoiseHandshake;
    }));
}

// Two initiators cannot complete a handshake, so each side closes with the generic reason.
TEST_F(SecureSessionTest, SameRolesAreIncompatible) {
    auto p = pair({}, [](auto &c) { c.initiator = true; });
    p->startBoth();
    EXPECT_EQ(p->a->closeReason(), "Invalid or unavailable connection");
    EXPECT_EQ(p->b->closeReason(), "Invalid or unavailable connection");
}

// start succeeds once; a second start, or a start after close, is refused.
TEST_F(SecureSessionTest, StartTwiceOrAfterCloseIsRefused) {
    auto p = pair();
    EXPECT_TRUE(probe(p->a->start())->succeeded());
    EXPECT_TRUE(probe(p->a->start())->failedWith("Session already started or closed"));
    probe(p->b->close());
    EXPECT_TRUE(probe(p->b->start())->failedWith("Session already started or closed"));
}

// A packet of kMaxPacket bytes is accepted and one byte more is refused at send, so only the first
// reaches B, at full size.
TEST_F(SecureSessionTest, PacketLimitsAndSendingOutsideConnected) {
    auto p = pair();
    EXPECT_TRUE(probe(p->a->send(toBytes("x")))->failedWith("Session is not connected"));
    p = connected();
    EXPECT_TRUE(probe(p->a->send(Bytes(SecureSession::kMaxPacket, 7)))->succeeded());
    EXPECT_TRUE(probe(p->a->send(Bytes(SecureSession::kMaxPacket + 1, 7)))->failedWith("Packet too large"));
    p->carrier.flush();
    ASSERT_EQ(p->eventsB.packets.size(), 1u);
    EXPECT_EQ(p->eventsB.packets[0].size(), SecureSession::kMaxPacket);
}

// Forty 15-second steps make ten minutes. Each flush lets B answer A's pings, so A stays
// connected.
TEST_F(SecureSessionTest, KeepAliveClosesASilentPeer) {
    auto p = connected();
    // A live peer answers every ping: ten minutes pass without a close.
    for (int i = 0; i < 40; ++i) {
        clock.advance(15s);
        p->carrier.flush();
    }
    ASSERT_EQ(p->a->state(), SessionState::connected);

    // With B's output silenced, A is still connected 60 s later but closes by 75 s. A's close
    // frame still reaches B, which reports a plain close.
    p->carrier.silence(kB);
    clock.advance(60s);
    p->carrier.flush();
    EXPECT_EQ(p->a->state(), SessionState::connected);
    clock.advance(15s);
    EXPECT_EQ(p->a->closeReason(), "Peer stopped responding");
    p->carrier.flush();
    EXPECT_EQ(p->b->closeReason(), "Connection closed");
}

// A's sends fail, so the first ping, due within 15 s, closes A.
TEST_F(SecureSessionTest, FailedPingClosesWithSendFailed) {
    auto p = connected();
    p->carrier.failSends(kA);
    clock.advance(15s);
    EXPECT_EQ(p->a->closeReason(), "Send failed");
}

// A second close succeeds but changes nothing: the first reason stays, and closed is emitted once
// and the stream closed once. After close, send is refused, usesNoise is false and peer() still
// gives the device id.
TEST_F(SecureSessionTest, CloseIsOnceAndKeepsTheFirstReason) {
    auto p = connected();
    EXPECT_TRUE(probe(p->a->close("Blocked"))->succeeded());
    EXPECT_TRUE(probe(p->a->close())->succeeded());
    EXPECT_EQ(p->a->closeReason(), "Blocked");
    EXPECT_EQ(std::count(p->eventsA.states.begin(), p->eventsA.states.end(), SessionState::closed), 1);
    EXPECT_EQ(p->eventsA.streamsClosed, 1);
    EXPECT_TRUE(probe(p->a->send(toBytes("x")))->failedWith("Session is not connected"));
    EXPECT_FALSE(p->a->usesNoise());
    EXPECT_EQ(p->a->peer()->id(), "bob-device");
    p->carrier.flush();
    EXPECT_EQ(p->b->closeReason(), "Connection closed");
}

// B closes from inside its packetReceived handler. The second packet arrives in the same flush but
// is not delivered, and B's stream still closes only once.
TEST_F(SecureSessionTest, CloseFromInsideAPacketHandlerStopsReading) {
    auto p = connected();
    QObject::connect(p->b.get(), &SecureSession::packetReceived, p->b.get(),
                     [&](const Bytes &) { startDetached(p->b->close("Blocked"), "close failed: "); });
    probe(p->a->send(toBytes("first")));
    probe(p->a->send(toBytes("second")));
    p->carrier.flush();
    EXPECT_EQ(p->b->closeReason(), "Blocked");
    EXPECT_EQ(p->eventsB.packets, std::vector<Bytes>{toBytes("first")});
    EXPECT_EQ(p->eventsB.streamsClosed, 1);
    EXPECT_EQ(p->a->closeReason(), "Connection closed");
}

// The code is the four derived bytes read big-endian, taken modulo 1,000,000 and zero-padded to
// six digits. 0x000004D2 is 1234, giving 001234. 0xFFFFFFFF is 4294967295, giving 967295.
// 0x000F4240 is 1000000, giving 000000.
TEST_F(SecureSessionTest, CodeFromDerivedValue) {
    const struct {
        Bytes derived;
        const char *code;
    } cases[] = {
        {{0x00, 0x00, 0x04, 0xD2}, "001234"},
        {{0xFF, 0xFF, 0xFF, 0xFF}, "967295"},
        {{0x00, 0x0F, 0x42, 0x40}, "000000"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SecureSession::codeFromDerived(c.derived), c.code);
}

// Datagrams ----------------------------------------------------------------------------------

TEST_F(SecureSessionTest, DatagramModeAndItsRefusals) {
    // Keep-alive is off here. Sealing a datagram is refused until useDatagrams is called, and
    // after the switch the ordered send path reports the session closed.
    auto p = connected(false);
    EXPECT_TRUE(probe(p->a->sealDatagram(toBytes("x"), "s"))->failedWith("Unavailable datagram session"));
    p->a->useDatagrams();
    p->b->useDatagrams();
    EXPECT_TRUE(probe(p->a->send(toBytes("x")))->failedWith("Session closed"));

    std::optional<Bytes> frame;
    // The coroutine is started but not awaited, and the ASSERT right after checks that
    // sealDatagram finished without suspending.
    [](SecureSession *s, std::optional<Bytes> *out) -> QCoro::Task<> {
        *out = co_await s->sealDatagram(toBytes("hi"), "session-1");
    }(p->a.get(), &frame);
    ASSERT_TRUE(frame.has_value());
    std::vector<Bytes> delivered;
    // Runs receiveDatagram and returns its boolean or the error text, whichever it produced.
    // Delivery appends to delivered.
    auto receive = [&](const Bytes &f, const std::string &id) {
        std::optional<bool> result;
        std::optional<std::string> error;
        [](SecureSession *s, Bytes f, std::string id, std::vector<Bytes> *sink, std::optional<bool> *result,
           std::optional<std::string> *error) -> QCoro::Task<> {
            try {
                *result = co_await s->receiveDatagram(f, id, [sink](Bytes b) { return collect(sink, std::move(b)); });
            } catch (const std::exception &e) {
                *error = e.what();
            }
        }(p->b.get(), f, id, &delivered, &result, &error);
        return std::make_pair(result, error);
    };
    // The first receipt delivers and returns true. The same frame again returns false and delivers
    // nothing. A frame bound to another session id, or a frame of the wrong kind, throws.
    EXPECT_EQ(receive(*frame, "session-1").first, true);
    EXPECT_EQ(receive(*frame, "session-1").first, false);
    EXPECT_EQ(delivered, std::vector<Bytes>{toBytes("hi")});
    EXPECT_EQ(receive(*frame, "session-2").second, "Invalid Noise datagram binding");
    EXPECT_EQ(receive(BinaryCodec::frame(BinaryCodec::kApplication, Bytes{}), "session-1").second,
              "Invalid Noise datagram");
    // A sequence below the receive counter at the switch is refused before any decryption.
    const Bytes forged = BinaryCodec::frame(
        BinaryCodec::kNoiseDatagram,
        BinaryCodec::encodeMap(Map{{"session", "session-1"}, {"sequence", Bytes(8, 0)}, {"data", Bytes(20, 1)}}));
    // An old sequence returns false and leaves the session connected, whereas an authentication
    // failure closes it, as the replay test shows.
    EXPECT_EQ(receive(forged, "session-1").first, false);
    EXPECT_EQ(p->b->state(), SessionState::connected);

    // Ordered content on a datagram session closes it.
    p->b->receiveFrame(BinaryCodec::frame(BinaryCodec::kSessionContent, Bytes(20)));
    // Ordered content is refused once the session has switched to datagrams.
    EXPECT_EQ(p->b->closeReason(), "Invalid or unavailable connection");
}

// A seals 5001 datagrams with consecutive sequences, so any sequence can be fetched by index, and
// B's replay window is probed near the top.
TEST_F(SecureSessionTest, DatagramReplayWindow) {
    auto p = connected(false);
    p->a->useDatagrams();
    p->b->useDatagrams();
    std::vector<Bytes> frames; // frames[i] carries sequence floor + i
    for (int i = 0; i <= 5000; ++i) {
        [](SecureSession *s, std::vector<Bytes> *out) -> QCoro::Task<> {
            out->push_back(co_await s->sealDatagram(toBytes("d"), "s"));
        }(p->a.get(), &frames);
    }
    // The sequence field is 8 bytes, least significant first, so it is rebuilt by shifting in from
    // the last byte down.
    const auto sequenceOf = [](const Bytes &frame) {
        const Map map = BinaryCodec::decodeMap(BinaryCodec::parse(frame).payload);
        std::uint64_t value = 0;
        for (int i = 7; i >= 0; --i)
            value = (value << 8) | map.at("sequence").asBytes()[i];
        return value;
    };
    const std::uint64_t floor = sequenceOf(frames[0]);
    const auto byIndex = [&](std::uint64_t sequence) { return frames[sequence - floor]; };

    std::vector<Bytes> delivered;
    // A failing delivery throws. The exception is swallowed, so result stays empty, which tells a
    // failed delivery apart from a replay (false).
    const auto receive = [&](const Bytes &f, bool failing = false) {
        std::optional<bool> result;
        [](SecureSession *s, Bytes f, bool failing, std::vector<Bytes> *sink,
           std::optional<bool> *result) -> QCoro::Task<> {
            try {
                std::function<QCoro::Task<>(Bytes)> deliver = failDelivery;
                if (!failing) deliver = [sink](Bytes b) { return collect(sink, std::move(b)); };
                *result = co_await s->receiveDatagram(f, "s", deliver);
            } catch (const std::exception &) {
            }
        }(p->b.get(), f, failing, &delivered, &result);
        return result;
    };
    // A delivery that fails records nothing: the same datagram is accepted later.
    EXPECT_EQ(receive(byIndex(floor + 10), true), std::nullopt);
    EXPECT_EQ(receive(byIndex(floor + 10)), true);

    // After top is accepted, the window covers the 1024 sequences from top - 1023 to top. The
    // lowest of them is accepted once, top - 1024 is too old, and top itself counts as already
    // seen.
    const std::uint64_t top = sequenceOf(frames.back());
    EXPECT_EQ(receive(frames.back()), true);
    const struct {
        std::uint64_t sequence;
        std::optional<bool> accepted;
    } cases[] = {
        {top - 1023, true},  // the lowest sequence inside the window
        {top - 1023, false}, // repeated
        {top - 1024, false}, // just outside
        {top, false},        // repeated top
        {top - 1, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(receive(byIndex(c.sequence)), c.accepted) << (top - c.sequence);
    EXPECT_EQ(p->b->state(), SessionState::connected);

    // One flipped ciphertext bit closes the session.
    Map tamperedMap = BinaryCodec::decodeMap(BinaryCodec::parse(byIndex(top - 2)).payload);
    // top - 2 is inside the window and not yet seen, so the flipped bit reaches decryption. Unlike
    // a replay, the failed tag closes the session.
    Bytes data = tamperedMap.at("data").asBytes();
    data[0] ^= 1;
    tamperedMap.set("data", data);
    const Bytes tampered = BinaryCodec::frame(BinaryCodec::kNoiseDatagram, BinaryCodec::encodeMap(tamperedMap));
    EXPECT_EQ(receive(tampered), std::nullopt);
    EXPECT_EQ(p->b->closeReason(), "Noise authentication failed");
}

// Runs the real socket path: the server listens on a free localhost port, and each accepted
// connection gets a responder session. Each ASSERT fails if its condition does not come to hold
// while the waiter runs the event loop.
TEST_F(SecureSessionTest, OverWebSocketLoopback) {
    QWebSocketServer server("loopback", QWebSocketServer::NonSecureMode);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    LoopWaiter waiter(5s);
    QWebSocket client;
    auto outbound = SecureSession::overWebSocket(&client, alice.config(true, clock));
    waiter.watchSession(outbound.get());
    std::unique_ptr<QWebSocket> accepted;
    std::unique_ptr<SecureSession> inbound;
    SessionEvents inboundEvents;
    // The inbound session is created only when the server reports the connection, so the first
    // wait checks that inbound exists before using it.
    QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
        accepted.reset(server.nextPendingConnection());
        inbound = SecureSession::overWebSocket(accepted.get(), bob.config(false, clock));
        inboundEvents.watch(*inbound);
        waiter.watchSession(inbound.get());
        startDetached(inbound->start(), "start failed: ");
    });
    client.open(QUrl(QString("ws://127.0.0.1:%1").arg(server.serverPort())));
    // The outbound start is probed while the socket is still connecting, and it is checked only
    // after both codes appear.
    auto started = probe(outbound->start());

    ASSERT_TRUE(waiter.until([&] { return inbound && inbound->verificationCode() && outbound->verificationCode(); }));
    EXPECT_TRUE(started->succeeded());
    EXPECT_EQ(outbound->verificationCode(), inbound->verificationCode());

    // Both sides approve, so the loopback session ends verified.
    probe(outbound->approve());
    probe(inbound->approve());
    ASSERT_TRUE(waiter.until(
        [&] { return outbound->state() == SessionState::connected && inbound->state() == SessionState::connected; }));
    EXPECT_TRUE(outbound->isVerified());

    probe(outbound->send(toBytes("over the socket")));
    ASSERT_TRUE(waiter.until([&] { return !inboundEvents.packets.empty(); }));
    EXPECT_EQ(inboundEvents.packets[0], toBytes("over the socket"));

    // Closing the outbound side reaches the inbound one over the socket as a plain close.
    probe(outbound->close());
    ASSERT_TRUE(waiter.until([&] { return inbound->state() == SessionState::closed; }));
    EXPECT_EQ(inbound->closeReason(), "Connection closed");
}

namespace {

// Suspends until the test calls finish() on the gate, then returns the value stored there.
QCoro::Task<bool> waitForGate(std::shared_ptr<zorim::detail::SharedOutcome<bool>> gate) {
    zorim::detail::SharedOutcome<bool>::Awaiter wait{gate.get()};
    co_return co_await wait;
}

} // namespace

// B's admission hook waits on a gate, so B stops reading after the handshake while frames keep
// arriving. Small frames hit the frame-count limit first, large ones the byte limit. The first
// frame after those that fit closes B with a full queue.
TEST_F(SecureSessionTest, AFullInboxClosesTheSession) {
    struct Case {
        std::size_t frameBytes;
        std::size_t fitting; // frames that fit before the next one closes the session
    };
    const Case cases[] = {
        {64, SecureSession::kMaxInboxFrames},
        {65000, SecureSession::kMaxInboxBytes / 65000},
    };
    for (const auto &c : cases) {
        // B's admission waits on its host, so B's reading stops at the end of the handshake.
        auto gate = std::make_shared<zorim::detail::SharedOutcome<bool>>();
        auto p = pair({}, [gate](SecureSessionConfig &config) {
            config.admitPairing = [gate](PeerProfile) { return waitForGate(gate); };
        });
        p->startBoth();
        ASSERT_FALSE(p->b->verificationCode());
        ASSERT_EQ(p->b->state(), SessionState::pairing);
        const Bytes frame = BinaryCodec::frame(BinaryCodec::kSessionContent, Bytes(c.frameBytes, 1));
        for (std::size_t i = 0; i < c.fitting; ++i)
            p->b->receiveFrame(frame);
        EXPECT_EQ(p->b->state(), SessionState::pairing) << c.frameBytes;
        p->b->receiveFrame(frame);
        EXPECT_EQ(p->b->state(), SessionState::closed) << c.frameBytes;
        EXPECT_EQ(p->b->closeReason(), "Receive queue full");
        // The waiting reading resumes and finds the session closed.
        gate->value = true;
        gate->finish();
        EXPECT_EQ(p->b->closeReason(), "Receive queue full");
    }
}
