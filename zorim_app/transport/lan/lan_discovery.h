#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/subscription.h"
#include "identity/discovery_identity.h"

namespace zorim {

/// A service of another host as the mDNS layer last reported it.
struct LanService {
    std::string name;
    std::string type;
    std::string domain;
    /// Empty until the service is resolved.
    std::string hostName;
    int port = 0;
    /// Every address the service resolved to, in the order they came; empty until resolved.
    std::vector<std::string> hostAddresses;
    /// TXT attributes in the order they travel; a key appears once.
    TxtAttributes attributes;

    bool operator==(const LanService &) const = default;
};

enum class LanDiscoveryEventType {
    found,    ///< a service appeared; only its name, type and domain are known
    resolved, ///< first addresses, port and TXT attributes of a service
    updated,  ///< a resolved service changed (an address more, new TXT attributes, another port)
    lost,     ///< the service left the network
    stopped,  ///< browsing ended (asked for, refused by the daemon, or the daemon went away)
};

struct LanDiscoveryEvent {
    LanDiscoveryEventType type = LanDiscoveryEventType::stopped;
    /// Empty for `stopped`.
    LanService service;
};

/// Browsing for one service type on the local network, with resolution on request. Events are
/// delivered synchronously, on the event loop, to every listener present at that moment.
class LanDiscovery {
public:
    using Listener = std::function<void(const LanDiscoveryEvent &)>;

    virtual ~LanDiscovery() = default;

    [[nodiscard]] Subscription listen(Listener listener);
    /// Sets browsing up without reporting anything yet; fails with the mDNS layer's error and then
    /// leaves nothing behind.
    virtual QCoro::Task<> prepare() = 0;
    /// Starts reporting services; needs a prepared discovery.
    virtual QCoro::Task<> start() = 0;
    /// Asks for the addresses, port and TXT attributes of a found service: they arrive as a
    /// `resolved` event and later changes as `updated`. Nothing when a resolution already runs.
    virtual QCoro::Task<> resolve(LanService service) = 0;
    /// Ends browsing; a discovery that was started reports `stopped`.
    virtual QCoro::Task<> stop() = 0;

protected:
    void emitEvent(const LanDiscoveryEvent &event);

private:
    struct Entry {
        std::shared_ptr<bool> active;
        Listener listener;
    };
    std::vector<std::shared_ptr<Entry>> _listeners;
};

/// Makes a discovery for a service type.
using LanDiscoveryFactory = std::function<std::unique_ptr<LanDiscovery>(std::string serviceType)>;

} // namespace zorim
