#pragma once

#include <QProperty>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "core/crypto.h"
#include "identity/mesh_identity.h"

namespace zorim::app {

namespace transport {
/// Key of the long-term identity in the platform's secure storage.
inline constexpr std::string_view kIdentityKey = "zorim_mesh_identity";
/// Every wait on secure storage; a keyring prompt left unanswered must not hold start-up.
inline constexpr std::chrono::seconds kIdentityStorageTimeout{10};
} // namespace transport


class SecureStore;

/// Holds the device's long-term identity and keeps the stored copy in step with it. It loads or
/// creates the identity once, then saves the whole identity (its metadata carries the discovery
/// state and the group capabilities) on a chain of steps. While storage fails, saves are skipped and
/// `persisted` is false; recovery saves again only when storage holds nothing or this same identity,
/// so an identity that storage merely could not read or restore is never overwritten.
class IdentityKeeper {
public:
    using Warn = std::function<void(std::string_view message)>;

    /// `persisted` is the service's observable value and `clock` the router clock of every time-out;
    /// both must outlive the keeper. `warn` logs a warning.
    IdentityKeeper(std::shared_ptr<SecureStore> store, Clock &clock, QProperty<bool> &persisted, Warn warn,
                   crypto::RandomSource &random = crypto::systemRandom());
    /// Marks the keeper closed: steps still queued neither save nor touch `persisted`.
    ~IdentityKeeper();
    IdentityKeeper(const IdentityKeeper &) = delete;
    IdentityKeeper &operator=(const IdentityKeeper &) = delete;

    /// Loads the stored identity (10 s), restores it or creates and saves a new one (10 s); on any
    /// failure uses what it holds, or a fresh unsaved identity, with `persisted` false. Never fails
    /// but when a fresh identity cannot be made. Clears the recovery's abandoned mark.
    QCoro::Task<> load();
    const std::shared_ptr<MeshIdentity> &identity() const;

    /// Appends one save to the chain and completes with it. A save runs only while persisted and
    /// open; its failure sets `persisted` false and is logged, never passed on.
    QCoro::Task<> save();
    /// `save` as a function that stays safe to call after the keeper is gone (then it saves nothing).
    std::function<QCoro::Task<>()> saver() const;
    /// One recovery attempt while not persisted: saves the identity in use when storage holds nothing
    /// or the same identity, then `persisted` is true again. A different stored identity abandons
    /// recovery for the rest of the run. Failures are swallowed.
    QCoro::Task<> recover();
    bool recoveryAbandoned() const;

    /// From now on nothing is saved and `persisted` stays as it is.
    void close();

    struct State;

private:
    std::shared_ptr<State> _state;
};

} // namespace zorim::app
