/*
 * Splits each outgoing message into numbered fragments and rebuilds incoming fragments into whole
 * messages, handing them to the listener strictly in sequence order. Each fragment has a 12-byte
 * header followed by at most 24000 data bytes. `writeBinary` lets one writer at a time hold the
 * async mutex while it passes fragments to the send action. `receive` checks each fragment and
 * files it by sequence in `_partial` and `_counts`. `deliver` then passes on every complete
 * message from `_nextExpected` onward. Pausing or having no listener holds delivery back, and a
 * failure during delivery reports `onError` and then closes the channel as detached work.
 */
#include "transport/nearby/nearby_session_channel.h"

#include <QTimer>
#include <algorithm>

#include "core/errors.h"

namespace zorim {

using namespace nearby;

namespace {

// Reads a big-endian value from the four bytes at `at`; `receive` has already checked that the
// payload is longer than the header, so offsets 4 to 11 exist.
std::uint32_t readU32(ByteView b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
           std::uint32_t(b[at + 3]);
}

std::uint16_t readU16(ByteView b, std::size_t at) {
    return std::uint16_t((b[at] << 8) | b[at + 1]);
}

// Appends the most significant byte first, the order `readU32` expects.
void putU32(Bytes &out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(std::uint8_t(v >> shift));
}

void putU16(Bytes &out, std::uint16_t v) {
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

constexpr std::uint8_t kMagic[4] = {'N', 'S', 'C', '1'};

} // namespace

// The constructor is private, so every channel lives in a shared_ptr, which `shared_from_this` in
// `writeBinary`, `deliver` and `close` needs.
std::shared_ptr<NearbySessionChannel> NearbySessionChannel::create(SendAction send, CloseAction close) {
    return std::shared_ptr<NearbySessionChannel>(new NearbySessionChannel(std::move(send), std::move(close)));
}

NearbySessionChannel::NearbySessionChannel(SendAction send, CloseAction close)
    : _send(std::move(send)), _close(std::move(close)) {}

QCoro::Task<> NearbySessionChannel::writeBinary(Bytes message) {
    // Keeps the channel alive across the suspensions below.
    auto self = shared_from_this();
    // Fragments of two messages never interleave; a failed write releases the lock like any other.
    auto guard = co_await _writes.lock();
    // The check runs after the lock is taken, so a close that happened while this write waited is
    // still caught.
    if (_closed || message.size() > kMaxMessage) throw StateError("Closed or oversized Nearby session");
    // `_nextSend` counts in 64 bits, but only its low 32 bits go on the wire.
    const auto sequence = std::uint32_t(_nextSend++);
    // Rounds up: a 65536-byte message gives (65536 + 23999) / 24000 = 3 fragments, carrying 24000,
    // 24000 and 17536 bytes.
    const auto count = std::uint16_t((message.size() + kFragmentData - 1) / kFragmentData);
    for (std::uint16_t index = 0; index < count; ++index) {
        const std::size_t from = std::size_t(index) * kFragmentData;
        const std::size_t to = std::min(from + kFragmentData, message.size());
        Bytes fragment;
        fragment.reserve(kFragmentHeader + (to - from));
        fragment.insert(fragment.end(), std::begin(kMagic), std::end(kMagic));
        putU32(fragment, sequence);
        putU16(fragment, index);
        putU16(fragment, count);
        fragment.insert(fragment.end(), message.begin() + std::ptrdiff_t(from), message.begin() + std::ptrdiff_t(to));
        // Each send is awaited before the next fragment is built, so fragments leave in index
        // order and the lock stays held until the last one.
        auto sending = _send(std::move(fragment));
        co_await std::move(sending);
    }
}

void NearbySessionChannel::receive(ByteView payload) {
    // After a close, late payloads are dropped without error.
    if (_closed) return;
    // A valid fragment is the header plus 1 to 24000 data bytes.
    if (payload.size() <= kFragmentHeader || payload.size() > kFragmentHeader + kFragmentData)
        throw FormatError("Invalid Nearby session fragment");
    const std::uint32_t sequence = readU32(payload, 4);
    const std::uint16_t index = readU16(payload, 8);
    const std::uint16_t count = readU16(payload, 10);
    // `_nextExpected` is 64-bit, so the window check compares without wrapping; with
    // `_nextExpected` at 5, sequences 5 to 12 pass and 13 fails.
    if (!std::equal(std::begin(kMagic), std::end(kMagic), payload.begin()) || count == 0 || count > kMaxFragments ||
        index >= count || sequence >= _nextExpected + kReceiveWindow)
        throw FormatError("Invalid Nearby session sequence");
    if (sequence < _nextExpected) return; // a late copy of a delivered message

    const auto known = _counts.find(sequence);
    // Every fragment of one sequence must state the same count.
    if (known != _counts.end() && known->second != count) throw FormatError("Conflicting Nearby session fragments");
    _counts[sequence] = count;

    const ByteView data = payload.subspan(kFragmentHeader);
    auto &fragments = _partial[sequence];
    const auto held = fragments.find(index);
    // A repeated index is accepted only if its bytes are identical, and the copy is then ignored.
    if (held != fragments.end()) {
        if (!std::equal(held->second.begin(), held->second.end(), data.begin(), data.end()))
            throw FormatError("Conflicting Nearby fragment bytes");
    } else {
        fragments.emplace(index, Bytes(data.begin(), data.end()));
    }
    // Adds up all the bytes held for this sequence; three full fragments make 72000 bytes, which
    // is over 65536 and fails.
    std::size_t total = 0;
    for (const auto &[_, bytes] : fragments)
        total += bytes.size();
    if (total > kMaxMessage) throw FormatError("Nearby session frame too large");
    // Delivers at once, whereas `listen` and `resume` wait for the next turn of the event loop.
    deliver();
}

void NearbySessionChannel::listen(Listener listener) {
    if (_listener) throw StateError("Nearby session stream already has a listener");
    _listener = std::move(listener);
    // A listener added after close gets `onDone` straight away and no messages.
    if (_closed) {
        endStream();
        return;
    }
    scheduleDelivery();
}

void NearbySessionChannel::pause() {
    _paused = true;
}

void NearbySessionChannel::resume() {
    if (!_paused) return;
    _paused = false;
    scheduleDelivery();
}

void NearbySessionChannel::scheduleDelivery() {
    // The timer holds only a weak pointer, so a channel destroyed before it fires is skipped and
    // not kept alive.
    std::weak_ptr<NearbySessionChannel> weak = weak_from_this();
    QTimer::singleShot(0, [weak] {
        if (auto self = weak.lock()) self->deliver();
    });
}

void NearbySessionChannel::deliver() {
    // A listener that writes or receives from inside its callback must not re-enter the loop below.
    if (_delivering) return;
    _delivering = true;
    try {
        while (!_closed && _listener && !_paused) {
            const auto count = _counts.find(_nextExpected);
            const auto fragments = _partial.find(_nextExpected);
            // Indices are below `count` and never repeat, so a map holding `count` entries holds
            // every index from 0 to count-1.
            if (count == _counts.end() || fragments == _partial.end() || fragments->second.size() != count->second)
                break;
            Bytes message;
            // `std::map` iterates indices in ascending order, so joining the fragments restores
            // the message.
            for (auto &[_, bytes] : fragments->second)
                message.insert(message.end(), bytes.begin(), bytes.end());
            _partial.erase(fragments);
            _counts.erase(count);
            // State is updated before the callback, so a `receive` or `pause` called from inside
            // it sees the message as delivered, and the loop then picks up whatever a nested
            // `receive` completed.
            ++_nextExpected;
            if (_listener->onMessage) _listener->onMessage(std::move(message));
        }
    } catch (...) {
        // Reached when something in the loop throws, including `onMessage`.
        _delivering = false;
        if (_listener && _listener->onError) _listener->onError(std::current_exception());
        // The channel goes in as a parameter and is not captured, because a coroutine frame keeps
        // copies of its parameters but not the lambda's captures.
        auto self = shared_from_this();
        startDetached(
            [](std::shared_ptr<NearbySessionChannel> channel) -> QCoro::Task<> {
                try {
                    co_await channel->close();
                } catch (...) {
                    // The channel is gone either way; a failing close has nobody to tell.
                }
            }(self),
            "Nearby session close failed: ");
        return;
    }
    _delivering = false;
}

void NearbySessionChannel::endStream() {
    // `_listenerDone` makes sure `onDone` fires no more than once.
    if (_listener && !_listenerDone) {
        _listenerDone = true;
        if (_listener->onDone) _listener->onDone();
    }
}

QCoro::Task<> NearbySessionChannel::close() {
    // A second close returns at once without calling the close action again.
    if (_closed) co_return;
    auto self = shared_from_this();
    // The flag is set before anything is awaited, so writers, receives and delivery stop while the
    // close action runs; partly received messages are dropped.
    _closed = true;
    _partial.clear();
    _counts.clear();
    endStream();
    auto closing = _close();
    co_await std::move(closing);
}

} // namespace zorim
