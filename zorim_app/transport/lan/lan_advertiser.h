#pragma once

#include <memory>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "transport/lan/lan_service.h"

namespace zorim {

/// Keeps exactly one advertisement of this host in line with the record the caller wants: the
/// wanted record is published, replaced when it changes (the old one withdrawn first) and withdrawn
/// when nothing is wanted. Only one reconciliation runs at a time, so the mDNS layer never sees a
/// start and a stop overlap; calls made meanwhile only change the wanted record.
class LanAdvertiser {
public:
    explicit LanAdvertiser(LanBroadcastFactory factory);
    ~LanAdvertiser();
    LanAdvertiser(const LanAdvertiser &) = delete;
    LanAdvertiser &operator=(const LanAdvertiser &) = delete;

    /// Completes when the advertisement matches `record` (none withdraws it); fails with the mDNS
    /// layer's error when a start or a stop failed. Callers during a reconciliation share its
    /// outcome. After `close` a record is ignored.
    QCoro::Task<> publish(std::optional<LanServiceRecord> record);
    /// Withdraws the advertisement for good.
    QCoro::Task<> close();

    bool closed() const;
    /// The key of the record on the network now, or none.
    std::optional<std::string> advertisedKey() const;
    /// Two records are the same advertisement exactly when their keys are equal: the JSON text of
    /// [name, type, port, attributes as an object with sorted keys].
    static std::string key(const LanServiceRecord &record);

private:
    struct State;
    static QCoro::Task<> reconcile(std::shared_ptr<State> state, std::shared_ptr<void> outcome);
    static QCoro::Task<> drain(std::shared_ptr<State> state);
    static bool needsUpdate(const State &state);

    // Shared with the running reconciliation, which may outlive the advertiser.
    std::shared_ptr<State> _state;
};

} // namespace zorim
