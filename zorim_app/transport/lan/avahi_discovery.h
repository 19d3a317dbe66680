#pragma once

#include <QDBusConnection>
#include <memory>
#include <string>

#include "transport/lan/lan_discovery.h"

namespace zorim {

/// Browsing and resolving through avahi-daemon's D-Bus API: a service browser made with
/// `ServiceBrowserPrepare` and started once subscribed (no event can slip past), and, once asked,
/// one resolver per interface and protocol the service is seen on; resolvers stay open, so later
/// changes arrive as `updated`. A service seen on several interfaces or protocols is found once
/// and lost when the last of them is gone.
class AvahiDiscovery final : public LanDiscovery {
public:
    AvahiDiscovery(QDBusConnection bus, std::string serviceType);
    /// Releases the daemon's objects without waiting; reports nothing.
    ~AvahiDiscovery() override;

    QCoro::Task<> prepare() override;
    QCoro::Task<> start() override;
    QCoro::Task<> resolve(LanService service) override;
    QCoro::Task<> stop() override;

private:
    struct Shared;
    static QCoro::Task<> prepareShared(std::shared_ptr<Shared> shared);
    static QCoro::Task<> startShared(std::shared_ptr<Shared> shared);
    static QCoro::Task<> resolveShared(std::shared_ptr<Shared> shared, LanService service);

    std::shared_ptr<Shared> _shared;
};

/// Discoveries over the given bus (the system bus in the program).
LanDiscoveryFactory avahiDiscoveryFactory(QDBusConnection bus);

} // namespace zorim
