#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/bytes.h"
#include "core/clock.h"

namespace zorim {

/// The frames waiting to leave one Bluetooth link: bounded, frames that are not bulk first, one copy
/// per key, cut into fragments just before they are written, and paced at 8192 bytes per second
/// measured from the end of each write.
class BleSendQueue {
public:
    using PacketLengthProvider = std::function<QCoro::Task<int>()>;
    using SessionProvider = std::function<std::uint32_t()>;
    using WriteFunction = std::function<QCoro::Task<>(Bytes)>;
    /// Gives the bytes to send when the frame's turn comes, or nothing to drop it.
    using Prepare = std::function<std::optional<Bytes>(const Bytes &held)>;

    struct SendOptions {
        /// The key's id; without one the SHA-256 of the bytes.
        std::optional<std::string> id;
        int kind = 2;
        /// May wait behind frames that are not bulk.
        bool bulk = false;
        Prepare prepare;
    };

    /// `clock` is the stopwatch of the pacing and the time base of its pauses and write time-outs.
    BleSendQueue(Clock &clock, PacketLengthProvider packetLength, SessionProvider session, WriteFunction write);
    /// Closes the queue.
    ~BleSendQueue();
    BleSendQueue(const BleSendQueue &) = delete;
    BleSendQueue &operator=(const BleSendQueue &) = delete;

    /// Queues a frame (waiting for room) and completes when its last fragment was written; a frame
    /// with the key of one still held is not queued again and shares that frame's completion. Argument
    /// error "Invalid BLE frame size"; state error "BLE link closed" when closed before acceptance or
    /// while held; the write's failure or time-out otherwise.
    QCoro::Task<> send(Bytes bytes, SendOptions options);
    QCoro::Task<> send(Bytes bytes) { return send(std::move(bytes), SendOptions{}); }

    /// Closes for good: held and waiting frames fail with "BLE link closed"; a frame being written stops
    /// before its next fragment.
    void close();

    bool closed() const;
    std::size_t heldFrames() const;
    std::size_t queuedBytes() const;
    std::size_t waitingSenders() const;
    bool draining() const;
    /// Sequence numbers used so far (the last frame sent carried this one).
    std::uint64_t lastSequence() const;

    struct State;

private:
    std::shared_ptr<State> _state;
};

} // namespace zorim
