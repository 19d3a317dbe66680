/*
 * Cuts link frames into BLE fragments on demand. BleFraming::fragment checks the frame size and
 * picks the payload per fragment. BleFragmentSequence then builds each fragment from a view of the
 * frame, adding an 11-byte big-endian header.
 */
#include "transport/ble/ble_framing.h"

#include <algorithm>
#include <cstring>

#include "core/errors.h"
#include "transport/ble/ble_limits.h"

namespace zorim {

namespace {

void put32(std::uint8_t *at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 24);
    at[1] = static_cast<std::uint8_t>(value >> 16);
    at[2] = static_cast<std::uint8_t>(value >> 8);
    at[3] = static_cast<std::uint8_t>(value);
}

} // namespace

// The count is a ceiling division: a 1000-byte frame with packets of 100 bytes has a payload of
// 89, so 12 fragments. The kind byte always carries the marker bit.
BleFragmentSequence::BleFragmentSequence(ByteView frame, std::uint32_t session, std::uint32_t sequence, int kind,
                                         std::size_t payloadSize)
    : _frame(frame), _session(session), _sequence(sequence),
      _kind(static_cast<std::uint8_t>(static_cast<unsigned>(kind) | ble::kFragmentMarker)), _payloadSize(payloadSize),
      _count((frame.size() + payloadSize - 1) / payloadSize) {}

bool BleFragmentSequence::next(Bytes &out) {
    if (_index >= _count) return false;
    const std::size_t offset = _index * _payloadSize;
    // The last fragment takes what remains: in the example above, 1000 − 11·89 = 21 bytes.
    const std::size_t length = std::min(_payloadSize, _frame.size() - offset);
    out.resize(ble::kFragmentHeaderSize + length);
    std::uint8_t *p = out.data();
    p[0] = _kind;
    put32(p + 1, _session);
    put32(p + 5, _sequence);
    // The index fits 15 bits, leaving the top bit free for the last-fragment flag. With a payload
    // of at least 9, no frame exceeds 2617 fragments.
    std::uint16_t index = static_cast<std::uint16_t>(_index);
    if (_index + 1 == _count) index |= ble::kLastFragmentFlag;
    p[9] = static_cast<std::uint8_t>(index >> 8);
    p[10] = static_cast<std::uint8_t>(index);
    std::memcpy(p + ble::kFragmentHeaderSize, _frame.data() + offset, length);
    ++_index;
    return true;
}

std::optional<Bytes> BleFragmentSequence::next() {
    Bytes out;
    if (!next(out)) return std::nullopt;
    return out;
}

std::size_t BleFraming::payloadSize(int maximumPacketLength) {
    // A packet length of 600 clamps to 512, giving a payload of 501; a length of 10 clamps to 20,
    // giving a payload of 9.
    const int clamped = std::clamp(maximumPacketLength, ble::kMinPacketLength, ble::kMaxPacketLength);
    return static_cast<std::size_t>(clamped) - ble::kFragmentHeaderSize;
}

BleFragmentSequence BleFraming::fragment(ByteView frame, std::uint64_t session, std::uint64_t sequence, int kind,
                                         int maximumPacketLength) {
    // An empty frame is refused, which also keeps the count's ceiling division from seeing a
    // zero-length frame.
    if (frame.empty() || frame.size() > ble::kMaxFrameSize) throw ArgumentError("Invalid BLE frame size");
    // Session and sequence are cut to their low 32 bits here.
    return BleFragmentSequence(frame, static_cast<std::uint32_t>(session), static_cast<std::uint32_t>(sequence), kind,
                               payloadSize(maximumPacketLength));
}

} // namespace zorim
