#include <gtest/gtest.h>

#include <coroutine>

#include "core/errors.h"
#include "task_probe.h"
#include "transport/ble/ble_send_queue.h"

using namespace zorim;
using namespace std::chrono_literals;
using test::probe;

namespace {

struct Write {
    TimePoint at;
    Bytes fragment;
};

/// A queue on a manual clock whose writes are recorded; writes can be made to hang or fail.
class BleSendQueueTest : public ::testing::Test {
protected:
    ManualClock clock;
    TimePoint start = clock.now();
    int packetLength = 20;
    std::uint32_t session = 0x01020304;
    std::vector<Write> writes;
    bool hang = false;
    int failNext = 0;
    std::vector<std::coroutine_handle<>> hung;

    struct Hang {
        std::vector<std::coroutine_handle<>> *hung;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) { hung->push_back(h); }
        void await_resume() const noexcept {}
    };

    static QCoro::Task<int> lengthOf(int value) { co_return value; }
    static QCoro::Task<> record(BleSendQueueTest *self, Bytes fragment) {
        if (self->failNext > 0) {
            --self->failNext;
            throw StateError("Write refused");
        }
        if (self->hang) co_await Hang{&self->hung};
        self->writes.push_back(Write{self->clock.now(), std::move(fragment)});
    }

    BleSendQueue queue{clock, [this]() { return lengthOf(packetLength); }, [this]() { return session; },
                       [this](Bytes fragment) { return record(this, std::move(fragment)); }};

    ~BleSendQueueTest() override {
        queue.close();
        // Hung writes time out on the clock; let them end before the fixture goes.
        clock.advance(1min);
        for (auto h : std::exchange(hung, {}))
            h.resume();
    }

    static Bytes frame(std::size_t size, std::uint8_t fill) { return Bytes(size, fill); }
    BleSendQueue::SendOptions opts(std::optional<std::string> id = std::nullopt, bool bulk = false, int kind = 2) {
        BleSendQueue::SendOptions o;
        o.id = std::move(id);
        o.bulk = bulk;
        o.kind = kind;
        return o;
    }
    /// The payload byte of each write's fragment (frames here are filled with one byte value).
    std::vector<std::uint8_t> writtenFills() const {
        std::vector<std::uint8_t> out;
        for (const auto &w : writes)
            out.push_back(w.fragment.back());
        return out;
    }
    std::uint32_t sequenceOf(const Write &w) const {
        return (std::uint32_t(w.fragment[5]) << 24) | (std::uint32_t(w.fragment[6]) << 16) |
               (std::uint32_t(w.fragment[7]) << 8) | w.fragment[8];
    }
};

} // namespace

TEST_F(BleSendQueueTest, PacesFromTheEndOfEachWrite) {
    packetLength = 512;
    auto done = probe(queue.send(frame(1002, 1))); // 501 + 501: two 512-byte fragments
    auto small = probe(queue.send(frame(5, 2)));   // one 16-byte fragment
    ASSERT_EQ(writes.size(), 1u);                  // the first fragment goes at once
    EXPECT_EQ(writes[0].at, start);
    clock.advance(62499us);
    EXPECT_EQ(writes.size(), 1u);
    clock.advance(1us); // 512 bytes at 8192 per second: 62.5 ms
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_TRUE(done->succeeded());
    clock.advance(62500us);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[2].at - start, 125000us);
    EXPECT_TRUE(small->succeeded());
    // A 20-byte fragment is followed by 2441.4 us, rounded up to 2442.
    packetLength = 20;
    clock.advance(1s);
    auto a = probe(queue.send(frame(9, 3)));
    auto b = probe(queue.send(frame(9, 4)));
    ASSERT_EQ(writes.size(), 4u);
    const TimePoint first = writes[3].at;
    clock.advance(2441us);
    EXPECT_EQ(writes.size(), 4u);
    clock.advance(1us);
    ASSERT_EQ(writes.size(), 5u);
    EXPECT_EQ(writes[4].at - first, 2442us);
    // Sequences count frames from 1 and the session comes from the provider.
    EXPECT_EQ(sequenceOf(writes[0]), 1u);
    EXPECT_EQ(sequenceOf(writes[2]), 2u);
    EXPECT_EQ(sequenceOf(writes[4]), 4u);
    EXPECT_EQ(Bytes(writes[0].fragment.begin() + 1, writes[0].fragment.begin() + 5), (Bytes{1, 2, 3, 4}));
}

TEST_F(BleSendQueueTest, OneFramePerKey) {
    hang = true; // hold the first frame in its write
    auto first = probe(queue.send(frame(10, 1)));
    auto same = probe(queue.send(frame(10, 1)));
    EXPECT_EQ(queue.heldFrames(), 1u);
    // Another kind is another key.
    auto otherKind = probe(queue.send(frame(10, 1), opts(std::nullopt, false, 1)));
    EXPECT_EQ(queue.heldFrames(), 2u);
    // Same kind and id: one frame, whatever the bytes.
    auto withId = probe(queue.send(frame(10, 5), opts("x")));
    auto sameId = probe(queue.send(frame(20, 6), opts("x")));
    EXPECT_EQ(queue.heldFrames(), 3u);
    hang = false;
    for (auto h : std::exchange(hung, {}))
        h.resume();
    clock.advance(1s);
    EXPECT_TRUE(first->succeeded());
    EXPECT_TRUE(same->succeeded());
    EXPECT_TRUE(sameId->succeeded());
    EXPECT_EQ(queue.heldFrames(), 0u);
    // 10 bytes at packet length 20 are two fragments; the frame with id "x" was written once.
    const auto fills = writtenFills();
    EXPECT_EQ(std::count(fills.begin(), fills.end(), 5), 2);
    EXPECT_EQ(std::count(fills.begin(), fills.end(), 6), 0);
    // Finished: the same bytes are accepted again.
    auto again = probe(queue.send(frame(10, 1)));
    EXPECT_EQ(queue.heldFrames(), 1u);
    clock.advance(1s);
    EXPECT_TRUE(again->succeeded());
}

TEST_F(BleSendQueueTest, LimitsCountedBeforeAccepting) {
    hang = true;
    std::vector<std::shared_ptr<test::TaskProbe>> held;
    for (std::uint8_t i = 0; i < 12; ++i)
        held.push_back(probe(queue.send(frame(100, i))));
    EXPECT_EQ(queue.heldFrames(), 12u);
    auto bulk = probe(queue.send(frame(100, 50), opts(std::nullopt, true)));
    EXPECT_EQ(queue.heldFrames(), 12u); // a bulk frame waits at 12
    EXPECT_EQ(queue.waitingSenders(), 1u);
    for (std::uint8_t i = 12; i < 16; ++i)
        held.push_back(probe(queue.send(frame(100, i)))); // frames that are not bulk still go in, to 16
    EXPECT_EQ(queue.heldFrames(), 16u);
    auto seventeenth = probe(queue.send(frame(100, 17)));
    EXPECT_EQ(queue.heldFrames(), 16u);
    EXPECT_EQ(queue.waitingSenders(), 2u);
    EXPECT_FALSE(seventeenth->done);
    queue.close();
    EXPECT_TRUE(seventeenth->failedWith("BLE link closed"));
    EXPECT_TRUE(bulk->failedWith("BLE link closed"));
    for (auto &p : held)
        EXPECT_TRUE(p->failedWith("BLE link closed"));
}

TEST_F(BleSendQueueTest, ByteLimits) {
    packetLength = 512;
    hang = true;
    std::vector<std::shared_ptr<test::TaskProbe>> held;
    for (std::uint8_t i = 0; i < 5; ++i)
        held.push_back(probe(queue.send(frame(23552, i)))); // 117760 bytes
    EXPECT_EQ(queue.queuedBytes(), 117760u);
    auto bulk = probe(queue.send(frame(1, 9), opts(std::nullopt, true)));
    EXPECT_EQ(queue.heldFrames(), 5u); // 96 KiB for bulk frames
    auto fits = probe(queue.send(frame(131072 - 117760, 10)));
    EXPECT_EQ(queue.heldFrames(), 6u); // exactly 128 KiB
    auto over = probe(queue.send(frame(1, 11)));
    EXPECT_EQ(queue.heldFrames(), 6u);
    EXPECT_EQ(queue.waitingSenders(), 2u);
    // Each finished frame makes room: the waiting frame that is not bulk fits at once, the bulk one
    // once the bytes held are at most 96 KiB with it.
    hang = false;
    for (auto h : std::exchange(hung, {}))
        h.resume();
    clock.advance(3s);
    EXPECT_TRUE(held[0]->succeeded());
    EXPECT_EQ(queue.heldFrames(), 6u);
    EXPECT_FALSE(bulk->done);
    clock.advance(60s);
    EXPECT_TRUE(over->succeeded());
    EXPECT_TRUE(bulk->succeeded());
}

TEST_F(BleSendQueueTest, FramesThatAreNotBulkGoFirstButNeverInterrupt) {
    packetLength = 20;
    auto b1 = probe(queue.send(frame(18, 1), opts(std::nullopt, true))); // two fragments
    auto b2 = probe(queue.send(frame(9, 2), opts(std::nullopt, true)));
    auto b3 = probe(queue.send(frame(9, 3), opts(std::nullopt, true)));
    auto urgent = probe(queue.send(frame(9, 4)));
    clock.advance(1s);
    EXPECT_EQ(writtenFills(), (std::vector<std::uint8_t>{1, 1, 4, 2, 3}));
    EXPECT_TRUE(b3->succeeded());
    EXPECT_TRUE(urgent->succeeded());
}

TEST_F(BleSendQueueTest, PrepareRunsAtTheFramesTurn) {
    packetLength = 20;
    auto first = probe(queue.send(frame(18, 1))); // two fragments: the queue is busy for a while
    int prepared = 0;
    auto dropping = opts();
    dropping.prepare = [&](const Bytes &) -> std::optional<Bytes> {
        ++prepared;
        return std::nullopt;
    };
    auto changing = opts();
    changing.prepare = [&](const Bytes &held) -> std::optional<Bytes> {
        ++prepared;
        Bytes out = held;
        out.push_back(7);
        return out;
    };
    auto dropped = probe(queue.send(frame(9, 2), std::move(dropping)));
    auto changed = probe(queue.send(frame(9, 3), std::move(changing)));
    EXPECT_EQ(prepared, 0); // not before its turn
    clock.advance(1s);
    EXPECT_EQ(prepared, 2);
    EXPECT_TRUE(first->succeeded());
    EXPECT_TRUE(dropped->succeeded());
    EXPECT_TRUE(changed->succeeded());
    // The dropped frame wrote nothing and used no sequence number; the changed one is 10 bytes (9 + 1).
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(sequenceOf(writes[2]), 2u);
    EXPECT_EQ(writes[3].fragment.back(), 7);
    EXPECT_EQ(queue.lastSequence(), 2u);
}

TEST_F(BleSendQueueTest, AWriteThatHangsFailsItsFrameAfterTenSeconds) {
    hang = true;
    auto stuck = probe(queue.send(frame(9, 1)));
    auto next = probe(queue.send(frame(9, 2)));
    clock.advance(9999ms);
    EXPECT_FALSE(stuck->done);
    hang = false;
    clock.advance(1ms);
    EXPECT_TRUE(stuck->failedWith("BLE write timed out"));
    clock.advance(1s);
    EXPECT_TRUE(next->succeeded());
    EXPECT_EQ(writtenFills(), (std::vector<std::uint8_t>{2}));
}

TEST_F(BleSendQueueTest, AFailedWriteFailsOnlyItsFrame) {
    packetLength = 20;
    failNext = 1;
    auto failed = probe(queue.send(frame(18, 1)));
    auto next = probe(queue.send(frame(9, 2)));
    clock.advance(1s);
    EXPECT_TRUE(failed->failedWith("Write refused"));
    EXPECT_TRUE(next->succeeded());
    EXPECT_EQ(writtenFills(), (std::vector<std::uint8_t>{2})); // no remaining fragment of the failed frame
    EXPECT_FALSE(queue.closed());
}

TEST_F(BleSendQueueTest, CloseStopsBeforeTheNextFragment) {
    packetLength = 20;
    auto sending = probe(queue.send(frame(27, 1))); // three fragments
    ASSERT_EQ(writes.size(), 1u);
    queue.close();
    EXPECT_TRUE(sending->failedWith("BLE link closed"));
    clock.advance(1s);
    EXPECT_EQ(writes.size(), 1u);
    auto later = probe(queue.send(frame(9, 2)));
    EXPECT_TRUE(later->failedWith("BLE link closed"));
}

TEST_F(BleSendQueueTest, RefusesFrameSizes) {
    for (std::size_t size : {std::size_t(0), std::size_t(23553)}) {
        auto refused = probe(queue.send(Bytes(size, 1)));
        EXPECT_TRUE(refused->failedWith("Invalid BLE frame size"));
    }
    EXPECT_EQ(queue.heldFrames(), 0u);
    EXPECT_EQ(queue.queuedBytes(), 0u);
}
