#pragma once

#include <cstdint>
#include <optional>

#include "core/bytes.h"

namespace zorim {

/// The fragments of one link frame, built one at a time as the sender asks for them, so that pacing
/// decides when each is made. Holds a view of the frame: the caller keeps the bytes alive.
class BleFragmentSequence {
public:
    BleFragmentSequence(ByteView frame, std::uint32_t session, std::uint32_t sequence, int kind,
                        std::size_t payloadSize);

    std::size_t count() const { return _count; }
    std::size_t payloadSize() const { return _payloadSize; }
    /// Writes the next fragment into `out` (reusing its storage); false after the last one.
    bool next(Bytes &out);
    /// The next fragment, or nothing after the last one.
    std::optional<Bytes> next();

private:
    ByteView _frame;
    std::uint32_t _session;
    std::uint32_t _sequence;
    std::uint8_t _kind;
    std::size_t _payloadSize;
    std::size_t _count;
    std::size_t _index = 0;
};

/// Cuts link frames into fragments of one ATT packet each: an 11-byte header (marker and kind,
/// session, sequence, index with the last-fragment bit, all big-endian) and the next slice.
class BleFraming {
public:
    /// The fragments of `frame` for a link whose packets carry `maximumPacketLength` bytes (clamped to
    /// 20..512). Session and sequence travel as their low 32 bits. "Invalid BLE frame size" for an
    /// empty frame or one of more than 23552 bytes.
    static BleFragmentSequence fragment(ByteView frame, std::uint64_t session, std::uint64_t sequence, int kind,
                                        int maximumPacketLength);
    /// Payload bytes per fragment for a packet length.
    static std::size_t payloadSize(int maximumPacketLength);
};

} // namespace zorim
