/*
 * Adapts Bluetooth mesh devices to the router. Each link key becomes a prefixed router link id,
 * and each incoming frame's remaining lifetime is lowered by its radio transit before the router
 * sees it. Frames that used up their time in transit never reach the router.
 */
#include "mesh/ble_link.h"

#include "core/binary_codec.h"
#include "core/errors.h"
#include "mesh/mesh_fields.h"
#include "mesh/mesh_wire.h"

namespace zorim {

namespace ble {

std::string meshLinkId(std::string_view linkKey) {
    std::string id(kLinkPrefix);
    id += linkKey;
    return id;
}

// Tells Bluetooth links apart from others by the prefix alone.
bool isMeshLinkId(std::string_view linkId) {
    return linkId.starts_with(kLinkPrefix);
}

std::optional<Bytes> afterTransit(ByteView frame, Micros transit) {
    // Only the outer map changes: the signed body passes on as the bytes that came, and the router
    // decodes and checks it once, on receipt.
    if (!BinaryCodec::isBinary(frame)) throw FormatError("Update required: incompatible mesh protocol");
    const BinaryCodec::Parsed parsed = BinaryCodec::parse(frame);
    if (parsed.kind != BinaryCodec::kMeshEnvelope && parsed.kind < BinaryCodec::kSealedPrivate) {
        throw FormatError("Invalid mesh envelope");
    }
    // The outer map is decoded only to adjust `remainingMs`; the body entry is copied across as
    // bytes.
    Map outer = BinaryCodec::decodeMap(parsed.payload);
    const Value *body = outer.find("body");
    if (body == nullptr || !body->isBytes()) throw FormatError("Invalid mesh body");
    const std::int64_t *remaining = mesh::intField(outer, "remainingMs");
    // No remaining time to lower: the same bytes go on.
    if (!remaining) return Bytes(frame.begin(), frame.end());
    // Example: 5000 ms left and 5000 ms or more in transit gives nothing.
    if (transit >= std::chrono::milliseconds(*remaining)) return std::nullopt;
    // A negative transit counts as zero, and the cast truncates: 1234.9 ms of transit takes 1234
    // ms off, so 5000 becomes 3766.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(transit, Micros(0)));
    const std::int64_t left = *remaining - spent.count();
    Map wire;
    wire.reserve(outer.size());
    // Values are moved out of `outer`, which is not read again.
    for (auto &[key, value] : outer) {
        // Local entries never travel, as the router's own encoding leaves them out.
        if (MeshWire::isLocalKey(key)) continue;
        if (key == "remainingMs") {
            wire.append(key, left);
        } else {
            wire.append(key, std::move(value));
        }
    }
    return BinaryCodec::frame(parsed.kind, BinaryCodec::encodeMap(wire));
}

} // namespace ble

// The router's addLink then sends departures, announces, replays presence and retries pending
// packets for the new link.
QCoro::Task<> BleRouterPort::attach(std::string linkKey, MeshRouter::SendFunction send) {
    auto adding =
        _router.addLink(ble::meshLinkId(linkKey), std::move(send), ble::kBandwidth, Micros(ble::kSendTimeout));
    co_await std::move(adding);
}

void BleRouterPort::detach(std::string_view linkKey) {
    // An unknown or already removed link key changes nothing in the router.
    _router.removeLink(ble::meshLinkId(linkKey));
}

QCoro::Task<> BleRouterPort::deliver(std::string linkKey, Bytes frame, Micros transit) {
    // Format errors from afterTransit propagate to the caller; an expired frame ends here
    // silently.
    std::optional<Bytes> onward = ble::afterTransit(frame, transit);
    if (!onward) co_return;
    auto receiving = _router.receive(ble::meshLinkId(linkKey), std::move(*onward));
    co_await std::move(receiving);
}

QCoro::Task<> BleRouterPort::helloAnswered() {
    auto announcing = _router.announce();
    co_await std::move(announcing);
}

} // namespace zorim
