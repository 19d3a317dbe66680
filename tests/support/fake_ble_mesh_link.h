#pragma once

#include <string>
#include <vector>

#include "mesh/ble_link.h"

namespace zorim::test {

/// A Bluetooth mesh link without a radio: attaches devices to a router through the same port the
/// real link uses, and records the links the transport service asks it to close.
class FakeBleMeshLink : public BleMeshLink {
public:
    explicit FakeBleMeshLink(MeshRouter &router) : port(router) {}

    QCoro::Task<> disconnectLink(std::string linkId) override {
        disconnected.push_back(linkId);
        if (ble::isMeshLinkId(linkId)) port.detach(std::string_view(linkId).substr(ble::kLinkPrefix.size()));
        co_return;
    }

    BleRouterPort port;
    std::vector<std::string> disconnected;
};

} // namespace zorim::test
