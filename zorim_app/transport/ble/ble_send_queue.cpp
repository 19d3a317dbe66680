/*
 * Holds the frames waiting on one link in a State shared by the queue and its sending loop, and
 * writes them one at a time. send keys each frame by kind and id, or by the SHA-256 of the bytes.
 * A key already held joins that frame's outcome, and a sender that finds no room waits until a
 * frame leaves or the queue closes. drain prefers frames that are not bulk and runs writeFrame,
 * which reads the packet length, applies the optional prepare step, takes a sequence number, cuts
 * fragments and paces them by their length. close fails every held frame and wakes all waiters.
 */
#include "transport/ble/ble_send_queue.h"

#include <algorithm>

#include "core/crypto.h"
#include "core/errors.h"
#include "transport/ble/ble_framing.h"
#include "transport/ble/ble_limits.h"

namespace zorim {

namespace {

using Outcome = detail::SharedOutcome<void>;
using OutcomeAwaiter = Outcome::Awaiter;

// done is the one outcome awaited by every sender with this key; acceptedSize is what was added to
// queuedBytes, and the same amount is given back when the frame leaves, whatever prepare returns.
struct QueuedFrame {
    std::string key;
    Bytes bytes;
    int kind = 2;
    BleSendQueue::Prepare prepare;
    bool bulk = false;
    std::size_t acceptedSize = 0;
    std::shared_ptr<Outcome> done = std::make_shared<Outcome>();
};
using FramePtr = std::shared_ptr<QueuedFrame>;

// Only the first finish counts: close and the sending loop can both reach the frame being written,
// and the later call is ignored.
void finishOutcome(const std::shared_ptr<Outcome> &outcome, std::exception_ptr error) {
    if (outcome->done) return;
    outcome->error = std::move(error);
    outcome->finish();
}

} // namespace

// Shared with the sending loop, so that the loop ends safely when the queue goes away mid-write.
struct BleSendQueue::State {
    Clock &clock;
    PacketLengthProvider packetLength;
    SessionProvider session;
    WriteFunction write;
    TimePoint started;
    std::deque<FramePtr> frames;
    // Also holds the frame being written until its outcome, so that frame still counts toward room
    // and still absorbs equal keys.
    std::unordered_map<std::string, FramePtr> byKey;
    std::vector<std::shared_ptr<Outcome>> waiters;
    // Stopwatch time before which the next fragment may not be written; set after each write.
    Micros nextWrite{0};
    // Counts frames that reached fragmenting; a frame that prepare drops takes no number.
    std::uint64_t sequence = 0;
    std::size_t queuedBytes = 0;
    bool draining = false;
    bool closed = false;

    Micros stopwatch() const { return clock.now() - started; }

    // Bulk and other frames have separate limits, checked against the same totals, which include
    // the frame in flight.
    bool hasRoom(bool bulk, std::size_t size) const {
        const std::size_t maxFrames = bulk ? ble::kMaxHeldBulkFrames : ble::kMaxHeldFrames;
        const std::size_t maxBytes = bulk ? ble::kMaxHeldBulkBytes : ble::kMaxHeldBytes;
        return byKey.size() < maxFrames && queuedBytes + size <= maxBytes;
    }

    // The list is moved out first, so a waiter added while these are finished goes into a fresh
    // list; each woken sender re-checks room and waits again if there is none.
    void releaseSpace() {
        auto woken = std::move(waiters);
        waiters.clear();
        for (auto &waiter : woken)
            finishOutcome(waiter, nullptr);
    }

    // The oldest frame that is not bulk, or the oldest bulk frame when all are bulk; the caller
    // makes sure the deque is not empty.
    FramePtr takeNext() {
        auto it = std::find_if(frames.begin(), frames.end(), [](const FramePtr &f) { return !f->bulk; });
        if (it == frames.end()) it = frames.begin();
        FramePtr frame = *it;
        frames.erase(it);
        return frame;
    }
};

namespace {

using State = BleSendQueue::State;

QCoro::Task<> writeFrame(std::shared_ptr<State> s, FramePtr frame) {
    auto lengthTask = s->packetLength();
    // Read for every frame, so a changed packet length applies from the next frame on.
    const int packetLength = co_await std::move(lengthTask);
    std::optional<Bytes> prepared;
    if (frame->prepare) {
        prepared = frame->prepare(frame->bytes);
        if (!prepared) co_return; // dropped: no sequence number used
    }
    const Bytes &data = prepared ? *prepared : frame->bytes;
    const std::uint64_t sequence = ++s->sequence;
    auto fragments = BleFraming::fragment(data, s->session(), sequence, frame->kind, packetLength);
    while (auto fragment = fragments.next()) {
        if (s->closed) throw StateError("BLE link closed");
        const Micros wait = s->nextWrite - s->stopwatch();
        if (wait > Micros(0)) co_await sleepFor(s->clock, wait);
        // Checked again after the pause, so a close during the sleep stops the frame before its
        // next write.
        if (s->closed) throw StateError("BLE link closed");
        const auto length = static_cast<std::int64_t>(fragment->size());
        auto writeTask = s->write(std::move(*fragment));
        auto writing =
            withTimeout(s->clock, Micros(ble::kWriteTimeout), std::move(writeTask), std::string("BLE write timed out"));
        co_await std::move(writing);
        // Rounded up: 20 bytes are 2441.4 us, paused as 2442.
        const std::int64_t pause = (length * 1'000'000 + ble::kPacingBytesPerSecond - 1) / ble::kPacingBytesPerSecond;
        // The pause starts after the write completed, so time spent in the write does not shorten
        // it.
        s->nextWrite = s->stopwatch() + Micros(pause);
    }
}

QCoro::Task<> drain(std::shared_ptr<State> s) {
    // The flag keeps one loop per queue: send starts drain for every accepted frame without
    // awaiting it, and a running loop picks up the new frame itself.
    if (s->draining) co_return;
    s->draining = true;
    while (!s->frames.empty() && !s->closed) {
        FramePtr frame = s->takeNext();
        // A failing frame is reported to its senders only; the loop goes on with the next one.
        std::exception_ptr failure;
        try {
            auto writing = writeFrame(s, frame);
            co_await std::move(writing);
        } catch (...) {
            failure = std::current_exception();
        }
        // The key is free before the sender hears of the outcome, so that it may queue the same bytes again.
        if (auto it = s->byKey.find(frame->key); it != s->byKey.end() && it->second == frame) s->byKey.erase(it);
        // Capped at the current total because close sets it to zero while a frame may still be in
        // flight.
        s->queuedBytes -= std::min(s->queuedBytes, frame->acceptedSize);
        finishOutcome(frame->done, failure);
        s->releaseSpace();
    }
    s->draining = false;
}

} // namespace

BleSendQueue::BleSendQueue(Clock &clock, PacketLengthProvider packetLength, SessionProvider session,
                           WriteFunction write)
    : _state(std::make_shared<State>(State{clock,
                                           std::move(packetLength),
                                           std::move(session),
                                           std::move(write),
                                           clock.now(),
                                           {},
                                           {},
                                           {},
                                           Micros(0),
                                           0,
                                           0,
                                           false,
                                           false})) {}

// A write in progress keeps its own reference to the state and stops at its next check of the
// closed flag.
BleSendQueue::~BleSendQueue() {
    close();
}

QCoro::Task<> BleSendQueue::send(Bytes bytes, SendOptions options) {
    std::shared_ptr<State> s = _state;
    if (bytes.empty() || bytes.size() > ble::kMaxFrameSize) throw ArgumentError("Invalid BLE frame size");
    // A key is the kind, a colon and the id or hex digest, so the same bytes under two kinds make
    // two frames.
    std::string key = std::to_string(options.kind);
    key += ':';
    key += options.id ? *options.id : crypto::sha256Hex(bytes);

    std::shared_ptr<Outcome> done;
    // Each pass looks for the key first, so a sender that waited for room joins an equal frame
    // queued meanwhile instead of adding a copy.
    while (!s->closed) {
        if (auto it = s->byKey.find(key); it != s->byKey.end()) {
            done = it->second->done;
            break;
        }
        if (s->hasRoom(options.bulk, bytes.size())) {
            auto frame = std::make_shared<QueuedFrame>();
            frame->key = key;
            frame->acceptedSize = bytes.size();
            frame->bytes = std::move(bytes);
            frame->kind = options.kind;
            frame->prepare = std::move(options.prepare);
            frame->bulk = options.bulk;
            done = frame->done;
            s->frames.push_back(frame);
            s->byKey.emplace(key, frame);
            s->queuedBytes += frame->acceptedSize;
            drain(s);
            break;
        }
        auto waiter = std::make_shared<Outcome>();
        s->waiters.push_back(waiter);
        co_await OutcomeAwaiter{waiter.get()};
    }
    // Empty only when the queue closed before this frame was accepted or joined.
    if (!done) throw StateError("BLE link closed");
    co_await OutcomeAwaiter{done.get()};
}

// The held frames, including the one being written, are collected before the maps are cleared;
// that frame's sender hears the close error at once, and the loop's later outcome is ignored.
void BleSendQueue::close() {
    std::shared_ptr<State> s = _state;
    if (s->closed) return;
    s->closed = true;
    std::vector<FramePtr> held;
    for (auto &[key, frame] : s->byKey)
        held.push_back(frame);
    s->frames.clear();
    s->byKey.clear();
    s->queuedBytes = 0;
    const auto error = std::make_exception_ptr(StateError("BLE link closed"));
    for (auto &frame : held)
        finishOutcome(frame->done, error);
    s->releaseSpace();
}

bool BleSendQueue::closed() const {
    return _state->closed;
}
std::size_t BleSendQueue::heldFrames() const {
    return _state->byKey.size();
}
std::size_t BleSendQueue::queuedBytes() const {
    return _state->queuedBytes;
}
std::size_t BleSendQueue::waitingSenders() const {
    return _state->waiters.size();
}
bool BleSendQueue::draining() const {
    return _state->draining;
}
std::uint64_t BleSendQueue::lastSequence() const {
    return _state->sequence;
}

} // namespace zorim
