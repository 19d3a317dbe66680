#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "core/bytes.h"
#include "core/clock.h"
#include "mesh/mesh_router.h"

namespace zorim {

// What the Bluetooth Low Energy mesh link owes the mesh router: one low-bandwidth link per attached
// device, frames handed on with the time they spent on the radio taken off, and a way to close a
// device when the router gives up its link. The radio itself lives in the application.
namespace ble {

inline constexpr std::string_view kLinkPrefix = "ble:";
inline constexpr auto kSendTimeout = std::chrono::seconds(120);
inline constexpr LinkBandwidth kBandwidth = LinkBandwidth::low;

/// The router's link id of an attached device: "ble:" followed by its link key.
std::string meshLinkId(std::string_view linkKey);
bool isMeshLinkId(std::string_view linkId);

/// The frame as the router should see it after `transit` on the radio: its remaining lifetime lowered
/// by the transit time (whole milliseconds), or nothing when the transit took as long as the time it had
/// left. A frame without a remaining time goes on unchanged (the router ignores it). Decoding errors
/// pass on.
std::optional<Bytes> afterTransit(ByteView frame, Micros transit);

} // namespace ble

/// The Bluetooth mesh transport as the transport service reaches it when the router drops a link.
class BleMeshLink {
public:
    virtual ~BleMeshLink() = default;
    /// Closes the Bluetooth link with this mesh link id; nothing for an id it does not hold.
    virtual QCoro::Task<> disconnectLink(std::string linkId) = 0;
};

/// The Bluetooth link's side of the contract with the router, in one place for the radio code and
/// for test fakes.
class BleRouterPort {
public:
    explicit BleRouterPort(MeshRouter &router) : _router(router) {}

    /// The hello exchange of an attached device completed: register it as a slow link.
    QCoro::Task<> attach(std::string linkKey, MeshRouter::SendFunction send);
    /// The device's link closed.
    void detach(std::string_view linkKey);
    /// A complete mesh frame from an attached device that spent `transit` on the radio.
    QCoro::Task<> deliver(std::string linkKey, Bytes frame, Micros transit);
    /// The hello of an attached link was answered.
    QCoro::Task<> helloAnswered();

private:
    MeshRouter &_router;
};

} // namespace zorim
