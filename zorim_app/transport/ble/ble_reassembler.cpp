#include "transport/ble/ble_reassembler.h"

#include <algorithm>
#include <cstring>

#include "core/errors.h"
#include "transport/ble/ble_limits.h"

namespace zorim {

namespace {

std::uint32_t read32(const std::uint8_t *at) {
    return (std::uint32_t(at[0]) << 24) | (std::uint32_t(at[1]) << 16) | (std::uint32_t(at[2]) << 8) |
           std::uint32_t(at[3]);
}

} // namespace

void BleReassembler::expire() {
    expireAt(_clock.now());
}

void BleReassembler::expireAt(TimePoint now) {
    // Every fragment passes here: nothing is looked at before the earliest deadline.
    if (now < _nextExpiry) return;
    std::erase_if(_pending, [now](const Assembly &a) { return a.deadline <= now; });
    while (!_completedOrder.empty() && _completedOrder.front().expiry <= now) {
        _completed.erase(_completedOrder.front().sequence);
        _completedOrder.pop_front();
    }
    _nextExpiry = _completedOrder.empty() ? TimePoint::max() : _completedOrder.front().expiry;
    for (const Assembly &a : _pending)
        _nextExpiry = std::min(_nextExpiry, a.deadline);
}

std::optional<BleFrame> BleReassembler::receive(ByteView fragment, std::optional<std::uint32_t> expectedSession) {
    // 1 to 4: the fragment itself. One reading of the clock serves the whole fragment.
    const TimePoint now = _clock.now();
    expireAt(now);
    if (fragment.empty()) throw FormatError("Empty BLE fragment");
    const std::uint8_t *p = fragment.data();
    if ((p[0] & ble::kFragmentMarker) == 0) throw FormatError("Update required: incompatible BLE framing");
    if (fragment.size() < ble::kMinFragmentSize || fragment.size() > ble::kMaxFragmentSize)
        throw FormatError("Invalid BLE fragment length");

    // 5: another link's fragment (a central hears every notification of its peripheral).
    const std::uint32_t session = read32(p + 1);
    if (expectedSession && *expectedSession != session) return std::nullopt;

    // 6: the header.
    const int kind = p[0] & 0x7F;
    const std::uint32_t sequence = read32(p + 5);
    const std::uint16_t rawIndex = static_cast<std::uint16_t>((p[9] << 8) | p[10]);
    const std::uint32_t index = rawIndex & ble::kIndexMask;
    const bool last = (rawIndex & ble::kLastFragmentFlag) != 0;
    if (kind < 1 || kind > 3 || session == 0 || index >= ble::kMaxFragments || (last && index + 1 > ble::kMaxFragments))
        throw FormatError("Invalid BLE fragment header");

    // 7 and 8. A sequence in progress is never among the completed ones (completing removes it from
    // the pending frames, and a completed one starts no new frame), so the completed table is only
    // consulted for a sequence that is not in progress.
    auto found = std::find_if(_pending.begin(), _pending.end(),
                              [sequence](const Assembly &a) { return a.sequence == sequence; });
    if (found == _pending.end()) {
        if (_completed.contains(sequence)) return std::nullopt;
        if (_pending.size() >= ble::kMaxPendingFrames) throw StateError("BLE reassembly limit");
        Assembly fresh;
        fresh.sequence = sequence;
        fresh.kind = kind;
        fresh.session = session;
        if (last) fresh.count = index + 1;
        fresh.started = now;
        fresh.deadline = now + ble::kAssemblyLifetime;
        // A frame of more than one fragment may need the whole bound; reserving it once saves regrowing.
        if (!last || index != 0) {
            fresh.data.reserve(ble::kMaxFrameSize);
            // Fragments of one frame share a size: the slot table then grows once, not at every doubling.
            const std::size_t share = std::max<std::size_t>(fragment.size() - ble::kFragmentHeaderSize, 1);
            fresh.pieces.reserve(std::min<std::size_t>(ble::kMaxFragments, ble::kMaxFrameSize / share + 1));
        }
        _nextExpiry = std::min(_nextExpiry, fresh.deadline);
        _pending.push_back(std::move(fresh));
        found = std::prev(_pending.end());
    }
    Assembly &a = *found;
    const auto drop = [this, &found]() { _pending.erase(found); };

    // 9 to 11: agreement with what the frame already told.
    if (a.kind != kind || a.session != session || (last && a.count && *a.count != index + 1)) {
        drop();
        throw FormatError("Conflicting BLE fragment");
    }
    if (last) a.count = index + 1;
    if (a.count && (index >= *a.count || a.highestIndex >= static_cast<std::int64_t>(*a.count))) {
        drop();
        throw FormatError("Conflicting compact final fragment");
    }

    // 12: the payload.
    const ByteView payload = fragment.subspan(ble::kFragmentHeaderSize);
    if (index < a.pieces.size() && a.pieces[index].present) {
        const Slot &slot = a.pieces[index];
        if (slot.length == payload.size() &&
            std::memcmp(a.data.data() + slot.offset, payload.data(), payload.size()) == 0)
            return std::nullopt;
        drop();
        throw FormatError("Conflicting BLE fragment bytes");
    }
    if (a.data.size() + payload.size() > ble::kMaxFrameSize) {
        drop();
        throw FormatError("BLE frame too large");
    }
    if (index >= a.pieces.size()) a.pieces.resize(index + 1);
    a.pieces[index] = Slot{static_cast<std::uint32_t>(a.data.size()), static_cast<std::uint16_t>(payload.size()), true};
    if (static_cast<std::int64_t>(index) != static_cast<std::int64_t>(a.stored)) a.inOrder = false;
    a.data.insert(a.data.end(), payload.begin(), payload.end());
    ++a.stored;
    a.highestIndex = std::max<std::int64_t>(a.highestIndex, index);

    // 13 and 14.
    if (a.count && a.stored == *a.count) return complete(static_cast<std::size_t>(found - _pending.begin()), now);
    return std::nullopt;
}

BleFrame BleReassembler::complete(std::size_t at, TimePoint now) {
    Assembly &a = _pending[at];
    BleFrame frame;
    frame.kind = a.kind;
    frame.session = a.session;
    frame.elapsed = now - a.started;
    if (a.inOrder) {
        frame.bytes = std::move(a.data);
    } else {
        frame.bytes.resize(a.data.size());
        std::size_t offset = 0;
        for (std::uint32_t i = 0; i < *a.count; ++i) {
            const Slot &slot = a.pieces[i];
            std::memcpy(frame.bytes.data() + offset, a.data.data() + slot.offset, slot.length);
            offset += slot.length;
        }
    }
    const std::uint32_t sequence = a.sequence;
    _pending.erase(_pending.begin() + static_cast<std::ptrdiff_t>(at));
    if (_completedOrder.size() >= ble::kMaxCompletedFrames) {
        _completed.erase(_completedOrder.front().sequence);
        _completedOrder.pop_front();
    }
    const TimePoint expiry = now + ble::kCompletedLifetime;
    _completedOrder.push_back(Completed{sequence, expiry});
    _nextExpiry = std::min(_nextExpiry, expiry);
    _completed.emplace(sequence, expiry);
    return frame;
}

} // namespace zorim
