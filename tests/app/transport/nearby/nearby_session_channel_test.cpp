/*
 * Exercises NearbySessionChannel, which cuts each written message into numbered fragments handed
 * to a send callback. It rebuilds messages from fragments passed to receive and gives them to a
 * listener in sequence order. The fixture keeps the sent fragments and delivered messages and
 * counts calls to its close callback. Tests hand-build fragments with the helper below to probe
 * size limits, the sequence window, conflicting copies, pause and resume, and close. They call
 * processEvents after listen and before checking deliveries.
 */
#include "transport/nearby/nearby_session_channel.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "await_task.h"
#include "core/errors.h"

namespace zorim {
namespace {

using test::awaitTask;

// Deterministic test bytes: byte i is seed + 7·i wrapped to 8 bits, so messages of different sizes
// or seeds differ.
Bytes pattern(std::size_t size, std::uint8_t seed = 1) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = std::uint8_t(seed + i * 7);
    return out;
}

// Builds the layout the tests expect: four magic bytes, a big-endian 32-bit sequence, then
// big-endian 16-bit index and count, then data. The header is 12 bytes, which is why checks below
// skip 12.
Bytes fragment(std::uint32_t sequence, std::uint16_t index, std::uint16_t count, Bytes data) {
    Bytes out = {'N', 'S', 'C', '1'};
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(std::uint8_t(sequence >> shift));
    out.push_back(std::uint8_t(index >> 8));
    out.push_back(std::uint8_t(index));
    out.push_back(std::uint8_t(count >> 8));
    out.push_back(std::uint8_t(count));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

/// A channel whose sent fragments are kept and whose received messages are recorded.
class NearbySessionChannelTest : public ::testing::Test {
protected:
    std::vector<Bytes> sent;
    std::vector<Bytes> received;
    int closes = 0;
    bool failSend = false;
    // The callbacks capture this, so the channel is tied to the fixture's lifetime. send throws
    // while failSend is set, which simulates a broken link.
    std::shared_ptr<NearbySessionChannel> channel =
        NearbySessionChannel::create([this](Bytes f) -> QCoro::Task<> { return send(std::move(f)); },
                                     [this]() -> QCoro::Task<> { return closeLink(); });

    QCoro::Task<> send(Bytes f) {
        if (failSend) throw StateError("link down");
        sent.push_back(std::move(f));
        co_return;
    }
    QCoro::Task<> closeLink() {
        ++closes;
        co_return;
    }
    void listen() {
        channel->listen({[this](Bytes m) { received.push_back(std::move(m)); }, nullptr, nullptr});
        QCoreApplication::processEvents();
    }
    std::string receiveError(const Bytes &payload) {
        try {
            channel->receive(payload);
            return "ok";
        } catch (const FormatError &e) {
            return e.what();
        }
    }
};

TEST_F(NearbySessionChannelTest, MessagesAreCutAtTheFragmentSize) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> fragmentData;
    };
    // Fragment data is capped at 24000 bytes. One byte over forces a second fragment, and 65536
    // splits as 24000 + 24000 + 17536.
    const Case cases[] = {{1, {1}}, {24000, {24000}}, {24001, {24000, 1}}, {65536, {24000, 24000, 17536}}};
    std::uint32_t sequence = 0;
    for (const auto &c : cases) {
        sent.clear();
        awaitTask(channel->write(pattern(c.size)));
        ASSERT_EQ(sent.size(), c.fragmentData.size()) << c.size;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].size(), nearby::kFragmentHeader + c.fragmentData[i]) << c.size;
            EXPECT_EQ(sent[i], fragment(sequence, std::uint16_t(i), std::uint16_t(sent.size()),
                                        Bytes(sent[i].begin() + 12, sent[i].end())));
        }
        // Each successful write takes the next sequence number, starting at 0.
        ++sequence;
    }
    EXPECT_THROW(
        {
            try {
                // 65537 bytes is one more than the largest message, so the write is refused.
                awaitTask(channel->write(pattern(65537)));
            } catch (const StateError &e) {
                EXPECT_STREQ(e.what(), "Closed or oversized Nearby session");
                throw;
            }
        },
        StateError);
}

TEST_F(NearbySessionChannelTest, SentFragmentsReassembleInAnyOrderAndHeldMessagesWaitForTheFirst) {
    auto other =
        NearbySessionChannel::create([](Bytes) -> QCoro::Task<> { co_return; }, []() -> QCoro::Task<> { co_return; });
    // Fragments land as 0–2 for the 65536-byte message, 3–4 for 24001 bytes and 5 for 5 bytes.
    for (std::size_t size : {65536u, 24001u, 5u})
        awaitTask(channel->write(pattern(size, std::uint8_t(size))));
    ASSERT_EQ(sent.size(), 6u);
    std::vector<Bytes> got;
    other->listen({[&](Bytes m) { got.push_back(std::move(m)); }, nullptr, nullptr});
    QCoreApplication::processEvents();
    // Messages 1 and 2 first, each message's fragments reversed; message 0 completes last.
    for (int i : {4, 3, 5, 2, 1})
        other->receive(sent[std::size_t(i)]);
    // Messages 1 and 2 are complete but held, since message 0 is still missing.
    EXPECT_TRUE(got.empty());
    other->receive(sent[0]);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], pattern(65536, std::uint8_t(65536)));
    EXPECT_EQ(got[1], pattern(24001, std::uint8_t(24001)));
    EXPECT_EQ(got[2], pattern(5, 5));
    // A late copy of a delivered message is ignored.
    other->receive(sent[0]);
    // Sequence 0 was already delivered, so its copy adds nothing.
    EXPECT_EQ(got.size(), 3u);
}

TEST_F(NearbySessionChannelTest, ReceiveRefusals) {
    listen();
    struct Case {
        const char *name;
        std::vector<Bytes> before;
        Bytes payload;
        const char *error;
    };
    Bytes badMagic = fragment(0, 0, 1, {1});
    badMagic[3] = '2';
    // Every case is refused or left incomplete, and sequence 0 never completes, so nothing may be
    // delivered. The window cases show that with nothing delivered yet, sequence 7 is accepted and
    // 8 is not. 'too large' sums to 65537 bytes across three fragments that are each valid.
    const Case cases[] = {
        {"header only", {}, fragment(0, 0, 1, {}), "Invalid Nearby session fragment"},
        {"too long", {}, fragment(0, 0, 1, Bytes(24001, 1)), "Invalid Nearby session fragment"},
        {"magic", {}, badMagic, "Invalid Nearby session sequence"},
        {"count 0", {}, fragment(0, 0, 0, {1}), "Invalid Nearby session sequence"},
        {"count 4", {}, fragment(0, 0, 4, {1}), "Invalid Nearby session sequence"},
        {"index at count", {}, fragment(0, 2, 2, {1}), "Invalid Nearby session sequence"},
        {"window edge", {}, fragment(7, 0, 2, {1}), "ok"},
        {"past window", {}, fragment(8, 0, 1, {1}), "Invalid Nearby session sequence"},
        {"counts differ", {fragment(1, 0, 2, {1})}, fragment(1, 1, 3, {1}), "Conflicting Nearby session fragments"},
        {"same copy", {fragment(2, 0, 2, {1, 2})}, fragment(2, 0, 2, {1, 2}), "ok"},
        {"changed byte", {fragment(3, 0, 2, {1, 2})}, fragment(3, 0, 2, {1, 3}), "Conflicting Nearby fragment bytes"},
        {"shorter copy", {fragment(4, 0, 2, {1, 2})}, fragment(4, 0, 2, {1}), "Conflicting Nearby fragment bytes"},
        {"too large",
         {fragment(5, 0, 3, Bytes(24000, 1)), fragment(5, 1, 3, Bytes(24000, 1))},
         fragment(5, 2, 3, Bytes(17537, 1)),
         "Nearby session frame too large"},
    };
    for (const auto &c : cases) {
        for (const auto &b : c.before)
            channel->receive(b);
        EXPECT_EQ(receiveError(c.payload), c.error) << c.name;
    }
    EXPECT_TRUE(received.empty());
}

TEST_F(NearbySessionChannelTest, PausedListenerGetsHeldMessagesOnResume) {
    listen();
    // While paused, complete messages are held instead of being passed to the listener.
    channel->pause();
    channel->receive(fragment(0, 0, 1, {10}));
    channel->receive(fragment(1, 0, 1, {11}));
    QCoreApplication::processEvents();
    EXPECT_TRUE(received.empty());
    channel->resume();
    QCoreApplication::processEvents();
    // Resume hands over the held messages in sequence order.
    EXPECT_EQ(received, (std::vector<Bytes>{{10}, {11}}));
}

TEST_F(NearbySessionChannelTest, FailedSendFailsOnlyItsWriteAndCloseEndsEverything) {
    failSend = true;
    // 30000 bytes need two fragments. The send throws and the whole write fails.
    EXPECT_THROW(awaitTask(channel->write(pattern(30000))), StateError);
    failSend = false;
    awaitTask(channel->write(pattern(3)));
    ASSERT_EQ(sent.size(), 1u);
    // Byte 7 is the low byte of the sequence: the failed write used sequence 0, so this write got
    // 1.
    EXPECT_EQ(sent[0][7], 1) << "the failed write kept its sequence number";

    bool done = false;
    channel->listen({[this](Bytes m) { received.push_back(std::move(m)); }, nullptr, [&] { done = true; }});
    awaitTask(channel->close());
    awaitTask(channel->close());
    EXPECT_TRUE(done);
    // Closing twice runs the close callback once and calls the listener's third callback.
    EXPECT_EQ(closes, 1);
    // After close an incoming fragment is dropped rather than delivered.
    channel->receive(fragment(0, 0, 1, {1}));
    QCoreApplication::processEvents();
    EXPECT_TRUE(received.empty());
    try {
        awaitTask(channel->write(pattern(3)));
        ADD_FAILURE() << "write after close";
    } catch (const StateError &e) {
        EXPECT_STREQ(e.what(), "Closed or oversized Nearby session");
    }
}

} // namespace
} // namespace zorim
