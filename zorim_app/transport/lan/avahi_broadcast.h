#pragma once

#include <QDBusConnection>
#include <memory>

#include "core/clock.h"
#include "transport/lan/lan_service.h"

namespace zorim {

/// One advertisement through avahi-daemon's D-Bus API: an entry group with one service and its TXT
/// strings, committed, and freed to withdraw it.
class AvahiBroadcast final : public LanBroadcast {
public:
    /// `clock` bounds the wait for the registration and must outlive the broadcast.
    AvahiBroadcast(QDBusConnection bus, Clock &clock, LanServiceRecord record);
    /// Frees an entry group still held, without waiting.
    ~AvahiBroadcast() override;

    /// Completes when the daemon reports the service established; a name collision or a failed
    /// registration fails it with the daemon's text.
    QCoro::Task<> start() override;
    QCoro::Task<> stop() override;

private:
    struct Shared;
    static QCoro::Task<> startShared(std::shared_ptr<Shared> shared);
    static QCoro::Task<> stopShared(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> _shared;
};

/// Broadcasts of records over the given bus (the system bus in the program).
LanBroadcastFactory avahiBroadcastFactory(QDBusConnection bus, Clock &clock);

} // namespace zorim
