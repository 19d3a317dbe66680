#pragma once

#include "core/errors.h"
#include "transport/ble/ble_backend.h"

namespace zorim {

/// The radio of a device with no usable Bluetooth adapter: it reports itself unsupported, so the mesh
/// link shows Bluetooth as unavailable and turns nothing on; any radio operation is refused.
class UnsupportedBleBackend final : public BleBackend {
public:
    BleEventStream &events() override { return _events; }
    QCoro::Task<BleCapabilities> capabilities() override { co_return BleCapabilities{false, false, false}; }
    QCoro::Task<BleAvailability> availability() override { co_return BleAvailability::unsupported; }
    QCoro::Task<> requestPermissions() override { co_return; }
    QCoro::Task<> startScan() override {
        refuse();
        co_return;
    }
    QCoro::Task<> stopScan() override { co_return; }
    QCoro::Task<> startPeripheral() override {
        refuse();
        co_return;
    }
    QCoro::Task<> stopPeripheral() override { co_return; }
    QCoro::Task<> connect(std::string) override {
        refuse();
        co_return;
    }
    QCoro::Task<> disconnect(std::string, BleRole) override { co_return; }
    QCoro::Task<> send(std::string, BleRole, Bytes) override {
        refuse();
        co_return;
    }
    QCoro::Task<int> maximumPacketLength(std::string, BleRole) override { co_return 20; }
    QCoro::Task<> dispose() override {
        _events.close();
        co_return;
    }

private:
    [[noreturn]] static void refuse() { throw StateError("Bluetooth unsupported"); }

    BleEventStream _events;
};

} // namespace zorim
