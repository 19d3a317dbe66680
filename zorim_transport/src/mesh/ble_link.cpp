#include "mesh/ble_link.h"

#include "mesh/mesh_fields.h"
#include "mesh/mesh_wire.h"

namespace zorim {

namespace ble {

std::string meshLinkId(std::string_view linkKey) {
    std::string id(kLinkPrefix);
    id += linkKey;
    return id;
}

bool isMeshLinkId(std::string_view linkId) {
    return linkId.starts_with(kLinkPrefix);
}

std::optional<Bytes> afterTransit(ByteView frame, Micros transit) {
    Map envelope = MeshWire::decode(frame);
    const std::int64_t *remaining = mesh::intField(envelope, "remainingMs");
    if (!remaining) return Bytes(frame.begin(), frame.end());
    if (transit >= std::chrono::milliseconds(*remaining)) return std::nullopt;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(transit, Micros(0)));
    envelope.set("remainingMs", *remaining - spent.count());
    return MeshWire::encode(envelope);
}

} // namespace ble

QCoro::Task<> BleRouterPort::attach(std::string linkKey, MeshRouter::SendFunction send) {
    auto adding =
        _router.addLink(ble::meshLinkId(linkKey), std::move(send), ble::kBandwidth, Micros(ble::kSendTimeout));
    co_await std::move(adding);
}

void BleRouterPort::detach(std::string_view linkKey) {
    _router.removeLink(ble::meshLinkId(linkKey));
}

QCoro::Task<> BleRouterPort::deliver(std::string linkKey, Bytes frame, Micros transit) {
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
