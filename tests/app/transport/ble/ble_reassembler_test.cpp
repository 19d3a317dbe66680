/*
 * Tests for BLE frame fragmenting and reassembly. BleFraming::fragment splits a frame into
 * fragments, each with an 11-byte header: a kind byte with its high bit set, a 4-byte session, a
 * 4-byte sequence, and a 2-byte index whose 0x8000 bit marks the last fragment.
 * BleReassembler::receive takes fragments in any order and returns a BleFrame once one is
 * complete. It refuses malformed or conflicting input, and limits and expires its pending and
 * completed tables by reading a shared ManualClock. The helpers build fragments either through the
 * framing or byte by byte, so tests can feed headers the framing would never produce.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "core/errors.h"
#include "transport/ble/ble_framing.h"
#include "transport/ble/ble_reassembler.h"

using namespace zorim;
using namespace std::chrono_literals;

namespace {

// Bytes vary with position, so a misplaced fragment changes the rebuilt frame. Each value is i*7+3
// kept to 8 bits: i = 40 gives 283, stored as 27.
Bytes pattern(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return out;
}

// Drains the lazy fragment sequence: next() yields fragments until it returns an empty optional.
std::vector<Bytes> fragmentsOf(const Bytes &frame, std::uint64_t session, std::uint64_t sequence, int kind,
                               int packetLength) {
    std::vector<Bytes> out;
    auto sequenceOf = BleFraming::fragment(frame, session, sequence, kind, packetLength);
    while (auto next = sequenceOf.next())
        out.push_back(std::move(*next));
    return out;
}

/// A hand-made fragment: kind byte as given, session, sequence, raw index field, payload.
Bytes fragment(std::uint8_t first, std::uint32_t session, std::uint32_t sequence, std::uint16_t index, Bytes payload) {
    // The header is big-endian, the same layout the framing test reads back: offset 0 is the kind
    // byte, 1–4 the session, 5–8 the sequence, 9–10 the index.
    Bytes out{first,
              std::uint8_t(session >> 24),
              std::uint8_t(session >> 16),
              std::uint8_t(session >> 8),
              std::uint8_t(session),
              std::uint8_t(sequence >> 24),
              std::uint8_t(sequence >> 16),
              std::uint8_t(sequence >> 8),
              std::uint8_t(sequence),
              std::uint8_t(index >> 8),
              std::uint8_t(index)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Returns what() of an exception of type E, or "no error" if the call returns normally. Exceptions
// of any other type propagate to the test.
template <typename E> std::string errorOf(const std::function<void()> &call) {
    try {
        call();
    } catch (const E &error) {
        return error.what();
    }
    return "no error";
}

} // namespace

// The payload per fragment is the packet length minus the 11-byte header, with the length clamped
// to the range 20–512. For 23552 bytes at 20 there are 2616 full 9-byte fragments (23544 bytes),
// and the last fragment carries 8. For 1003 bytes at 244 there are four 233-byte fragments (932
// bytes) plus 71.
TEST(BleFraming, FragmentCountsAndHeaders) {
    struct Case {
        std::size_t frameSize;
        int packetLength;
        std::size_t fragments;
        std::size_t lastPayload;
    };
    const Case cases[] = {
        {1, 20, 1, 1},        // one 12-byte fragment
        {9, 20, 1, 9},        // exactly one payload
        {10, 20, 2, 1},       // 9 + 1
        {23552, 10, 2617, 8}, // 10 is used as 20: 9 bytes per fragment
        {23552, 1000, 48, 5}, // 1000 is used as 512: 501 bytes per fragment
        {1003, 244, 5, 71},   // 233 bytes per fragment
        {501, 512, 1, 501},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.frameSize) + " bytes at " + std::to_string(c.packetLength));
        const Bytes frame = pattern(c.frameSize);
        // Session 0x1'0000'0001 and sequence 0xABCD'0000'0002 are truncated on the wire to 1 and
        // 2.
        const auto fragments = fragmentsOf(frame, 0x1'0000'0001ull, 0xABCD'0000'0002ull, 2, c.packetLength);
        ASSERT_EQ(fragments.size(), c.fragments);
        const std::size_t payload = BleFraming::payloadSize(c.packetLength);
        Bytes rebuilt;
        for (std::size_t i = 0; i < fragments.size(); ++i) {
            const Bytes &f = fragments[i];
            const bool last = i + 1 == fragments.size();
            EXPECT_EQ(f.size(), 11 + (last ? c.lastPayload : payload));
            // Kind 2 is sent with the high bit set, giving 0x82.
            EXPECT_EQ(f[0], 0x82);
            // Only the low 32 bits of session and sequence travel.
            EXPECT_EQ(Bytes(f.begin() + 1, f.begin() + 9), (Bytes{0, 0, 0, 1, 0, 0, 0, 2}));
            const std::uint16_t index = static_cast<std::uint16_t>((f[9] << 8) | f[10]);
            // The index counts from 0, and only the final fragment carries the 0x8000 flag.
            EXPECT_EQ(index, static_cast<std::uint16_t>(i | (last ? 0x8000 : 0)));
            rebuilt.insert(rebuilt.end(), f.begin() + 11, f.end());
        }
        EXPECT_EQ(rebuilt, frame);
    }
    const auto single = fragmentsOf(pattern(1), 5, 6, 1, 20);
    // A frame that fits in one fragment has index 0 already flagged as last.
    EXPECT_EQ(single[0], fragment(0x81, 5, 6, 0x8000, pattern(1)));
}

// 23552 bytes is the largest accepted frame. The error comes from fragment() itself, before the
// sequence is drained.
TEST(BleFraming, RefusesEmptyAndOversizedFramesBeforeAnyFragment) {
    for (std::size_t size : {std::size_t(0), std::size_t(23553)}) {
        EXPECT_EQ(errorOf<ArgumentError>([&]() { BleFraming::fragment(pattern(size), 1, 1, 2, 244); }),
                  "Invalid BLE frame size");
    }
    EXPECT_NO_THROW(BleFraming::fragment(pattern(23552), 1, 1, 2, 244));
}

// The reassembler reads the fixture's clock, so clock.advance drives its timing and expiry.
class BleReassemblerTest : public ::testing::Test {
protected:
    ManualClock clock;
    BleReassembler reassembler{clock};

    // Returns the one frame completed by the given fragments, or nothing if none completes.
    // Completing a second frame fails the test. By default the expected session is 7.
    std::optional<BleFrame> feed(const std::vector<Bytes> &fragments, std::optional<std::uint32_t> session = 7) {
        std::optional<BleFrame> out;
        for (const auto &f : fragments) {
            auto frame = reassembler.receive(f, session);
            if (frame) {
                EXPECT_FALSE(out) << "two frames completed";
                out = std::move(frame);
            }
        }
        return out;
    }
};

// At packet length 100 each fragment carries 89 bytes, so 2000 bytes make 22 full fragments and a
// final one of 42.
TEST_F(BleReassemblerTest, RebuildsFramesInAnyOrder) {
    const Bytes frame = pattern(2000);
    auto fragments = fragmentsOf(frame, 7, 1, 2, 100);
    std::mt19937 random(3);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        auto order = fragments;
        if (round == 1) std::reverse(order.begin(), order.end()); // the last one first
        if (round >= 2) std::shuffle(order.begin(), order.end(), random);
        // A new sequence each round: the completed one is remembered.
        for (auto &f : order)
            f[8] = static_cast<std::uint8_t>(round + 1);
        auto rebuilt = feed(order);
        ASSERT_TRUE(rebuilt);
        EXPECT_EQ(rebuilt->bytes, frame);
        EXPECT_EQ(rebuilt->kind, 2);
        EXPECT_EQ(rebuilt->session, 7u);
    }
}

// 30 bytes at packet length 20 make fragments of 9, 9, 9 and 3 bytes. The elapsed time is 250 ms +
// 350 ms, measured from the first fragment to the one that completes the frame.
TEST_F(BleReassemblerTest, ElapsedRunsFromTheFirstFragment) {
    auto fragments = fragmentsOf(pattern(30), 7, 1, 2, 20);
    ASSERT_EQ(fragments.size(), 4u);
    EXPECT_FALSE(reassembler.receive(fragments[0], 7));
    clock.advance(250ms);
    EXPECT_FALSE(reassembler.receive(fragments[1], 7));
    EXPECT_FALSE(reassembler.receive(fragments[2], 7));
    clock.advance(350ms);
    auto frame = reassembler.receive(fragments[3], 7);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->elapsed, 600ms);
}

TEST_F(BleReassemblerTest, RepeatedFragments) {
    auto fragments = fragmentsOf(pattern(30), 7, 1, 2, 20);
    EXPECT_FALSE(reassembler.receive(fragments[0], 7));
    // An identical repeat is accepted without creating a second assembly.
    EXPECT_FALSE(reassembler.receive(fragments[0], 7)); // same bytes: nothing changes
    EXPECT_EQ(reassembler.pendingCount(), 1u);
    Bytes changed = fragments[0];
    changed.back() ^= 1;
    // The same index arriving with different bytes throws and discards the partial frame.
    EXPECT_EQ(errorOf<FormatError>([&]() { reassembler.receive(changed, 7); }), "Conflicting BLE fragment bytes");
    EXPECT_EQ(reassembler.pendingCount(), 0u); // the assembly is gone
    // The frame can start again from scratch.
    auto frame = feed(fragments);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->bytes, pattern(30));
}

// Fragments whose session is not the expected one are dropped silently, and they are counted
// neither as pending nor as completed.
TEST_F(BleReassemblerTest, OtherSessionsLeaveNoTrace) {
    auto fragments = fragmentsOf(pattern(30), 8, 1, 2, 20);
    for (const auto &f : fragments)
        EXPECT_FALSE(reassembler.receive(f, 7));
    EXPECT_EQ(reassembler.pendingCount(), 0u);
    EXPECT_EQ(reassembler.completedCount(), 0u);
    // Without an expected session (a peripheral before the hello) any session is taken.
    auto frame = feed(fragments, std::nullopt);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->session, 8u);
}

// The loop starts eight assemblies one second apart, so the first one began at t = 0 and the clock
// now reads 8 s.
TEST_F(BleReassemblerTest, PendingLimitAndExpiry) {
    for (std::uint32_t sequence = 1; sequence <= 8; ++sequence) {
        auto fragments = fragmentsOf(pattern(30), 7, sequence, 2, 20);
        EXPECT_FALSE(reassembler.receive(fragments[0], 7));
        clock.advance(1s);
    }
    auto ninth = fragmentsOf(pattern(30), 7, 9, 2, 20);
    // Eight is the pending limit; a ninth start throws instead of evicting.
    EXPECT_EQ(errorOf<StateError>([&]() { reassembler.receive(ninth[0], 7); }), "BLE reassembly limit");
    EXPECT_EQ(reassembler.pendingCount(), 8u);
    // The oldest started 30 s ago once 22 s more have passed (8 s already did).
    clock.advance(21s);
    EXPECT_EQ(errorOf<StateError>([&]() { reassembler.receive(ninth[0], 7); }), "BLE reassembly limit");
    clock.advance(1s);
    // At t = 30 s the first assembly has expired. Its slot takes the ninth, so the count stays at
    // 8.
    EXPECT_FALSE(reassembler.receive(ninth[0], 7));
    EXPECT_EQ(reassembler.pendingCount(), 8u);
    // A late fragment of the forgotten first frame starts a new assembly, which needs room again.
    auto first = fragmentsOf(pattern(30), 7, 1, 2, 20);
    EXPECT_EQ(errorOf<StateError>([&]() { reassembler.receive(first[1], 7); }), "BLE reassembly limit");
}

// A completed (session, sequence) is ignored for 30 s. Its fragments start no new assembly in that
// time.
TEST_F(BleReassemblerTest, CompletedFramesAreIgnoredForThirtySeconds) {
    auto fragments = fragmentsOf(pattern(30), 7, 1, 2, 20);
    ASSERT_TRUE(feed(fragments));
    clock.advance(29s);
    EXPECT_FALSE(feed(fragments));
    EXPECT_EQ(reassembler.pendingCount(), 0u);
    clock.advance(1s);
    auto again = feed(fragments);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes, pattern(30));
}

TEST_F(BleReassemblerTest, CompletedTableKeepsTheNewest256) {
    for (std::uint32_t sequence = 1; sequence <= 257; ++sequence)
        ASSERT_TRUE(feed(fragmentsOf(pattern(5), 7, sequence, 2, 20)));
    EXPECT_EQ(reassembler.completedCount(), 256u);
    // Sequence 1 was the oldest of 257 entries and has left the 256-entry table, so it completes
    // again. Sequence 3 is still within the newest 256.
    EXPECT_TRUE(feed(fragmentsOf(pattern(5), 7, 1, 2, 20)));  // the oldest was dropped
    EXPECT_FALSE(feed(fragmentsOf(pattern(5), 7, 3, 2, 20))); // still remembered
}

TEST_F(BleReassemblerTest, RefusedFragments) {
    const Bytes payload{1, 2, 3};
    struct Case {
        const char *what;
        Bytes fragment;
        const char *error;
    };
    // The cases cover a clear high bit (the older framing), a header with no payload, 11 + 502 =
    // 513 bytes over the 512-byte maximum, kinds 0 and 4, session 0, and index 3365 with or
    // without the last flag.
    const Case cases[] = {
        {"empty", Bytes{}, "Empty BLE fragment"},
        {"unframed peer", fragment(0x02, 7, 1, 0x8000, payload), "Update required: incompatible BLE framing"},
        {"11 bytes", fragment(0x82, 7, 1, 0x8000, {}), "Invalid BLE fragment length"},
        {"513 bytes", fragment(0x82, 7, 1, 0x8000, Bytes(502, 1)), "Invalid BLE fragment length"},
        {"kind 4", fragment(0x84, 7, 1, 0x8000, payload), "Invalid BLE fragment header"},
        {"kind 0", fragment(0x80, 7, 1, 0x8000, payload), "Invalid BLE fragment header"},
        {"session 0", fragment(0x82, 0, 1, 0x8000, payload), "Invalid BLE fragment header"},
        {"index 3365", fragment(0x82, 7, 1, 3365, payload), "Invalid BLE fragment header"},
        {"last index 3365", fragment(0x82, 7, 1, 0x8000 | 3365, payload), "Invalid BLE fragment header"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        try {
            // No expected session is given, so the header checks are reached rather than the
            // session filter.
            reassembler.receive(c.fragment, std::nullopt);
            ADD_FAILURE() << "accepted";
        } catch (const FormatError &error) {
            EXPECT_STREQ(error.what(), c.error);
        }
        // A refused fragment leaves no assembly behind.
        EXPECT_EQ(reassembler.pendingCount(), 0u);
    }
    // The highest index allowed, as the last fragment, is a frame of 3365 fragments.
    EXPECT_FALSE(reassembler.receive(fragment(0x82, 7, 1, 0x8000 | 3364, payload), std::nullopt));
    EXPECT_EQ(reassembler.pendingCount(), 1u);
}

// With 501 payload bytes per fragment, the final fragment makes the frame 23553 bytes, one more
// than the limit.
TEST_F(BleReassemblerTest, ConflictsDiscardTheFrame) {
    const Bytes nine(9, 1);
    // 47 fragments of 501 bytes are 23547 bytes; a 48th of 6 bytes is one too many.
    std::vector<Bytes> tooLarge;
    for (std::uint16_t i = 0; i < 47; ++i)
        tooLarge.push_back(fragment(0x82, 7, 1, i, Bytes(501, 1)));
    tooLarge.push_back(fragment(0x82, 7, 1, 47, Bytes(6, 1)));
    struct Case {
        const char *what;
        std::vector<Bytes> fragments; // all but the last are accepted
        const char *error;
    };
    // The final-index cases are: two different fragments both flagged as last (indexes 3 and 2);
    // an index beyond a last fragment already at 1; and a last fragment at 2 after index 4 is
    // already stored.
    const Case cases[] = {
        {"kind changes", {fragment(0x82, 7, 1, 0, nine), fragment(0x81, 7, 1, 1, nine)}, "Conflicting BLE fragment"},
        {"session changes", {fragment(0x82, 7, 1, 0, nine), fragment(0x82, 9, 1, 1, nine)}, "Conflicting BLE fragment"},
        {"second last fragment",
         {fragment(0x82, 7, 1, 0x8003, nine), fragment(0x82, 7, 1, 0x8002, nine)},
         "Conflicting BLE fragment"},
        {"index past the end",
         {fragment(0x82, 7, 1, 0x8001, nine), fragment(0x82, 7, 1, 2, nine)},
         "Conflicting compact final fragment"},
        {"last before stored ones",
         {fragment(0x82, 7, 1, 4, nine), fragment(0x82, 7, 1, 0x8002, nine)},
         "Conflicting compact final fragment"},
        {"too large", tooLarge, "BLE frame too large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case uses a new reassembler on the shared clock, so no earlier case's assemblies
        // interfere.
        BleReassembler fresh(clock);
        const std::vector<Bytes> &fragments = c.fragments;
        // No expected session (a peripheral link before its hello): a session change is a conflict.
        for (std::size_t i = 0; i + 1 < fragments.size(); ++i)
            ASSERT_FALSE(fresh.receive(fragments[i], std::nullopt));
        EXPECT_EQ(fresh.pendingCount(), 1u);
        try {
            fresh.receive(fragments.back(), std::nullopt);
            ADD_FAILURE() << "accepted";
        } catch (const FormatError &error) {
            EXPECT_STREQ(error.what(), c.error);
        }
        // Every conflict throws and discards the whole pending frame.
        EXPECT_EQ(fresh.pendingCount(), 0u);
    }
}

// The largest frame at the smallest packet needs 2617 fragments. Reversing them delivers the last
// fragment first, so the reassembler holds nearly every index before the frame can complete.
TEST_F(BleReassemblerTest, LargestFrameAtTheSmallestPacket) {
    const Bytes frame = pattern(23552);
    auto fragments = fragmentsOf(frame, 7, 1, 2, 20);
    ASSERT_EQ(fragments.size(), 2617u);
    std::reverse(fragments.begin(), fragments.end());
    auto rebuilt = feed(fragments);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->bytes, frame);
}
