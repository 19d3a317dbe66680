#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/bytes.h"
#include "core/clock.h"

namespace zorim {

/// A link frame rebuilt from its fragments.
struct BleFrame {
    int kind = 0;
    std::uint32_t session = 0;
    Bytes bytes;
    /// From the arrival of the frame's first fragment to its completion.
    Micros elapsed{0};
};

/// Rebuilds the frames of one link from fragments that may arrive in any order, repeated, or mixed
/// with fragments of other links (told apart by session). Bounded: 8 frames in progress, each
/// forgotten 30 s after its first fragment, and 256 finished sequence numbers remembered for 30 s.
class BleReassembler {
public:
    /// Times are read on `clock` (the mesh router's).
    explicit BleReassembler(const Clock &clock) : _clock(clock) {}

    /// Takes one fragment; answers the frame it completes. A fragment of another session than
    /// `expectedSession` is ignored without error. Format errors "Empty BLE fragment", "Update required:
    /// incompatible BLE framing", "Invalid BLE fragment length", "Invalid BLE fragment header",
    /// "Conflicting BLE fragment", "Conflicting compact final fragment", "Conflicting BLE fragment bytes",
    /// "BLE frame too large"; the state error "BLE reassembly limit" with 8 frames in progress.
    std::optional<BleFrame> receive(ByteView fragment, std::optional<std::uint32_t> expectedSession);

    /// Forgets frames past their deadline and finished sequence numbers past their expiry.
    void expire();

    std::size_t pendingCount() const { return _pending.size(); }
    std::size_t completedCount() const { return _completedOrder.size(); }

private:
    struct Slot {
        std::uint32_t offset = 0;
        std::uint16_t length = 0;
        bool present = false;
    };
    // Payloads are kept in one buffer in arrival order; a frame whose fragments came in order is that
    // buffer already, so completing it copies nothing.
    struct Assembly {
        std::uint32_t sequence = 0;
        int kind = 0;
        std::uint32_t session = 0;
        std::optional<std::uint32_t> count;
        TimePoint started;
        TimePoint deadline;
        Bytes data;
        std::vector<Slot> pieces; // by fragment index
        std::uint32_t stored = 0;
        std::int64_t highestIndex = -1;
        bool inOrder = true;
    };
    struct Completed {
        std::uint32_t sequence;
        TimePoint expiry;
    };

    void expireAt(TimePoint now);
    BleFrame complete(std::size_t at, TimePoint now);

    const Clock &_clock;
    std::vector<Assembly> _pending; // insertion order, at most 8
    // Insertion order is also expiry order: every entry expires a fixed time after it was added.
    std::deque<Completed> _completedOrder;
    std::unordered_map<std::uint32_t, TimePoint> _completed;
    /// No deadline above falls before this.
    TimePoint _nextExpiry = TimePoint::max();
};

} // namespace zorim
