#pragma once

// The link record of BleMeshTransport, shared by its two source files.

#include <memory>
#include <optional>
#include <string>

#include "transport/ble/ble_mesh_transport.h"
#include "transport/ble/ble_reassembler.h"
#include "transport/ble/ble_send_queue.h"

namespace zorim {

/// One GATT connection in one role.
struct BleMeshTransport::Link {
    std::string deviceId;
    BleRole role = BleRole::central;
    TimePoint opened;
    /// The router identity's id when the link opened.
    std::string ownId;
    std::unique_ptr<BleReassembler> reassembler;
    std::unique_ptr<BleSendQueue> queue;
    /// A central picks it; a peripheral learns it from the first valid hello (0 until then).
    std::uint32_t session = 0;
    std::optional<std::string> peerId;
    bool peerPeripheral = false;
    bool attached = false;
    bool closed = false;
    std::optional<TimePoint> lastHello;
    std::optional<TimePoint> lastFrame;
    std::string key;      ///< "c:" or "p:" + device id
    std::string meshLink; ///< the router's link id: "ble:" + key
};

} // namespace zorim
