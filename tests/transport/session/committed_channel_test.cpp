/*
 * Checks CommittedChannel, which wraps a packet sent with the commit flag into a kCommitted frame
 * carrying a token and then waits for a receipt frame from the peer. Other packets pass through
 * unchanged in both directions. Each channel takes a deliver callback, a send callback and a clock
 * that drives a 90 s receipt timeout. Endpoint records both callbacks instead of transmitting, so
 * a test carries frames by hand by passing one endpoint's sent frames to the other's receive. The
 * last test runs two channels over a connected SecureSession pair.
 */
#include "session/committed_channel.h"

#include <deque>

#include <gtest/gtest.h>

#include "core/binary_codec.h"
#include "session_fixture.h"
#include "task_probe.h"

using namespace zorim;
using namespace std::chrono_literals;
using zorim::test::probe;

namespace {

// Appends the bytes and finishes at once, so awaiting this task never suspends.
QCoro::Task<> record(std::vector<Bytes> *sink, Bytes bytes) {
    sink->push_back(std::move(bytes));
    co_return;
}

// The throw happens inside a coroutine, so it surfaces when the task is awaited, which gives the
// channel a failing send.
QCoro::Task<> refuse(Bytes) {
    throw StateError("Session is not connected");
    co_return;
}

/// One channel whose sends and deliveries are recorded instead of travelling.
struct Endpoint {
    // The clock is held by reference, so it must outlive the endpoint.
    ManualClock &clock;
    std::vector<Bytes> sent;
    std::vector<Bytes> delivered;
    // Declared after the two vectors, so it is constructed after them. The first callback records
    // deliveries and the second records outgoing frames.
    CommittedChannel channel{[this](Bytes b) { return record(&delivered, std::move(b)); },
                             [this](Bytes b) { return record(&sent, std::move(b)); }, clock};

    explicit Endpoint(ManualClock &c) : clock(c) {}
};

// Adapts SecureSession::send to the callback shape the channel expects.
QCoro::Task<> sendIn(SecureSession *session, Bytes packet) {
    co_await session->send(std::move(packet));
}

// Frames a hand-made map as kCommitted, for packets built directly by the tests.
Bytes committed(const Map &map) {
    return BinaryCodec::frame(BinaryCodec::kCommitted, BinaryCodec::encodeMap(map));
}

Map decodeSent(const Bytes &frame) {
    const auto parsed = BinaryCodec::parse(frame);
    EXPECT_EQ(parsed.kind, BinaryCodec::kCommitted);
    return BinaryCodec::decodeMap(parsed.payload);
}

} // namespace

TEST(CommittedChannelTest, CommittedPacketIsConfirmedAfterDelivery) {
    ManualClock clock;
    Endpoint a(clock), b(clock);
    // With the flag set, one frame goes out at once and the send stays pending until a receipt
    // arrives.
    auto sending = probe(a.channel.send(toBytes("hello"), true));
    ASSERT_EQ(a.sent.size(), 1u);
    EXPECT_FALSE(sending->done);
    EXPECT_EQ(a.channel.outstanding(), 1u);

    const Map packet = decodeSent(a.sent[0]);
    // The committed frame carries the marker 1 and a token that validToken accepts.
    EXPECT_EQ(packet.at("zorimCommitted"), Value(1));
    EXPECT_TRUE(CommittedChannel::validToken(packet.at("token").asText()));

    // The receiver delivers the inner bytes and answers with one receipt carrying the same token.
    auto receiving = probe(b.channel.receive(a.sent[0]));
    ASSERT_TRUE(receiving->succeeded());
    ASSERT_EQ(b.delivered.size(), 1u);
    EXPECT_EQ(b.delivered[0], toBytes("hello"));
    ASSERT_EQ(b.sent.size(), 1u);
    EXPECT_EQ(decodeSent(b.sent[0]).at("zorimReceipt"), packet.at("token"));

    // Handing that receipt back resolves the send, frees its slot and clears the timer.
    probe(a.channel.receive(b.sent[0]));
    EXPECT_TRUE(sending->succeeded());
    EXPECT_EQ(a.channel.outstanding(), 0u);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(CommittedChannelTest, MissingReceiptFailsAfterNinetySecondsAndLateReceiptIsIgnored) {
    ManualClock clock;
    Endpoint a(clock), b(clock);
    auto sending = probe(a.channel.send(toBytes("hello"), true));
    probe(b.channel.receive(a.sent[0]));
    // At 89 s the send is still pending; the full 90 s is needed before it fails.
    clock.advance(89s);
    EXPECT_FALSE(sending->done);
    clock.advance(1s);
    EXPECT_TRUE(sending->failedWith("Direct receipt timed out"));
    EXPECT_EQ(a.channel.outstanding(), 0u);
    // A receipt that arrives after the timeout is accepted without error and delivers nothing.
    EXPECT_TRUE(probe(a.channel.receive(b.sent[0]))->succeeded());
    EXPECT_TRUE(a.delivered.empty());
}

TEST(CommittedChannelTest, WindowOfTwentyFourWaitingSends) {
    ManualClock clock;
    Endpoint a(clock);
    std::vector<std::shared_ptr<test::TaskProbe>> waiting;
    // 24 sends waiting for receipts fill the window.
    for (int i = 0; i < 24; ++i)
        waiting.push_back(probe(a.channel.send(toBytes("p"), true)));
    // The 25th committed send fails at once, while a send without the flag still goes out.
    EXPECT_TRUE(probe(a.channel.send(toBytes("p"), true))->failedWith("Direct receipt window full"));
    EXPECT_TRUE(probe(a.channel.send(toBytes("plain"), false))->succeeded());
    // A send without the flag is passed to the send callback as raw bytes, not wrapped in a frame.
    EXPECT_EQ(a.sent.back(), toBytes("plain"));
    EXPECT_EQ(a.sent.size(), 25u);
    for (const auto &w : waiting)
        EXPECT_FALSE(w->done);
}

TEST(CommittedChannelTest, CloseEndsWaitingSendsAndLaterTraffic) {
    ManualClock clock;
    Endpoint a(clock);
    std::vector<std::shared_ptr<test::TaskProbe>> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.push_back(probe(a.channel.send(toBytes("p"), true)));
    // Closing fails every waiting send with its own message, distinct from the one given to sends
    // made after closing.
    a.channel.close();
    for (const auto &w : waiting)
        EXPECT_TRUE(w->failedWith("Link closed before commit"));
    EXPECT_TRUE(probe(a.channel.send(toBytes("p"), false))->failedWith("Channel closed"));
    EXPECT_TRUE(probe(a.channel.send(toBytes("p"), true))->failedWith("Channel closed"));
    // Receiving after close does not fail but delivers nothing.
    EXPECT_TRUE(probe(a.channel.receive(toBytes("plain")))->succeeded());
    EXPECT_TRUE(a.delivered.empty());
}

TEST(CommittedChannelTest, FailedSendReachesTheCallerAndFreesTheToken) {
    ManualClock clock;
    std::vector<Bytes> delivered;
    // The send callback always throws, so every committed send fails while being transmitted.
    CommittedChannel channel([&](Bytes b) { return record(&delivered, std::move(b)); }, refuse, clock);
    EXPECT_TRUE(probe(channel.send(toBytes("p"), true))->failedWith("Session is not connected"));
    // The failed send must not keep its token outstanding.
    EXPECT_EQ(channel.outstanding(), 0u);
}

TEST(CommittedChannelTest, OtherPacketsPassUnchanged) {
    ManualClock clock;
    Endpoint b(clock);
    // An envelope frame, an application frame and a raw text are all delivered as they are, in
    // order, with no receipt sent.
    const Bytes packets[] = {
        BinaryCodec::frame(BinaryCodec::kMeshEnvelope, toBytes("envelope")),
        BinaryCodec::frame(BinaryCodec::kApplication, BinaryCodec::encodeMap(Map{{"type", "chat"}})),
        toBytes("GROUP:{}"),
    };
    for (const auto &p : packets)
        EXPECT_TRUE(probe(b.channel.receive(p))->succeeded());
    EXPECT_EQ(b.delivered, std::vector<Bytes>(std::begin(packets), std::end(packets)));
    EXPECT_TRUE(b.sent.empty());
}

TEST(CommittedChannelTest, DuplicateIsDeliveredAndReceiptedTwice) {
    ManualClock clock;
    Endpoint b(clock);
    // The token is 24 characters long and includes '_'.
    const Bytes packet =
        committed(Map{{"zorimCommitted", 1}, {"token", "ABCDEFGHIJKLMNOPQRSTUVW_"}, {"data", toBytes("x")}});
    // Duplicates are not filtered: each copy is delivered and receipted again.
    probe(b.channel.receive(packet));
    probe(b.channel.receive(packet));
    EXPECT_EQ(b.delivered.size(), 2u);
    EXPECT_EQ(b.sent.size(), 2u);
}

TEST(CommittedChannelTest, MalformedCommittedFramesAreRefused) {
    // Compared with the accepted token above, the refused cases use a 23-character token, a '+',
    // marker 2, data given as text, a missing token, and a receipt that is not a text.
    const struct {
        Map map;
        const char *error;
    } cases[] = {
        {Map{{"zorimCommitted", 1}, {"token", "ABCDEFGHIJKLMNOPQRSTUVW"}, {"data", toBytes("x")}},
         "Invalid committed packet"},
        {Map{{"zorimCommitted", 1}, {"token", "ABCDEFGHIJKLMNOPQRSTUVW+"}, {"data", toBytes("x")}},
         "Invalid committed packet"},
        {Map{{"zorimCommitted", 2}, {"token", "ABCDEFGHIJKLMNOPQRSTUVWX"}, {"data", toBytes("x")}},
         "Invalid committed packet"},
        {Map{{"zorimCommitted", 1}, {"token", "ABCDEFGHIJKLMNOPQRSTUVWX"}, {"data", "x"}}, "Invalid committed packet"},
        {Map{{"zorimCommitted", 1}, {"data", toBytes("x")}}, "Invalid committed packet"},
        {Map{{"zorimReceipt", 5}}, "Invalid receipt"},
    };
    for (const auto &c : cases) {
        // A fresh clock and endpoint for each case keep earlier failures from affecting later
        // ones.
        ManualClock clock;
        Endpoint b(clock);
        EXPECT_TRUE(probe(b.channel.receive(committed(c.map)))->failedWith(c.error)) << debugString(Value(c.map));
        EXPECT_TRUE(b.delivered.empty());
        EXPECT_TRUE(b.sent.empty());
    }
}

TEST(CommittedChannelTest, ConfirmedOverTwoConnectedSessions) {
    ManualClock clock;
    test::SessionDevice alice("alice-device"), bob("bob-device");
    test::SessionPair pair(alice.config(true, clock), bob.config(false, clock));
    // Both sessions must consent and the carrier must be flushed before the sessions are
    // connected.
    pair.startBoth();
    probe(pair.a->consent());
    probe(pair.b->consent());
    pair.carrier.flush();
    ASSERT_EQ(pair.b->state(), SessionState::connected);

    std::vector<Bytes> deliveredA, deliveredB;
    CommittedChannel channelA([&](Bytes b) { return record(&deliveredA, std::move(b)); },
                              [&](Bytes b) { return sendIn(pair.a.get(), std::move(b)); }, clock);
    CommittedChannel channelB([&](Bytes b) { return record(&deliveredB, std::move(b)); },
                              [&](Bytes b) { return sendIn(pair.b.get(), std::move(b)); }, clock);
    // Each session's incoming packets are fed to its channel without waiting; failures are only
    // reported with the given prefix.
    QObject::connect(pair.a.get(), &SecureSession::packetReceived, pair.a.get(),
                     [&](const Bytes &p) { startDetached(channelA.receive(p), "receive failed: "); });
    QObject::connect(pair.b.get(), &SecureSession::packetReceived, pair.b.get(),
                     [&](const Bytes &p) { startDetached(channelB.receive(p), "receive failed: "); });

    auto confirmed = probe(channelA.send(toBytes("committed"), true));
    auto plain = probe(channelA.send(toBytes("plain")));
    // One flush carries the committed packet, its receipt and the plain packet.
    pair.carrier.flush();
    EXPECT_TRUE(confirmed->succeeded());
    EXPECT_TRUE(plain->succeeded());
    EXPECT_EQ(deliveredB, (std::vector<Bytes>{toBytes("committed"), toBytes("plain")}));
    // Receipts are used up by channel A and never delivered to its owner.
    EXPECT_TRUE(deliveredA.empty());

    // The peer stops answering: no receipt, and the send fails after 90 s.
    pair.carrier.silence(test::MemoryCarrierPair::kB);
    // With side B silenced, no receipt can come back, so the send fails after 90 s.
    auto unanswered = probe(channelA.send(toBytes("lost"), true));
    pair.carrier.flush();
    clock.advance(90s);
    EXPECT_TRUE(unanswered->failedWith("Direct receipt timed out"));
}
