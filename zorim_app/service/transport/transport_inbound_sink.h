#pragma once

#include <string>

#include <qcoro/qcorotask.h>

#include "core/bytes.h"

namespace zorim::app {

/// Where the transport service hands what it received and whom it found again; the message service
/// implements it. Declared here, beside the transport, so the transport never includes messaging.
class TransportInboundSink {
public:
    virtual ~TransportInboundSink() = default;

    /// The UTF-8 bytes of one application JSON text from an authenticated device.
    virtual QCoro::Task<> onReceiveBytes(std::string deviceId, Bytes bytes, bool secureLan) = 0;
    /// The device is reachable again: send what waits for it.
    virtual QCoro::Task<> resumePendingMessages(std::string deviceId, bool pendingOnly) = 0;
    /// The private session that carried the device's messages was lost: send again what it held.
    virtual QCoro::Task<> resumeAfterSessionLoss(std::string deviceId) = 0;
};

} // namespace zorim::app
