#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "identity/discovery_identity.h"

namespace zorim {

/// The DNS-SD type under which every host of the system advertises itself.
inline constexpr std::string_view kLanServiceType = "_zorimtalk._tcp";

/// One service this device advertises: instance name, type, port and TXT attributes.
struct LanServiceRecord {
    std::string name;
    std::string type;
    int port = 0;
    TxtAttributes attributes;
};

/// One advertisement of a record on the local network. `start` completes once the network
/// holds it; `stop` withdraws it and does nothing for a broadcast that never got as far as the
/// mDNS layer.
class LanBroadcast {
public:
    virtual ~LanBroadcast() = default;
    virtual QCoro::Task<> start() = 0;
    virtual QCoro::Task<> stop() = 0;
};

using LanBroadcastFactory = std::function<std::unique_ptr<LanBroadcast>(const LanServiceRecord &)>;

} // namespace zorim
